// The holder behind every component's Instance(): made on first use, made afresh after a
// reset, started up before anyone sees it.
#include "core/ProcessWide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
// Counts its lives; its start-up can be held to show that nobody gets the object early.
struct Counted
{
    Counted() { ++made; }
    ~Counted()
    {
        // A destructor that reaches its own object still gets it, not a new one.
        seenWhileDestroyed = &ProcessWide<Counted>::Get() == this;
        ++destroyed;
    }
    // Runs on the new object before Get returns it. While holdStartUp is set it does not finish,
    // which lets a test look at the holder in the middle of a start-up.
    void StartUp()
    {
        existsDuringStartUp = ProcessWide<Counted>::Exists();
        while (holdStartUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        startedUp = true;
    }

    bool startedUp = false;

    // Static, so the counts outlive the objects they count, and atomic, because the threads of the
    // second test use them at the same time.
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> destroyed{0};
    static inline std::atomic<bool> holdStartUp{false};
    static inline std::atomic<bool> existsDuringStartUp{false};
    static inline std::atomic<bool> seenWhileDestroyed{false};
};

struct ProcessWideFixture : ::testing::Test
{
    // Reset comes first: destroying an object left by an earlier test raises destroyed, which is
    // set to 0 only afterwards.
    ProcessWideFixture()
    {
        ProcessWide<Counted>::Reset();
        Counted::made = 0;
        Counted::destroyed = 0;
        Counted::holdStartUp = false;
    }
    ~ProcessWideFixture() override { ProcessWide<Counted>::Reset(); }
};
} // namespace

TEST_F(ProcessWideFixture, ResetDestroysTheObjectAndTheNextUseMakesAFreshOne)
{
    EXPECT_FALSE(ProcessWide<Counted>::Exists());
    EXPECT_EQ(Counted::made, 0) << "asking whether it exists makes nothing";

    Counted& first = ProcessWide<Counted>::Get();
    EXPECT_EQ(&ProcessWide<Counted>::Get(), &first);
    EXPECT_TRUE(ProcessWide<Counted>::Exists());
    EXPECT_EQ(Counted::made, 1);

    // The reference first dangles from here on.
    ProcessWide<Counted>::Reset();
    EXPECT_FALSE(ProcessWide<Counted>::Exists());
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_TRUE(Counted::seenWhileDestroyed);

    ProcessWide<Counted>::Get();
    EXPECT_EQ(Counted::made, 2);
    ProcessWide<Counted>::Reset();
    ProcessWide<Counted>::Reset(); // nothing left to destroy
    EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(ProcessWideFixture, NoThreadGetsTheObjectBeforeItsStartUpIsDone)
{
    Counted::holdStartUp = true;
    Counted* seenByMaker = nullptr;
    std::thread maker([&] { seenByMaker = &ProcessWide<Counted>::Get(); });
    // Once made is 1, the maker thread is inside Get, so the second thread cannot become the maker
    // itself.
    while (Counted::made == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> otherHasIt{false};
    Counted* seenByOther = nullptr;
    bool otherSawStartedUp = false;
    std::thread other(
        [&]
        {
            Counted& counted = ProcessWide<Counted>::Get();
            seenByOther = &counted;
            otherSawStartedUp = counted.startedUp;
            otherHasIt = true;
        });
    // Gives the other thread time to reach Get. On a slow machine the wait may prove less, but it
    // cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherHasIt) << "handed out during its start-up";
    // Exists answers false at once here and does not wait for the held start-up.
    EXPECT_FALSE(ProcessWide<Counted>::Exists());

    // Must come before the joins, or both would wait for ever. The plain variables set by the
    // threads are read only after the joins.
    Counted::holdStartUp = false;
    maker.join();
    other.join();
    EXPECT_FALSE(Counted::existsDuringStartUp);
    EXPECT_EQ(seenByMaker, seenByOther);
    EXPECT_TRUE(otherSawStartedUp);
    EXPECT_EQ(Counted::made, 1);
}
