// DMA controller: DICR flags and the interrupt, immediate channels with delayed completion,
// the asynchronous CD-ROM and MDEC channels, address masking, and the state section.
#include <string>

#include "tests/core/dma_fixture.h"

namespace dma_test {
namespace {

using kv_test::fake::calls_named;

// ---- DICR ----

struct DicrCase {
    const char* name;
    uint32_t dicr;
    int channel;  // 5 (PIO) or 6 (OTC): both complete at once
    bool want_flag;
    bool want_irq;
};

TEST_F(DmaTest, CompletionSetsTheFlagOnlyWithBothEnables) {
    // Bit 16 + n enables channel n and bit 23 is the master enable, so 0x00A00000 is bit 23 plus
    // bit 21, for channel 5. Bit 15 is the force bit.
    const DicrCase cases[] = {
        {"channel and master enabled", 0x00A00000, 5, true, true},
        {"master enable clear", 0x00200000, 5, false, false},
        {"channel enable clear", 0x00800000, 5, false, false},
        {"only another channel enabled", 0x00C00000, 5, false, false},
        {"every channel enabled, OTC", 0x00FF0000, 6, true, true},
        {"force bit already set the master flag", 0x00A08000, 5, true, false},
    };
    for (const DicrCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh controller, since a flag left pending by the previous one
        // would keep the master flag high and hide the next interrupt.
        kv_test::fake::reset();
        dma_init();
        dma_write(kDpcr, kAllEnabled);
        dma_write(kDicr, c.dicr);
        // Counted after the DICR write because the force bit raises an interrupt by itself; the
        // last case must not credit that one to the transfer.
        size_t before = dma_irqs();
        start(c.channel, 0x1000, 1, kBusy);
        EXPECT_FALSE(busy(c.channel));
        EXPECT_EQ(bool(dma_get_dicr() & (1u << (24 + c.channel))), c.want_flag);
        EXPECT_EQ(dma_irqs() - before, c.want_irq ? 1u : 0u);
    }
}

TEST_F(DmaTest, FlagRaisesOnceUntilAcknowledged) {
    dma_write(kDicr, 0x00840000);
    // Sends one word to the GPU and lets its single cycle of delay pass, so every call ends in one
    // completion.
    auto gpu_word_block = [&] {
        start(2, 0x100, 1, kBusy | kFromRam);
        dma_advance(1);
        EXPECT_FALSE(busy(2));
    };
    gpu_word_block();
    // Bit 26 is the flag of channel 2 and bit 31 the master flag, both added to the enables
    // 0x00840000.
    EXPECT_EQ(dma_get_dicr(), 0x84840000u);
    EXPECT_EQ(dma_irqs(), 1u);
    gpu_word_block();
    EXPECT_EQ(dma_irqs(), 1u);
    // Writing 1 to bit 26 clears that flag. The master flag falls with it, so the next completion
    // is a rising edge again and interrupts.
    dma_write(kDicr, 0x04840000);  // acknowledge channel 2
    EXPECT_EQ(dma_get_dicr(), 0x00840000u);
    gpu_word_block();
    EXPECT_EQ(dma_irqs(), 2u);
}

TEST_F(DmaTest, DicrWritesRaiseWhenTheMasterFlagRises) {
    dma_write(kDicr, 0x00008000);  // force
    EXPECT_EQ(dma_irqs(), 1u);
    EXPECT_TRUE(dma_read(kDicr) >> 31);
    // The master flag is already high, so repeating the write makes no new edge.
    dma_write(kDicr, 0x00008000);
    EXPECT_EQ(dma_irqs(), 1u);

    // This write drops the force bit and with it the master flag, which lets the completion on
    // channel 5 count as a second rise.
    dma_write(kDicr, 0x00A00000);
    start(5, 0, 1, kBusy);
    EXPECT_EQ(dma_irqs(), 2u);
    // Bit 31 is worked out from the enables and flags: without the master enable it reads 0, while
    // the flag in bit 29 is kept.
    dma_write(kDicr, 0x00200000);  // master off; the flag stays
    EXPECT_EQ(dma_get_dicr(), 0x20200000u);
    dma_write(kDicr, 0x00A00000);  // master back on with a flag pending
    EXPECT_EQ(dma_irqs(), 3u);
    EXPECT_EQ(dma_get_dicr(), 0xA0A00000u);
}

TEST_F(DmaTest, DicrKeepsOnlyItsWritableBitsAndHonoursLanes) {
    // Bits 0-6 and 16-22 survive, giving 0x007F007F; the force bit and the master enable were
    // written as 0.
    dma_write(kDicr, 0x7F7F7FFF);  // flags written 1 clear nothing pending; bits 7-14 are not stored
    EXPECT_EQ(dma_get_dicr(), 0x007F007Fu);
    dma_write_masked(kDicr, 0x00000000, 0x0000FFFF);
    EXPECT_EQ(dma_get_dicr(), 0x007F0000u);
    // The value has ones in the flag lane, but the mask leaves that lane out, so they acknowledge
    // nothing.
    dma_write_masked(kDicr, 0xFFFF0000, 0x00FF0000);  // flag lane not covered; master, no flag
    EXPECT_EQ(dma_get_dicr(), 0x00FF0000u);
    EXPECT_EQ(dma_irqs(), 0u);

    const DmaTraceRecord* ring = nullptr;
    uint64_t n = dma_debug_get_trace(&ring);
    ASSERT_EQ(n, 3u);  // DICR writes only; no transfer ran
    EXPECT_EQ(ring[2].kind, uint32_t(DMA_TRACE_DICR_WRITE));
    // A DICR write belongs to no channel, hence -1.
    EXPECT_EQ(ring[2].channel, -1);
    EXPECT_EQ(ring[2].lane_mask, 0x00FF0000u);
    EXPECT_EQ(ring[2].dicr_before, 0x007F0000u);
    EXPECT_EQ(ring[2].dicr_after, 0x00FF0000u);
    dma_debug_clear_trace();
    EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
}

// ---- immediate channels ----

TEST_F(DmaTest, GpuBlockOf16WordsCompletesAfter16Cycles) {
    for (uint32_t i = 0; i < 16; ++i) put(0x1000 + 4 * i, 0xA0000000 + i);
    // The words reach the GPU during the start itself; just the completion is delayed, by one
    // cycle per word.
    start(2, 0x1000, 16, kBusy | kFromRam);
    auto words = calls_named("gpu_write_gp0");
    auto sources = calls_named("gpu_set_gp0_source");
    ASSERT_EQ(words.size(), 16u);
    ASSERT_EQ(sources.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(words[i].arg(0), 0xA0000000 + i);
        EXPECT_EQ(sources[i].arg(0), 0x1000 + 4 * i);
    }
    // MADR already points past the block, 0x1000 + 16 * 4, while the channel is still busy.
    EXPECT_EQ(dma_read(madr(2)), 0x1040u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 16u);
    dma_advance(15);
    EXPECT_TRUE(busy(2));
    dma_advance(1);
    EXPECT_FALSE(busy(2));
}

TEST_F(DmaTest, GpuRequestModeWithAZeroFieldCompletesAtOnce) {
    // In request mode the length is block size times block count. The first value has size 0 and
    // the second count 0, so both products are zero and nothing is sent.
    for (uint32_t b : {0x00010000u, 0x00000010u}) {
        SCOPED_TRACE(b);
        start(2, 0x1000, b, kBusy | kFromRam | kRequest);
        EXPECT_FALSE(busy(2));
    }
    EXPECT_EQ(kv_test::fake::count("gpu_write_gp0"), 0u);
}

TEST_F(DmaTest, GpuReadBackStoresGpureadWordsOnlyInRequestMode) {
    kv_test::fake::queue_returns("gpu_read_gpuread", {0x11, 0x22, 0x33, 0x44});
    // Two blocks of two words make four, stored from 0x2000 to 0x200C, and the busy bit clears
    // after four cycles.
    start(2, 0x2000, 0x00020002, kBusy | kRequest);
    EXPECT_EQ(get(0x2000), 0x11u);
    EXPECT_EQ(get(0x200C), 0x44u);
    EXPECT_TRUE(busy(2));
    dma_advance(4);
    EXPECT_FALSE(busy(2));

    start(2, 0x3000, 4, kBusy);  // block mode to RAM: nothing moves
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(get(0x3000), 0u);
}

TEST_F(DmaTest, SpuTransferOf16WordsCompletesAfter768Cycles) {
    for (uint32_t i = 0; i < 16; ++i) put(0x4000 + 4 * i, i + 1);
    // One block of 16 words at 48 cycles each gives 768. As with the GPU, the data moves at the
    // start and the completion follows.
    start(4, 0x4000, 0x00010010, kBusy | kFromRam | kRequest);
    auto writes = calls_named("spu_dma_write");
    ASSERT_EQ(writes.size(), 16u);
    EXPECT_EQ(writes[15].arg(0), 16u);
    EXPECT_EQ(calls_named("audio_trace_event").at(0).args, (std::vector<uint64_t>{8, 16, 0x4000}));
    dma_advance(767);
    EXPECT_TRUE(busy(4));
    dma_advance(1);
    EXPECT_FALSE(busy(4));

    kv_test::fake::set_return("spu_dma_read", 0x5A5A5A5A);
    start(4, 0x5000, 2, kBusy);
    EXPECT_EQ(get(0x5004), 0x5A5A5A5Au);
    // The first argument tells the directions apart: 11 for a read into RAM, 8 for the write
    // above. The others are the word count and start address.
    EXPECT_EQ(calls_named("audio_trace_event").at(1).args, (std::vector<uint64_t>{11, 2, 0x5000}));
}

TEST_F(DmaTest, OrderingTableClearAtTheEndOfRam) {
    // The clear walks downwards, each word holding the address of the next lower one, and the last
    // gets the end marker 0xFFFFFF. MADR keeps its start value.
    start(6, 0x1FFFFC, 4, kBusy | kBack);
    EXPECT_EQ(get(0x1FFFFC), 0x1FFFF8u);
    EXPECT_EQ(get(0x1FFFF8), 0x1FFFF4u);
    EXPECT_EQ(get(0x1FFFF4), 0x1FFFF0u);
    EXPECT_EQ(get(0x1FFFF0), 0xFFFFFFu);
    EXPECT_EQ(dma_read(madr(6)), 0x1FFFFCu);
    EXPECT_FALSE(busy(6));
}

struct Word {
    uint32_t off;
    uint32_t value;
};

struct MaskCase {
    const char* name;
    int channel;
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    std::vector<Word> want;
    uint32_t untouched;  // a word just past the transfer
};

TEST_F(DmaTest, EveryTransferAddressStaysInsideRam) {
    // Addresses are reduced to a word offset within 2 MB: 0x80600008 becomes 0x8, and 0x1FFFFF
    // becomes 0x1FFFFC. Walking past either end continues at the other.
    const MaskCase cases[] = {
        {"OTC wraps below address 0", 6, 0x000004, 4, kBusy | kBack,
         {{0x4, 0x0}, {0x0, 0x1FFFFC}, {0x1FFFFC, 0x1FFFF8}, {0x1FFFF8, 0xFFFFFF}}, 0x1FFFF4},
        {"OTC start above RAM", 6, 0xFFFFFFFC, 2, kBusy | kBack, {{0x1FFFFC, 0x1FFFF8}, {0x1FFFF8, 0xFFFFFF}},
         0x1FFFF4},
        {"OTC start in a mirror", 6, 0x80600008, 2, kBusy | kBack, {{0x8, 0x4}, {0x4, 0xFFFFFF}}, 0x0},
        {"PIO forward wraps past the end", 5, 0x1FFFF8, 4, kBusy, {{0x1FFFF8, 0}, {0x1FFFFC, 0}, {0, 0}, {4, 0}},
         0x8},
        {"PIO backward wraps below 0", 5, 0x4, 3, kBusy | kBack, {{0x4, 0}, {0x0, 0}, {0x1FFFFC, 0}}, 0x1FFFF8},
        {"PIO unaligned start", 5, 0x1FFFFF, 2, kBusy, {{0x1FFFFC, 0}, {0, 0}}, 0x4},
        {"GPU read-back wraps", 2, 0x1FFFFC, 0x00010002, kBusy | kRequest, {{0x1FFFFC, 0x77}, {0, 0x77}}, 0x4},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // PIO stores zeros here, so RAM is filled with another pattern to tell a stored word from
        // an untouched one.
        std::memset(ram, 0xAA, PSX_RAM_SIZE);
        kv_test::fake::set_return("gpu_read_gpuread", 0x77);
        start(c.channel, c.madr, c.bcr, c.chcr);
        for (const Word& w : c.want) EXPECT_EQ(get(w.off), w.value) << std::hex << w.off;
        EXPECT_EQ(get(c.untouched), 0xAAAAAAAAu);
        // The two-word GPU read-back still has its completion delay to run; the OTC and PIO cases
        // are already finished.
        dma_advance(4);
        EXPECT_FALSE(busy(c.channel));
    }
}

TEST_F(DmaTest, DisabledChannelStaysBusyAndIsNotStartedByEnabling) {
    dma_write(kDpcr, 0);
    // The register accepts the busy bit even though the channel is disabled in DPCR, but no
    // transfer runs.
    start(6, 0x100, 4, kBusy | kBack);
    EXPECT_TRUE(busy(6));
    EXPECT_EQ(get(0x100), 0u);
    dma_write(kDpcr, kAllEnabled);
    EXPECT_TRUE(busy(6));
    EXPECT_EQ(get(0x100), 0u);
    // It takes a fresh CHCR write to start the stored request. The BCR from the first attempt
    // still applies.
    dma_write(chcr(6), kBusy | kBack);
    EXPECT_FALSE(busy(6));
    EXPECT_EQ(get(0x100), 0xFCu);
}

TEST_F(DmaTest, OnlyWritesCoveringBit24StartOrCancel) {
    dma_write(kDpcr, 0);
    start(6, 0x100, 2, kBusy | kBack);  // stored busy, not started
    dma_write(kDpcr, kAllEnabled);
    // This half-word write leaves bit 24 uncovered, so it changes the low bits without acting on
    // the busy bit that is already set.
    dma_write_masked(chcr(6), 0x00000002, 0x0000FFFF);
    EXPECT_TRUE(busy(6));
    EXPECT_EQ(get(0x100), 0u);
    // The upper half alone starts the channel. The low half keeps its backward bit, so 0x100 links
    // down to 0xFC.
    dma_write_masked(chcr(6), 0x01000000, 0xFFFF0000);
    EXPECT_FALSE(busy(6));
    EXPECT_EQ(get(0x100), 0xFCu);

    // Cancelling a GPU block drops its delayed completion: no flag, no interrupt.
    dma_write(kDicr, 0x00840000);
    start(2, 0x0, 8, kBusy | kFromRam);
    dma_write_masked(chcr(2), 0x00000001, 0x0000FFFF);
    EXPECT_TRUE(busy(2));
    // Now the mask covers bit 24 and the value has it clear, which cancels the block.
    dma_write_masked(chcr(2), 0x00000001, 0xFFFF0000);
    EXPECT_FALSE(busy(2));
    dma_advance(100);
    EXPECT_EQ(dma_irqs(), 0u);
    // 0xFFFFFFFF means no event is scheduled, so the eight-cycle completion is really gone and not
    // just silent.
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

TEST_F(DmaTest, InsaneRequestLengthStopsTheProgram) {
    dma_write(madr(4), 0x1234);
    // 0x11 blocks of 0x8000 words come to 0x88000 words, the figure in the message.
    dma_write(bcr(4), 0x00118000);
    try {
        dma_write(chcr(4), kBusy | kFromRam | kRequest);
        FAIL() << "no fatal halt";
    } catch (const kv_test::fake::FatalHalt& h) {
        EXPECT_EQ(h.message,
                  "DMA ch4 insane transfer length 0x88000 words (MADR=0x00001234 BCR=0x00118000 CHCR=0x01000201)");
    }
    // The length is rejected before the first word moves, and the execution depth must be back at
    // 0 even though the start ended in an exception.
    EXPECT_EQ(kv_test::fake::count("spu_dma_write"), 0u);
    EXPECT_EQ(g_dma_exec_depth, 0);
}

TEST_F(DmaTest, TransferAttributionDuringAStart) {
    g_debug_last_store_pc = 0x80012340;
    // The initial values match neither the expected ones nor the idle channel -1, so a callback
    // that never ran would be noticed.
    int32_t depth_seen = -1, ch_seen = -2;
    // Attribution is valid just while the transfer runs, so it has to be sampled from inside the
    // device call.
    kv_test::fake::on_call("spu_dma_write", [&](const kv_test::fake::Call&) {
        depth_seen = g_dma_exec_depth;
        ch_seen = g_dma_cur_ch;
    });
    start(4, 0x40, 1, kBusy | kFromRam);
    EXPECT_EQ(depth_seen, 1);
    EXPECT_EQ(ch_seen, 4);
    EXPECT_EQ(g_dma_exec_depth, 0);
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(g_dma_initiator_pc, 0x80012340u);
    // This is a global, so it is cleared to keep the value out of later tests.
    g_debug_last_store_pc = 0;
}

// ---- CD-ROM ----

TEST_F(DmaTest, CdromMovesAWordPerCycleAndCancelKeepsMadr) {
    kv_test::fake::set_return("cdrom_dma_ready", 1);
    kv_test::fake::queue_returns("cdrom_dma_read", {1, 2, 3, 4, 5, 6, 7, 8});
    dma_write(kDicr, 0x00880000);
    // Unlike the immediate channels, the start moves no data; words arrive as cycles are advanced,
    // so a cancel can stop the transfer halfway.
    start(3, 0x2000, 8, kBusy);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    EXPECT_EQ(get(0x2000), 0u);
    dma_advance(3);
    EXPECT_EQ(get(0x2000), 1u);
    EXPECT_EQ(get(0x2008), 3u);
    // Three words moved, so MADR is 0x2000 + 12. Cancelling must neither rewind it nor jump it to
    // the end of the block.
    EXPECT_EQ(dma_read(madr(3)), 0x200Cu);
    dma_write(chcr(3), 0);
    EXPECT_EQ(dma_read(madr(3)), 0x200Cu);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    dma_advance(100);
    EXPECT_EQ(get(0x200C), 0u);
    EXPECT_EQ(dma_irqs(), 0u);

    const CdromDmaHistoryRecord* hist = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&hist), 1u);
    // A cancelled transfer still gets a history record, marked incomplete, with the words moved so
    // far.
    EXPECT_EQ(hist[0].completed, 0);
    EXPECT_EQ(hist[0].moved_words, 3u);
    EXPECT_EQ(hist[0].first_count, 3u);
    EXPECT_EQ(hist[0].last_words[2], 3u);
}

TEST_F(DmaTest, CdromCompletionLogsTheLoadAndRaises) {
    kv_test::fake::set_return("cdrom_dma_ready", 1);
    kv_test::fake::set_return("cdrom_get_setloc_lba", 1234);
    kv_test::fake::queue_returns("cdrom_dma_read", {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109,
                                              0x10A, 0x10B, 0x10C, 0x10D, 0x10E, 0x10F, 0x110, 0x111, 0x112, 0x113});
    dma_write(kDicr, 0x00880000);
    start(3, 0x80010000, 20, kBusy);
    // Two uneven steps check that progress carries over; the second offers far more cycles than
    // the 13 remaining words need.
    dma_advance(7);
    dma_advance(100);
    EXPECT_FALSE(busy(3));
    EXPECT_EQ(dma_irqs(), 1u);
    EXPECT_EQ(get(0x10000), 0x100u);
    EXPECT_EQ(get(0x1004C), 0x113u);
    EXPECT_EQ(dma_read(madr(3)), 0x10050u);

    auto before = calls_named("overlay_capture_before_dma");
    ASSERT_EQ(before.size(), 1u);
    // The capture hooks get the physical address and the length in bytes: 20 words are 80 bytes.
    EXPECT_EQ(before[0].args, (std::vector<uint64_t>{0x10000, 80}));
    auto on = calls_named("overlay_capture_on_dma");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].arg(0), 0x10000u);
    EXPECT_EQ(on[0].arg(1), 80u);
    EXPECT_EQ(on[0].arg(2), kv_test::fake::ptr_arg(ram + 0x10000));

    ASSERT_EQ(cd_dma_log_get_total(), 1u);
    int32_t lba = 0;
    uint32_t addr = 0, bytes = 0;
    cd_dma_log_get_entry(0, &lba, &addr, &bytes);
    EXPECT_EQ(lba, 1234);
    EXPECT_EQ(addr, 0x10000u);
    EXPECT_EQ(bytes, 80u);
    addr = 0xDEAD;
    // An index past the end is reported through an lba of -1 and leaves the address untouched.
    cd_dma_log_get_entry(1, &lba, &addr, &bytes);
    EXPECT_EQ(lba, -1);
    EXPECT_EQ(addr, 0xDEADu);

    const CdromDmaHistoryRecord* hist = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&hist), 1u);
    EXPECT_EQ(hist[0].completed, 1);
    EXPECT_EQ(hist[0].first_count, 16u);
    EXPECT_EQ(hist[0].last_count, 16u);
    EXPECT_EQ(hist[0].first_words[0], 0x100u);
    // The history keeps at most 16 words from each end. Of 20 words the last 16 begin at index 4,
    // hence 0x104.
    EXPECT_EQ(hist[0].last_words[0], 0x104u);
    EXPECT_EQ(hist[0].last_words[15], 0x113u);
}

TEST_F(DmaTest, CdromWaitsForTheDriveAndNeverReadsFromRam) {
    start(3, 0x2000, 0, kBusy);  // block size 0: the drive's sector
    dma_advance(50);             // drive has no data
    EXPECT_TRUE(busy(3));
    // With no data ready there is no next event to predict, so the horizon is unlimited although
    // the channel is busy.
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    const CdromDmaHistoryRecord* hist = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&hist), 1u);
    EXPECT_EQ(hist[0].requested_words, 512u);  // the fake drive's sector word count
    dma_write(chcr(3), 0);

    dma_write(kDicr, 0x00880000);
    // The drive cannot be written to, so this direction ends at once without setting the flag,
    // even with both enables on.
    start(3, 0x2000, 4, kBusy | kFromRam);
    EXPECT_FALSE(busy(3));
    EXPECT_EQ(dma_get_dicr() & 0x7F000000, 0u);
    EXPECT_EQ(dma_irqs(), 0u);
}

// ---- MDEC ----

TEST_F(DmaTest, MdecInHandsRunsOfRamWords) {
    kv_test::fake::set_return("mdec_dma_write_ready", 1);
    // The fake MDEC accepts five words and then three, which together make the 2 * 4 words
    // requested.
    kv_test::fake::queue_returns("mdec_dma_write_words", {5, 3});
    start(0, 0x3000, 0x00020004, kBusy | kFromRam | kRequest);
    EXPECT_EQ(calls_named("mdec_debug_dma_in_start").at(0).arg(0), 0x3000u);
    dma_advance(5);
    auto runs = calls_named("mdec_dma_write_words");
    ASSERT_EQ(runs.size(), 1u);
    // The device gets a pointer straight into RAM and a count. The first run is limited by the 5
    // cycles that passed, the second by the 3 words left, not its 10 cycles.
    EXPECT_EQ(runs[0].arg(0), kv_test::fake::ptr_arg(ram + 0x3000));
    EXPECT_EQ(runs[0].arg(1), 5u);
    EXPECT_EQ(dma_read(madr(0)), 0x3014u);
    EXPECT_TRUE(busy(0));
    dma_advance(10);
    runs = calls_named("mdec_dma_write_words");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].arg(1), 3u);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(calls_named("mdec_debug_dma_in_end").at(0).args, (std::vector<uint64_t>{0x3020, 8}));
}

TEST_F(DmaTest, MdecOutStoresAWordEvery14Cycles) {
    kv_test::fake::set_return("mdec_dma_read_ready", 1);
    kv_test::fake::queue_returns("mdec_dma_read_word", {0xAB, 0xCD});
    start(1, 0x6000, 0x00010002, kBusy | kRequest);
    EXPECT_EQ(dma_cycles_to_internal_event(), 14u);
    // Cycles short of a whole word are kept, so after 13 the next word is one cycle away.
    dma_advance(13);
    EXPECT_EQ(get(0x6000), 0u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_EQ(get(0x6000), 0xABu);
    dma_advance(14);
    EXPECT_EQ(get(0x6004), 0xCDu);
    EXPECT_FALSE(busy(1));
}

TEST_F(DmaTest, MdecWrongDirectionCompletesAndFreesTheChannel) {
    kv_test::fake::set_return("mdec_dma_write_ready", 1);
    start(0, 0x3000, 4, kBusy);  // MDEC in, but towards RAM
    // The wrong direction still takes one cycle to finish. The start that follows in the right
    // direction shows that the channel was not left claimed.
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_FALSE(busy(0));
    start(0, 0x3000, 1, kBusy | kFromRam);
    kv_test::fake::set_return("mdec_dma_write_words", 1);
    dma_advance(1);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(kv_test::fake::count("mdec_debug_dma_in_start"), 2u);
}

// ---- queries ----

TEST_F(DmaTest, InterruptHorizonFollowsMaskAndEnables) {
    start(4, 0x0, 2, kBusy | kFromRam);  // completes in 96 cycles
    EXPECT_EQ(dma_cycles_to_irq(0x00), 0xFFFFFFFFu);
    // Bit 3 of the mask argument selects the DMA interrupt. This query ignores DICR, while
    // dma_cycles_to_deliverable_irq also needs both DICR enables.
    EXPECT_EQ(dma_cycles_to_irq(0x08), 96u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x08), 0xFFFFFFFFu);
    // Bits 23 and 20 are the master enable and the enable of channel 4; the later value 0x00100000
    // drops the master, so nothing can be delivered.
    dma_write(kDicr, 0x00900000);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x08), 96u);
    dma_write(kDicr, 0x00100000);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x08), 0xFFFFFFFFu);

    DmaDebugState st{};
    dma_debug_get_state(&st);
    EXPECT_EQ(st.dpcr, kAllEnabled);
    EXPECT_EQ(st.ch[4].busy, 1u);
    EXPECT_EQ(st.ch[4].cycles, 96u);
    EXPECT_EQ(st.ch[5].busy, 0u);
    dma_debug_get_state(nullptr);
}

TEST_F(DmaTest, RegisterBlockEdges) {
    dma_write(madr(1), 0x12345678);
    dma_write_masked(madr(1), 0xAAAA0000, 0xFFFF0000);
    EXPECT_EQ(dma_read(madr(1)), 0xAAAA5678u);
    // These are the unused fourth word of a channel, an unaligned address, the two words after
    // DICR and an address outside the block. Writes to them are dropped and reads give 0.
    for (uint32_t a : {madr(1) + 12, madr(1) + 2, 0x1F8010F8u, 0x1F8010FCu, 0x1F801070u}) {
        SCOPED_TRACE(a);
        dma_write(a, 0xFFFFFFFF);
        EXPECT_EQ(dma_read(a), 0u);
    }
    EXPECT_EQ(dma_get_dpcr(), kAllEnabled);
    dma_init();
    EXPECT_EQ(dma_get_dpcr(), 0x07654321u);
}

// ---- state section ----

TEST_F(DmaTest, SectionRoundTripRestoresAnActiveWalk) {
    // Two empty nodes; the state is taken after the first header, with an SPU completion pending.
    put(0x800, 0x00000804);
    // A header holds the next address in its low 24 bits and the word count in the top byte. 0x800
    // links to 0x804, whose 0xFFFFFF ends the list.
    put(0x804, 0x00FFFFFF);
    dma_write(kDicr, 0x00FF0000);
    start(4, 0x0, 3, kBusy | kFromRam);  // 144 cycles
    dma_advance(10);
    start(2, 0x800, 0, kBusy | kFromRam | kLinked);
    dma_advance(1);
    auto saved = section();
    ASSERT_EQ(saved.size(), dma_snapshot_bytes());

    // The controller is wiped first so that everything checked afterwards comes from the saved
    // bytes, and the call log is reset last so it holds just what the load does.
    dma_init();
    kv_test::fake::reset();
    ASSERT_EQ(dma_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(section(), saved);
    // No walk is active after dma_init, so the load opens a linked-list pass without closing one.
    EXPECT_EQ(kv_test::fake::names({"gpu_ws_end_linked_list", "gpu_ws_begin_linked_list", "gpu_ws_prepass_linked_list",
                              "gpu_ws_restore_linked_list_rank"}),
              (std::vector<std::string>{"gpu_ws_begin_linked_list", "gpu_ws_prepass_linked_list",
                                        "gpu_ws_restore_linked_list_rank"}));
    // The pass is prepared from the head of the list, 0x800, not from the node where the walk had
    // stopped.
    EXPECT_EQ(calls_named("gpu_ws_prepass_linked_list").at(0).arg(0), 0x800u);
    EXPECT_EQ(calls_named("gpu_ws_restore_linked_list_rank").at(0).arg(0), 0u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
    // The SPU delay adds up across the save: 10 + 1 cycles before it, then 1 + 131 + 1 after it,
    // make 144.
    dma_advance(131);
    EXPECT_TRUE(busy(4));
    dma_advance(1);
    EXPECT_FALSE(busy(4));

    // Loading over an active walk closes its widescreen pass first.
    start(2, 0x800, 0, kBusy | kFromRam | kLinked);
    kv_test::fake::reset();
    ASSERT_EQ(dma_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(kv_test::fake::names({"gpu_ws_end_linked_list"}).size(), 1u);
}

struct SectionRefusal {
    const char* name;
    size_t len;
    size_t offset;  // byte to overwrite, SIZE_MAX for none
    uint8_t value;
};

TEST_F(DmaTest, SectionRefusalsChangeNothing) {
    start(4, 0x0, 3, kBusy | kFromRam);
    auto good = section();
    // Offsets index the little-endian section. DICR starts at 88, so byte 88 + 3 holds bit 31;
    // 0x20 in the third byte of the CD address means 0x200000, just past 2 MB; 1 in the second
    // byte of the walker count means at least 256.
    const SectionRefusal cases[] = {
        {"too short", DMA_SNAPSHOT_BYTES - 1, SIZE_MAX, 0},
        {"too long", DMA_SNAPSHOT_BYTES + 1, SIZE_MAX, 0},
        {"DICR bit 31 stored", DMA_SNAPSHOT_BYTES, 88 + 3, 0x80},
        {"DICR bit 8 stored", DMA_SNAPSHOT_BYTES, 88 + 1, 0x01},
        {"MDEC in active flag 2", DMA_SNAPSHOT_BYTES, 92, 2},
        {"MDEC out remaining above total", DMA_SNAPSHOT_BYTES, 110 + 6, 1},
        {"CD start address beyond RAM", DMA_SNAPSHOT_BYTES, 128 + 14 + 2, 0x20},
        {"CD start address unaligned", DMA_SNAPSHOT_BYTES, 128 + 14, 0x01},
        {"walker state 4", DMA_SNAPSHOT_BYTES, 147, 4},
        {"walker words emitted above count", DMA_SNAPSHOT_BYTES, 146 + 4 + 16, 1},
        {"walker count above 255", DMA_SNAPSHOT_BYTES, 146 + 4 + 12 + 1, 1},
        {"delayed pending 2", DMA_SNAPSHOT_BYTES, 190 + 9 * 4, 2},
    };
    for (const SectionRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = good;
        // The spare byte means the buffer is really longer than the length passed, whichever
        // length is tried.
        buf.resize(c.len + 1, 0);
        if (c.offset != SIZE_MAX) buf[c.offset] = c.value;
        // If a refused load had already copied some fields, this MADR would revert to the saved
        // value and the comparison would show it.
        dma_write(madr(6), 0x4444);  // live state differs from the buffer
        auto before = section();
        kv_test::fake::reset();
        EXPECT_EQ(dma_snapshot_read(buf.data(), c.len), 0);
        EXPECT_EQ(section(), before);
        // Validation must finish before any device is called, since those effects could not be
        // undone by a refusal.
        EXPECT_TRUE(kv_test::fake::calls().empty());
    }
    EXPECT_EQ(dma_snapshot_read(nullptr, DMA_SNAPSHOT_BYTES), 0);
}

}  // namespace
}  // namespace dma_test
