// The per-client record of failed password checks that every login shares.
#include "web/server/ClientFailures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
using namespace std::chrono_literals;
using Clock = ClientFailures::Clock;

TEST(ClientFailures, EachFailureInARowDoublesTheClientsWaitUpToTheLongest)
{
    ClientFailures record(100ms, 3000ms, 60s);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(record.MayCheck("a", start));
    // The waits after the 1st..7th failure, each failure made when the wait before ran out.
    const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3000ms, 3000ms};
    Clock::time_point now = start;
    for (const std::chrono::milliseconds wait : waits)
    {
        record.Failed("a", now);
        EXPECT_EQ(record.NotBefore("a", now), now + wait);
        EXPECT_FALSE(record.MayCheck("a", now + wait - 1ms));
        now += wait;
        EXPECT_TRUE(record.MayCheck("a", now));
    }
    // Another client is not slowed down by the first one's guesses.
    EXPECT_TRUE(record.MayCheck("b", now));
}

TEST(ClientFailures, APassedCheckOrAQuietMinuteForgetsTheFailures)
{
    ClientFailures record(1000ms, 1000ms, 60s);
    const Clock::time_point start = Clock::now();
    record.Failed("a", start);
    record.Failed("b", start);
    EXPECT_FALSE(record.MayCheck("a", start + 999ms));
    EXPECT_EQ(record.NotBefore("b", start + 10ms), start + 1000ms) << "a fixed pause when first and longest agree";
    record.Passed("a");
    EXPECT_TRUE(record.MayCheck("a", start + 1ms));

    // Failures older than the minute go; the record does not keep every address it saw.
    for (int i = 0; i < 100; ++i)
        record.Failed("10.0.0." + std::to_string(i), start);
    EXPECT_EQ(record.Size(), 101u);
    const Clock::time_point later = start + 61s;
    EXPECT_TRUE(record.MayCheck("b", later));
    EXPECT_EQ(record.Size(), 0u);
    // After that a failure counts as the first again.
    record.Failed("b", later);
    EXPECT_EQ(record.NotBefore("b", later), later + 1000ms);
}
} // namespace
