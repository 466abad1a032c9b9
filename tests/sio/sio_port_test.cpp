// The port's registers and byte timing: 1088 cycles of shift, the acknowledge 170 cycles
// later, interrupt line 7, the one-byte buffer, and the card interrupt that never merges.
#include "tests/sio/sio_fixture.h"
#include "tests/support/switch_env.h"

namespace sio_test {
namespace {

using PortTest = SioTest;

TEST_F(PortTest, PowerOnRegisters) {
    EXPECT_EQ(sio_read(kStat), 0x0005u);
    EXPECT_EQ(sio_read(kData), 0xFFu);
    EXPECT_EQ(sio_read(kCtrl), 0u);
    sio_write(kMode, 0x1234Du);
    sio_write(kBaud, 0x88);
    EXPECT_EQ(sio_read(kMode), 0x234Du);
    EXPECT_EQ(sio_read(kBaud), 0x88u);
    EXPECT_EQ(sio_read(0x1F801046u), 0u);  // unmapped
    EXPECT_EQ(sio_read(0x1F801041u), 0u);  // odd offset
}

// The digital poll 01 42 00 00 00, cycle by cycle: each of the first four bytes raises
// line 7 exactly 1088 + 170 cycles after its DATA write; the fifth ends the exchange.
TEST_F(PortTest, DigitalPollIsPacedAndAcknowledged) {
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0xBEEF);
    const uint8_t bytes[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    const uint8_t want_rx[5] = {0xFF, 0x41, 0x5A, 0xEF, 0xBE};
    sio_write(kCtrl, kCtrlPoll);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        sio_write(kData, bytes[i]);
        EXPECT_EQ(sio_read(kStat) & 0x5u, 0u) << "TX busy while shifting";
        run(1087);
        EXPECT_EQ(sio_read(kStat) & 0x2u, 0u) << "nothing received before the shift ends";
        run(1);
        EXPECT_EQ(sio_read(kStat) & 0x87u, 0x07u) << "byte in, acknowledge not yet visible";
        EXPECT_EQ(sio_peek_rx_data(), want_rx[i]);
        run(169);
        EXPECT_EQ(i_stat & 0x80u, 0u);
        run(1);
        if (i < 4) {
            EXPECT_EQ(i_stat & 0x80u, 0x80u);
            EXPECT_EQ(sio_read(kStat) & 0x280u, 0x280u);
        } else {
            EXPECT_EQ(i_stat & 0x80u, 0u) << "last byte is not acknowledged";
            EXPECT_EQ(sio_read(kStat) & 0x287u, 0x07u);
        }
        EXPECT_EQ(sio_read(kData), want_rx[i]);
        i_stat &= ~0x80u;
        sio_write(kCtrl, kCtrlPoll | 0x10u);
    }
    EXPECT_FALSE(sio_timing_active());
}

TEST_F(PortTest, AcknowledgeStaysVisibleForTwoStatReads) {
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x01);
    run(1088 + 170);
    EXPECT_TRUE(sio_read(kStat) & 0x80u);
    EXPECT_TRUE(sio_read(kStat) & 0x80u);
    EXPECT_FALSE(sio_read(kStat) & 0x80u);

    // CTRL bit 4 clears bits 7 and 9 at once, whatever reads remained.
    sio_write(kData, 0x42);
    run(1088 + 170);
    EXPECT_EQ(sio_peek_stat() & 0x280u, 0x280u);
    sio_write(kCtrl, kCtrlPoll | 0x10u);
    EXPECT_EQ(sio_read(kStat) & 0x280u, 0u);
}

TEST_F(PortTest, SecondWriteIsBufferedAndThirdDropped) {
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, 0x0003);  // no interrupts
    sio_write(kData, 0x01);
    sio_write(kData, 0x42);
    sio_write(kData, 0x99);  // dropped
    SioPaceState ps;
    sio_get_pace_state(&ps);
    EXPECT_EQ(ps.v[4], 1u) << "one byte buffered";
    EXPECT_EQ(ps.v[10], 1u) << "one write dropped";
    run(1088);
    EXPECT_EQ(sio_peek_rx_data(), 0xFF);
    run(1088);
    EXPECT_EQ(sio_peek_rx_data(), 0x41) << "the buffered 0x42 went second";
    EXPECT_EQ(sio_get_seq(), 2u);
    run(170);
    EXPECT_FALSE(sio_timing_active());
    EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(PortTest, WritesWhileTxDisabledAreDropped) {
    sio_write(kCtrl, 0x0002);
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_get_tx_gated(), 1u);
    EXPECT_FALSE(sio_timing_active());
    EXPECT_EQ(sio_read(kStat), 0x0005u);
}

TEST_F(PortTest, HorizonOnlyWithMaskBit7) {
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_cycles_to_irq(0x7F), 0xFFFFFFFFu);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1088u);
    run(1088);
    EXPECT_EQ(sio_cycles_to_irq(0x80), 170u);
    run(170);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);
}

// Shift completion and acknowledge due on the same cycle: both fire on that cycle, the
// shift first.
TEST_F(PortTest, ShiftAndAcknowledgeOnTheSameCycleFireTogether) {
    uint8_t snap[SIO_SNAPSHOT_BYTES];
    sio_snapshot_write(snap);
    auto put32 = [&snap](int off, uint32_t v) {
        for (int i = 0; i < 4; ++i) snap[off + i] = uint8_t(v >> (8 * i));
    };
    put32(475, 1);    // timing active
    put32(479, 1);    // shift running
    put32(484, 100);  // 100 cycles left
    put32(501, 1);    // acknowledge pending
    put32(505, 100);  // due on the same cycle
    put32(509, 1);    // with its interrupt
    ASSERT_EQ(sio_snapshot_read(snap, sizeof snap), 1);
    sio_pace_walk(99);
    EXPECT_EQ(sio_get_seq(), 0u);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    sio_pace_walk(1);
    EXPECT_EQ(sio_get_seq(), 1u) << "the shift completed";
    EXPECT_EQ(i_stat & 0x80u, 0x80u) << "the acknowledge on the same cycle";
}

// The device service steps the port over whatever spans its other devices' events leave, so
// any split of a span must end in the same state as one walk over it: events past the first
// in a span (a promoted byte, a held card acknowledge retried every 16 cycles) included.
TEST_F(PortTest, WalkEndsTheSameOverAnySplitOfItsSpan) {
    struct Case {
        const char* name;
        bool card;
        bool held;  // I_STAT bit 7 left set, then cleared after the first span
    };
    const Case cases[] = {
        {"pad bytes, one buffered", false, false},
        {"card acknowledge held, then let through", true, true},
        {"card bytes, one buffered", true, false},
    };
    const std::vector<std::vector<uint32_t>> splits = {{}, {1}, {7}, {16, 1}, {170, 918, 1}, {333, 5, 64}};
    for (const Case& c : cases) {
        std::vector<uint8_t> want;
        uint32_t want_istat = 0;
        for (size_t si = 0; si < splits.size(); ++si) {
            const std::vector<uint32_t>& split = splits[si];
            SCOPED_TRACE(testing::Message() << c.name << ", split " << si);
            power_on();
            TempDirCards cards;
            sio_set_pad_connected(0, 1);
            sio_write(kCtrl, kCtrlPoll);
            sio_write(kData, c.card ? 0x81 : 0x01);
            sio_write(kData, c.card ? 0x52 : 0x42);
            if (c.held) i_stat |= 0x80u;
            size_t k = 0;
            auto walk = [&](uint32_t total) {
                while (total > 0) {
                    uint32_t n = split.empty() ? total : split[k++ % split.size()];
                    if (n > total) n = total;
                    sio_pace_walk(int32_t(n));
                    total -= n;
                }
            };
            walk(2 * 1088 + 170 + 16 * 9 + 3);
            if (c.held) i_stat &= ~0x80u;
            walk(1088 + 40);
            std::vector<uint8_t> got(SIO_SNAPSHOT_BYTES);
            sio_snapshot_write(got.data());
            if (want.empty()) {
                want = got;
                want_istat = i_stat;
                EXPECT_EQ(sio_get_seq(), 2u) << "both bytes shifted";
                continue;
            }
            EXPECT_EQ(i_stat, want_istat);
            ASSERT_EQ(got, want);
        }
    }
}

// A card acknowledge due while the guest has not yet cleared I_STAT bit 7 waits in steps of
// 16 cycles; a pad acknowledge is delivered regardless.
TEST_F(PortTest, CardInterruptWaitsForTheGuestToAcknowledge) {
    TempDirCards cards;
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x81);
    i_stat |= 0x80u;  // the previous SIO interrupt is still flagged
    run(1088 + 170);
    EXPECT_EQ(sio_peek_stat() & 0x200u, 0u) << "no interrupt merged into the pending one";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 16u);
    run(16 * 5);
    EXPECT_EQ(sio_peek_stat() & 0x200u, 0u);
    i_stat &= ~0x80u;
    run(16);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_EQ(sio_peek_stat() & 0x200u, 0x200u);

    power_on();
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x01);
    i_stat |= 0x80u;
    run(1088 + 170);
    EXPECT_EQ(sio_peek_stat() & 0x200u, 0x200u) << "pad interrupts are not held back";
}

// Deselect (TX still enabled) during a card access with an acknowledge pending: delivered
// at once, the card and pad exchanges end, and the slot keeps its FLAG. Turning TX off in
// the same write drops the transfer first, acknowledge included.
TEST_F(PortTest, DeselectDeliversAPendingCardAcknowledge) {
    TempDirCards cards;
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x81);
    run(1088);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    sio_write(kCtrl, 0x1001);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_FALSE(sio_card_protocol_active());
    EXPECT_FALSE(sio_timing_active());
    EXPECT_EQ(sio_read(kStat) & 0x5u, 0x5u);

    // Still blocked: re-armed, at least 16 cycles ahead.
    sio_write(kCtrl, kCtrlPoll | 0x10u);
    sio_write(kData, 0x81);
    run(1088);
    sio_write(kCtrl, 0x1001);
    EXPECT_TRUE(sio_timing_active());
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 16u);
    i_stat &= ~0x80u;
    run(16);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);

    sio_write(kCtrl, kCtrlPoll | 0x10u);
    sio_write(kData, 0x81);
    run(1088);
    i_stat = 0;
    sio_write(kCtrl, 0);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    EXPECT_FALSE(sio_timing_active());
}

TEST_F(PortTest, ResetBitReturnsThePortToPowerOn) {
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x01);
    sio_write(kMode, 0x4D);
    sio_write(kCtrl, 0x40);
    EXPECT_EQ(sio_read(kStat), 0x0005u);
    EXPECT_EQ(sio_read(kCtrl), 0u);
    EXPECT_EQ(sio_read(kMode), 0u);
    EXPECT_FALSE(sio_timing_active());
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);
}

TEST_F(PortTest, SynchronousPadReceiveAnswersAtOnce) {
    kv_test::set_switch("PSX_SIO_PAD_SYNC_RX", "1");
    power_on();
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_peek_rx_data(), 0xFF);
    sio_write(kData, 0x42);
    EXPECT_EQ(sio_peek_rx_data(), 0x41) << "answered without waiting for the shift";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1258u);
    run(1257);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    run(1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    kv_test::set_switch("PSX_SIO_PAD_SYNC_RX", nullptr);
    power_on();
}

}  // namespace
}  // namespace sio_test
