/*
 * Builds a TLS server context from PEM text in memory: protocol limits first, then the chain, the
 * key and their match. An early return fills error and drops the half-built context.
 */
#include "web/server/http/TlsContext.h"

#include <boost/asio/buffer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Http
{

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& chainPem, const std::string& keyPem,
                                                          std::string& error)
{
    using boost::asio::ssl::context;
    std::shared_ptr<context> tls;
    try
    {
        tls = std::make_shared<context>(context::tls_server);
    }
    catch (const boost::system::system_error& failure)
    {
        error = failure.what();
        return nullptr;
    }
    SSL_CTX* handle = tls->native_handle();
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION) != 1)
    {
        error = "TLS 1.2 cannot be set";
        return nullptr;
    }
    SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    tls->set_verify_mode(boost::asio::ssl::verify_none);

    boost::system::error_code failure;
    tls->use_certificate_chain(boost::asio::buffer(chainPem), failure);
    // The key is tried only once the chain has loaded, so failure still holds the chain's own
    // error when that was refused.
    if (!failure)
        tls->use_private_key(boost::asio::buffer(keyPem), context::pem, failure);
    if (failure)
    {
        error = failure.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(handle) != 1)
    {
        error = "the private key does not match the certificate";
        // OpenSSL queues errors per thread; entries left here could be mistaken for the failure of
        // a later TLS call on this thread.
        ERR_clear_error();
        return nullptr;
    }
    return tls;
}

} // namespace Http
