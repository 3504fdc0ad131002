/*
 * Turns bytes from OpenSSL's random source into hex text, or gives an empty string on failure.
 */
#include "web/server/RandomToken.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

std::string RandomToken::MakeHex(size_t bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return {};
    std::string token;
    token.reserve(2 * bytes);
    for (unsigned char byte : random)
    {
        // High digit first: 0xA7 gives "a7".
        token += Digits[byte >> 4];
        token += Digits[byte & 0x0F];
    }
    // Unlike a plain overwrite, this cannot be optimised away.
    OPENSSL_cleanse(random.data(), random.size());
    return token;
}
