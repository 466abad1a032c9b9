// Feeds arbitrary bytes to the CD-ROM drive's section reader. A refused section must leave the
// drive as it was; an accepted one must write back to the same bytes (but for the fields that
// load in a canonical form); and the drive it sets up must run on from there (the rest of the
// input is the guest's register accesses and time) over a small disc of data and XA sectors.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "tests/support/cdrom_guest.h"

using kv::fuzz::require;

namespace {

constexpr uint32_t kRaw = 2352;
constexpr uint32_t kSectors = 40;

uint8_t bcd(uint32_t v) { return uint8_t(v / 10 * 16 + v % 10); }

// The disc's folder, removed when the process exits (the drive reopens the disc for every input).
char s_disc_dir[] = "/tmp/fuzz_state_cdrom_XXXXXX";

void remove_disc() {
    std::error_code ec;
    std::filesystem::remove_all(s_disc_dir, ec);
}

// A raw mode-2 track: even sectors are form-1 data, odd ones XA audio (stereo, 4-bit, 37.8 kHz)
// of file 1, channel 0, with every byte of their sound groups varying.
std::string make_disc() {
    require(mkdtemp(s_disc_dir) != nullptr, "no temporary directory");
    std::atexit(remove_disc);
    const char* dir = s_disc_dir;
    const std::string bin = std::string(dir) + "/disc.bin", cue = std::string(dir) + "/disc.cue";
    std::vector<uint8_t> img(size_t(kSectors) * kRaw, 0);
    for (uint32_t s = 0; s < kSectors; ++s) {
        uint8_t* p = img.data() + size_t(s) * kRaw;
        p[0] = p[11] = 0;
        for (int i = 1; i < 11; ++i) p[i] = 0xFF;
        const uint32_t a = s + 150;
        p[12] = bcd(a / 4500);
        p[13] = bcd(a / 75 % 60);
        p[14] = bcd(a % 75);
        p[15] = 2;
        const bool audio = s & 1;
        const uint8_t sub[4] = {1, 0, uint8_t(audio ? 0x64 : 0x08), uint8_t(audio ? 0x01 : 0x00)};
        for (int i = 0; i < 4; ++i) p[16 + i] = p[20 + i] = sub[i];
        for (uint32_t i = 24; i < kRaw; ++i) p[i] = uint8_t(i * 13 + s * 7);
    }
    FILE* f = std::fopen(bin.c_str(), "wb");
    require(f && std::fwrite(img.data(), 1, img.size(), f) == img.size(), "cannot write the disc");
    std::fclose(f);
    f = std::fopen(cue.c_str(), "w");
    require(f != nullptr, "cannot write the cue sheet");
    std::fprintf(f, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::fclose(f);
    return cue;
}

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(cdrom_snapshot_bytes());
    cdrom_snapshot_write(out.data());
    return out;
}

void run(uint64_t cycles) { cdrom_run_cycles(cycles); }

using kv_test::cd_guest::ack;
using kv_test::cd_guest::command;

void fresh_drive(const std::string& cue) {
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_stat = 0;
    i_mask = 0;
    cdrom_init(cue.c_str());
}

// A drive in the middle of an XA stream, so that a refusal has something to disturb.
void busy_drive(const std::string& cue) {
    fresh_drive(cue);
    run(2000000);
    ack();
    command(0x0E, {0xC8});  // Setmode: double speed, XA-ADPCM on, filter
    run(200000);
    ack();
    command(0x0D, {1, 0});  // Setfilter file 1 channel 0
    run(200000);
    ack();
    command(0x02, {0x00, 0x02, 0x01});  // Setloc 00:02:01
    run(200000);
    ack();
    command(0x06, {});  // ReadN
    run(1500000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stream is set up once; every input starts from its section loaded on a fresh drive.
    static const std::string cue = make_disc();
    static uint64_t t0 = 0;
    static const std::vector<uint8_t> busy = [] {
        busy_drive(cue);
        t0 = psx_cycle_count;
        return section();
    }();
    fresh_drive(cue);
    psx_cycle_count = t0;
    require(cdrom_snapshot_read(busy.data(), uint32_t(busy.size())) == 1, "the busy drive's section is refused");
    const std::vector<uint8_t> before = section();
    const size_t len = before.size();
    if (size < len || !cdrom_snapshot_read(data, uint32_t(len))) {
        if (size >= len) require(kv::fuzz::same(section(), before), "a refused section changed the drive");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    // Fields loaded in a canonical form: distances below 1, the slot's unread flag and its
    // position and length, the reserved bytes and the last-sector frame word, written as 0.
    std::vector<uint8_t> want(data, data + len);
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) want[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    const auto get32 = [&](size_t at) { return int32_t(kv::fuzz::le32(data + at)); };
    if (get32(17) < 1) put32(17, 0);
    int32_t slen = get32(2413), spos = get32(2405);
    if (slen < 0 || slen > 2340) slen = 0, spos = 0;
    if (spos < 0 || spos > slen) spos = 0;
    put32(2405, uint32_t(spos));
    put32(2409, slen > 0 && spos < slen ? 1 : 0);
    put32(2413, uint32_t(slen));
    for (size_t i = 4765; i < 4781; ++i) want[i] = 0;  // reserved
    put32(4781, 0);
    if (get32(4896) == 0 || get32(4900) < 0) put32(4900, 0);
    require(kv::fuzz::same(loaded, want), "an accepted section writes back differently");
    require(cdrom_snapshot_read(loaded.data(), uint32_t(loaded.size())) == 1, "a written section is refused");
    require(kv::fuzz::same(section(), loaded), "reading a section back changed the drive");

    // The rest of the input drives the drive: register writes, reads and time.
    for (size_t i = len; i + 1 < size; i += 2) {
        const uint8_t op = data[i], v = data[i + 1];
        switch (op & 3) {
            case 0: cdrom_write(0x1F801800u + ((op >> 2) & 3), v); break;
            case 1: (void)cdrom_read(0x1F801800u + ((op >> 2) & 3)); break;
            case 2: run(uint64_t(v) * 512u + 1u); break;
            default: ack(); break;
        }
        const std::vector<uint8_t> now = section();
        require(cdrom_snapshot_read(now.data(), uint32_t(now.size())) == 1, "a state the drive reached is refused");
    }
    return 0;
}
