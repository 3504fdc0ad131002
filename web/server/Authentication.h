#pragma once

#include "core/Mutex.h"

#include <string>

class Settings;

// HTTP Basic authentication against the web user of the settings. The password is never
// held here: it is checked through Settings::CheckPassword against its stored (hashed)
// form. The user name is compared in constant time. The last header that passed is kept,
// together with the user and stored form it passed against, so that a browser repeating
// it on every request costs no hash; a change of either (or Forget) drops it. At most
// one hash check runs at a time, so that a burst of guesses cannot take every thread of
// the servers into the slow hash at once. Nothing about credentials is logged.
//
// Lock order: hashLock, then verifiedLock; the settings' own lock is taken alone.
class BasicAuthentication
{
  public:
    // "Basic realm=" and the realm in double quotes: the value of "WWW-Authenticate".
    static constexpr const char* Challenge = "Basic realm=\"Access to Quorix site\"";
    static constexpr const char* Scheme = "Basic ";

    explicit BasicAuthentication(Settings& settings) : settings(settings) {}
    BasicAuthentication(const BasicAuthentication&) = delete;
    BasicAuthentication& operator=(const BasicAuthentication&) = delete;

    // Whether the value of an "Authorization" header carries the web user and password:
    // the scheme word "Basic" exactly, one blank, and the standard Base64 form of
    // "user:password" exactly (with its "=" padding).
    bool Check(const std::string& authorization) EXCLUDES(hashLock, verifiedLock);

    // Drops the header that passed last.
    void Forget() EXCLUDES(verifiedLock);

    // Equal length and bytes, in a time that depends on the lengths only.
    static bool SameBytes(const std::string& a, const std::string& b);

  private:
    // Whether the header is the one that passed last against this user and stored form.
    bool IsVerified(const std::string& authorization, const std::string& user, const std::string& storedForm)
        REQUIRES(verifiedLock);

    Settings& settings;
    Mutex hashLock ACQUIRED_BEFORE(verifiedLock);
    Mutex verifiedLock;
    std::string verifiedHeader GUARDED_BY(verifiedLock);
    std::string verifiedUser GUARDED_BY(verifiedLock);
    std::string verifiedStoredForm GUARDED_BY(verifiedLock);
};
