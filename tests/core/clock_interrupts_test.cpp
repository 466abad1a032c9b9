// Interrupt controller registers, the IP2 mirror, the vertical-blank event and the SPU
// sample event.
#include "tests/core/clock_fixture.h"
#include "tests/support/switch_env.h"

namespace {

// The host's mid-frame audio pump, recorded.
void midframe_pump() { kv_test::fake::record("midframe_pump", 0, {}); }

// Checks how interrupt lines reach the CPU and when the timed events fire. A raised line sets its
// bit in i_stat, and bit 0x400 of the bound CAUSE word is on while an enabled line is pending.
// Elapsed cycles drive the vertical blank, which an exception handler or memory card traffic can
// hold back, and the SPU sample event, which falls on multiples of 768 cycles. Calls into other
// devices go to recording fakes, whose return values the tests set before they act.
class ClockInterrupts : public ClockTest {
protected:
    void SetUp() override {
        ClockTest::SetUp();
        cause = 0;
        psx_irq_set_cause_ptr(&cause);
    }
    bool ip2() const { return (cause & 0x400u) != 0; }
    uint32_t cause = 0;
};

TEST_F(ClockInterrupts, RaiseSetsTheLineAndIp2FollowsTheMask) {
    cause = 0x8000007Cu;  // other CAUSE bits must survive
    // The line is pending but not enabled yet, so IP2 stays off. The second argument is only
    // passed on to the trace note.
    psx_irq_raise(PSX_IRQ_CDROM, 3);
    EXPECT_EQ(i_stat, 1u << 2);
    EXPECT_FALSE(ip2());
    auto notes = kv_test::fake::calls_named("device_trace_note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].arg(0), 2u);
    EXPECT_EQ(notes[0].arg(1), 3u);

    // Enabling a line that is already pending turns IP2 on at once, without a new raise.
    interrupt_write_mask_masked(1u << 2, 0xFFFFFFFFu, 32);
    EXPECT_TRUE(ip2());
    EXPECT_EQ(cause & ~0x400u, 0x8000007Cu);

    psx_irq_ack_masked(~(1u << 2), 0xFFFFFFFFu);
    EXPECT_FALSE(ip2());
    EXPECT_EQ(cause, 0x8000007Cu);
}

TEST_F(ClockInterrupts, BindingTheCausePointerRefreshesAtOnce) {
    i_stat = 1;
    i_mask = 1;
    uint32_t other = 0;
    psx_irq_set_cause_ptr(&other);
    EXPECT_EQ(other, 0x400u);
}

TEST_F(ClockInterrupts, StatAcknowledge) {
    struct Case {
        uint32_t before, value, lanes, after;
    };
    const Case cases[] = {
        {0x7FF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FF},         // all ones: nothing changes
        {0x7FF, 0x00000000, 0xFFFFFFFF, 0x000},         // zero clears every line
        {0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0xFFFFF800},  // bits above 10 stay
        {0x7FF, 0xFFFFFFFE, 0xFFFFFFFF, 0x7FE},         // acknowledge the vertical blank only
        {0x7FF, 0x00000000, 0xFFFF0000, 0x7FF},         // upper halfword lane cannot reach the lines
        {0x7FF, 0x00000000, 0x0000FF00, 0x0FF},         // byte lane 1: lines 8 to 10
        {0x084, 0x00000080, 0x000000FF, 0x080},         // a 1 leaves a line alone
    };
    for (const Case& c : cases) {
        i_stat = c.before;
        psx_irq_ack_masked(c.value, c.lanes);
        EXPECT_EQ(i_stat, c.after) << std::hex << c.before << " " << c.value << " " << c.lanes;
    }
}

TEST_F(ClockInterrupts, MaskWriteLanes) {
    struct Case {
        uint32_t before, value, lanes;
        uint8_t width;
        uint32_t after;
    };
    // Selected lanes take the new value, the others keep the old one, and the result is cut to
    // eleven bits. Unlike an acknowledge, a 1 here sets the bit.
    const Case cases[] = {
        {0x000, 0xFFFFFFFF, 0xFFFFFFFF, 32, 0x7FF},  // only eleven bits are stored
        {0x123, 0xABCD0000, 0xFFFF0000, 16, 0x123},  // upper halfword lane leaves the lines
        {0x7FF, 0x00000000, 0x0000FF00, 8, 0x0FF},
        {0x000, 0x00000055, 0x000000FF, 8, 0x055},
    };
    for (const Case& c : cases) {
        i_mask = c.before;
        interrupt_write_mask_masked(c.value, c.lanes, c.width);
        EXPECT_EQ(i_mask, c.after) << std::hex << c.before << " " << c.value << " " << c.lanes;
    }
}

TEST_F(ClockInterrupts, MaskWriteTraceAndSioHandoff) {
    g_debug_last_store_pc = 0x80012344;
    // The trace position and counters are read first and compared by difference, so the test does
    // not rely on where they start.
    const int32_t idx = imask_trace_idx;
    const int32_t count = imask_trace_count;
    const int32_t set = imask_bit7_set_count;
    const int32_t clear = imask_bit7_clear_count;

    i_mask = 0;
    // 0x85 contains bit 7 (0x80), so this write counts as raising it. The write of 0x05 below
    // drops it again, and each write is handed to the SIO with the old and the new mask.
    interrupt_write_mask_masked(0x85, 0xFFFFFFFFu, 32);
    const PsxImaskTraceEntry& e = imask_trace[idx];
    EXPECT_EQ(e.prev_mask, 0u);
    EXPECT_EQ(e.new_mask, 0x85u);
    EXPECT_EQ(e.store_pc, 0x80012344u);
    EXPECT_EQ(e.width, 32u);
    EXPECT_EQ(e.bit7_raised, 1u);
    EXPECT_EQ(e.bit7_dropped, 0u);
    EXPECT_EQ(imask_trace_count, count + 1);
    EXPECT_EQ(imask_bit7_set_count, set + 1);

    interrupt_write_mask_masked(0x05, 0xFFFFFFFFu, 32);
    EXPECT_EQ(imask_trace[(idx + 1) % PSX_IMASK_TRACE_SIZE].bit7_dropped, 1u);
    EXPECT_EQ(imask_bit7_clear_count, clear + 1);
    auto handoffs = kv_test::fake::calls_named("sio_card_handoff_on_imask");
    ASSERT_EQ(handoffs.size(), 2u);
    EXPECT_EQ(handoffs[1].arg(0), 0x85u);
    EXPECT_EQ(handoffs[1].arg(1), 0x05u);
}

TEST_F(ClockInterrupts, SioHoldKeepsMaskBit7) {
    i_mask = 0x81;
    i_stat = 0;
    const int32_t idx = imask_trace_idx;
    kv_test::fake::set_return("sio_card_should_hold_imask_bit7", 1);
    interrupt_write_mask_masked(0x01, 0xFFFFFFFFu, 32);
    EXPECT_EQ(i_mask, 0x81u);
    EXPECT_EQ(i_stat, 0x80u);
    EXPECT_EQ(imask_trace[idx].bit7_raised, 0u);
    EXPECT_EQ(imask_trace[idx].bit7_dropped, 0u);
    EXPECT_TRUE(ip2());
}

TEST_F(ClockInterrupts, TraceRingWraps) {
    // The write lands in the last slot, so the index must wrap to 0 instead of running past the
    // array.
    imask_trace_idx = PSX_IMASK_TRACE_SIZE - 1;
    interrupt_write_mask_masked(1, 0xFFFFFFFFu, 32);
    EXPECT_EQ(imask_trace_idx, 0);
}

TEST_F(ClockInterrupts, VerticalBlankWaitsForTheHandlerToReturn) {
    in_exception = 1;
    // The period ends while the handler is still running. The event is held, not lost, and the
    // distance to it reads 0 rather than going below zero.
    interrupts_advance_cycles(vblank_cycles + 5);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_EQ(i_stat & 1u, 0u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
    in_exception = 0;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_vblank_raise_count, 1u);
    EXPECT_EQ(i_stat & 1u, 1u);
    // The event takes one period off the count instead of clearing it, so the 5 extra cycles
    // already belong to the next period.
    EXPECT_EQ(cycles_since_vblank, 5u);
}

TEST_F(ClockInterrupts, VerticalBlankEventSequence) {
    dispatch_count = 9;
    int pumps = 0;
    // The lambda captures nothing, so it reaches the local counter through this static pointer. It
    // is assigned separately because a static initializer would run only once.
    static int* s_pumps = nullptr;
    s_pumps = &pumps;
    psx_set_midframe_audio_pump([] { ++*s_pumps; });
    psx_cycle_count = 1000;
    interrupts_advance_cycles(vblank_cycles);
    // The order matters here: the GPU tick comes last, after both ring records and the trace note.
    EXPECT_EQ(kv_test::fake::names({"event_ring_record_aux", "device_trace_note", "event_ring_record", "gpu_vblank_tick"}),
              (std::vector<std::string>{"event_ring_record_aux", "event_ring_record_aux", "device_trace_note",
                                        "event_ring_record", "gpu_vblank_tick"}));
    auto aux = kv_test::fake::calls_named("event_ring_record_aux");
    EXPECT_EQ(aux[0].arg(0), 10u);
    EXPECT_EQ(aux[0].arg(1), 16u);
    EXPECT_EQ(aux[0].arg(2), 1000u);
    // The dispatch count is reported before it is cleared: 9 appears here, and the variable reads
    // 0 further down.
    EXPECT_EQ(aux[1].arg(0), 9u);
    EXPECT_EQ(aux[1].arg(2), 1000u + vblank_cycles);
    EXPECT_EQ(kv_test::fake::calls_named("event_ring_record").at(0).arg(0), 3u);
    EXPECT_EQ(dispatch_count, 0u);
    EXPECT_EQ(pumps, 1);
    EXPECT_TRUE(ip2() == false);  // line 0 is not enabled
}

TEST_F(ClockInterrupts, OverduePeriodsFireBackToBack) {
    interrupts_advance_cycles(3 * vblank_cycles + 7);
    // One call fires every period that has elapsed, here three, and keeps the remaining 7 cycles.
    EXPECT_EQ(g_vblank_raise_count, 3u);
    EXPECT_EQ(kv_test::fake::count("gpu_vblank_tick"), 3u);
    EXPECT_EQ(cycles_since_vblank, 7u);
}

TEST_F(ClockInterrupts, ZeroPeriodDoesNotHang) {
    vblank_cycles = 0;
    // Taking a period of 0 off the count would never bring it below the period, so the loop must
    // stop after one event.
    interrupts_advance_cycles(10);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
}

TEST_F(ClockInterrupts, MemoryCardHoldsTheVerticalBlankUntilTheSioStandsStill) {
    const uint64_t period = vblank_cycles;
    kv_test::fake::set_return("sio_card_protocol_active", 1);
    kv_test::fake::set_return("sio_get_seq", 1);
    psx_cycle_count = 1000;
    // The sequence number 1 differs from the one last seen, so the progress time becomes 1000. The
    // elapsed period stays in the count while the card is active.
    interrupts_advance_cycles(vblank_cycles);  // the sequence moved: progress noted now
    EXPECT_EQ(last_sio_progress_cycle, 1000u);
    EXPECT_EQ(g_vblank_raise_count, 0u);

    // One cycle short of ten periods since the last progress, so a second elapsed period is held
    // as well.
    psx_cycle_count = 1000 + 10 * period - 1;
    interrupts_advance_cycles(vblank_cycles);
    EXPECT_EQ(g_vblank_raise_count, 0u) << "still within ten periods";

    psx_cycle_count = 1000 + 10 * period;
    // The tenth period is now complete without any SIO movement, which ends the hold. This call
    // adds no cycles, so both raises come from the two periods gathered above.
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_vblank_raise_count, 2u) << "the held event and the one already elapsed";
}

TEST_F(ClockInterrupts, NextEventHonoursTheMask) {
    cycles_since_vblank = vblank_cycles - 10;
    i_mask = 0;
    // 0xFFFFFFFF means that no event is due: the vertical blank is 10 cycles away, but its line is
    // masked.
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
    i_mask = 1;
    EXPECT_EQ(cycles_to_next_event(), 10u);
    kv_test::fake::set_return("cdrom_cycles_to_irq", 4);
    // The nearest event wins, here the CD-ROM at 4 cycles over the vertical blank at 10.
    EXPECT_EQ(cycles_to_next_event(), 4u);
    EXPECT_EQ(kv_test::fake::calls_named("cdrom_cycles_to_irq").back().arg(0), 1u);
}

TEST_F(ClockInterrupts, SpuSampleEventQuery) {
    struct Case {
        int mode;
        bool pump;
        uint32_t ctrl;
        uint64_t clock;
        uint32_t expect;
    };
    // The mode, a pump and bit 0x40 of the SPU control value are all needed, or the answer is
    // 0xFFFFFFFF. On a boundary the distance is a full 768, not 0. At 1537 the next boundary is
    // 2304, so 767 remain.
    const Case cases[] = {
        {1, true, 0x40, 1536, 768}, {1, true, 0x40, 1537, 767}, {1, true, 0x40, 0, 768},
        {1, true, 0x00, 1537, 0xFFFFFFFF}, {1, false, 0x40, 1537, 0xFFFFFFFF}, {0, true, 0x40, 1537, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        spu_sample_event_mode.enabled = c.mode;
        psx_set_midframe_audio_pump(c.pump ? midframe_pump : nullptr);
        kv_test::fake::set_return("spu_ctrl_read", c.ctrl);
        psx_cycle_count = c.clock;
        EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), c.expect) << c.clock << " " << c.ctrl;
    }
}

TEST_F(ClockInterrupts, SpuSampleSwitchFromTheEnvironment) {
    struct Case {
        const char* value;
        int expect;
    };
    // Only the exact text "0" switches the event off. Unset, empty and even "00" leave it on.
    const Case cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"00", 1}, {"1", 1}};
    for (const Case& c : cases) {
        if (c.value)
            kv_test::set_switch("PSX_SPU_SAMPLE_EVENTS", c.value);
        else
            kv_test::set_switch("PSX_SPU_SAMPLE_EVENTS", nullptr);
        // -1 means the switch has not been read yet, so the query below reads the environment and
        // stores the result.
        spu_sample_event_mode.enabled = -1;
        psx_spu_sample_event_cycles_to_next();
        EXPECT_EQ(spu_sample_event_mode.enabled, c.expect) << (c.value ? c.value : "(unset)");
    }
    kv_test::set_switch("PSX_SPU_SAMPLE_EVENTS", nullptr);
}

TEST_F(ClockInterrupts, SpuSampleServicePumpsOnlyOnABoundary) {
    psx_set_midframe_audio_pump(midframe_pump);
    kv_test::fake::set_return("spu_ctrl_read", 0x40);
    psx_cycle_count = 768 * 3;
    g_psx_cyc_batch = 0;
    psx_spu_sample_event_service();
    EXPECT_EQ(kv_test::fake::count("midframe_pump"), 1u);
    // Committed clock on a boundary, but uncommitted cycles move the current time off it.
    g_psx_cyc_batch = 5;
    // The current time is now 2304 + 5 = 2309, not a multiple of 768, so the pump is skipped and
    // the mismatch is counted instead.
    const uint64_t mismatches = g_spu_sample_deferred_mismatches;
    psx_spu_sample_event_service();
    EXPECT_EQ(kv_test::fake::count("midframe_pump"), 1u);
    EXPECT_EQ(g_spu_sample_deferred_mismatches, mismatches + 1);
    g_psx_cyc_batch = 0;
}

TEST_F(ClockInterrupts, SpuSampleEventStopsTheServiceLoopOnEveryBoundary) {
    psx_set_midframe_audio_pump(midframe_pump);
    kv_test::fake::set_return("spu_ctrl_read", 0x40);
    std::vector<uint64_t> at;
    kv_test::fake::on_call("midframe_pump", [&](const kv_test::fake::Call&) { at.push_back(psx_cycle_count); });
    // A single advance of 2404 cycles must stop at each boundary on the way. The pump sees the
    // clock at exactly 768, 1536 and 2304, not at the end of the advance.
    psx_advance_cycles(768 * 3 + 100);
    EXPECT_EQ(at, (std::vector<uint64_t>{768, 1536, 2304}));
}

TEST_F(ClockInterrupts, InitClearsTheRegistersButKeepsPeriodAndPump) {
    vblank_cycles = PSX_VBLANK_CYCLES_PAL;
    i_stat = 5;
    i_mask = 5;
    cycles_since_vblank = 77;
    g_vblank_raise_count = 3;
    kv_test::fake::set_return("sio_get_seq", 42);
    psx_cycle_count = 900;
    interrupts_init();
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(i_mask, 0u);
    EXPECT_EQ(cycles_since_vblank, 0u);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    // The current SIO sequence and clock are taken as the starting point, so a sequence number
    // that was there before does not later count as new progress.
    EXPECT_EQ(last_sio_seq_seen, 42u);
    EXPECT_EQ(last_sio_progress_cycle, 900u);
    EXPECT_EQ(vblank_cycles, PSX_VBLANK_CYCLES_PAL);
}

TEST_F(ClockInterrupts, CosimHashCoversTheTimingState) {
    const uint64_t seed = 1469598103934665603ull;
    cycles_since_vblank = 1;
    const uint64_t a = interrupts_cosim_hash(seed);
    cycles_since_vblank = 2;
    const uint64_t b = interrupts_cosim_hash(seed);
    EXPECT_NE(a, b);
    // Hand-computed FNV-1a over 13 bytes: 02 00 00 00, eight zero bytes, 00.
    cycles_since_vblank = 2;
    last_sio_progress_cycle = 0;
    uint64_t h = seed;
    // Only the first byte is 2 and the other twelve are zero, which matches the low byte first
    // layout of the vertical-blank count.
    const uint8_t bytes[13] = {2};
    for (uint8_t v : bytes) h = (h ^ v) * 1099511628211ull;
    EXPECT_EQ(interrupts_cosim_hash(seed), h);
    // The starting values differ from the expected 2 and 0, so the dump has to write both. Null
    // pointers are accepted below.
    uint32_t csv = 0, inexc = 9;
    interrupts_cosim_dump(&csv, &inexc);
    EXPECT_EQ(csv, 2u);
    EXPECT_EQ(inexc, 0u);
    interrupts_cosim_dump(nullptr, nullptr);
}

}  // namespace
