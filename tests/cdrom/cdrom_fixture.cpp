/*
 * Builds one test disc and drives the CD controller through its register ports. The disc is made
 * on the first call of test_disc, written to a temporary folder as a raw image with cue sheet and
 * as a plain ISO, then shared by later callers. Tests call power_on with one of those paths before
 * they send commands. command, response and ack then form one exchange, which setloc_lba and
 * start_read chain into longer sequences.
 */
#include "tests/cdrom/cdrom_fixture.h"

#include <cstring>
#include <fstream>

#include "runtime/core/memory.h"
#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"

namespace cd_test {

namespace {

Disc make_disc() {
    // Static so that the folder outlives this function: the returned paths must stay readable for
    // later tests.
    static TempDir dir;
    Disc d;
    std::vector<kv::disc::DiscFile> files;
    kv::disc::DiscFile data{"DATA.BIN", std::string(8 * 2048, '\0')};
    for (uint32_t s = 0; s < 8; ++s)
        for (uint32_t i = 0; i < 2048; ++i) data.data[s * 2048 + i] = char(data_byte(uint8_t(s), i));
    files.push_back(data);
    kv::disc::DiscFile xa{"MUSIC.XA", std::string(4 * 2324, '\0')};
    for (size_t i = 0; i < xa.data.size(); ++i) xa.data[i] = char((i * 13) & 0xFF);
    xa.form2 = true;
    xa.channels = 2;
    xa.coding = 0x01;  // stereo, 37,800 Hz, 4-bit
    files.push_back(xa);
    kv::disc::DiscLayout layout;
    std::string image, err;
    kv::disc::TrackLayout tracks;
    if (!kv::disc::build_disc_image(files, layout, image, err, &tracks)) ADD_FAILURE() << err;
    const auto stem = dir.path() / "disc";
    std::ofstream(stem.string() + ".bin", std::ios::binary) << image;
    std::ofstream(stem.string() + ".cue") << kv::disc::cue_text("disc.bin", tracks);
    std::string iso;
    const size_t sectors = image.size() / kv::disc::kRawSectorBytes;
    // A raw mode-2 sector holds 24 bytes of sync, header and subheader before its data. Form-2
    // sectors are cut to 2,048 bytes as well, so LBAs match in both images.
    for (size_t s = 0; s < sectors; ++s) iso += image.substr(s * kv::disc::kRawSectorBytes + 24, 2048);
    std::ofstream((dir.path() / "disc.iso").string(), std::ios::binary) << iso;
    d.cue = stem.string() + ".cue";
    d.iso = (dir.path() / "disc.iso").string();
    // Find both files by their first bytes.
    for (size_t s = 0; s < sectors; ++s) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(image.data()) + s * kv::disc::kRawSectorBytes;
        // Sector 0 of DATA.BIN starts 0, 1, 2, while sector 1 starts 7, 8, 9. An LBA of 0 doubles
        // as "not found yet".
        if (!d.data_lba && raw[18] == 0x08 && raw[24] == 0 && raw[25] == 1 && raw[26] == 2) d.data_lba = uint32_t(s);
        if (!d.xa_lba && (raw[18] & 0x04)) d.xa_lba = uint32_t(s);
    }
    return d;
}

}  // namespace

uint8_t data_byte(uint8_t sector, uint32_t i) { return uint8_t((sector * 7u + i) & 0xFF); }

const Disc& test_disc() {
    static Disc d = make_disc();
    return d;
}

void power_on(const char* path) {
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_stat = 0;
    i_mask = 0;
    cdrom_port_install(cdrom_port());  // the core's DMA and device service reach the drive through it
    cdrom_init(path);
}

void run(uint64_t cycles) { cdrom_run_cycles(cycles); }

void command(uint8_t cmd, std::vector<uint8_t> params) {
    // Index 0 must be selected first, as it decides what the other ports mean.
    cdrom_write(0x1F801800u, 0);
    for (uint8_t p : params) cdrom_write(0x1F801802u, p);
    cdrom_write(0x1F801801u, cmd);
}

void ack(uint8_t bits) {
    cdrom_write(0x1F801800u, 1);
    cdrom_write(0x1F801803u, bits);
    cdrom_write(0x1F801800u, 0);
    // Clearing the controller's flags leaves I_STAT as it is, so its CD bit is dropped here too.
    i_stat &= ~4u;
}

uint8_t irq_flag() {
    cdrom_write(0x1F801800u, 1);
    const uint8_t f = uint8_t(cdrom_read(0x1F801803u) & 7);
    cdrom_write(0x1F801800u, 0);
    return f;
}

std::vector<uint8_t> response() {
    std::vector<uint8_t> r;
    while (cdrom_read(0x1F801800u) & 0x20) r.push_back(uint8_t(cdrom_read(0x1F801801u)));
    return r;
}

bool line_raised() { return (i_stat & 4u) != 0; }

void setloc_lba(int32_t lba) {
    // Disc addresses start 150 sectors before LBA 0: LBA 20 becomes 170, sent as 00:02:20.
    // Negative LBAs down to -150 reach the pregap.
    lba += 150;
    command(0x02, {kv::disc::to_bcd(uint32_t(lba / 4500)), kv::disc::to_bcd(uint32_t(lba % 4500 / 75)),
                   kv::disc::to_bcd(uint32_t(lba % 75))});
    response();
    ack();
}

void start_read(uint8_t mode, int32_t lba) {
    command(0x0E, {mode});
    response();
    ack();
    setloc_lba(lba);
    command(0x06);
    response();
    ack();
}

}  // namespace cd_test
