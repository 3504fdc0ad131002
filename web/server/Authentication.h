#pragma once

#include "core/Mutex.h"
#include "web/server/ClientFailures.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

class Settings;

// HTTP Basic authentication against the web user of the settings. The password is never
// held here: it is checked through Settings::CheckPassword against its stored (hashed)
// form. The user name is compared in constant time. The last header that passed is kept,
// together with the user and stored form it passed against, so that a browser repeating
// it on every request costs no hash; a change of either (or Forget) drops it. At most
// one hash check runs at a time, so that a burst of guesses cannot take every thread of
// the servers into the slow hash at once. Nothing about credentials is logged.
//
// CheckLater runs the check on a thread of its own, so that a server's threads never wait
// for a hash. The checks are taken from the clients in turn, one at a time per client
// address, and each failure makes that address wait longer before its next check, so a
// client guessing passwords slows itself down and nobody else.
//
// Lock order: queueLock, then hashLock, then verifiedLock; the settings' own lock is taken
// alone. queueLock guards the waiting checks; `failures` keeps the failures per client.
class BasicAuthentication
{
  public:
    // "Basic realm=" and the realm in double quotes: the value of "WWW-Authenticate".
    static constexpr const char* Challenge = "Basic realm=\"Access to Quorix site\"";
    static constexpr const char* Scheme = "Basic ";

    // Waiting checks of one client beyond which a request is refused at once.
    static constexpr std::size_t MaxWaitingChecks = 256;
    // After the n-th failure in a row the client's next check waits FirstDelay * 2^(n-1),
    // at most LongestDelay; failures older than ForgetFailuresAfter are forgotten.
    static constexpr std::chrono::milliseconds FirstDelay{100};
    static constexpr std::chrono::milliseconds LongestDelay{3000};
    static constexpr std::chrono::seconds ForgetFailuresAfter{60};

    explicit BasicAuthentication(Settings& settings) : settings(settings) {}
    ~BasicAuthentication();
    BasicAuthentication(const BasicAuthentication&) = delete;
    BasicAuthentication& operator=(const BasicAuthentication&) = delete;

    // Whether the value of an "Authorization" header carries the web user and password:
    // the scheme word "Basic" exactly, one blank, and the standard Base64 form of
    // "user:password" exactly (with its "=" padding).
    bool Check(const std::string& authorization) EXCLUDES(hashLock, verifiedLock);

    // Whether the header is the one that passed last under the settings of now (no hash).
    bool IsKnown(const std::string& authorization) EXCLUDES(verifiedLock);

    // Check, on the checking thread, in the client's turn; `done` gets the outcome there.
    void CheckLater(const std::string& client, std::string authorization, std::function<void(bool passed)> done)
        EXCLUDES(queueLock);

    // Ends the checking thread; waiting checks are dropped without their `done`.
    void Stop() EXCLUDES(queueLock);

    // Drops the header that passed last.
    void Forget() EXCLUDES(verifiedLock);

    // Equal length and bytes, in a time that depends on the lengths only.
    static bool SameBytes(const std::string& a, const std::string& b);

  private:
    // The web user and the stored form of its password, as the settings hold them now.
    void ReadUser(std::string& user, std::string& storedForm);
    // Whether the header is the one that passed last against this user and stored form.
    bool IsVerified(const std::string& authorization, const std::string& user, const std::string& storedForm)
        REQUIRES(verifiedLock);

    using Clock = std::chrono::steady_clock;
    struct Job
    {
        std::string authorization;
        std::function<void(bool)> done;
    };
    struct Client
    {
        std::deque<Job> jobs;
        bool checking = false;
        std::uint64_t lastTurn = 0;
    };

    void RunChecks() EXCLUDES(queueLock);
    // The client whose check is due and who had the longest wait for a turn; end() when
    // none is due (`wake` then says when the next one is, if any).
    std::map<std::string, Client>::iterator NextDueLocked(Clock::time_point now, Clock::time_point& wake)
        REQUIRES(queueLock);

    Settings& settings;
    Mutex queueLock ACQUIRED_BEFORE(hashLock);
    std::condition_variable queueCondition;
    std::map<std::string, Client> clients GUARDED_BY(queueLock);
    std::uint64_t turns GUARDED_BY(queueLock) = 0;
    ClientFailures failures{FirstDelay, LongestDelay, ForgetFailuresAfter};
    bool stopping GUARDED_BY(queueLock) = false;
    std::thread checker GUARDED_BY(queueLock);
    Mutex hashLock ACQUIRED_BEFORE(verifiedLock);
    Mutex verifiedLock;
    std::string verifiedHeader GUARDED_BY(verifiedLock);
    std::string verifiedUser GUARDED_BY(verifiedLock);
    std::string verifiedStoredForm GUARDED_BY(verifiedLock);
};
