/*
 * Turns a password into a text that carries its own salt and iteration count, and checks offered
 * passwords against it. Make draws a salt, runs Derive and writes the text; Verify takes the text
 * apart with Parse, repeats Derive with the salt and count found there and compares the results.
 * Changing the default count therefore leaves existing texts usable. IsStoredForm relies on the
 * same Parse, so it accepts exactly the texts Verify can evaluate.
 */
#include "settings/PasswordHash.h"

#include "core/Helpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace
{
constexpr size_t SaltSize = 16;
constexpr size_t HashSize = 32;
// Make and Parse both apply these bounds, so Make cannot write a count that Parse rejects, and a
// stored text cannot demand unlimited work from Verify.
constexpr int MinimumIterations = 1000;
constexpr int MaximumIterations = 10000000;

struct Parsed
{
    int iterations = 0;
    std::string salt;
    std::string hash;
};

bool Derive(const std::string& password, const std::string& salt, int iterations, std::string& hash)
{
    unsigned char out[HashSize];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof(out), out) != 1)
        return false;
    hash.assign(reinterpret_cast<const char*>(out), sizeof(out));
    // A plain memset on a buffer about to go out of scope may be optimised away; this call is not.
    OPENSSL_cleanse(out, sizeof(out));
    return true;
}

bool Parse(const std::string& text, Parsed& parsed)
{
    const std::string prefix = PasswordHash::Prefix;
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    // The prefix contains "$" itself, so the search for separators starts behind it.
    const size_t first = text.find('$', prefix.size());
    if (first == std::string::npos)
        return false;
    const size_t second = text.find('$', first + 1);
    // Exactly two separators may follow the prefix. Base64 has no "$", so a third one means a
    // malformed text.
    if (second == std::string::npos || text.find('$', second + 1) != std::string::npos)
        return false;

    const std::string count = text.substr(prefix.size(), first - prefix.size());
    // Eight digits at most, 99999999, fit an int, so std::stoi below cannot throw; digits only
    // also rules out signs and spaces.
    if (count.empty() || count.size() > 8 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    parsed.iterations = std::stoi(count);
    if (parsed.iterations < MinimumIterations || parsed.iterations > MaximumIterations)
        return false;

    const std::string salt = text.substr(first + 1, second - first - 1);
    const std::string hash = text.substr(second + 1);
    parsed.salt = Helpers::DecodeBase64(salt);
    parsed.hash = Helpers::DecodeBase64(hash);
    // The texts must be exactly what Make writes for these bytes.
    return parsed.salt.size() == SaltSize && parsed.hash.size() == HashSize &&
           Helpers::EncodeBase64(parsed.salt) == salt && Helpers::EncodeBase64(parsed.hash) == hash;
}
} // namespace

std::string PasswordHash::Make(const std::string& password, int iterations)
{
    if (iterations < MinimumIterations || iterations > MaximumIterations)
        return {};
    unsigned char salt[SaltSize];
    if (RAND_bytes(salt, sizeof(salt)) != 1)
        return {};
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof(salt));
    std::string hash;
    if (!Derive(password, saltBytes, iterations, hash))
        return {};
    return Prefix + std::to_string(iterations) + "$" + Helpers::EncodeBase64(saltBytes) + "$" +
           Helpers::EncodeBase64(hash);
}

bool PasswordHash::Verify(const std::string& stored, const std::string& offered)
{
    Parsed parsed;
    if (!Parse(stored, parsed))
        return false;
    std::string hash;
    if (!Derive(offered, parsed.salt, parsed.iterations, hash))
        return false;
    // Both buffers hold HashSize bytes: Derive assigns that many and Parse has checked the stored
    // size.
    return CRYPTO_memcmp(hash.data(), parsed.hash.data(), HashSize) == 0;
}

bool PasswordHash::IsStoredForm(const std::string& text)
{
    Parsed parsed;
    return Parse(text, parsed);
}
