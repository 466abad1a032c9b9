// Card accesses as transactions, and the title's workaround for a card read torn off after
// its command byte: I_MASK bit 7 forced on, line 7 pulsed while the game's card code waits,
// and a bounded hold of I_MASK bit 7.
#include "tests/sio/sio_fixture.h"

#include <cstring>

#include "runtime/core/title.h"
#include "tests/support/switch_env.h"

namespace sio_test {
namespace {

// The mask keeps the low 21 bits, so any segment's view of an address lands in the 2 MB of RAM:
// 0x80010000 writes at offset 0x10000. All four bytes must fit, so addr must lie at least 4 bytes
// below the end of RAM.
void poke(uint32_t addr, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFFu), &v, 4); }

class TrackingTest : public SioTest {
protected:
    TempDirCards cards;
    uint32_t count_at_start = 0;
    void SetUp() override {
        SioTest::SetUp();
        memcard_init_slots(cards.dir.path().c_str(), nullptr);
        // Taken last, so that records written during set-up stay out of the counts of
        // handoff_kinds.
        sio_get_card_handoff(nullptr, &count_at_start);
    }
    // Sends three bytes of a 140-byte read and then writes end_ctrl to the control register. That
    // value decides how the access is closed: the default gives end reason 6, 0x0040 gives 3.
    void torn_read(uint32_t end_ctrl = 0x1001) {
        sio_write(kCtrl, kCtrlPoll);
        for (uint8_t b : {0x81, 0x52, 0x00}) exchange(b);
        sio_write(kCtrl, end_ctrl);
    }
    const CardTxnRecord& last_txn() {
        const CardTxnRecord* ring = nullptr;
        uint32_t idx = 0;
        sio_get_card_txns(&ring, &idx, nullptr);
        // idx is the slot to be written next, so the newest record sits one before it. Adding the
        // ring size first keeps the unsigned sum from going below zero: idx 0 picks the last slot.
        // The reference points into the ring itself.
        return ring[(idx + SIO_TXN_RING - 1) % SIO_TXN_RING];
    }
    // Hand-off records of one kind written since the test began (the ring outlives it).
    uint32_t handoff_kinds(uint8_t kind) {
        uint32_t idx = 0, count = 0;
        const CardHandoffRecord* r = sio_get_card_handoff(&idx, &count);
        uint32_t n = 0;
        // Walks back from the newest record. The second bound stops after one lap, so a slot is
        // never counted twice; records already overwritten are not counted.
        for (uint32_t i = 0; i < count - count_at_start && i < SIO_HANDOFF_RING; ++i)
            if (r[(idx + SIO_HANDOFF_RING - 1 - i) % SIO_HANDOFF_RING].kind == kind) ++n;
        return n;
    }
};

TEST_F(TrackingTest, TornReadPulsesWhileTheGameWaits) {
    poke(kv::title::kCardWaitWord, 1);
    torn_read();
    EXPECT_EQ(last_txn().end_reason, 6);
    EXPECT_EQ(last_txn().byte_count, 3);
    EXPECT_EQ(i_mask & 0x80u, 0x80u) << "I_MASK bit 7 forced on";
    EXPECT_EQ(i_stat & 0x80u, 0x80u) << "line 7 raised at the close";
    EXPECT_EQ(handoff_kinds(1), 1u);
    EXPECT_EQ(handoff_kinds(9), 1u);

    // The close's own step sent the first pulse; the next ones come 17,640 cycles apart.
    int pulses = 0;
    for (int frame = 0; frame < 200; ++frame) {
        i_stat = 0;
        psx_cycle_count += 17640;
        sio_yul_card_unstick_pump();
        if (i_stat & 0x80u) ++pulses;
    }
    EXPECT_EQ(pulses, 127) << "at most 128 pulses in an episode";
}

TEST_F(TrackingTest, PulsesStopWhenTheGameStopsWaiting) {
    poke(kv::title::kCardWaitWord, 1);
    torn_read();
    i_stat = 0;
    psx_cycle_count += 1000;
    sio_yul_card_unstick_pump();
    EXPECT_EQ(i_stat & 0x80u, 0u) << "spaced 17,640 cycles apart";
    poke(kv::title::kCardWaitWord, 0);
    psx_cycle_count += 17640;
    // This step has to run while the word is 0, or the pump would never see the game stop waiting.
    // Setting the word again and letting a full interval pass then shows that the episode ended
    // and was not just paused.
    sio_yul_card_unstick_pump();
    poke(kv::title::kCardWaitWord, 1);
    psx_cycle_count += 17640;
    sio_yul_card_unstick_pump();
    EXPECT_EQ(i_stat & 0x80u, 0u) << "the episode ended";
}

TEST_F(TrackingTest, BlockWordOrNegativeGateKeepsItQuiet) {
    struct Case {
        const char* name;
        uint32_t gate, block;
    };
    // Each case sets one word and leaves the other 0, so either alone must be enough. 0x80000000
    // has the sign bit set, which makes the gate negative.
    for (const Case& c : {Case{"block word set", 0, 1}, Case{"gate negative", 0x80000000u, 0}}) {
        SCOPED_TRACE(c.name);
        power_on();
        memcard_init_slots(cards.dir.path().c_str(), nullptr);
        poke(kv::title::kCardHoldWordA, c.gate);
        poke(kv::title::kCardHoldWordB, c.block);
        poke(kv::title::kCardWaitWord, 1);
        torn_read();
        EXPECT_EQ(i_mask & 0x80u, 0u);
        EXPECT_EQ(i_stat & 0x80u, 0u);
        psx_cycle_count += 17640;
        sio_yul_card_unstick_pump();
        EXPECT_EQ(i_stat & 0x80u, 0u);
        EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
    }
}

TEST_F(TrackingTest, ImaskHoldIsBoundedTo32Writes) {
    torn_read();
    i_mask = 0x80u;
    int held = 0;
    // One try more than the limit: an unbounded hold would reach 33.
    for (int i = 0; i < 33; ++i) {
        interrupt_write_mask_masked(0, 0xFFFFFFFFu, 4);
        if (i_mask & 0x80u) ++held;
        else break;
    }
    EXPECT_EQ(held, 32);
    EXPECT_EQ(i_mask & 0x80u, 0u) << "the 33rd write clears it";
}

TEST_F(TrackingTest, CompletedReadClosesAndEndsTheEpisodeWithoutPulse) {
    std::vector<uint8_t> read = {0x81, 0x52, 0x00, 0x00, 0x00, 0x01};
    read.resize(140, 0);
    transfer(read);
    const CardTxnRecord& t = last_txn();
    EXPECT_EQ(t.end_reason, 1);
    EXPECT_EQ(t.cmd, 0x52);
    EXPECT_EQ(t.sector, 1);
    EXPECT_EQ(t.byte_count, 140);
    EXPECT_EQ(t.sent[0], 0x81);
    EXPECT_EQ(t.recv[139], 0x47);
    EXPECT_EQ(t.addr_acked, 1);
    // Drops whatever the read itself raised, so that bit 7 could only come from the pump.
    i_stat = 0;
    psx_cycle_count += 17640;
    sio_yul_card_unstick_pump();
    EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(TrackingTest, PortResetIsNotATornRead) {
    poke(kv::title::kCardWaitWord, 0);
    torn_read(0x0040);
    EXPECT_EQ(last_txn().end_reason, 3);
    EXPECT_EQ(handoff_kinds(1), 0u);
    EXPECT_EQ(i_mask & 0x80u, 0u);
}

TEST_F(TrackingTest, WorkaroundSwitchedOff) {
    kv_test::set_switch("PSX_YUL_CARD_UNSTICK", "0");
    // Powers on again with the switch already set, so nothing from the set-up with the workaround
    // on carries over.
    power_on();
    memcard_init_slots(cards.dir.path().c_str(), nullptr);
    poke(kv::title::kCardWaitWord, 1);
    torn_read();
    EXPECT_EQ(i_mask & 0x80u, 0u);
    EXPECT_EQ(last_txn().end_reason, 6) << "transactions are still kept";
    i_mask = 0x80u;
    EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
    // The switch outlives the test, and later tests in the same process need the workaround back.
    kv_test::set_switch("PSX_YUL_CARD_UNSTICK", nullptr);
}

}  // namespace
}  // namespace sio_test
