/*
 * Checks HTTP Basic credentials against the settings' web user. Check compares a header with the
 * one that passed last, and a miss goes on to be decoded and hashed. CheckLater queues a job under
 * its client and starts the worker thread when needed; RunChecks there takes the client
 * NextDueLocked names, runs Check without queueLock and reports the outcome to failures, which
 * sets that client's next waiting time. The worker uses this object's members, so the destructor
 * stops it first.
 */
#include "web/server/Authentication.h"

#include "core/Helpers.h"
#include "settings/Settings.h"

#include <algorithm>
#include <pthread.h>

BasicAuthentication::~BasicAuthentication()
{
    Stop();
}

bool BasicAuthentication::SameBytes(const std::string& a, const std::string& b)
{
    const std::size_t length = std::max(a.size(), b.size());
    // Starts at 1 for unequal lengths, because the missing bytes of the shorter text read as 0:
    // "a" and "a" plus a NUL byte would otherwise be equal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i)
    {
        const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char right = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(left ^ right);
    }
    return difference == 0;
}

void BasicAuthentication::ReadUser(std::string& user, std::string& storedForm)
{
    RecursiveMutexLock lock(settings.Mutex());
    user = settings.username.value;
    storedForm = settings.password.value;
}

bool BasicAuthentication::IsVerified(const std::string& authorization, const std::string& user,
                                     const std::string& storedForm)
{
    // The empty test matters to IsKnown, which does not look at the scheme: while nothing has
    // passed yet, an empty header must not match.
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
    ReadUser(user, storedForm);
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
    // The first colon splits the text, so a password may hold colons: "web:a:b" is user "web" with
    // password "a:b".
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos)
        return false;
    const bool userMatches = SameBytes(credentials.substr(0, colon), user);

    // Held until the function returns, so that a header that passes is stored before the next
    // waiting thread looks it up.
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

bool BasicAuthentication::IsKnown(const std::string& authorization)
{
    std::string user;
    std::string storedForm;
    ReadUser(user, storedForm);
    MutexLock lock(verifiedLock);
    return IsVerified(authorization, user, storedForm);
}

void BasicAuthentication::CheckLater(const std::string& client, std::string authorization,
                                     std::function<void(bool passed)> done)
{
    {
        MutexLock lock(queueLock);
        if (!stopping)
        {
            Client& waiting = clients[client];
            // The check that is running has already left jobs and does not count. With the queue
            // full, or after Stop, done(false) runs on the calling thread.
            if (waiting.jobs.size() < MaxWaitingChecks)
            {
                waiting.jobs.push_back({std::move(authorization), std::move(done)});
                if (!checker.joinable())
                    checker = std::thread(&BasicAuthentication::RunChecks, this);
                queueCondition.notify_all();
                return;
            }
        }
    }
    // A client with this many checks waiting only guesses: refused without a hash.
    done(false);
}

// One pass erases idle clients, notes the earliest time a delayed one comes due, and picks the due
// one with the smallest lastTurn. With last turns 5, 3 and 0 (a new client) the order is 0, 3, 5.
std::map<std::string, BasicAuthentication::Client>::iterator BasicAuthentication::NextDueLocked(Clock::time_point now,
                                                                                                Clock::time_point& wake)
{
    auto next = clients.end();
    wake = Clock::time_point::max();
    for (auto client = clients.begin(); client != clients.end();)
    {
        Client& entry = client->second;
        // A client with failures remembered keeps its place in the turns.
        if (entry.jobs.empty() && !entry.checking && failures.NotBefore(client->first, now) == Clock::time_point::min())
        {
            client = clients.erase(client);
            continue;
        }
        if (!entry.jobs.empty() && !entry.checking)
        {
            const Clock::time_point notBefore = failures.NotBefore(client->first, now);
            if (notBefore > now)
                wake = std::min(wake, notBefore);
            else if (next == clients.end() || entry.lastTurn < next->second.lastTurn)
                next = client;
        }
        ++client;
    }
    return next;
}

void BasicAuthentication::RunChecks()
{
    pthread_setname_np(pthread_self(), "HTTP-Login");
    UniqueLock lock(queueLock);
    while (!stopping)
    {
        Clock::time_point wake;
        auto client = NextDueLocked(Clock::now(), wake);
        // With nobody due, wake may be time_point::max(). Capping the wait also lets NextDueLocked
        // erase clients whose failures have been forgotten since.
        if (client == clients.end())
        {
            // A notification brings new work; the wait ends anyway when a client is due.
            lock.WaitUntil(queueCondition, std::min(wake, Clock::now() + ForgetFailuresAfter));
            continue;
        }
        const std::string address = client->first;
        Job job = std::move(client->second.jobs.front());
        client->second.jobs.pop_front();
        // While this is set NextDueLocked neither picks nor erases the client, so its checks
        // cannot overlap while the lock is released.
        client->second.checking = true;
        client->second.lastTurn = ++turns;
        lock.Unlock();
        const bool passed = Check(job.authorization);
        lock.Lock();
        // The entry stays while it is checking.
        Client& entry = clients[address];
        entry.checking = false;
        if (passed)
            failures.Passed(address);
        else
            failures.Failed(address, Clock::now());
        lock.Unlock();
        job.done(passed);
        // Destroys the callback and whatever it captured before queueLock is taken again.
        job = {};
        lock.Lock();
    }
}

void BasicAuthentication::Stop()
{
    std::thread ending;
    std::map<std::string, Client> dropped;
    {
        MutexLock lock(queueLock);
        stopping = true;
        queueCondition.notify_all();
        // Moved out and joined without the lock, because RunChecks needs queueLock to see stopping
        // and end. A `done` running on the worker must not call Stop: the thread would join
        // itself.
        ending = std::move(checker);
    }
    if (ending.joinable())
        ending.join();
    {
        MutexLock lock(queueLock);
        dropped.swap(clients);
    }
    // Released here, outside the lock: the requests they answer end without a reply.
}
