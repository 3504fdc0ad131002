#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace Http
{

// A server TLS context built from a PEM certificate chain (the server's certificate
// first) and a PEM private key held in memory: TLS 1.2 as both the lowest and the
// highest version, no compression, no renegotiation, no client certificate. Null with
// the reason in `error` when the chain or the key is refused or they do not belong
// together.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& chainPem, const std::string& keyPem,
                                                          std::string& error);

} // namespace Http
