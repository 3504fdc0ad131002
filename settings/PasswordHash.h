#pragma once

#include <string>

// The stored form of a password: a salted one-way hash, as one text
//   "$pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>"
// (PBKDF2 with HMAC-SHA-256, a random 16-byte salt and a 32-byte result). The password
// itself is never kept; an offered password is checked against the stored form.
class PasswordHash
{
  public:
    static constexpr const char* Prefix = "$pbkdf2-sha256$";
    static constexpr int Iterations = 100000;

    // A new stored form of the password with a fresh random salt; empty when the random
    // source or the hash function fails.
    static std::string Make(const std::string& password, int iterations = Iterations);

    // Whether the offered password matches the stored form (compared in constant time).
    // False for a text that is not a well-formed stored form.
    static bool Verify(const std::string& stored, const std::string& offered);

    // Whether the text is a well-formed stored form.
    static bool IsStoredForm(const std::string& text);
};
