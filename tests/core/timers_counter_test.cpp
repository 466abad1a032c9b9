// Root counters: clock dividers, targets, wraps, interrupt modes, register access and the
// state section.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "runtime/core/interrupts.h"
#include "runtime/core/timers.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"

namespace {

// Drives the three root counters through their registers and timers_advance(), then compares
// counter, remainder, mode, interrupt tally and i_stat with worked values. The fixture starts from
// fresh state, and its setup() programs one counter; section() captures the saved state as bytes,
// so that whole states can be compared at once. Later tests check that the way a stretch of cycles
// is split does not matter, that the announced cycles to the next interrupt are exact, and that a
// loaded section replays identically. The tally g_timer_irq_fired lies outside the section and is
// handled separately.
constexpr uint32_t kBase = 0x1F801100;
// Counters lie 16 bytes apart, with the counter at offset 0, mode at 4 and target at 8; the mode
// of counter 2 is thus at 0x1F801124.
inline uint32_t reg(int n, uint32_t off) { return kBase + 16 * uint32_t(n) + off; }

class TimersTest : public ::testing::Test {
protected:
    // Also called by hand in the later tests, to get back to a fresh machine in the middle of a
    // test.
    void SetUp() override {
        core_test::reset_core_modules();
        timers_init();
        std::memset(g_timer_irq_fired, 0, sizeof g_timer_irq_fired);
        i_stat = 0;
        i_mask = 0;
    }

    // Mode first (it resets the counter), then target and counter.
    void setup(int n, uint32_t mode, uint16_t target, uint16_t counter = 0) {
        timers_write(reg(n, 4), mode);
        timers_write(reg(n, 8), target);
        timers_write(reg(n, 0), counter);
    }

    uint16_t counter(int n) { return uint16_t(timers_read(reg(n, 0))); }
    // Goes through the debug view because a read of the mode register clears the reached bits and
    // would disturb what is being tested.
    uint32_t mode_peek(int n) {
        uint32_t m = 0;
        timers_get_debug(uint32_t(n), nullptr, nullptr, &m, nullptr);
        return m;
    }
    // Cycles already taken in that do not yet make a full count of the divided clock; null
    // pointers skip the other fields.
    uint32_t remainder(int n) {
        uint32_t r[3];
        timers_get_snapshot(nullptr, nullptr, nullptr, nullptr, r);
        return r[n];
    }
    // Counters 0, 1 and 2 own bits 4, 5 and 6 of i_stat.
    bool line_raised(int n) { return (i_stat >> (4 + n)) & 1; }

    std::array<uint8_t, TIMERS_SNAPSHOT_BYTES> section() {
        std::array<uint8_t, TIMERS_SNAPSHOT_BYTES> b{};
        timers_snapshot_write(b.data());
        return b;
    }
};

struct CountCase {
    const char* name;
    int n;
    uint32_t mode;
    uint32_t cycles;
    uint16_t want_counter;
    uint32_t want_remainder;
};

TEST_F(TimersTest, ClockSourcesDivideTheElapsedCycles) {
    // Whole counts go to the counter and the rest is kept: 38 cycles of the dot clock at 5 per
    // count give 7 and leave 3. Bit 8 matters to counters 0 and 1 and bit 9 to counter 2; the two
    // "ignores" rows show the other bit having no effect.
    const CountCase cases[] = {
        {"system clock, counter 0", 0, 0x000, 1000, 1000, 0},
        {"dot clock", 0, 0x100, 5 * 7 + 3, 7, 3},
        {"system clock, counter 1", 1, 0x000, 777, 777, 0},
        {"horizontal blank", 1, 0x100, 2146 * 3 + 5, 3, 5},
        {"counter 1 ignores bit 9", 1, 0x200, 40, 40, 0},
        {"system clock / 8", 2, 0x200, 8 * 11 + 7, 11, 7},
        {"counter 2 ignores bit 8", 2, 0x100, 40, 40, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        timers_init();
        setup(c.n, c.mode, 0);
        timers_advance(c.cycles);
        EXPECT_EQ(counter(c.n), c.want_counter);
        EXPECT_EQ(remainder(c.n), c.want_remainder);
    }
}

TEST_F(TimersTest, RemainderCarriesAcrossAdvances) {
    setup(2, 0x0218, 100);  // divide by 8, interrupt and reset at the target, one-shot
    // 799 cycles at 8 per count are 99 counts and 7 left over, one cycle short of the target 100.
    timers_advance(799);
    EXPECT_EQ(counter(2), 99);
    EXPECT_EQ(remainder(2), 7u);
    EXPECT_FALSE(line_raised(2));
    timers_advance(1);
    EXPECT_TRUE(line_raised(2));
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
    EXPECT_EQ(counter(2), 0);
    // The one-shot interrupt has taken bits 4 to 6 out of the mode, which is how later target hits
    // stay silent.
    EXPECT_EQ(mode_peek(2) & 0x70, 0u);  // one-shot: no further interrupts
    i_stat = 0;
    // Another 300 counts reach the target three more times.
    timers_advance(800 * 3);
    EXPECT_FALSE(line_raised(2));
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
}

TEST_F(TimersTest, AdvanceByZeroDoesNothing) {
    setup(0, 0x100, 10);
    // Leaves a remainder of 3, so that an advance by zero that dropped it would be noticed.
    timers_advance(3);
    auto before = section();
    timers_advance(0);
    EXPECT_EQ(section(), before);
}

struct IrqCase {
    const char* name;
    uint32_t mode;
    uint16_t target;
    uint16_t start;
    uint32_t cycles;
    uint64_t want_fired;
    uint16_t want_counter;
};

TEST_F(TimersTest, TargetAndWrapInterruptsOnceOrRepeatedly) {
    // Mode bit 3 resets at the target, bit 4 interrupts there, bit 5 interrupts at the wrap and
    // bit 6 repeats. With target 10, 100 cycles give ten interrupts when the counter resets, but
    // one when it runs on to 100. A counter that starts on its target has to come round again:
    // after 0xFFFF cycles it stands at 9 with nothing fired, and one cycle later it fires.
    const IrqCase cases[] = {
        {"one-shot at target with reset", 0x018, 10, 0, 100, 1, 0},
        {"repeat at target with reset", 0x058, 10, 0, 100, 10, 0},
        {"repeat at target without reset passes on", 0x050, 10, 0, 100, 1, 100},
        {"target interrupt disabled", 0x008, 10, 0, 100, 0, 0},
        {"wrap interrupt", 0x020, 0, 0xFFF0, 0x10, 1, 0},
        {"repeat wrap twice", 0x060, 0, 0xFFF0, 0x10 + 0x10000, 2, 0},
        {"target equal to the counter waits a full turn", 0x050, 10, 10, 0xFFFF, 0, 9},
        {"target equal to the counter fires after a full turn", 0x050, 10, 10, 0x10000, 1, 10},
        {"target and wrap both enabled, repeat", 0x070, 0x8000, 0, 0x10000, 2, 0},
    };
    for (const IrqCase& c : cases) {
        SCOPED_TRACE(c.name);
        timers_init();
        g_timer_irq_fired[0] = 0;
        setup(0, c.mode, c.target, c.start);
        timers_advance(c.cycles);
        EXPECT_EQ(g_timer_irq_fired[0], c.want_fired);
        EXPECT_EQ(counter(0), c.want_counter);
    }
}

TEST_F(TimersTest, PulseModeRaisesTheLineAndKeepsNoRequestSet) {
    setup(1, 0x058, 4);
    timers_advance(4);
    EXPECT_TRUE(line_raised(1));
    // Both bits are taken from one read, since a second read would find bit 11 already cleared.
    uint32_t m = timers_read(reg(1, 4));
    EXPECT_TRUE(m & 0x400);
    EXPECT_TRUE(m & 0x800);
    EXPECT_EQ(kv_test::fake::calls_named("event_ring_record_aux").back().args,
              (std::vector<uint64_t>{10, 0x19, 4}));
}

TEST_F(TimersTest, ToggleModeAlternatesBetweenRaisingAndSettingBits) {
    setup(0, 0x0D8, 10);  // toggle, repeat, interrupt and reset at the target
    for (int event = 0; event < 4; ++event) {
        SCOPED_TRACE(event);
        // Cleared before each event, so that a line raised by the event before is not taken for a
        // new one.
        i_stat = 0;
        timers_advance(10);
        uint32_t m = mode_peek(0);
        // Events 0 and 2 clear bit 10 and raise the line; events 1 and 3 set it again and raise
        // nothing.
        if (event % 2 == 0) {
            EXPECT_TRUE(line_raised(0));
            EXPECT_FALSE(m & 0x400);
        } else {
            EXPECT_FALSE(line_raised(0));
            EXPECT_TRUE(m & 0x400);
            EXPECT_TRUE(m & 0x800);
        }
    }
    // The tally counts target events, including the two that did not raise the line.
    EXPECT_EQ(g_timer_irq_fired[0], 4u);
}

TEST_F(TimersTest, ModeReadClearsTheReachedBits) {
    setup(0, 0x000, 5, 0xFFF0);
    // 0x10 cycles take 0xFFF0 past the wrap and 5 more reach the target, which sets bits 12 and
    // 11, together 0x1800.
    timers_advance(0x10 + 5);  // wraps, then reaches the target
    uint32_t first = timers_read(reg(0, 4));
    EXPECT_EQ(first & 0x1800, 0x1800u);
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x1800, 0u);
}

TEST_F(TimersTest, ModeWriteStoresLowBitsWithNoRequestAndResets) {
    setup(2, 0x000, 0x1234, 0x55);
    timers_advance(3);
    // The low ten bits are kept as 0x3FF. Bit 10 reads back set although it was written clear, and
    // the bits above it are dropped, which gives 0x7FF.
    timers_write(reg(2, 4), 0xFFFFF3FF);  // bit 10 clear, bits 11 and up set
    EXPECT_EQ(timers_read(reg(2, 4)), 0x3FFu | 0x400u);
    // The mode write has thrown away the count of 0x58, made up of the start value 0x55 and three
    // cycles.
    EXPECT_EQ(counter(2), 0);
    EXPECT_EQ(remainder(2), 0u);
    EXPECT_EQ(kv_test::fake::calls_named("event_ring_record_aux").back().args,
              (std::vector<uint64_t>{9, 0x1A, 0x1234}));
}

TEST_F(TimersTest, CounterAndTargetKeepTheLow16Bits) {
    timers_write(reg(1, 0), 0xABCD1234);
    timers_write(reg(1, 8), 0xFFFF8765);
    EXPECT_EQ(timers_read(reg(1, 0)), 0x1234u);
    EXPECT_EQ(timers_read(reg(1, 8)), 0x8765u);
}

TEST_F(TimersTest, AddressesOutsideTheRegistersReadZeroAndIgnoreWrites) {
    setup(0, 0x000, 7, 3);
    auto before = section();
    // Covers both sides of the register block, the unused word after a target and halfword offsets
    // inside a register. The last address is the first register with segment bits, so callers have
    // to pass physical addresses.
    for (uint32_t a : {kBase - 4, kBase + 0x30, kBase + 0x0C, kBase + 0x02, kBase + 0x06, kBase + 0x2C,
                       0x9F801100u}) {
        SCOPED_TRACE(a);
        timers_write(a, 0xFFFF);
        EXPECT_EQ(timers_read(a), 0u);
    }
    EXPECT_EQ(section(), before);
}

struct HorizonCase {
    const char* name;
    int n;
    uint32_t mode;
    uint16_t target;
    uint16_t start;
    // Cycles run before the question is asked; the cases keep them below one count, so that they
    // end up in the remainder.
    uint32_t pre_cycles;
    uint32_t mask;
    uint32_t want;
};

TEST_F(TimersTest, CyclesToNextInterrupt) {
    // The answer is in cycles, with 0xFFFFFFFF when no interrupt is due. Three counts of 8 with 5
    // cycles already in give 19. When both interrupts are enabled the nearer one wins: from 0xFF00
    // a target of 0xFF10 is 0x10 away, but a target of 0x0010 lies beyond the wrap, which comes
    // after 0x100.
    const HorizonCase cases[] = {
        {"no mask bits", 0, 0x010, 5, 0, 0, 0x00, 0xFFFFFFFFu},
        {"other counter's line only", 0, 0x010, 5, 0, 0, 0x20, 0xFFFFFFFFu},
        {"no interrupt enabled", 0, 0x008, 5, 0, 0, 0x70, 0xFFFFFFFFu},
        {"target, system clock", 0, 0x010, 5, 0, 0, 0x10, 5},
        {"dot clock, one count ahead, 4 cycles in", 0, 0x110, 1, 0, 4, 0x10, 1},
        {"wrap only", 1, 0x020, 5, 0xFF00, 0, 0x20, 0x100},
        {"target before wrap", 1, 0x030, 0xFF10, 0xFF00, 0, 0x20, 0x10},
        {"wrap before target", 1, 0x030, 0x0010, 0xFF00, 0, 0x20, 0x100},
        {"horizontal blank", 1, 0x110, 2, 0, 0, 0x20, 2 * 2146},
        {"divide by 8 with remainder", 2, 0x210, 3, 0, 5, 0x40, 3 * 8 - 5},
    };
    for (const HorizonCase& c : cases) {
        SCOPED_TRACE(c.name);
        timers_init();
        setup(c.n, c.mode, c.target, c.start);
        timers_advance(c.pre_cycles);
        EXPECT_EQ(timers_cycles_to_irq(c.mask), c.want);
    }
}

TEST_F(TimersTest, HorizonIsExactForTheAdvance) {
    setup(2, 0x0250, 300);  // divide by 8, repeat at target
    timers_advance(13);
    // 13 of the 2400 cycles up to the target are used, so this is 2387; one cycle less must not
    // fire.
    uint32_t h = timers_cycles_to_irq(0x40);
    timers_advance(h - 1);
    EXPECT_EQ(g_timer_irq_fired[2], 0u);
    timers_advance(1);
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
}

TEST_F(TimersTest, SectionRoundTripAndLayout) {
    setup(0, 0x150, 0x1111, 0x0102);
    setup(1, 0x0D8, 0x2222, 0x0304);
    setup(2, 0x250, 0x3333, 0x0506);
    timers_advance(3);
    auto saved = section();
    // Fixed little-endian offsets: counters 0, modes 6, targets 18, toggles 24, remainders 36.
    EXPECT_EQ(saved[2], 0x07);  // counter 1: 0x0304 + 3
    EXPECT_EQ(saved[3], 0x03);
    // Each offset is the sum of what lies before it: three 2-byte counters end at 6, three 4-byte
    // modes at 18, three 2-byte targets at 24 and three 4-byte toggles at 36.
    EXPECT_EQ(saved[6 + 4 * 1], 0xD8);
    EXPECT_EQ(saved[18 + 2 * 2], 0x33);
    EXPECT_EQ(saved[36], 3);  // counter 0 remainder (dot clock)

    // Wipes the state, so that the match below has to come from the load.
    timers_init();
    ASSERT_EQ(timers_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(section(), saved);
    EXPECT_EQ(counter(1), 0x0307);
}

TEST_F(TimersTest, SectionRefusalsLeaveTheCountersUnchanged) {
    setup(0, 0x150, 0x1111, 0x42);
    auto good = section();
    struct Patch {
        size_t offset;
        uint8_t value;
    };
    struct Refusal {
        const char* name;
        size_t len;
        std::vector<Patch> patches;
    };
    // Each remainder patch uses the divider itself, one more than a real remainder can be; 0x62
    // and 0x08 make 0x0862, which is 2146. The mode patches set bits above those a mode may hold.
    const Refusal cases[] = {
        {"too short", TIMERS_SNAPSHOT_BYTES - 1, {}},
        {"too long", TIMERS_SNAPSHOT_BYTES + 1, {}},
        {"mode bit 13", TIMERS_SNAPSHOT_BYTES, {{6 + 1, 0x20}}},
        {"mode bit 24", TIMERS_SNAPSHOT_BYTES, {{6 + 4 * 2 + 3, 0x01}}},
        {"toggle 2", TIMERS_SNAPSHOT_BYTES, {{24 + 4, 2}}},
        {"dot clock remainder 5", TIMERS_SNAPSHOT_BYTES, {{36, 5}}},
        {"horizontal blank remainder 2146", TIMERS_SNAPSHOT_BYTES, {{40, 0x62}, {41, 0x08}}},
        {"system/8 remainder 8", TIMERS_SNAPSHOT_BYTES, {{44, 8}}},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(good.begin(), good.end());
        // Keeps the buffer longer than the length passed in, so that no refusal depends on bytes
        // beyond its end.
        buf.resize(c.len + 1, 0);
        for (const Patch& p : c.patches) buf[p.offset] = p.value;
        // Live state differs from the buffer, so that a partial load would show.
        timers_write(reg(2, 0), 0x7777);
        auto before = section();
        EXPECT_EQ(timers_snapshot_read(buf.data(), c.len), 0);
        EXPECT_EQ(section(), before);
    }
    EXPECT_EQ(timers_snapshot_read(nullptr, TIMERS_SNAPSHOT_BYTES), 0);
    EXPECT_EQ(timers_set_snapshot(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(TimersTest, DebugViewIgnoresBadIndexAndNullPointers) {
    setup(1, 0x010, 3);
    timers_advance(3);
    uint16_t c = 0xAAAA, t = 0;
    uint32_t m = 0;
    uint64_t f = 0;
    timers_get_debug(1, &c, &t, &m, &f);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(t, 3);
    EXPECT_EQ(f, 1u);
    timers_get_debug(1, nullptr, nullptr, nullptr, nullptr);
    // A marker that a bad index must leave standing; counters are numbered 0 to 2, so 3 is the
    // first bad one.
    c = 0xAAAA;
    timers_get_debug(3, &c, nullptr, nullptr, nullptr);
    EXPECT_EQ(c, 0xAAAA);
}

TEST_F(TimersTest, SingleStepTickCountsEachCounterBySource) {
    setup(0, 0x000, 0);
    setup(1, 0x100, 0);  // horizontal blank: one frame of lines per tick
    setup(2, 0x200, 0);  // divide by 8
    timers_tick(80);
    EXPECT_EQ(counter(0), 80);
    // Counter 1 gains 263 lines from one tick whatever the cycle number, while the other two
    // divide the 80 cycles.
    EXPECT_EQ(counter(1), 263);
    EXPECT_EQ(counter(2), 10);
    // A negative tick is ignored and does not count backwards.
    timers_tick(-5);
    EXPECT_EQ(counter(0), 80);
}

}  // namespace

// A catch-up may come in spans of any length: short spans that end just before, on and just
// after a target or wrap must leave every counter, remainder, reached bit and interrupt as one
// long span does.
TEST_F(TimersTest, SpansOfAnyLengthCountAsOneLongSpan) {
    const struct {
        const char* name;
        int n;
        uint32_t mode;
        uint16_t target, counter;
    } cases[] = {
        {"system clock, repeat at target", 2, 0x0058, 300, 0},
        {"system clock / 8, reset at target", 2, 0x0258, 40, 5},
        {"system clock, wrap interrupt", 2, 0x0060, 0, 0xFF00},
        {"dot clock, one-shot", 0, 0x0110, 90, 0},
        {"horizontal blank, repeat", 1, 0x0158, 3, 0},
        {"no interrupt, free running", 2, 0x0000, 0, 0xFFF0},
    };
    // The lengths sit around the edges that matter: 8 for the divider, 300 for a target and 2146
    // for the horizontal blank.
    const uint32_t spans[] = {1, 2, 7, 8, 9, 299, 300, 301, 2145, 2146, 2147, 5000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup(c.n, c.mode, c.target, c.counter);
        uint32_t total = 0;
        // The spans of one round add up to 12365 cycles, so each round begins at another phase of
        // the counter.
        for (int round = 0; round < 3; ++round)
            for (uint32_t s : spans) {
                timers_advance(s);
                total += s;
            }
        // Taken before SetUp() below wipes the state. i_stat was not cleared between spans, so it
        // has gathered the same bits as a single long span would.
        const auto split = section();
        const uint64_t fired = g_timer_irq_fired[c.n];
        const uint32_t stat = i_stat;

        SetUp();
        setup(c.n, c.mode, c.target, c.counter);
        timers_advance(total);
        EXPECT_EQ(section(), split);
        EXPECT_EQ(g_timer_irq_fired[c.n], fired);
        EXPECT_EQ(i_stat, stat);
    }
}

// The device service steps the counters in spans that end at their next interrupt at the
// latest; the counters, the horizon and the interrupt line must show every cycle exactly
// whenever they are looked at between such spans.
TEST_F(TimersTest, ServiceSpansShowExactCountersHorizonAndInterrupts) {
    const struct {
        const char* name;
        int n;
        uint32_t mode;
        uint16_t target;
        // Cycles per count of the chosen clock; times the target it gives the interrupt period, 40
        // * 8 = 320 for the second case.
        uint32_t rate;
    } cases[] = {
        {"system clock, repeat at target", 2, 0x0058, 300, 1},
        {"system clock / 8, repeat at target", 2, 0x0258, 40, 8},
        {"dot clock, repeat at target", 0, 0x0158, 70, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup(c.n, c.mode, c.target);
        const uint32_t period = uint32_t(c.target) * c.rate;
        uint32_t now = 0, seed = 7, fires = 0;
        while (now < 4000) {
            const uint32_t h = timers_cycles_to_irq(0xFFFFFFFFu);
            // Right after an interrupt now % period is 0, and the horizon is a full period again.
            ASSERT_EQ(h, period - now % period) << "at " << now;
            // A fixed generator keeps the steps irregular yet the same in every run; the steps
            // come out between 1 and 97.
            seed = seed * 1103515245u + 12345u;
            uint32_t step = 1 + (seed >> 16) % 97;
            // Never steps past the interrupt, so it always falls on the end of a span and the line
            // check below can be exact.
            if (step > h) step = h;
            timers_advance(step);
            now += step;
            ASSERT_EQ(line_raised(c.n), now % period == 0) << "at " << now;
            fires += line_raised(c.n);
            i_stat = 0;
            // Reads the counter after some steps and not after others, so that both ways of
            // getting to the next span are covered.
            if ((seed >> 8) & 1) {
                ASSERT_EQ(counter(c.n), (now / c.rate) % c.target) << "at " << now;
            }
        }
        // The loop may overshoot to 4096 at most, and no further multiple of 300, 320 or 350 lies
        // between 4000 and there, so the division holds.
        EXPECT_EQ(fires, 4000 / period);
        EXPECT_EQ(g_timer_irq_fired[c.n], fires);
    }
}

// A rollback loads a saved section and runs the same cycles again: the device service must then
// see the same horizon at every step as the machine that ran on, whatever the counters had
// remembered of it, and the counters must end alike.
TEST_F(TimersTest, LoadedSectionRunsOnAsTheMachineThatSavedIt) {
    const struct {
        const char* name;
        int n;
        uint32_t mode;
        uint16_t target, counter;
    } cases[] = {
        {"no interrupt enabled", 2, 0x0000, 0, 0},
        {"wrap interrupt, reset at a target met first", 2, 0x0068, 18, 0},
        {"wrap interrupt, reset at target, wrap first", 2, 0x0068, 100, 0xFF00},
        {"target and wrap, reset at target", 0, 0x0078, 300, 0},
        {"system clock / 8, repeat at target", 2, 0x0258, 40, 5},
        {"horizontal blank, wrap", 1, 0x0160, 0, 0xFFF0},
    };
    struct Run {
        std::vector<uint32_t> horizons;
        std::array<uint8_t, TIMERS_SNAPSHOT_BYTES> end;
        uint64_t fired;
    };
    // Service-like spans: never past the horizon, of lengths the seed picks.
    auto run = [&](int n, uint32_t seed, uint32_t total) {
        Run r;
        for (uint32_t done = 0; done < total;) {
            const uint32_t h = timers_cycles_to_irq(0xFFFFFFFFu);
            r.horizons.push_back(h);
            seed = seed * 1103515245u + 12345u;
            uint32_t step = 1 + (seed >> 16) % 3000;
            if (step > h) step = h;
            // Trims the last step so that the run covers exactly the total asked for.
            if (step > total - done) step = total - done;
            timers_advance(step);
            done += step;
        }
        r.end = section();
        r.fired = g_timer_irq_fired[n];
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup(c.n, c.mode, c.target, c.counter);
        // Moves the counter into the middle of its course before saving, so that the section does
        // not merely hold a fresh start.
        run(c.n, 3, 90000);
        const auto saved = section();
        const uint64_t fired = g_timer_irq_fired[c.n];
        const Run live = run(c.n, 11, 120000);
        // Loaded over the machine that ran on, without a reset between, so that anything still
        // remembered from the later time would show in the replay.
        ASSERT_EQ(timers_snapshot_read(saved.data(), saved.size()), 1);
        // The tally is not part of the section, so it is set back by hand.
        g_timer_irq_fired[c.n] = fired;
        const Run replay = run(c.n, 11, 120000);
        EXPECT_EQ(replay.horizons, live.horizons);
        EXPECT_EQ(replay.end, live.end);
        EXPECT_EQ(replay.fired, live.fired);
    }
}
