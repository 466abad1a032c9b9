// The memory-card protocol byte by byte, against real card files in a temporary folder.
#include "tests/sio/sio_fixture.h"

#include <cstring>

namespace sio_test {
namespace {

using Bytes = std::vector<uint8_t>;

class CardTest : public SioTest {
protected:
    TempDirCards cards;

    void SetUp() override {
        SioTest::SetUp();
        memcard_init_slots(cards.dir.path().c_str(), nullptr);
    }

    static Bytes read_cmd(uint16_t sector) {
        Bytes b = {0x81, 0x52, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
        b.resize(6 + 134, 0x00);
        return b;
    }
    static Bytes write_cmd(uint16_t sector, const uint8_t data[128], uint8_t checksum) {
        Bytes b = {0x81, 0x57, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
        b.insert(b.end(), data, data + 128);
        b.push_back(checksum);
        b.insert(b.end(), {0x00, 0x00, 0x00});
        return b;
    }
    static uint8_t checksum(uint16_t sector, const uint8_t data[128]) {
        uint8_t x = uint8_t((sector >> 8) ^ sector);
        for (int i = 0; i < 128; ++i) x ^= data[i];
        return x;
    }
};

TEST_F(CardTest, FreshCardReadOfSectorZero) {
    auto r = transfer(read_cmd(0));
    const Bytes rx = rx_of(r);
    const Bytes head(rx.begin(), rx.begin() + 10);
    EXPECT_EQ(head, (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
    EXPECT_EQ(rx[10], 'M');
    EXPECT_EQ(rx[11], 'C');
    EXPECT_EQ(rx[137], 0x0E) << "the frame's own XOR byte";
    EXPECT_EQ(rx[138], 0x00) << "checksum";
    EXPECT_EQ(rx[139], 0x47);
    const auto acks = irq_of(r);
    for (size_t i = 0; i + 1 < acks.size(); ++i) EXPECT_TRUE(acks[i]) << i;
    EXPECT_FALSE(acks.back());
    EXPECT_EQ(sio_get_mc_read_done(), 1);
    EXPECT_FALSE(sio_card_protocol_active());
}

TEST_F(CardTest, ReadPastTheLastSector) {
    const Bytes rx = rx_of(transfer(read_cmd(0x400)));
    for (int i = 10; i < 138; ++i) ASSERT_EQ(rx[i], 0xFF) << i;
    EXPECT_EQ(rx[138], 0x04);
    EXPECT_EQ(rx[139], 0xFF);
}

TEST_F(CardTest, WriteIsPersistedAndClearsFlag) {
    uint8_t data[128];
    for (int i = 0; i < 128; ++i) data[i] = uint8_t(i * 7 + 1);
    const uint16_t sector = 0x0123;
    auto r = transfer(write_cmd(sector, data, checksum(sector, data)));
    const Bytes rx = rx_of(r);
    EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 7), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x23}));
    EXPECT_EQ(Bytes(rx.end() - 4, rx.end()), (Bytes{0x00, 0x5C, 0x5D, 0x47}));
    EXPECT_FALSE(irq_of(r).back());

    // The file holds the sector once the card writer is done with it.
    memcard_settle();
    const std::string file = TempDir::read(cards.card(1));
    ASSERT_EQ(file.size(), MEMCARD_BYTES);
    EXPECT_EQ(std::memcmp(file.data() + sector * 128, data, 128), 0);

    // FLAG is 0 from now on, and a read gives the data back.
    const Bytes back = rx_of(transfer(read_cmd(sector)));
    EXPECT_EQ(back[1], 0x00);
    EXPECT_EQ(std::memcmp(back.data() + 10, data, 128), 0);
    EXPECT_EQ(back[138], checksum(sector, data));

    // The other slot still answers 0x08.
    EXPECT_EQ(rx_of(transfer({0x81, 0x53, 0, 0, 0, 0, 0, 0}, kCtrlPoll | kCtrlPort2))[1], 0x08);
}

TEST_F(CardTest, WriteWithAWrongChecksumChangesNothing) {
    const std::string before = TempDir::read(cards.card(1));
    uint8_t data[128];
    std::memset(data, 0x5A, sizeof data);
    const Bytes rx = rx_of(transfer(write_cmd(0x40, data, uint8_t(checksum(0x40, data) ^ 1))));
    EXPECT_EQ(rx.back(), 0x4E);
    EXPECT_EQ(TempDir::read(cards.card(1)), before);
    EXPECT_EQ(rx_of(transfer(write_cmd(0x400, data, checksum(0x400, data)))).back(), 0xFF);
}

TEST_F(CardTest, StatusCommand) {
    auto r = transfer({0x81, 0x53, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(irq_of(r), (std::vector<bool>{true, true, true, true, true, true, true, false}));
}

TEST_F(CardTest, UnknownCommandEndsTheAccess) {
    auto r = transfer({0x81, 0x45, 0x00});
    EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(irq_of(r), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(sio_card_protocol_active());
}

TEST_F(CardTest, AbsentCardLeavesThePadReachable) {
    memcard_init_slots(nullptr, nullptr);
    sio_set_pad_connected(0, 1);
    auto r = transfer({0x81, 0x52});
    EXPECT_EQ(irq_of(r), (std::vector<bool>{false, false}));
    r = transfer({0x01, 0x42, 0, 0, 0});
    EXPECT_EQ(rx_of(r), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

// A pad poll between two halves of a card read: the card state waits in its slot and the
// read resumes where it stopped.
TEST_F(CardTest, PadAccessInsideACardReadIsSetAside) {
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, kCtrlPoll);
    const Bytes first = {0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (uint8_t b : first) exchange(b);
    EXPECT_TRUE(sio_card_protocol_active());
    // The card exchange still owns the port: a pad address byte goes to the pad only once
    // the card is idle, so the guest's next card byte continues the read.
    EXPECT_EQ(exchange(0x00).rx, 0x5D);
    EXPECT_EQ(exchange(0x00).rx, 0x00);
    sio_write(kCtrl, 0);
}

}  // namespace
}  // namespace sio_test
