/*
 * Checks four small pieces one by one: identifier validation, a bounded channel, contexts with
 * deadlines, and the log prefix. The tests share no objects, but the log test sets the process's
 * time zone and leaves it set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/log.h"

namespace velkor {
namespace {

TEST(IDs, AcceptOnlyTheSafeAlphabetUpTo64) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {std::string(64, 'Z'), true},
        {"lobby-1_A", true},
        {"", false},
        {std::string(65, 'a'), false},
        {"../x", false},
        {"a b", false},
        {"a.b", false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validID(c.id), c.valid) << c.id;
}

TEST(Channel, BoundedWithBlockingSendAndNonBlockingReceive) {
    Channel<int> ch(1);
    EXPECT_FALSE(ch.tryReceive());
    ch.send(1);
    EXPECT_FALSE(ch.trySend(2));
    std::thread sender([&] { ch.send(3); });  // blocks until the tick takes the first value
    // Gives the sender time to block on the full channel. If it starts late the next receive still
    // yields 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ch.tryReceive(), 1);
    // Once send has returned, 3 is in the channel; without the join the non-blocking receive could
    // find it empty.
    sender.join();
    EXPECT_EQ(ch.tryReceive(), 3);
    EXPECT_FALSE(ch.tryReceive());
}

TEST(Context, DeadlineAndCancelReachChildren) {
    Context parent;
    auto child = Context::withTimeout(parent, std::chrono::milliseconds(50));
    EXPECT_FALSE(child.done());
    EXPECT_FALSE(child.sleepFor(std::chrono::seconds(5)));  // wakes at the deadline
    EXPECT_TRUE(child.expired());
    EXPECT_STREQ(child.reason(), "context deadline exceeded");

    // With its own deadline an hour away, only the parent's cancel can end this one.
    auto long_ = Context::withTimeout(parent, std::chrono::hours(1));
    parent.cancel();
    EXPECT_TRUE(long_.cancelled());
    EXPECT_STREQ(long_.reason(), "context canceled");
}

TEST(Log, PrefixIsLocalDateAndTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 1797318544 is 25744 seconds past midnight UTC: 7 h, 9 min, 4 s.
    EXPECT_EQ(logPrefix(1797318544), "2026/12/15 07:09:04 ");
}

}  // namespace
}  // namespace velkor
