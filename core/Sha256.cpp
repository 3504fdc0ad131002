/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and in 64 KiB
 * pieces for an open descriptor. Both paths end in the same hex conversion, so their results can
 * be compared as text. An empty string means failure, since even empty input has a 64-character
 * digest.
 */
#include "core/Sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace
{
// Writes the high half of each byte first: 0xA7 becomes "a7".
std::string Hex(const unsigned char* digest, unsigned int size)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i)
    {
        text += Digits[digest[i] >> 4];
        text += Digits[digest[i] & 0x0f];
    }
    return text;
}

// Lets unique_ptr release the context on every return path of OfDescriptor.
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
} // namespace

std::string Sha256::OfText(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    return Hex(digest, size);
}

std::string Sha256::OfDescriptor(int fd)
{
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    unsigned char buffer[65536];
    off_t offset = 0;
    for (;;)
    {
        // pread takes its own offset and leaves the descriptor's position alone, so the caller can
        // read the file before or after hashing it. A descriptor that cannot seek, such as a pipe,
        // fails here.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1)
            return {};
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return {};
    return Hex(digest, size);
}
