// The controller's cycle tables: first sector after ReadN, interrupt timing, pended and lost
// INT1, DMA word counts, Test 0x20, the lid, queued commands and error responses.
#include <vector>

#include "tests/cdrom/cdrom_fixture.h"
#include "tests/support/fakes/fake_calls.h"

using namespace cd_test;

// Cycles between the interrupt flag being set and the interrupt line being raised.
constexpr uint64_t kPresentDelayForTest = 5000;

namespace {

class Cdrom : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::fake::reset();
        power_on(test_disc().cue.c_str());
    }
    // Setloc to the data file, ReadN at a known cycle with INT3 acknowledged at once.
    uint64_t start_read(uint8_t mode) {
        command(0x0E, {mode});
        response();
        ack();
        setloc_lba(int32_t(test_disc().data_lba));
        // Taken just before ReadN is written, so callers can run to t0 plus a delay whatever the
        // response and acknowledge cost.
        const uint64_t t0 = psx_cycle_count;
        command(0x06);
        EXPECT_EQ(irq_flag(), 3);
        response();
        // INT3 must be gone before the first sector arrives, or its INT1 would be pended instead
        // of showing in the flag.
        ack();
        return t0;
    }
};

// The first sector takes two periods at either speed (0xDC800 = 2 x 0x6E400, 0x6E400 = 2 x
// 0x37200), and mode bit 7 halves both times. Running to one cycle short and then one more pins
// each event to its exact cycle.
TEST_F(Cdrom, FirstSectorAndPeriodFollowTheSpeedTable) {
    struct Case { uint8_t mode; uint64_t first, period; };
    for (const Case& c : {Case{0x00, 0xDC800, 0x6E400}, Case{0x80, 0x6E400, 0x37200}}) {
        SCOPED_TRACE(int(c.mode));
        power_on(test_disc().cue.c_str());
        const uint64_t t0 = start_read(c.mode);
        run(t0 + c.first - 1 - psx_cycle_count);
        EXPECT_EQ(irq_flag(), 0);
        run(1);
        EXPECT_EQ(irq_flag(), 1);
        run(kPresentDelayForTest - 1);
        EXPECT_FALSE(line_raised());
        run(1);
        EXPECT_TRUE(line_raised());
        EXPECT_EQ(response(), std::vector<uint8_t>{0x22});
        ack();
        // Counted from t0 and not from the acknowledge: the 5000 cycles spent waiting for the line
        // do not push the next sector back.
        run(t0 + c.first + c.period - 1 - psx_cycle_count);
        EXPECT_EQ(irq_flag(), 0);
        run(1);
        EXPECT_EQ(irq_flag(), 1);
    }
}

// Issues ReadN by hand because start_read would acknowledge the INT3 that has to stay set here.
TEST_F(Cdrom, SectorWhileInt3IsUnacknowledgedIsPendedThenASecondIsLost) {
    command(0x0E, {0x80});
    response();
    ack();
    setloc_lba(int32_t(test_disc().data_lba));
    command(0x06);
    run(0x6E400);
    CdromDebugSnapshot s;
    cdrom_debug_snapshot(&s);
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(s.pending_dataready, 1);
    EXPECT_EQ(s.int1_lost, 0u);
    // One period later the second sector takes the place of the pended one, so two sectors have
    // arrived but only one INT1 counts as lost.
    run(0x37200);
    cdrom_debug_snapshot(&s);
    EXPECT_EQ(s.int1_lost, 1u);
    response();
    const uint64_t acked = psx_cycle_count;
    ack();
    // The pended INT1 does not appear with the acknowledge but 500 cycles after it.
    run(499);
    EXPECT_EQ(irq_flag(), 0);
    run(1);
    EXPECT_EQ(irq_flag(), 1);
    EXPECT_EQ(psx_cycle_count - acked, 500u);
    // The delivered slot is the newest sector: the second one of the file.
    cdrom_write(0x1F801803u, 0x80);
    EXPECT_EQ(uint8_t(cdrom_read(0x1F801802u)), data_byte(1, 0));
}

TEST_F(Cdrom, DmaWordCountsAndWholeSectorLayout) {
    struct Case { const char* path; uint8_t mode; uint32_t words; };
    // 585 words are 2340 bytes, a raw 2352-byte sector without its 12 sync bytes. The ISO holds
    // only 2048 bytes per sector, so mode 0x20 gives those plus 12 header bytes: 2060 bytes, 515
    // words. Mode 0x00 gives the data alone, 512 words.
    for (const Case& c : {Case{test_disc().cue.c_str(), 0x20, 585}, Case{test_disc().iso.c_str(), 0x20, 515},
                          Case{test_disc().cue.c_str(), 0x00, 512}}) {
        SCOPED_TRACE(c.path);
        power_on(c.path);
        const uint64_t t0 = start_read(c.mode);
        run(t0 + 0xDC800 - psx_cycle_count);
        ASSERT_EQ(irq_flag(), 1);
        EXPECT_EQ(cdrom_dma_sector_word_count(), c.words);
        EXPECT_EQ(cdrom_dma_ready(), 0);  // request bit 7 clear
        cdrom_write(0x1F801803u, 0x80);
        std::vector<uint32_t> words;
        while (cdrom_dma_ready()) words.push_back(cdrom_dma_read());
        EXPECT_EQ(words.size(), c.words);
        // Reading past the end of the sector yields 0.
        EXPECT_EQ(cdrom_dma_read(), 0u);
        const int32_t lba = int32_t(test_disc().data_lba) + 150;
        if (c.mode == 0x20) {
            // Each field is packed as BCD, so 47 becomes 4 x 16 + 7 = 0x47. Minutes lie in the
            // lowest byte, then seconds, frames and the sector mode 2, which is the order of the
            // header bytes on the disc read as a little-endian word.
            const uint32_t msf = uint32_t(lba / 4500 / 10 * 16 + lba / 4500 % 10) |
                                 uint32_t((lba % 4500 / 75) / 10 * 16 + (lba % 4500 / 75) % 10) << 8 |
                                 uint32_t((lba % 75) / 10 * 16 + (lba % 75) % 10) << 16 | 0x02u << 24;
            EXPECT_EQ(words[0], msf);
            // Word 3 starts at byte 12, after the 4 header and 8 subheader bytes.
            EXPECT_EQ(words[3] & 0xFF, data_byte(0, 0));
        } else {
            EXPECT_EQ(words[0], uint32_t(data_byte(0, 0)) | uint32_t(data_byte(0, 1)) << 8 |
                                    uint32_t(data_byte(0, 2)) << 16 | uint32_t(data_byte(0, 3)) << 24);
        }
        // Clearing and setting bit 7 reads the sector again from byte 0.
        cdrom_write(0x1F801803u, 0x00);
        cdrom_write(0x1F801803u, 0x80);
        EXPECT_EQ(cdrom_dma_read(), words[0]);
    }
}

TEST_F(Cdrom, ResponsesOfTheCommandTable) {
    struct Case { uint8_t cmd; std::vector<uint8_t> params; uint8_t irq; std::vector<uint8_t> resp; };
    const std::vector<Case> cases = {
        {0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {0x19, {0x04}, 3, {0x02}},
        {0x1F, {}, 5, {0x03}},
        {0x07, {}, 5, {0x03, 0x20}},  // motor already on
        {0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
        {0x13, {}, 3, {0x02, 0x01, 0x01}},
        {0x02, {0x00, 0x02}, 3, {0x02}},  // Setloc with two parameters changes nothing
    };
    // The drive is not powered on again between rows, so the plain 0x02 after the two INT5 rows
    // also shows that the error bit 0x01 does not stick.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cmd));
        command(c.cmd, c.params);
        EXPECT_EQ(irq_flag(), c.irq);
        EXPECT_EQ(response(), c.resp);
        ack();
    }
    // Still -1, the value without any Setloc, so the short Setloc row set no target.
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
}

TEST_F(Cdrom, NoDiscErrors) {
    power_on(nullptr);
    struct Case { uint8_t cmd; std::vector<uint8_t> resp; };
    // The status without a disc is 0x10, as GetTN shows below. Errors add 0x01, and the seek adds
    // 0x04 too: 0x10 + 0x04 + 0x01 = 0x15.
    for (const Case& c : {Case{0x06, {0x11}}, Case{0x03, {0x11}}, Case{0x15, {0x15}}, Case{0x14, {0x11, 0x80}}}) {
        SCOPED_TRACE(int(c.cmd));
        command(c.cmd);
        EXPECT_EQ(irq_flag(), 5);
        EXPECT_EQ(response(), c.resp);
        ack();
    }
    command(0x13);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x10, 0x01, 0x01}));
    ack();
    command(0x1A);
    EXPECT_EQ(irq_flag(), 3);
    response();
    ack();
    // About one millisecond of the 33.8688 MHz clock; the error comes as the second response,
    // after a normal INT3.
    run(33868);
    EXPECT_EQ(irq_flag(), 5);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x18, 0x80}));
}

TEST_F(Cdrom, SecondResponseWaitsForTheAcknowledge) {
    command(0x1A);
    // Long enough for the second response to fall due, yet the flag stays 3: INT2 is held back
    // until INT3 is acknowledged, then shows within one cycle.
    run(100000);
    EXPECT_EQ(irq_flag(), 3);
    response();
    ack();
    run(1);
    EXPECT_EQ(irq_flag(), 2);
    EXPECT_EQ(response().size(), 8u);
}

// The first command's INT3 is left set, so the second command waits and bit 7 of the status port
// reads busy. The acknowledge alone starts it, with no cycles run in between, which is why the
// first response has to be read before.
TEST_F(Cdrom, CommandWrittenBeforeTheAcknowledgeIsQueuedWithItsParameters) {
    command(0x01);
    command(0x19, {0x20});
    EXPECT_EQ(cdrom_read(0x1F801800u) & 0x80, 0x80u);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02});
    ack();
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x94, 0x09, 0x19, 0xC0}));
    EXPECT_EQ(cdrom_read(0x1F801800u) & 0x80, 0u);
}

TEST_F(Cdrom, AcknowledgeWithBit6EmptiesTheParameters) {
    cdrom_write(0x1F801802u, 1);
    cdrom_write(0x1F801802u, 2);
    // Bit 3 means the parameter queue is empty and bit 4 that it has room: two bytes give 0x10, an
    // emptied queue 0x18.
    EXPECT_EQ(cdrom_read(0x1F801800u) & 0x18, 0x10u);
    ack(0x40);
    EXPECT_EQ(cdrom_read(0x1F801800u) & 0x18, 0x18u);
}

TEST_F(Cdrom, NearAndFarSeeks) {
    struct Case { int32_t distance; int32_t divisor; int32_t instant; uint64_t delay; };
    // Distances 16 and 17 straddle the limit between a near and a far seek. 0x1B9000 is four
    // single-speed sector periods (4 x 0x6E400); with divisor 0 the same 17 sectors take just 500
    // cycles.
    for (const Case& c : {Case{16, 1, 32, 2048}, Case{17, 1, 32, 0x1B9000}, Case{17, 0, 4096, 500}}) {
        SCOPED_TRACE(c.distance);
        power_on(test_disc().cue.c_str());
        cdrom_set_speed(c.divisor);
        cdrom_set_instant_rate(c.instant);
        // This first seek only brings the drive to sector 100, the start of the measured distance.
        // Its own delay is not checked; the loop below waits for its interrupt however long it
        // takes.
        setloc_lba(100);
        command(0x15);
        response();
        ack();
        run(2048);  // the first seek is near: 100 lies less than 17 from nothing read yet? no: from -1
        while (irq_flag() == 0) run(1);
        response();
        ack();
        setloc_lba(100 + c.distance);
        const uint64_t t0 = psx_cycle_count;
        command(0x15);
        response();
        ack();
        run(c.delay - 1);
        EXPECT_EQ(irq_flag(), 0);
        run(1);
        EXPECT_EQ(irq_flag(), 2);
        EXPECT_EQ(psx_cycle_count - t0, c.delay);
    }
}

TEST_F(Cdrom, ForcedReinsertOpensTheLidAndOneGetstatReportsTheClose) {
    debug_force_cd_reinsert();
    EXPECT_EQ(irq_flag(), 5);
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x11, 0x08}));
    ack();
    EXPECT_EQ(cdrom_has_disc(), 0);
    // Two seconds at 33868800 cycles each, after which the disc counts as present again.
    run(67737600);
    EXPECT_EQ(cdrom_has_disc(), 1);
    command(0x01);
    // 0x12 is the motor bit 0x02 plus the lid bit 0x10; this Getstat clears the latter, so the
    // next one answers 0x02.
    EXPECT_EQ(response(), std::vector<uint8_t>{0x12});
    ack();
    command(0x01);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02});
}

TEST_F(Cdrom, MaskedInterruptIsSetButNeverRaised) {
    // Index 1 makes port 0x1F801802 the interrupt enable register. The index then goes back to 0,
    // because it also decides what later port writes reach.
    cdrom_write(0x1F801800u, 1);
    cdrom_write(0x1F801802u, 0);
    cdrom_write(0x1F801800u, 0);
    command(0x01);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), 0xFFFFFFFFu);
    // Twice the 5000-cycle delay, so an unmasked interrupt would have raised the line by now.
    run(10000);
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_FALSE(line_raised());
}

// Once raised, the interrupt stays due for the interrupt checks until the guest acknowledges
// it, but the device service has nothing to run for it.
TEST_F(Cdrom, ARaisedInterruptIsNoServiceEventUntilAcknowledged) {
    command(0x01);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), kPresentDelayForTest);
    EXPECT_EQ(cdrom_cycles_to_service(), kPresentDelayForTest);
    run(kPresentDelayForTest);
    ASSERT_TRUE(line_raised());
    // 0 means due now and 0xFFFFFFFF nothing due; up to the raise both counters gave the same
    // 5000.
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), 0u);
    EXPECT_EQ(cdrom_cycles_to_service(), 0xFFFFFFFFu);
    run(100);
    EXPECT_EQ(cdrom_cycles_to_service(), 0xFFFFFFFFu);
    response();
    ack();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(cdrom_cycles_to_service(), 0xFFFFFFFFu);
}

TEST_F(Cdrom, ReadNOnARunningStreamContinuesUnlessTheTargetMoved) {
    const uint64_t t0 = start_read(0x80);
    run(t0 + 0x6E400 - psx_cycle_count);
    ack();
    command(0x06);
    response();
    ack();
    EXPECT_EQ(cdrom_timing_total(), 1u);
    // A restarted read would need 0x6E400 cycles, so an INT1 after a single period of 0x37200
    // shows that the second ReadN left the stream running.
    run(0x37200);
    EXPECT_EQ(irq_flag(), 1);  // the stream went on at its period
    ack();
    setloc_lba(int32_t(test_disc().data_lba) + 5);
    command(0x06);
    response();
    ack();
    run(0x37200);
    EXPECT_EQ(irq_flag(), 0);  // restarted: the first delay again
    // Completes the first-sector delay counted from the new ReadN: 0x37200 + 0x37200 = 0x6E400.
    run(0x6E400 - 0x37200);
    EXPECT_EQ(irq_flag(), 1);
    EXPECT_EQ(cdrom_get_delivered_lba(), int32_t(test_disc().data_lba) + 5);
}

}  // namespace
