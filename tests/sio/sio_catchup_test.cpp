// The serial port's register accesses bring only the port to the clock while no device event
// lies in between; the other devices catch up at their own events. A card read polled through
// the bus must see the same status, at the same cycles, as with every device caught up at
// every access.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/devices.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "tests/sio/sio_fixture.h"

namespace {

using namespace sio_test;

struct Seen {
    uint64_t cycle;
    uint32_t stat, istat;
    bool operator==(const Seen& o) const { return cycle == o.cycle && stat == o.stat && istat == o.istat; }
};

// Root counter 0 counts to a small target with its interrupt on, so that device events fall
// between the polls too.
void start_timer() {
    psx_write_half(0x1F801108u, 300);
    psx_write_half(0x1F801104u, 0x0058);  // reset at target, interrupt at target, repeat
    i_mask = 0x10u;
}

// A card read of sector 0 through the bus: each byte sent, then the status polled every
// `gap` cycles until the acknowledge interrupt, as a guest's driver does.
std::vector<Seen> polled_card_read(bool alone, uint32_t gap, bool timer) {
    memory_init(nullptr, 0);  // the bus, over a blank ROM
    power_on();
    timers_init();
    psx_devices_reset_sync(0);
    TempDirCards cards;
    g_sio_alone_sync_enabled = alone ? 1 : 0;
    if (timer) start_timer();
    std::vector<uint8_t> cmd = {0x81, 0x52, 0x00, 0x00, 0x00, 0x00};
    cmd.resize(6 + 134, 0x00);
    std::vector<Seen> seen;
    psx_write_half(kCtrl, kCtrlPoll);
    for (size_t i = 0; i < cmd.size(); ++i) {
        psx_write_byte(kData, cmd[i]);
        for (int k = 0; k < 100; ++k) {
            psx_advance_cycles(gap);
            const uint32_t stat = psx_read_half(kStat);
            seen.push_back({psx_cycle_count, stat, i_stat});
            if (i_stat & 0x80u) break;
        }
        (void)psx_read_byte(kData);
        psx_write_half(0x1F801070u, 0xFF6Fu);  // acknowledge the card's and the timer's lines
        psx_write_half(kCtrl, kCtrlPoll | 0x10u);
    }
    psx_write_half(kCtrl, 0);
    g_sio_alone_sync_enabled = 1;
    return seen;
}

}  // namespace

TEST(SioCatchUp, PolledCardReadSeesWhatEveryDeviceCaughtUpWouldShow) {
    for (bool timer : {false, true}) {
        for (uint32_t gap : {23u, 40u, 333u}) {
            SCOPED_TRACE(testing::Message() << "gap " << gap << (timer ? " with" : " without") << " the timer");
            const std::vector<Seen> all = polled_card_read(false, gap, timer);
            EXPECT_EQ(g_sio_alone_sync_count, 0u);
            const std::vector<Seen> alone = polled_card_read(true, gap, timer);
            EXPECT_GT(g_sio_alone_sync_count, alone.size() / 4);
            ASSERT_EQ(alone.size(), all.size());
            for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(alone[i] == all[i]) << "poll " << i;
            size_t acks = 0;
            for (const Seen& x : all) acks += (x.istat & 0x80u) != 0;
            EXPECT_EQ(acks, 139u);  // every byte but the last acknowledged
        }
    }
}
