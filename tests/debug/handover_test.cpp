// The hand-over between the I/O thread and the emulation thread: a reply reaches only the
// client of its own request, even when a command outlives its client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "debug/server/handover.h"

namespace {

using kv::debug::RequestHandOver;

struct HandOverTest : ::testing::Test {
    RequestHandOver h;
    std::atomic<bool> running{true};
    char line[kDebugRequestMax + 1] = {};
    uint64_t tag = 0;
};

TEST_F(HandOverTest, ReplyOfItsOwnRequest) {
    EXPECT_FALSE(h.take(line, &tag));  // nothing posted
    const uint64_t a = h.post("first");
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_EQ(tag, a);
    EXPECT_STREQ(line, "first");
    EXPECT_FALSE(h.take(line, &tag));  // a taken request is not run again
    EXPECT_TRUE(h.finish(a));
    EXPECT_TRUE(h.wait_reply(a, 0, running));
    EXPECT_FALSE(h.take(line, &tag));
    h.sent();
}

TEST_F(HandOverTest, CommandThatOutlivesItsClientDoesNotAnswerTheNextOne) {
    const uint64_t a = h.post("slow");
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_FALSE(h.wait_reply(a, 10, running));  // the client got the busy reply
    const uint64_t b = h.post("next");
    EXPECT_FALSE(h.finish(a));  // the slow command ends: its reply has nobody to go to
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_EQ(tag, b);
    EXPECT_STREQ(line, "next");
    EXPECT_TRUE(h.finish(b));
    EXPECT_TRUE(h.wait_reply(b, 0, running));
    h.sent();
}

TEST_F(HandOverTest, BusyRequestStillRunsButAnswersNobody) {
    const uint64_t a = h.post("late");
    EXPECT_FALSE(h.wait_reply(a, 10, running));
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_FALSE(h.finish(tag));
    // A newer request replaces one that was never taken.
    h.post("old");
    const uint64_t c = h.post("new");
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_EQ(tag, c);
    EXPECT_STREQ(line, "new");
}

TEST_F(HandOverTest, StopWakesTheWaitingClient) {
    const uint64_t a = h.post("x");
    running = false;
    EXPECT_FALSE(h.wait_reply(a, 60000, running));
}

TEST_F(HandOverTest, LinesAreCutToTheRequestLimit) {
    const std::string big(kDebugRequestMax + 100, 'a');
    h.post(big.c_str());
    ASSERT_TRUE(h.take(line, &tag));
    EXPECT_EQ(std::string(line).size(), kDebugRequestMax);
}

}  // namespace
