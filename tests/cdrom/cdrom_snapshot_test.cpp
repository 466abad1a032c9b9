// The drive's save-state section: a drive saved in the middle of a read loads to the same
// bytes and goes on exactly as the drive it was taken from; a corrupt field refuses the
// section whole and leaves the drive as it was.
#include <cstring>
#include <string>
#include <vector>

#include "tests/cdrom/cdrom_fixture.h"
#include "tests/support/fakes/fake_calls.h"

using namespace cd_test;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> s(cdrom_snapshot_bytes());
    cdrom_snapshot_write(s.data());
    return s;
}

void put32(std::vector<uint8_t>& s, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
}

// What the guest sees over the next sectors: interrupts, responses and data bytes.
std::vector<uint8_t> go_on() {
    std::vector<uint8_t> seen;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 40; ++i) seen.push_back(uint8_t(cdrom_read(0x1F801802u)));
        run(0x37200);
        seen.push_back(irq_flag());
        for (uint8_t b : response()) seen.push_back(b);
        ack();
        cdrom_write(0x1F801803u, 0x80);  // load the new sector into the data buffer
    }
    const std::vector<uint8_t> after = section();
    seen.insert(seen.end(), after.begin(), after.end());
    return seen;
}

class CdromSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::fake::reset();
        power_on(test_disc().cue.c_str());
        // A double-speed read, its first sector taken and partly read through the data register.
        start_read(0x80, int32_t(test_disc().data_lba));
        run(0x6E400);
        EXPECT_EQ(irq_flag(), 1);
        response();
        ack();
        cdrom_write(0x1F801803u, 0x80);
        for (int i = 0; i < 100; ++i) (void)cdrom_read(0x1F801802u);
        run(0x1000);  // between sectors, with the next one due
    }
};

TEST_F(CdromSnapshot, SectionOfADriveMidReadLoadsToTheSameBytesAndGoesOnIdentically) {
    ASSERT_EQ(cdrom_snapshot_bytes(), 4935u);
    const std::vector<uint8_t> saved = section();
    const uint64_t t = psx_cycle_count;
    const std::vector<uint8_t> original = go_on();

    psx_cycle_count = t;
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(section(), saved);
    EXPECT_EQ(go_on(), original);
}

TEST_F(CdromSnapshot, DriveThatReadAPregapSectorLoadsBack) {
    setloc_lba(-10);
    command(0x06);
    response();
    ack();
    run(0x6E400);
    ack();
    EXPECT_EQ(cdrom_get_delivered_lba(), -10);
    const std::vector<uint8_t> saved = section();
    EXPECT_EQ(cdrom_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(section(), saved);
}

TEST_F(CdromSnapshot, CorruptFieldIsRefusedWithNothingChanged) {
    struct Case { const char* field; size_t at; int32_t value; bool byte; };
    const Case cases[] = {
        {"index register", 0, 4, true},
        {"interrupt enable", 3, 0x20, true},
        {"latched request flag", 5, 2, false},
        {"parameter count", 37, 17, false},
        {"response read past count", 57, 5, false},
        {"response count", 61, 17, false},
        {"last sector lba", 4757, -151, false},
        {"last sector size", 4761, 2341, false},
        {"setloc lba", 4795, -151, false},
        {"reading flag", 4803, 2, false},
        {"read minute", 4807, -1, false},
        {"read second", 4811, 60, false},
        {"read sector", 4815, 75, false},
        // Values that would overflow the address and countdown arithmetic and the XA filter.
        {"read minute overflowing the address", 4807, 0x7FFFFFF0, false},
        {"read countdown overflowing", 4821, -0x7FFFFFF0, false},
        {"cd-da lba overflowing", 4836, 0x7FFFFFFF, false},
        {"cd-da lba before the disc", 4836, -151, false},
        {"cd-da countdown overflowing", 4840, -0x7FFFFFF0, false},
        {"xa history left beyond 16 bits", 4860, 32768, false},
        {"xa history left older beyond 16 bits", 4864, -32769, false},
        {"xa history right beyond 16 bits", 4868, 0x7FFFFFF0, false},
        {"xa history right older beyond 16 bits", 4872, -0x7FFFFFF0, false},
        {"mute flag", 4827, 2, true},
        {"cd-da track", 4832, 100, false},
        {"xa stream flag", 4879, -1, false},
        {"instant rate low", 4891, 0, false},
        {"instant rate high", 4891, 4097, false},
        {"second response flag", 4896, 2, false},
        {"queued count", 4925, 17, false},
        {"pending data ready", 4933, 2, true},
    };
    const std::vector<uint8_t> good = section();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::vector<uint8_t> bad = good;
        if (c.byte) bad[c.at] = uint8_t(c.value);
        else put32(bad, c.at, c.value);
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(section(), good);
    }
    EXPECT_EQ(cdrom_snapshot_read(nullptr, 4935), 0);
    EXPECT_EQ(cdrom_snapshot_read(good.data(), 4934), 0);
    EXPECT_EQ(section(), good);
}

}  // namespace

namespace {

// A fresh drive with the disc, its start-up interrupt taken.
void fresh_drive() {
    kv_test::fake::reset();
    power_on(test_disc().cue.c_str());
    run(2000000);
    ack();
}

// Cycles from now until the drive raises an interrupt, in steps of `step`; -1 beyond `limit`.
int64_t cycles_to_irq(uint32_t step, uint64_t limit) {
    for (uint64_t t = 0; t <= limit; t += step) {
        if (irq_flag() != 0) return int64_t(t);
        run(step);
    }
    return -1;
}

}  // namespace

// After a state load every deadline further than 4,096 cycles away is pulled in, and again at
// each of the next 180 vertical blanks.
TEST(CdromPostLoadBoost, FarDeadlinesArePulledInFor180VerticalBlanks) {
    struct Case {
        const char* what;
        uint8_t cmd;      // started before the load: Init's second response, or a single-speed ReadN
        uint32_t normal;  // its deadline without the boost
    };
    const Case cases[] = {{"second response of Init", 0x0A, 0x20000}, {"first sector of ReadN", 0x06, 0xDC800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool boost : {false, true}) {
            SCOPED_TRACE(boost ? "boosted" : "plain");
            fresh_drive();
            if (c.cmd == 0x06) {
                start_read(0x00, int32_t(test_disc().data_lba));
            } else {
                command(c.cmd);
                response();
                ack();
            }
            if (boost) {
                cdrom_accelerate_after_savestate();
                EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
                EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
            }
            const int64_t t = cycles_to_irq(512, c.normal + 0x10000);
            if (boost) EXPECT_LE(t, 4096 + 5000 + 512);
            else EXPECT_GE(t, int64_t(c.normal) - 512);
        }
    }
    for (int v = 0; v < 180; ++v) cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

// A warm route: a Setloc to its arm LBA arms it, a Setloc to its first LBA makes it deliver at
// its rate per video frame; any other sequence leaves the disc speed and counts a mismatch.
TEST(CdromWarmRoutes, MatchingSetlocsDeliverAtTheRoutesRate) {
    const int32_t data = int32_t(test_disc().data_lba);
    struct Case {
        const char* what;
        std::vector<int32_t> setlocs;  // before ReadN
        uint32_t first_sector;         // cycles from ReadN
        const char* stats;             // in the statistics text
    };
    const Case cases[] = {
        {"armed and matched", {data + 100, data}, 564480 / 8, "\"active\":1,\"routes\":1,\"active_route\":0,"},
        {"armed, then another LBA", {data + 100, data + 1}, 0xDC800, "\"matches\":0,\"mismatches\":1,"},
        {"never armed", {data}, 0xDC800, "\"armed\":0,\"active\":0,"},
    };
    const int32_t lbas[] = {data, data + 1, data + 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_drive();
        cdrom_register_warm_route(data + 100, lbas, 3, 8);
        command(0x0E, {0x00});
        response();
        ack();
        for (int32_t lba : c.setlocs) setloc_lba(lba);
        command(0x06);
        response();
        ack();
        const int64_t t = cycles_to_irq(256, 0xDC800 + 0x1000);
        EXPECT_GE(t, int64_t(c.first_sector) - 256);
        EXPECT_LE(t, int64_t(c.first_sector) + 256);
        char json[512];
        cdrom_warm_route_stats_json(json, sizeof json);
        EXPECT_NE(std::string(json).find(c.stats), std::string::npos) << json;
    }
}
