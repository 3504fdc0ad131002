#include "web/server/Authentication.h"

#include "core/Helpers.h"
#include "settings/Settings.h"

#include <algorithm>

bool BasicAuthentication::SameBytes(const std::string& a, const std::string& b)
{
    const std::size_t length = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i)
    {
        const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char right = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(left ^ right);
    }
    return difference == 0;
}

bool BasicAuthentication::IsVerified(const std::string& authorization, const std::string& user,
                                     const std::string& storedForm)
{
    return !verifiedHeader.empty() && SameBytes(authorization, verifiedHeader) && verifiedUser == user &&
           verifiedStoredForm == storedForm;
}

void BasicAuthentication::Forget()
{
    MutexLock lock(verifiedLock);
    verifiedHeader.clear();
    verifiedUser.clear();
    verifiedStoredForm.clear();
}

bool BasicAuthentication::Check(const std::string& authorization)
{
    const std::string scheme = Scheme;
    if (authorization.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string user;
    std::string storedForm;
    {
        RecursiveMutexLock lock(settings.Mutex());
        user = settings.username.value;
        storedForm = settings.password.value;
    }
    {
        MutexLock lock(verifiedLock);
        if (IsVerified(authorization, user, storedForm))
            return true;
    }

    // Only the one standard form of the credentials is taken.
    const std::string encoded = authorization.substr(scheme.size());
    const std::string credentials = Helpers::DecodeBase64(encoded);
    if (Helpers::EncodeBase64(credentials) != encoded)
        return false;
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos)
        return false;
    const bool userMatches = SameBytes(credentials.substr(0, colon), user);

    MutexLock hashing(hashLock);
    {
        // Another thread may have checked the same header while this one waited.
        MutexLock lock(verifiedLock);
        if (IsVerified(authorization, user, storedForm))
            return true;
    }
    // The password is checked whatever the user, so that the time taken tells nothing
    // about the user name.
    const bool passwordMatches = settings.CheckPassword(Settings::PasswordKind::Web, credentials.substr(colon + 1));
    if (!userMatches || !passwordMatches)
        return false;
    MutexLock lock(verifiedLock);
    verifiedHeader = authorization;
    verifiedUser = user;
    verifiedStoredForm = storedForm;
    return true;
}
