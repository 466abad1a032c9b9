// The drive's recorders after a short ReadN stream taken as a guest takes it: the command and
// sector histories, the trace, the timing ring with its statistics, and the read bursts.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/core/session_port.h"
#include "runtime/disc/iso_reader.h"
#include "tests/cdrom/cdrom_fixture.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/switch_env.h"
#include "tools/mkdisc/sector.h"

using namespace cd_test;

namespace {

class CdromDiag : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::fake::reset();
        power_on(test_disc().cue.c_str());
        run(2000000);
        ack();
        cdrom_debug_clear_trace();
        cdrom_debug_clear_command_history();
        cdrom_debug_clear_sector_history();
        cdrom_timing_reset();
    }
    // Setmode double speed, Setloc to the data file, ReadN; then `sectors` sectors each read
    // whole through the data request and acknowledged.
    void stream(uint32_t sectors) {
        start_read(0x80, int32_t(test_disc().data_lba));
        for (uint32_t taken = 0; taken < sectors;) {
            run(10000);
            if (irq_flag() != 1) continue;
            cdrom_write(0x1F801803u, 0x80);
            while (cdrom_dma_ready()) cdrom_dma_read();
            ack();
            ++taken;
        }
    }
};

TEST_F(CdromDiag, CommandHistoryHoldsEachCommandWithItsParameters) {
    stream(1);
    const CdCommandRecord* ring = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&ring);
    ASSERT_EQ(n, 3u);
    const int32_t a = int32_t(test_disc().data_lba) + 150;
    const auto bcd = [](int32_t v) { return kv::disc::to_bcd(uint32_t(v)); };
    struct Want {
        uint8_t cmd;
        std::vector<uint8_t> params;
    } want[] = {{0x0E, {0x80}},
                {0x02, {bcd(a / 4500), bcd(a % 4500 / 75), bcd(a % 75)}},
                {0x06, {}}};
    for (uint64_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const CdCommandRecord& r = ring[i % CD_COMMAND_HISTORY_SIZE];
        EXPECT_EQ(r.seq, i);
        EXPECT_EQ(r.kind, 'C');
        EXPECT_EQ(r.cmd, want[i].cmd);
        ASSERT_EQ(r.param_count, want[i].params.size());
        for (size_t p = 0; p < 16; ++p) EXPECT_EQ(r.params[p], p < want[i].params.size() ? want[i].params[p] : 0) << p;
    }
    EXPECT_EQ(ring[2].mode_reg, 0x80);
    EXPECT_EQ(ring[0].cycle, 2000000u);  // the guest clock when the command was written
}

TEST_F(CdromDiag, SectorHistoryAndTraceFollowTheStream) {
    stream(3);
    const CdSectorRecord* sectors = nullptr;
    const uint64_t n = cdrom_debug_get_sector_history(&sectors);
    ASSERT_GE(n, 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CdSectorRecord& r = sectors[i];
        EXPECT_EQ(r.lba, int32_t(test_disc().data_lba + i));
        EXPECT_EQ(r.length, 2048);
        EXPECT_EQ(r.stored, 1);
        EXPECT_EQ(r.played_xa, 0);
        EXPECT_EQ(r.preview_len, 128);
        for (uint32_t b = 0; b < 128; ++b) ASSERT_EQ(r.preview[b], data_byte(uint8_t(i), b)) << b;
    }
    const CdTraceRecord* trace = nullptr;
    const uint64_t t = cdrom_debug_get_trace(&trace);
    std::vector<int32_t> commands, lbas;
    int writes = 0, reads = 0;
    for (uint64_t i = 0; i < t && i < CD_TRACE_SIZE; ++i) {
        const CdTraceRecord& r = trace[i];
        if (r.kind == 'C') commands.push_back(r.value);
        if (r.kind == 'S') lbas.push_back(r.value);
        writes += r.kind == 'W';
        reads += r.kind == 'R';
    }
    EXPECT_EQ(commands, (std::vector<int32_t>{0x0E, 0x02, 0x06}));
    ASSERT_GE(lbas.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lbas[size_t(i)], int32_t(test_disc().data_lba) + i);
    EXPECT_GT(writes, 0);
    EXPECT_GT(reads, 0);
}

TEST_F(CdromDiag, TimingRingAndBurstsCountTheDeliveredSectors) {
    stream(3);
    const uint64_t total = cdrom_timing_total();
    ASSERT_GE(total, 3u);
    for (uint64_t s = 0; s < 3; ++s) {
        CdTimingRecord r{};
        ASSERT_EQ(cdrom_timing_record(s, &r), 1) << s;
        EXPECT_EQ(r.seq, s);
        EXPECT_EQ(r.lba, int32_t(test_disc().data_lba + s));
        EXPECT_EQ(r.flags & 0x11, 0x11) << "delivered and armed";
        EXPECT_GE(r.armed, r.actual);
    }
    CdTimingRecord none{};
    EXPECT_EQ(cdrom_timing_record(total + 5, &none), 0);
    char json[2048];
    cdrom_timing_stats_json(json, sizeof json);
    const std::string j = json;
    EXPECT_NE(j.find("\"data_sectors\":" + std::to_string(total)), std::string::npos) << j;
    EXPECT_NE(j.find("\"read_start_count\":1,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"lost\":0,"), std::string::npos) << j;

    CdReadBurst bursts[200];
    ASSERT_EQ(cdrom_get_bursts(bursts, 200), 1u);
    EXPECT_EQ(bursts[0].sectors, 3u);
    EXPECT_EQ(cdrom_get_bursts(bursts, 0), 0u);
    EXPECT_EQ(cdrom_load_in_progress(), 1);  // still reading
}

}  // namespace

namespace {

// A netplay session at tick 42 that asks for the CD command log (or not).
int s_bisect_active = 0;
void install_session(int active) {
    s_bisect_active = active;
    SessionPort s{};
    s.netplay_sim_tick = [] { return 42u; };
    s.netplay_is_resimulating = [] { return 0; };
    s.netplay_cd_bisect_active = [] { return s_bisect_active; };
    session_port_install(&s);
}

}  // namespace

// The netplay command log: one line per command issued, queued behind an unacknowledged
// interrupt, and second response delivered or dropped, only while the session asks for it.
TEST_F(CdromDiag, NetplayCommandLogFollowsTheCommands) {
    PS1::ISOReader disc;
    ASSERT_TRUE(disc.Open(test_disc().cue));
    const uint32_t leadout = disc.GetSectorCount();
    struct Case {
        const char* what;
        int active;
        std::vector<std::string> lines;  // pieces of each line, in order
    };
    const Case cases[] = {
        {"log on", 1,
         {"ISSUE sim=42 cyc=2000000 csv=", " cmd=13 n=0 params=- stat=02 rn=3 resp=02,01,01 ",
          " tracks=1 td_lba=-1 resim=0\n",
          "ISSUE", " cmd=14 n=1 params=00 ", " tracks=0 td_lba=" + std::to_string(leadout) + " resim=0\n",
          "QUEUE", " cmd=09 n=0 params=- ",
          "ISSUE", " cmd=09 n=0 params=- ",
          "DONE", " cmd=09 n=0 params=- "}},
        {"log off", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        install_session(c.active);
        testing::internal::CaptureStderr();
        command(0x13);  // GetTN
        ack();
        command(0x14, {0x00});  // GetTD, lead-out: its interrupt left unacknowledged
        command(0x09);  // Pause waits behind it
        ack();          // GetTD acknowledged: Pause runs
        ack();
        run(3000000);  // its second response
        ack();
        const std::string err = testing::internal::GetCapturedStderr();
        session_port_install(nullptr);
        size_t at = 0;
        for (const std::string& piece : c.lines) {
            const size_t next = err.find(piece, at);
            ASSERT_NE(next, std::string::npos) << "'" << piece << "' after " << at << " in\n" << err;
            at = next + piece.size();
        }
        if (c.lines.empty()) EXPECT_EQ(err.find("rb cd-cmd"), std::string::npos) << err;
        else EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
    }
}

// PSX_RB_CD_BISECT's line at every read start carries the cycles since the vertical blank.
TEST_F(CdromDiag, ReadStartBisectLineCarriesTheCyclesSinceTheVerticalBlank) {
    kv_test::set_switch("PSX_RB_CD_BISECT", "1");
    kv::cdrom::g_cd_diag.bisect = -1;  // read again at the next stream start
    interrupts_set_cycles_since_vblank(1234);
    testing::internal::CaptureStderr();
    start_read(0x80, int32_t(test_disc().data_lba));
    const std::string err = testing::internal::GetCapturedStderr();
    kv_test::set_switch("PSX_RB_CD_BISECT", nullptr);
    kv::cdrom::g_cd_diag.bisect = -1;
    EXPECT_NE(err.find("kelvaroth: rb cd-bisect ReadN-arm cyc=2000000 csv=1234 rd0=451584 mode=80 "), std::string::npos)
        << err;
}
