// The open BIOS boots a disc through the CD-ROM drive (SYSTEM.CNF, the program by ReadN, Exec),
// reads the pads over the serial port at each vertical blank, and refuses a disc it cannot boot
// with the reason left in RAM. The demo runs here interpreted (this binary does not carry its
// translation); the program's own tests run it translated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guest/demo/demo.h"
#include "runtime/core/debug_tap.h"
#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/gpu/gpu.h"
#include "tests/support/movie_decode.h"
#include "tests/openbios/openbios_machine.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"

namespace fs = std::filesystem;

namespace {

const std::string kDemoDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";

std::string printed(const openbios_test::BiosRun& r) {
    const uint32_t n = r.word(OB_TTY_LOG);
    return n > OB_TTY_CAPACITY ? "<bad length>" : r.ram.substr((OB_TTY_LOG & 0x1FFFFFu) + 4u, n);
}

std::string failure(const openbios_test::BiosRun& r) {
    return std::string(r.ram.c_str() + (OB_BOOT_FAILURE & 0x1FFFFFu));
}

openbios_test::BiosRun boot_disc(const std::string& disc, const std::function<void()>& before_run = {}) {
    return openbios_test::boot(openbios_test::kOpenRom, psx_bios_bundled(), "", 0, false, disc.c_str(), before_run);
}

}  // namespace

TEST(OpenBiosDisc, BootsTheDemoAndFillsThePadBuffersFromThePort) {
    // Pad 1 holds Up and Left (bits 4 and 7 of the active-low button word); pad 2's Right is
    // not the demo's to follow. An analog pad 1 steers with its left stick instead: half way
    // left and half way down is one pixel a frame each way; the right stick is not followed.
    struct Case {
        const char* label;
        bool pad1, pad2, analog;
        uint16_t buttons1, buttons2;
        uint8_t sticks[4];  // left X, left Y, right X, right Y
        int x, y;
    };
    const int moved = DEMO_FRAMES * DEMO_OBJECT_STEP, top = DEMO_OBJECT_SIZE / 2;
    const Case cases[] = {
        {"no pads", false, false, false, 0xFFFF, 0xFFFF, {0x80, 0x80, 0x80, 0x80}, DEMO_OBJECT_START_X,
         DEMO_OBJECT_START_Y},
        {"up and left on pad 1, pad 2 ignored, kept on the screen", true, true, false, uint16_t(~0x0090u),
         uint16_t(~0x0020u), {0x80, 0x80, 0x80, 0x80}, DEMO_OBJECT_START_X - moved, top},
        {"analog left stick", true, false, true, 0xFFFF, 0xFFFF, {0x40, 0xC0, 0xFF, 0x00},
         DEMO_OBJECT_START_X - DEMO_FRAMES, DEMO_OBJECT_START_Y + DEMO_FRAMES},
        {"analog stick at rest, d-pad right", true, false, true, uint16_t(~0x0020u), 0xFFFF,
         {0x90, 0x70, 0x80, 0x80}, DEMO_OBJECT_START_X + moved, DEMO_OBJECT_START_Y},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const openbios_test::BiosRun r = boot_disc(kDemoDisc, [&c] {
            sio_set_pad_connected(0, c.pad1 ? 1 : 0);
            sio_set_pad_connected(1, c.pad2 ? 1 : 0);
            sio_set_pad_state_slot(0, c.buttons1);
            sio_set_pad_state_slot(1, c.buttons2);
            sio_set_pad_analog(0, c.analog ? 1 : 0, c.sticks[0], c.sticks[1], c.sticks[2], c.sticks[3]);
        });
        ASSERT_TRUE(r.ok) << r.why;
        const std::string out = printed(r);
        EXPECT_EQ(failure(r), "");
        // The program came from the disc through the drive and read its data file the same way.
        EXPECT_NE(out.find(DEMO_DATA_TEXT " 4960 bytes sum "), std::string::npos) << out;
        EXPECT_NE(out.find(DEMO_DONE_TEXT " 60/60 "), std::string::npos) << out;
        // Mounted by its cue sheet, the disc has its CD-DA track as well as the XA file: each plays
        // for half the frames into the sound chip's CD input (about 44,100 frames a second).
        EXPECT_NE(out.find(DEMO_XA_TEXT " streaming " DEMO_XA_FILE "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(DEMO_CDDA_TEXT " playing track 2\n"), std::string::npos) << out;
        const CdSectorRecord* sectors = nullptr;
        const uint64_t seen = std::min<uint64_t>(cdrom_debug_get_sector_history(&sectors), CD_SECTOR_HISTORY_SIZE);
        int xa = 0;
        for (uint64_t i = 0; i < seen; ++i) xa += sectors[i].played_xa;
        EXPECT_GE(xa, 3);  // about one in 8 sectors for half a second at single speed
        EXPECT_GE(kv::cdrom::g_cd.cdda_sectors_played, 30u);  // 75 a second, for half a second
        char line[96];
        std::snprintf(line, sizeof line, "%s %d,%d\n", DEMO_OBJECT_TEXT, c.x, c.y);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Without cards the save is skipped, and says so.
        EXPECT_NE(out.find(DEMO_SAVE_TEXT " no card in slot 1\n"), std::string::npos) << out;
    }
}

// The demo reads its movie through the BIOS and decodes each picture by DMA into and out of the
// MDEC and on into VRAM: the hash of everything the MDEC gave and the last picture left in VRAM
// are what the host's decoder makes of the same file (whose pictures are near the encoded ones).
TEST(OpenBiosDisc, TheDemosMovieIsDecodedIntoVram) {
    const openbios_test::BiosRun r = boot_disc(kDemoDisc);
    ASSERT_TRUE(r.ok) << r.why;
    std::vector<uint8_t> vram(GPU_VRAM_BYTES);
    gpu_vram_section_write(vram.data());
    const auto pictures = kv_test::movie::decode_movie(kv_test::movie::demo_movie());
    ASSERT_EQ(pictures.size(), size_t(DEMO_MOVIE_FRAMES));
    char line[128];
    std::snprintf(line, sizeof line, "%s %d pictures %dx%d hash %08x\n", DEMO_MOVIE_TEXT, DEMO_MOVIE_FRAMES,
                  DEMO_MOVIE_WIDTH, DEMO_MOVIE_HEIGHT, kv_test::movie::movie_hash(pictures));
    EXPECT_NE(printed(r).find(line), std::string::npos) << printed(r);
    // The decoder's output runs down 16-pixel columns: column c lands at x = 16 c.
    const std::vector<uint32_t>& last = pictures.back();
    ASSERT_EQ(last.size(), size_t(DEMO_MOVIE_WIDTH * DEMO_MOVIE_HEIGHT / 2));
    int wrong = 0;
    for (int x = 0; x < DEMO_MOVIE_WIDTH; ++x)
        for (int y = 0; y < DEMO_MOVIE_HEIGHT; ++y) {
            const size_t at = size_t((x / 16) * 16 * DEMO_MOVIE_HEIGHT + y * 16 + x % 16);
            const uint16_t want = uint16_t(last[at / 2] >> (16 * (at % 2)));
            const size_t v = 2 * (size_t(DEMO_MOVIE_VRAM_Y + y) * 1024 + size_t(DEMO_MOVIE_VRAM_X + x));
            wrong += uint16_t(vram[v] | vram[v + 1] << 8) != want;
        }
    EXPECT_EQ(wrong, 0) << "VRAM pixels that differ from the host's decode";
}

// A movie whose last picture runs past the end of its file is refused before any of it reaches
// the decoder; the demo says so and goes on.
TEST(OpenBiosDisc, ADamagedMovieIsRefusedWithAWord) {
    TempDir dir;
    std::string movie = kv::mdec_encoder::movie_file(kv_test::movie::demo_movie());
    movie.resize(movie.size() - 4);
    const std::vector<kv::disc::DiscFile> files = {
        {"DEMO.EXE", openbios_test::read_file(KV_DEMO_EXE)},
        {"SYSTEM.CNF", kv::disc::system_cnf_text("DEMO.EXE", 4, 16, 0x801FFF00u)},
        {"MOVIE.STR", movie},
    };
    std::string err;
    ASSERT_TRUE(kv::disc::write_disc(dir / "d", files, kv::disc::DiscLayout{}, err)) << err;
    const openbios_test::BiosRun r = boot_disc((dir / "d.cue").string());
    ASSERT_TRUE(r.ok) << r.why;
    const std::string out = printed(r);
    EXPECT_NE(out.find(DEMO_MOVIE_TEXT " " DEMO_MOVIE_FILE " is no movie\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(DEMO_MOVIE_TEXT " 8 pictures"), std::string::npos) << out;
    EXPECT_NE(out.find(DEMO_DONE_TEXT " 60/60 "), std::string::npos) << out;
    MdecDebugState mdec{};
    mdec_debug_get_state(&mdec);
    EXPECT_EQ(mdec.dma_in_words, 0u) << "nothing went to the decoder";
}

TEST(OpenBiosDisc, ADiscItCannotBootLeavesTheReasonAndRunsNothing) {
    TempDir dir;
    const std::string junk(4096, 'j');
    std::string low_exe(4096, '\0');
    low_exe.replace(0, 8, "PS-X EXE");
    const uint32_t words[] = {0x80001000u, 0, 0x80001000u, 2048u};  // pc, gp, load (kernel area), size
    std::memcpy(low_exe.data() + 0x10, words, sizeof words);
    struct Case {
        const char* label;
        std::vector<kv::disc::DiscFile> files;
        const char* why;
    };
    const Case cases[] = {
        {"no SYSTEM.CNF", {{"README.TXT", "hello\n"}}, "no SYSTEM.CNF on the disc"},
        {"no BOOT line", {{"SYSTEM.CNF", "TCB = 4\r\n"}, {"A.EXE", junk}}, "SYSTEM.CNF names no boot file (no BOOT line)"},
        {"boot file missing", {{"SYSTEM.CNF", "BOOT = cdrom:\\NONE.EXE;1\r\n"}}, "no file on the disc: NONE.EXE;1"},
        {"boot file is no program", {{"SYSTEM.CNF", "BOOT = cdrom:\\JUNK.EXE;1\r\n"}, {"JUNK.EXE", junk}},
         "not a program: JUNK.EXE;1"},
        {"program over the kernel", {{"SYSTEM.CNF", "BOOT = cdrom:\\LOW.EXE;1\r\n"}, {"LOW.EXE", low_exe}},
         "the program does not fit the RAM a program may use: LOW.EXE;1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string err;
        const fs::path stem = dir / ("d" + std::to_string(n++));
        ASSERT_TRUE(kv::disc::write_disc(stem, c.files, kv::disc::DiscLayout{}, err)) << err;
        const openbios_test::BiosRun r = boot_disc((fs::path(stem) += ".cue").string());
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_EQ(failure(r), c.why);
        EXPECT_NE(printed(r).find(std::string("OpenBIOS: cannot boot the disc: ") + c.why + "\n"), std::string::npos)
            << printed(r);
    }
}

TEST(OpenBiosDisc, AnEmptyDriveIsNoFailure) {
    const openbios_test::BiosRun r = openbios_test::boot(openbios_test::kOpenRom, psx_bios_bundled(), "", 0, false, nullptr);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(failure(r), "");
    EXPECT_NE(printed(r).find("OpenBIOS: no disc\n"), std::string::npos) << printed(r);
}

TEST(OpenBiosDisc, TheConfiguredDiscSpeedStartsWithTheGame) {
    // The BIOS loads at the drive's own pace; once the game's entry point runs, the configured
    // speed (here instant) serves the demo's own reads, so its run ends sooner.
    uint64_t cycles[2] = {};
    for (int armed = 0; armed < 2; ++armed) {
        const openbios_test::BiosRun r = boot_disc(kDemoDisc, [armed] {
            cdrom_set_game_speed(0);
            fntrace_set_game_range(armed ? 0x80176E90u : 0u, 0);
        });
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_NE(printed(r).find(DEMO_DONE_TEXT " 60/60 "), std::string::npos) << printed(r);
        EXPECT_EQ(fntrace_is_game_started(), armed);
        cycles[armed] = r.cycles;
    }
    fntrace_set_game_range(0, 0);  // the other tests boot with detection off
    EXPECT_LT(cycles[1], cycles[0]);
}
