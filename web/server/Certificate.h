#pragma once

#include <cstddef>
#include <string>

template <typename> class ProcessWide;

// A PEM text held in memory: its size and its first byte (size 0: none).
struct PemText
{
    std::size_t size = 0;
    const char* data = nullptr;
};

// The device's own TLS pair, on which HTTPS (and whatever else needs a certificate)
// falls back when no other pair is configured. Nothing of it is shipped: the first start
// of a device makes a self-signed certificate with a new key (ECDSA P-256) and keeps both
// in the settings folder, the key readable by its owner only. Later starts use the pair
// found there. The pair is read once, while the program still has its starting rights,
// and kept in memory for the life of the process. No route serves it.
class FallbackCertificate
{
  public:
    static constexpr const char* CertificateFileName = "fallback-certificate.crt";
    static constexpr const char* KeyFileName = "fallback-certificate.key";
    static constexpr int ValidDays = 3650;

    static FallbackCertificate& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    FallbackCertificate(const FallbackCertificate&) = delete;
    FallbackCertificate& operator=(const FallbackCertificate&) = delete;

    const std::string& GetCertificate() const { return certificate; }
    const std::string& GetPrivateKey() const { return privateKey; }

    // A new self-signed certificate for the common name and its key, both PEM; false
    // with the reason in `error`.
    static bool Generate(const std::string& commonName, std::string& certificatePem, std::string& keyPem,
                         std::string& error);
    // Whether the texts are a certificate and the private key that belongs to it.
    static bool IsPair(const std::string& certificatePem, const std::string& keyPem);

  private:
    template <typename> friend class ProcessWide;

    // Reads the pair of the settings folder, or makes and stores a new one when there is
    // no usable pair. Failures are logged; the texts stay empty then.
    FallbackCertificate();

    std::string certificate;
    std::string privateKey;
};

// The fallback pair's certificate and key (see FallbackCertificate).
PemText GetCertificatePem();
PemText GetPrivateKeyPem();
