/*
 * Provides the device's self-signed TLS pair as PEM texts. The constructor reads both files from
 * the settings folder and keeps them if IsPair accepts them; otherwise Generate builds a new pair,
 * which is held in memory and then written out. The OpenSSL objects live in smart pointers, so
 * each early return frees them, and failures are turned into text by OpenSslError.
 * GetCertificatePem and GetPrivateKeyPem hand out views into the single instance, not copies.
 */
#include "web/server/Certificate.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "core/SafeFile.h"
#include "settings/Settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

namespace
{
// Far below what a PEM certificate or key of this kind needs.
constexpr std::size_t PemLimit = 64 * 1024;
constexpr const char* CommonName = "Quorix device";

// The free function is part of the type, so the pointers carry no extra state. It must return
// void, which is why BioPtr uses BIO_free_all: BIO_free returns an int.
template <typename T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* item) const { Free(item); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string OpenSslError()
{
    // Takes the oldest queued error, then empties this thread's queue, so that a later failure
    // does not report a leftover of this one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS library error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // The bytes still belong to the BIO, so they are copied before it is freed.
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool AddExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject, because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

KeyPtr ReadKey(const std::string& pem)
{
    // The BIO reads the caller's bytes in place, so pem must outlive it. The int cast holds for
    // the constructor's files, which are read with a limit of 64 KiB.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // A passphrase argument that is not null keeps OpenSSL from asking for one on the terminal
    // when the key is encrypted.
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr);
}

CertificatePtr ReadCertificate(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertificatePtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}
} // namespace

FallbackCertificate& FallbackCertificate::Instance()
{
    return ProcessWide<FallbackCertificate>::Get();
}

void FallbackCertificate::ResetInstance()
{
    ProcessWide<FallbackCertificate>::Reset();
}

bool FallbackCertificate::Generate(const std::string& commonName, std::string& certificatePem, std::string& keyPem,
                                   std::string& error)
{
    certificatePem.clear();
    keyPem.clear();
    KeyPtr key(EVP_EC_gen("P-256"));
    CertificatePtr certificate(X509_new());
    if (!key || !certificate)
    {
        error = OpenSslError();
        return false;
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
    {
        error = OpenSslError();
        return false;
    }
    // An ASN.1 INTEGER is signed by its top bit; a first byte of 0xF3 becomes 0x73.
    serial[0] &= 0x7f; // a positive number
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(serial, sizeof(serial), nullptr));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The first failing step ends the chain, and the order counts: the issuer is copied from the
    // subject name, so CN is added before, and signing comes last because it covers all the
    // fields. Version value 2 means X.509 v3, which extensions need. Validity starts a day back,
    // so a client whose clock is somewhat slow still accepts it; 3650 days are 315,360,000
    // seconds, which fits a 32-bit long.
    const bool built =
        number && X509_set_version(certificate.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(ValidDays) * 24 * 3600) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1 &&
        AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
        AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
        AddExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
        X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built)
    {
        error = OpenSslError();
        return false;
    }
    BioPtr certificateBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || !keyBio || PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        error = OpenSslError();
        return false;
    }
    certificatePem = BioText(certificateBio.get());
    keyPem = BioText(keyBio.get());
    return true;
}

bool FallbackCertificate::IsPair(const std::string& certificatePem, const std::string& keyPem)
{
    CertificatePtr certificate = ReadCertificate(certificatePem);
    KeyPtr key = ReadKey(keyPem);
    const bool pair = certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
    // Texts that do not parse leave errors queued, which a later OpenSslError would otherwise
    // report.
    ERR_clear_error();
    return pair;
}

FallbackCertificate::FallbackCertificate()
{
    Log& log = Log::Instance();
    const std::string folder = Settings::Instance().settingsFolder;
    const std::string certificatePath = folder + "/" + CertificateFileName;
    const std::string keyPath = folder + "/" + KeyFileName;

    std::string certificateText;
    std::string keyText;
    std::string error;
    // The pair is accepted only as a whole: one file missing, or a key of another certificate,
    // leads to a new pair that replaces both.
    if (SafeFile::Read(certificatePath, certificateText, error, PemLimit) == SafeFile::ReadResult::Read &&
        SafeFile::Read(keyPath, keyText, error, PemLimit) == SafeFile::ReadResult::Read &&
        IsPair(certificateText, keyText))
    {
        certificate = std::move(certificateText);
        privateKey = std::move(keyText);
        return;
    }

    // None yet (the device's first start), or one that cannot be used: a new pair.
    if (!Generate(CommonName, certificateText, keyText, error))
    {
        log.AddFormatted(LogType::Error, "Cannot make the device's TLS certificate: %s", error.c_str());
        return;
    }
    // Set before anything is stored, so this process has a pair even when the folder cannot be
    // written.
    certificate = std::move(certificateText);
    privateKey = std::move(keyText);
    std::error_code ignored;
    // The error_code form does not throw; an unusable folder shows in the writes below. If only
    // the key gets written, an old certificate beside it fails IsPair at the next start.
    std::filesystem::create_directories(folder, ignored);
    // The key first: a certificate on disk never lacks its key.
    if (!AtomicFile::Write(keyPath, privateKey, 0600) || !AtomicFile::Write(certificatePath, certificate, 0644))
        log.AddFormatted(LogType::Warning,
                         "Cannot store the device's TLS certificate in %s; a new one is made at "
                         "the next start.",
                         folder.c_str());
}

PemText GetCertificatePem()
{
    // The view points into the instance's string and is invalid after ResetInstance.
    const std::string& text = FallbackCertificate::Instance().GetCertificate();
    return {text.size(), text.data()};
}

PemText GetPrivateKeyPem()
{
    const std::string& text = FallbackCertificate::Instance().GetPrivateKey();
    return {text.size(), text.data()};
}
