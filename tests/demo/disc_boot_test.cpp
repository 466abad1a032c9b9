// Reading files from disc images and handing the boot program to the open BIOS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guest/openbios/abi.h"
#include "host/disc_boot.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"
#include "tools/psxexe/psxexe_writer.h"

namespace fs = std::filesystem;
using kv::host::disc_read_file;

namespace {

// Entry point and load address are the same, so a test picks where the program lands with one
// number. The image bytes follow a fixed pattern, so equal arguments give equal files.
std::string exe_file(uint32_t load, size_t image_bytes) {
    kv::tools::ExeLayout l;
    l.load_address = l.entry_pc = load;
    l.stack_base = 0x801EFF00u;
    std::vector<uint8_t> image(image_bytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
    std::string msg;
    const std::vector<uint8_t> f = kv::tools::make_psx_exe(l, image, msg);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_FALSE(f.empty()) << msg;
    return std::string(f.begin(), f.end());
}

// Writes STEM.bin/.cue with the files, plus STEM.iso holding the same user data in 2048-byte
// sectors.
fs::path make_disc(const TempDir& dir, const std::string& stem, const std::vector<kv::disc::DiscFile>& files) {
    std::string err;
    EXPECT_TRUE(kv::disc::write_disc(dir / stem, files, kv::disc::DiscLayout{}, err)) << err;
    const std::string raw = TempDir::read(dir / (stem + ".bin"));
    std::string iso;
    // Only the user data of each raw sector is copied, so sector n of the .iso starts at n *
    // kUserBytes.
    for (size_t at = 0; at < raw.size(); at += kv::disc::kRawSectorBytes)
        iso.append(raw, at + kv::disc::kUserOffset, kv::disc::kUserBytes);
    dir.write(stem + ".iso", iso);
    // The path has no extension; callers append one with += to a copy, which keeps the stem usable
    // for the next image.
    return dir / stem;
}

}  // namespace

TEST(DiscBoot, ReadsFilesFromEveryImageForm) {
    TempDir dir;
    // 7000 bytes fill three 2048-byte sectors and 856 bytes of a fourth, so the read must cross
    // sectors and cut the last one to the file's length. As 2048 is no multiple of 251, each
    // sector starts at another value (0, 40, 80, 120) and a repeated or swapped one shows.
    std::string big(7000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251);
    const fs::path stem = make_disc(dir, "d", {{"BIG.DAT", big}, {"A.TXT", "hello"}, {"EMPTY", ""}});
    struct Case { const char* ext; const char* name; const std::string* want; };
    // The cases keep pointers to these strings, so they must be named locals that outlive the
    // loop.
    const std::string hello = "hello", empty;
    const Case cases[] = {
        {".bin", "BIG.DAT", &big},    {".cue", "BIG.DAT", &big},  {".iso", "BIG.DAT", &big},
        {".bin", "a.txt", &hello},    {".bin", "A.TXT;1", &hello}, {".bin", "\\A.TXT", &hello},
        {".bin", "EMPTY", &empty},
    };
    for (const Case& c : cases) {
        // The old text must be replaced, not appended to; for EMPTY it also tells a successful
        // empty read from an output left untouched.
        std::string out = "stale", err;
        fs::path img = stem;
        img += c.ext;
        EXPECT_TRUE(disc_read_file(img, c.name, out, err)) << c.ext << " " << c.name << ": " << err;
        EXPECT_EQ(out, *c.want) << c.ext << " " << c.name;
    }
}

TEST(DiscBoot, ReportsWhatCannotBeRead) {
    TempDir dir;
    const fs::path stem = make_disc(dir, "d", {{"A.TXT", "hello"}});
    // Long enough to contain sector 16, where ISO 9660 puts the volume descriptor, even with
    // 2352-byte sectors (17 * 2352 = 39984). The refusal therefore comes from the contents, not
    // the length.
    const fs::path plain = dir.write("plain.bin", std::string(40000, 'x'));
    const fs::path cue_without_file = dir.write("empty.cue", "REM nothing\n");
    const std::string raw = TempDir::read(fs::path(stem) += ".bin");
    // Sectors 0 to 16 remain, so the volume descriptor is still there but what it points to is
    // gone.
    const fs::path cut = dir.write("cut.bin", raw.substr(0, 17 * kv::disc::kRawSectorBytes));
    struct Case { fs::path image; const char* name; };
    const Case cases[] = {
        {fs::path(stem) += ".bin", "B.TXT"},   // no such file
        {fs::path(stem) += ".bin", "A.TXT\\X"},  // a file used as a folder
        {fs::path(stem) += ".bin", "."},  // not a file name
        {plain, "A.TXT"},                      // no volume descriptor
        {dir / "absent.bin", "A.TXT"},         // no image
        {cue_without_file, "A.TXT"},           // a cue naming nothing
        {cut, "A.TXT"},                        // the image ends before the root directory
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_FALSE(disc_read_file(c.image, c.name, out, err)) << c.image << " " << c.name;
        EXPECT_FALSE(err.empty()) << c.image << " " << c.name;
    }
    // A file over the caller's limit is refused; one at the limit is read.
    std::string out, err;
    // "hello" is 5 bytes long, so 4 is one too few and 5 just fits.
    EXPECT_FALSE(disc_read_file(fs::path(stem) += ".bin", "A.TXT", out, err, 4));
    EXPECT_TRUE(disc_read_file(fs::path(stem) += ".bin", "A.TXT", out, err, 5)) << err;
}

TEST(DiscBoot, BootPathFromSystemCnf) {
    struct Case { const char* text; const char* want; };
    // An empty result means no usable boot path. Key and device match in either case, leading
    // backslashes and arguments after the path go, while folders and the ";1" version stay.
    const Case cases[] = {
        {"BOOT = cdrom:\\DEMO.EXE;1\r\nTCB = 4\r\n", "DEMO.EXE;1"},
        {"TCB = 4\nBOOT=cdrom:\\DIR\\MAIN.EXE;1 arg\n", "DIR\\MAIN.EXE;1"},
        {"boot = CDROM:DEMO.EXE;1", "DEMO.EXE;1"},
        {"BOOT =   cdrom:\\\\X.EXE;1  \r\n", "X.EXE;1"},
        {"BOOT = host:\\DEMO.EXE", ""},
        {"TCB = 4\r\nSTACK = 801FFF00\r\n", ""},
        {"BOOT =\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::host::system_cnf_boot_path(c.text), c.want) << c.text;
}

TEST(DiscBoot, ReadsTheBootProgramSystemCnfNames) {
    TempDir dir;
    const std::string exe = exe_file(0x80176E90u, 5000);
    const fs::path stem = make_disc(
        dir, "d", {{"DEMO.EXE", exe}, {"SYSTEM.CNF", kv::disc::system_cnf_text("DEMO.EXE", 4, 16, 0x801FFF00u)}});
    std::string boot, err;
    ASSERT_TRUE(kv::host::read_disc_boot_exe(fs::path(stem) += ".cue", boot, err)) << err;
    // The result is the whole file, EXE header included, not just the image.
    EXPECT_EQ(boot, exe);
}

TEST(DiscBoot, RefusesDiscsThatCannotBoot) {
    TempDir dir;
    const std::string cnf = kv::disc::system_cnf_text("DEMO.EXE", 4, 16, 0x801FFF00u);
    struct Case { const char* label; std::vector<kv::disc::DiscFile> files; };
    // The last case starts below the stack's page: 0x801FF000 - 64 + 100 ends at 0x801FF024, so
    // checking the load address alone would miss the overlap.
    const Case cases[] = {
        {"no SYSTEM.CNF", {{"DEMO.EXE", exe_file(0x80176E90u, 100)}}},
        {"no BOOT line", {{"DEMO.EXE", exe_file(0x80176E90u, 100)}, {"SYSTEM.CNF", "TCB = 4\r\n"}}},
        {"boot file missing", {{"SYSTEM.CNF", cnf}}},
        {"not an EXE", {{"DEMO.EXE", std::string(4096, 'x')}, {"SYSTEM.CNF", cnf}}},
        {"loads over the kernel's low area", {{"DEMO.EXE", exe_file(0x80008000u, 100)}, {"SYSTEM.CNF", cnf}}},
        {"loads over the boot stack's page", {{"DEMO.EXE", exe_file(0x801FF000u - 64, 100)}, {"SYSTEM.CNF", cnf}}},
    };
    // A stem per case (d0, d1, ...) keeps the images apart in the shared folder.
    int n = 0;
    for (const Case& c : cases) {
        const fs::path stem = make_disc(dir, "d" + std::to_string(n++), c.files);
        std::string boot, err;
        EXPECT_FALSE(kv::host::read_disc_boot_exe(fs::path(stem) += ".bin", boot, err)) << c.label;
        EXPECT_FALSE(err.empty()) << c.label;
        EXPECT_TRUE(boot.empty()) << c.label;
    }
}

TEST(DiscBoot, BootFailureTextIsBoundedByItsSlot) {
    std::vector<uint8_t> ram(0x200000, 'z');
    // The mask drops the segment bits of the guest address, leaving an offset into the 2 MiB of
    // RAM.
    const uint32_t at = OB_BOOT_FAILURE & 0x1FFFFFu;
    // No NUL in the slot: the text stops at its end.
    EXPECT_EQ(kv::host::openbios_boot_failure(ram.data()), std::string(OB_BOOT_FAILURE_CAPACITY - 1, 'z'));
    ram[at] = 0;
    EXPECT_EQ(kv::host::openbios_boot_failure(ram.data()), "");
    // 26 bytes are the 25 characters and their NUL; without it the 'z' filler behind would be read
    // as text.
    std::memcpy(ram.data() + at, "no SYSTEM.CNF on the disc", 26);
    EXPECT_EQ(kv::host::openbios_boot_failure(ram.data()), "no SYSTEM.CNF on the disc");
}
