// Load/store shadow: recording guest bus accesses, replaying against the record, and the
// verdict of a replay.
#include <functional>

#include "runtime/core/ls_shadow.h"
#include "tests/core/idle_fixture.h"

namespace {

// A run of bus accesses is recorded, then a second run is replayed against it: reads are answered
// from the record, writes are checked but not carried out, and ls_shadow_replay_end gives the
// verdict. The fixture's record() and replay() wrap these two halves, with reference() as the
// usual recorded run of four accesses. Recording and replay share g_ls_mode and one trace, so only
// one of them can be active at a time, and a replay needs a recording that ended without overflow.
constexpr uint32_t kA = 0x80040000u;
constexpr uint32_t kB = 0x80040010u;

class LsShadowTest : public IdleTest {
protected:
    void SetUp() override {
        IdleTest::SetUp();
        ls_shadow_reset();
    }
    void TearDown() override {
        ls_shadow_reset();
        IdleTest::TearDown();
    }
    // The recorded execution: a word read, a halfword write, a byte read and a word write.
    static void reference() {
        (void)psx_read_word(kA);
        psx_write_half(kB, 0x1234);
        (void)psx_read_byte(kA + 1);
        psx_write_word(kB + 4, 0xCAFEF00Du);
    }
    // ASSERT_ macros leave only this helper, not the calling test, and they require it to return
    // void.
    void record(const std::function<void()>& run = reference) {
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        run();
        uint32_t n = 0;
        // Starts at -1 so that the 0 expected below has to come from ls_shadow_record_end.
        int exc = -1;
        ASSERT_EQ(ls_shadow_record_end(&n, &exc), 1);
        EXPECT_EQ(exc, 0);
    }
    struct Verdict {
        int ok;
        uint32_t consumed, kind, pc, addr, expected, actual;
    };
    // Returns a value, so the begin is checked with EXPECT_EQ; ASSERT_EQ would not compile here.
    Verdict replay(const std::function<void()>& run) {
        EXPECT_EQ(ls_shadow_replay_begin(), 1);
        run();
        Verdict v{};
        v.ok = ls_shadow_replay_end(&v.consumed, &v.kind, &v.pc, &v.addr, &v.expected, &v.actual);
        return v;
    }
};

}  // namespace

TEST_F(LsShadowTest, ReplayIsAnsweredFromTheRecordAndWritesNothing) {
    put_word(kA, 0x11223344u);
    record();
    put_word(kA, 0xFFFFFFFFu);  // replayed reads must not see the change
    put_word(kB, 0);
    put_word(kB + 4, 0);
    uint32_t word = 0, byte = 0;
    const Verdict v = replay([&] {
        word = psx_read_word(kA);
        psx_write_half(kB, 0x1234);
        byte = psx_read_byte(kA + 1);
        psx_write_word(kB + 4, 0xCAFEF00Du);
    });
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.consumed, 4u);
    EXPECT_EQ(v.kind, 0u);
    EXPECT_EQ(word, 0x11223344u);
    // Guest memory is little-endian: 0x11223344 lies as 44 33 22 11, so the byte at kA + 1 is
    // 0x33.
    EXPECT_EQ(byte, 0x33u);
    EXPECT_EQ(ram_word(kB), 0u);
    EXPECT_EQ(ram_word(kB + 4), 0u);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
}

// expected is what the replay asked for and actual what the record holds: reading kA + 4 against a
// recorded kA gives those two addresses. An access of the wrong type, address or size is not
// consumed, while a write differing only in value is, hence consumed 2 for the 0x4321 case.
// Replays that are too short or too long fail with kind 0, so ok must be checked as well as kind.
TEST_F(LsShadowTest, ReplayVerdicts) {
    const struct {
        const char* name;
        std::function<void()> run;
        uint32_t kind, consumed, addr, expected, actual;
    } cases[] = {
        {"read at another address",
         [] { (void)psx_read_word(kA + 4); }, PSX_LS_MISMATCH_READ, 0, kA + 4, kA + 4, kA},
        {"read of another size",
         [] { (void)psx_read_half(kA); }, PSX_LS_MISMATCH_READ, 0, kA, kA, kA},
        {"write where a read was recorded",
         [] { psx_write_word(kA, 1); }, PSX_LS_MISMATCH_WRITE_ADDR, 0, kA, kA, kA},
        {"write at another address",
         [] { (void)psx_read_word(kA); psx_write_half(kB + 2, 0x1234); }, PSX_LS_MISMATCH_WRITE_ADDR, 1, kB + 2, kB + 2, kB},
        {"write of another value (consumed)",
         [] { (void)psx_read_word(kA); psx_write_half(kB, 0x4321); }, PSX_LS_MISMATCH_WRITE_VALUE, 2, kB, 0x4321, 0x1234},
        {"only the first mismatch counts",
         [] { (void)psx_read_word(kA); psx_write_half(kB, 0x4321); psx_write_word(kA, 0); },
         PSX_LS_MISMATCH_WRITE_VALUE, 2, kB, 0x4321, 0x1234},
        {"fewer accesses than recorded",
         [] { (void)psx_read_word(kA); }, 0, 1, 0, 0, 0},
        {"more accesses than recorded",
         [] { reference(); (void)psx_read_word(kA); }, 0, 4, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case replays against a fresh copy of the four reference accesses.
        record();
        const Verdict v = replay(c.run);
        EXPECT_EQ(v.ok, 0);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.consumed, c.consumed);
        EXPECT_EQ(v.addr, c.addr);
        EXPECT_EQ(v.expected, c.expected);
        EXPECT_EQ(v.actual, c.actual);
    }
}

TEST_F(LsShadowTest, TraceHoldsExactly65536Accesses) {
    const struct {
        uint32_t accesses;
        int ok;
    } cases[] = {{PSX_LS_TRACE_SIZE, 1}, {PSX_LS_TRACE_SIZE + 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accesses);
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        // The mask walks the same 256 words over and over, keeping the addresses within 1 KiB of
        // kA however many accesses are made.
        for (uint32_t i = 0; i < c.accesses; ++i) (void)psx_read_word(kA + 4 * (i & 255));
        uint32_t n = 0;
        EXPECT_EQ(ls_shadow_record_end(&n, nullptr), c.ok);
        // The count stops at the capacity, so n alone cannot tell a full trace from an overflowed
        // one; the return value does.
        EXPECT_EQ(n, PSX_LS_TRACE_SIZE);
        EXPECT_EQ(ls_shadow_replay_begin(), c.ok);  // an overflowed recording cannot be replayed
        // Ends the replay that was started in the first case, otherwise the next pass could not
        // begin recording.
        ls_shadow_abort();
    }
}

TEST_F(LsShadowTest, OwnershipRefusals) {
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    // Ending a replay that was never begun is refused, and null out pointers are accepted.
    EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
    // A recording can be ended once; the second call finds none open.
    EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0);
    g_ls_mode = 1;  // someone else's recording
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    g_ls_mode = 0;
    // The recording finished above is still there: the refused calls in between did not discard
    // it.
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    // Aborting in the middle of a replay gives up ownership, so a new recording can begin.
    ls_shadow_abort();
    EXPECT_EQ(g_ls_replay_active, 0);
    EXPECT_EQ(ls_shadow_record_begin(), 1);
}

// Of the two reads only the one after the suppression ends is recorded, so n is 1. A noted
// exception does not make the recording fail; it is passed back through exc, and the caller has to
// look at it.
TEST_F(LsShadowTest, SuppressedAccessesAndExceptionsWhileRecording) {
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_suppress_begin();
    (void)psx_read_word(kA);
    ls_suppress_end();
    // One end too many must leave the counter at 0. A negative count would upset the next begin
    // and end pair.
    ls_suppress_end();  // never below zero
    EXPECT_EQ(g_ls_suppress_record, 0);
    (void)psx_read_word(kA);
    ls_note_exception_entry();
    uint32_t n = 0;
    int exc = 0;
    ASSERT_EQ(ls_shadow_record_end(&n, &exc), 1);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(exc, 1);
}
