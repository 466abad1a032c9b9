// Boundary probe: the watch list, per-frame crossings, the trip, and its report.
#include <cstdlib>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/ls_shadow.h"
#include "tests/core/idle_fixture.h"
#include "tests/support/switch_env.h"

namespace {

// A crossing noted from deep inside the host stack: at least 64 KiB below the caller.
__attribute__((noinline)) int note_deep(CPUState* cpu) {
    // volatile keeps the compiler from dropping the array, so the call below really runs 64 KiB
    // further down the stack.
    volatile char pad[64 * 1024];
    pad[0] = 1;
    const int r = dirty_ram_xprobe_call_note(cpu, 0x80020000u, 0x80001000u, 0);
    // Touching the array after the call keeps the frame alive during it and prevents a tail call
    // that would give the stack back first.
    pad[sizeof pad - 1] = pad[0];
    return r;
}

class XprobeTest : public IdleTest {
protected:
    // The switches are cleared before the reset because the watch list is taken from the
    // environment on first use; a test can still set PSX_XPROBE_WATCH afterwards, as long as
    // nothing has queried the list.
    void SetUp() override {
        IdleTest::SetUp();
        kv_test::set_switch("PSX_XPROBE_WATCH", nullptr);
        kv_test::set_switch("PSX_XPROBE_FRAME_TRIP", nullptr);
        kv_test::set_switch("PSX_XPROBE_STK_KB", nullptr);
        kv_test::set_switch("PSX_XPROBE_WARMUP", nullptr);
        dirty_ram_xprobe_reset();
        s_frame_count = 5;
    }
    void TearDown() override {
        dirty_ram_xprobe_reset();
        IdleTest::TearDown();
    }
    static std::string report() {
        // Static because a megabyte is a lot for the stack. Callers get a std::string copy, so the
        // next report does not change an earlier one.
        static char buf[1 << 20];
        dirty_ram_xprobe_json(buf, sizeof buf);
        return buf;
    }
};

}  // namespace

// Entries are stored without their segment bits: 0x8001A954 becomes 0x0001A954 and 0xA0001000
// becomes 0x00001000. Numbers follow C notation, so 16, 020 and 0x10 are all 16, and duplicates
// are kept. Text that is no number is passed over, and an empty text clears the list.
TEST_F(XprobeTest, WatchListTexts) {
    const struct {
        const char* text;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"0x8001A954,0x80020000;0x80030000", {0x0001A954u, 0x00020000u, 0x00030000u}},
        {" 16\t020 ; 0x10 ", {16, 16, 16}},
        {"", {}},
        {"junk, 0xA0001000", {0x00001000u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dirty_ram_xprobe_watch_set(c.text);
        ASSERT_EQ(dirty_ram_xprobe_watch_count(), static_cast<int>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            uint32_t pc = 0;
            EXPECT_EQ(dirty_ram_xprobe_watch_get(static_cast<int>(i), &pc), 1);
            EXPECT_EQ(pc, c.expected[i]);
        }
        uint32_t pc = 0;
        // Valid indexes end at count - 1; the count itself and negative values are refused.
        EXPECT_EQ(dirty_ram_xprobe_watch_get(static_cast<int>(c.expected.size()), &pc), 0);
        EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, &pc), 0);
    }
    // Forty entries are offered, and the list stops at its capacity of 32.
    std::string many;
    for (int i = 0; i < 40; ++i) many += std::to_string(4 * i) + " ";
    dirty_ram_xprobe_watch_set(many.c_str());
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 32);
}

TEST_F(XprobeTest, EnvironmentGivesTheListOnFirstUse) {
    kv_test::set_switch("PSX_XPROBE_WATCH", "0x80010000, 0x80020000;0x80030000");
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 3);
    // 0xA0020000 is the uncached mirror of the watched 0x80020000, so it matches; an address 4
    // bytes further on does not.
    EXPECT_EQ(g_xprobe_watch(0xA0020000u), 1);
    EXPECT_EQ(g_xprobe_watch(0x80020004u), 0);
}

TEST_F(XprobeTest, CrossingsPerFrameAndTheirSummary) {
    dirty_ram_xprobe_watch_set("0x8001A954 0x80020000");
    EXPECT_EQ(dirty_ram_xprobe_call_note(&cpu, 0x80050000u, 0x80001000u, 0), 0);  // not watched
    EXPECT_EQ(dirty_ram_xprobe_call_note(&cpu, 0x8001A954u, 0x80001000u, 0), 1);
    EXPECT_EQ(dirty_ram_xprobe_call_note(&cpu, 0x80020000u, 0x80001000u, 1), 1);
    // A frame's summary is written when the first crossing of a later frame arrives. The next call
    // therefore closes frame 5 with its two crossings and opens frame 6 with one.
    s_frame_count = 6;
    EXPECT_EQ(dirty_ram_xprobe_call_note(&cpu, 0x8001A954u, 0x80001000u, 0), 1);
    // Three, not four: the unwatched target leaves no detail entry.
    EXPECT_EQ(g_xdet_seq, 3u);
    // Entry 1 is the call whose last argument was 1; the report prints its op 6 as "RES".
    EXPECT_EQ(g_xdet[1].site, 21u);
    EXPECT_EQ(g_xdet[1].op, 6u);
    // Only frame 5 is in the summary ring so far, yet the report below also lists the still open
    // frame 6.
    ASSERT_EQ(g_xsum_seq, 1u);
    EXPECT_EQ(g_xsum[0].frame, 5u);
    EXPECT_EQ(g_xsum[0].crossings, 2u);
    EXPECT_EQ(g_xsum[0].crossings_a954, 1u);
    const std::string r = report();
    EXPECT_NE(r.find("\"tripped\": 0, \"trip_frame\": 6,"), std::string::npos) << r;
    EXPECT_NE(r.find("{\"f\":5,\"cr\":2,\"a954\":1,"), std::string::npos) << r;
    EXPECT_NE(r.find("{\"f\":6,\"cr\":1,\"a954\":1,"), std::string::npos) << r;
    EXPECT_NE(r.find("\"op\":\"RES\",\"site\":21,"), std::string::npos) << r;
    // The closing characters show that the report was not cut short.
    EXPECT_EQ(r.substr(r.size() - 5), "]\n  }");
}

// A trip needs more than the threshold: with 2, the third crossing in a frame trips and the second
// does not. A threshold of 0 switches that check off. The warm-up of 6 holds the trip back because
// the frame counter is 5. The stack limit is in KiB, so the 64 KiB of note_deep exceed 48 but stay
// far below 1 << 20, which is 1 GiB.
TEST_F(XprobeTest, TripThresholds) {
    const struct {
        const char* name;
        int frame_trip, stk_kb, warmup;
        int notes;
        bool deep;
        bool trips;
    } cases[] = {
        {"crossings over the threshold", 2, 0, 0, 3, false, true},
        {"crossings at the threshold", 2, 0, 0, 2, false, false},
        {"frame threshold 0 never trips", 0, 0, 0, 50, false, false},
        {"before warm-up", 2, 0, 6, 3, false, false},
        {"host stack over the threshold", 0, 48, 0, 1, true, true},
        {"host stack under the threshold", 0, 1 << 20, 0, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trip fires once, so without this reset a case that tripped would silence the later
        // ones. It comes before the watch list and thresholds are set for the case.
        dirty_ram_xprobe_reset();
        kv_test::fake::reset();
        s_frame_count = 5;
        dirty_ram_xprobe_watch_set("0x80020000");
        dirty_ram_xprobe_arm(c.frame_trip, c.stk_kb, c.warmup);
        bool tripped = false;
        for (int i = 0; i < c.notes && !tripped; ++i) {
            try {
                if (c.deep)
                    note_deep(&cpu);
                else
                    dirty_ram_xprobe_call_note(&cpu, 0x80020000u, 0x80001000u, 0);
            } catch (const kv_test::fake::FatalHalt& h) {
                // The fake turns the fatal halt into an exception, which lets the test go on and
                // look at the message.
                tripped = true;
                // rfind with position 0 can only match at the start, so this checks the prefix of
                // the message.
                EXPECT_EQ(h.message.rfind("xprobe: interp<->compiled boundary onset trip", 0), 0u);
            }
        }
        EXPECT_EQ(tripped, c.trips) << "host stack in use: " << g_xdet[(g_xdet_seq - 1) & (PSX_XDET_RING - 1)].stack_kb;
        // The trip happens once.
        if (tripped) {
            // The frame is still over its threshold here, but a second halt must not follow.
            EXPECT_NO_THROW(dirty_ram_xprobe_call_note(&cpu, 0x80020000u, 0x80001000u, 0));
        }
    }
}

TEST_F(XprobeTest, ReportStaysInsideItsBuffer) {
    dirty_ram_xprobe_watch_set("0x80020000");
    // A hundred crossings in one frame give the report plenty of entries; no threshold has been
    // armed, so none of them halts.
    for (int i = 0; i < 100; ++i) dirty_ram_xprobe_call_note(&cpu, 0x80020000u, 0x80001000u, 0);
    for (size_t size : {1u, 64u, 600u, 5000u}) {
        std::string buf(size + 8, '#');
        const int n = dirty_ram_xprobe_json(buf.data(), size);
        EXPECT_LT(static_cast<size_t>(n), size);
        // The eight guard characters behind the allowed size must survive every truncation.
        EXPECT_EQ(buf.substr(size), std::string(8, '#'));
    }
}
