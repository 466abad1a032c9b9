// The image reader: geometry of raw and 2,048-byte images, cue sheets of several files with
// pregaps, refusals with a message, and the ISO9660 file system on the image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/disc/iso_reader.h"
#include "tests/disc/disc_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"

namespace fs = std::filesystem;
using namespace disc_test;

namespace {

// Tests the image reader from plain geometry up to file lookups. Made-up data from pattern() lets
// a test compute the bytes a sector must hold, and generated discs supply a real ISO9660 file
// system. Opening and looking up are separate stages: a bad payload or cue sheet makes Open fail,
// while a damaged file system leaves the image open and fails the lookups. In both cases the
// reason is read from LastError.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // A byte depends on i + seed alone, so a short pattern equals the start of a longer one with
    // the same seed.
    for (size_t i = 0; i < n; ++i) s[i] = char((i + seed) * 2654435761u >> 11);
    return s;
}

}  // namespace

TEST(IsoReader, ImageGeometryFollowsTheFileLength) {
    TempDir dir;
    struct Case {
        const char* label;
        size_t bytes;
        uint32_t sectors;
        bool raw;
    };
    // A length divisible by 2,352 means raw sectors, and this is tested first: 301056 is 128 *
    // 2352 and also 147 * 2048, and counts as 128 raw sectors. Other lengths are cut into
    // 2,048-byte sectors and the rest is ignored: 7156 bytes give 3 sectors.
    const Case cases[] = {
        {"raw sectors", 2352 * 10, 10, true},
        {"user-data sectors", 2048 * 10, 10, false},
        {"a multiple of both is raw", 301056, 128, true},
        {"a partial raw sector", 2352 * 3 + 100, (2352 * 3 + 100) / 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string data = pattern(c.bytes, 5);
        const fs::path p = dir.write("img.iso", data);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(p.string())) << r.LastError();
        EXPECT_EQ(r.GetSectorCount(), c.sectors);
        EXPECT_EQ(r.TrackCount(), 1);
        EXPECT_EQ(r.TrackStartLBA(1), 0u);
        // A track number past the last one gives LBA 0 and "not audio" instead of an error.
        EXPECT_EQ(r.TrackStartLBA(2), 0u);
        EXPECT_FALSE(r.TrackIsAudio(2));
        // None of these images has a volume descriptor, which leaves the name empty and the root
        // at LBA 0 but does not stop the image from opening.
        EXPECT_TRUE(r.GetVolumeID().empty());
        EXPECT_EQ(r.GetRootDirectory().lba, 0u);
        uint8_t user[2048], raw[2352];
        ASSERT_TRUE(r.ReadSector(2, user));
        // In a raw sector the user data follows 12 sync, 4 header and 8 subheader bytes, so sector
        // 2 starts at 2 * 2352 + 24 = 4728. In the other layout it starts at 4096.
        EXPECT_EQ(0, std::memcmp(user, data.data() + (c.raw ? 2 * 2352 + 24 : 2 * 2048), 2048));
        EXPECT_EQ(r.ReadRawSector(2, raw), c.raw);
        if (c.raw) {
            EXPECT_EQ(0, std::memcmp(raw, data.data() + 2 * 2352, 2352));
        }
        // The sector count is itself the first LBA out of range.
        EXPECT_FALSE(r.ReadSector(c.sectors, user));
        EXPECT_FALSE(r.ReadSector(c.sectors, nullptr));
        EXPECT_TRUE(r.ReadSector(0, user)) << "a failed read leaves the reader usable";
    }
}

TEST(IsoReader, CueSheetsOfSeveralFilesWithPregaps) {
    TempDir dir;
    dir.write("one.bin", pattern(2352 * 1000, 1));
    dir.write("two.bin", pattern(2352 * 500, 2));
    // The second file is named in capitals to test matching without regard to case. Its INDEX
    // times count from the start of that file, not of the disc.
    const fs::path cue = dir.write("game.cue",
                                   "FILE \"one.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                   "FILE \"TWO.BIN\" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n");
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(cue.string())) << r.LastError();
    EXPECT_EQ(r.GetSectorCount(), 1500u);
    EXPECT_EQ(r.TrackCount(), 2);
    // The files join into one run of LBAs. Track 2's INDEX 00 falls on sector 0 of the second
    // file, which is LBA 1000, and INDEX 01 at two seconds is 2 * 75 = 150 sectors later, at 1150.
    EXPECT_EQ(r.TrackPregapLBA(2), 1000u);
    EXPECT_EQ(r.TrackStartLBA(2), 1150u);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.GetBinPath(), (dir / "one.bin").string());
    ASSERT_NE(r.SegmentForLBA(1000), nullptr);
    EXPECT_EQ(r.SegmentForLBA(1000)->first_lba, 1000u);
    uint8_t raw[2352];
    ASSERT_TRUE(r.ReadRawSector(1001, raw));
    // LBA 1001 is sector 1 of the second file, so two sectors of its pattern are enough for the
    // comparison.
    EXPECT_EQ(0, std::memcmp(raw, pattern(2352 * 2, 2).data() + 2352, 2352));
    EXPECT_FALSE(r.ReadRawSector(1500, raw));
}

TEST(IsoReader, UnusableImagesAreRefusedWithAMessage) {
    TempDir dir;
    dir.write("ok.bin", pattern(2352 * 20, 1));
    dir.write("empty.bin", "");
    struct Case {
        const char* label;
        const char* cue;  // null: open `path` itself
        const char* path;
        const char* words;
    };
    // In the missing and WAVE cases the first FILE is good, so one bad entry refuses the whole
    // sheet. In the mode case the payload is sound and the track mode alone is at fault.
    const Case cases[] = {
        {"missing image", nullptr, "nothing.bin", "nothing.bin: the file does not exist"},
        {"missing payload", "FILE \"ok.bin\" BINARY\nFILE \"gone.bin\" BINARY\n", nullptr,
         "c.cue: FILE \"gone.bin\" cannot be opened"},
        {"empty payload", "FILE \"empty.bin\" BINARY\n", nullptr, "FILE \"empty.bin\" is empty"},
        {"WAVE payload", "FILE \"ok.bin\" BINARY\nFILE \"ok.bin\" WAVE\n", nullptr, "is not BINARY"},
        {"no FILE", "REM nothing\n", nullptr, "names no FILE"},
        {"unknown mode", "FILE \"ok.bin\" BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n", nullptr,
         "track 1 has the mode MODE2/2336"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = c.cue ? dir.write("c.cue", c.cue) : dir / c.path;
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open(p.string()));
        // A failed Open must leave the reader closed and without sectors, not half set up.
        EXPECT_FALSE(r.IsOpen());
        EXPECT_EQ(r.GetSectorCount(), 0u);
        EXPECT_NE(r.LastError().find(c.words), std::string::npos) << r.LastError();
    }
}

TEST(IsoReader, FileSystemLookups) {
    TempDir dir;
    make_xa_audio_disc(dir / "xa");
    PS1::ISOReader r;
    // The same reader opens both images in turn, so a second Open has to replace all that the
    // first one set up.
    for (const char* image : {"xa.cue", "xa.bin"}) {
        SCOPED_TRACE(image);
        ASSERT_TRUE(r.Open((dir / image).string())) << r.LastError();
        EXPECT_EQ(r.GetVolumeID(), "KVTEST");
        PS1::ISOFileEntry e;
        // Lookups ignore case and return the name as stored on the disc without its version. A
        // name given with ";1" is not found.
        EXPECT_TRUE(r.FindFile("system.cnf", e));
        EXPECT_EQ(e.name, "SYSTEM.CNF");
        EXPECT_FALSE(r.FindFile("SYSTEM.CNF;1", e));
        EXPECT_FALSE(r.FindFile("A/B/C.BIN", e));
        EXPECT_EQ(r.GetFileSize("missing.txt"), 0u);
        const uint32_t size = r.GetFileSize("A.TXT");
        // More than two sectors of text, so the read below has to cross sector boundaries.
        ASSERT_GT(size, 4096u);
        std::string text(size + 10, '\0');
        // The result is the smaller of the file size and the buffer size: ten spare bytes stay
        // unused here, and the next read stops after five.
        EXPECT_EQ(r.ReadFile("A.TXT", reinterpret_cast<uint8_t*>(text.data()), size + 10), size);
        EXPECT_EQ(text.substr(0, 22), "line 0 of the text fil");
        EXPECT_EQ(r.ReadFile("a.txt", reinterpret_cast<uint8_t*>(text.data()), 5), 5u);
        std::vector<std::string> names;
        for (const PS1::ISOFileEntry& f : r.ListFiles("")) names.push_back(f.name);
        // The directory's entries for itself and its parent are left out of the list.
        EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "MUSIC.XA", "SLES_123.45", "SYSTEM.CNF"}));
    }
    // A 2,048-byte image of the data track reads alike.
    ASSERT_TRUE(r.Open((dir / "xa.cue").string()));
    std::string iso;
    uint8_t user[2048];
    // The data track ends where the audio track's pregap begins. That limit comes from the cue
    // sheet, which is why it was opened again after the bare .bin.
    for (uint32_t lba = 0; lba < r.TrackPregapLBA(2); ++lba) {
        ASSERT_TRUE(r.ReadSector(lba, user));
        iso.append(reinterpret_cast<char*>(user), 2048);
    }
    const fs::path iso_path = dir.write("xa.iso", iso);
    PS1::ISOReader i;
    ASSERT_TRUE(i.Open(iso_path.string()));
    EXPECT_EQ(i.GetFileSize("A.TXT"), r.GetFileSize("A.TXT"));
}

TEST(IsoReader, ADamagedFileSystemFailsLookupsAndSaysWhy) {
    TempDir dir;
    make_xa_audio_disc(dir / "xa");
    const std::string good = read_all(dir / "xa.bin");
    // The volume descriptor is in sector 16, and its user data starts at byte 16 * 2352 + 24 =
    // 37656 of the file.
    const size_t pvd = 16 * 2352 + 24;
    // ISO9660 stores these numbers twice, little-endian and then big-endian. Just the first copy
    // is changed, so the cases rely on the reader using that one.
    auto put_le = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
    };
    struct Case {
        const char* label;
        size_t at;  // little-endian word to replace in the volume descriptor
        uint32_t value;
        const char* words;
    };
    // The root directory's record starts at byte 156 of the descriptor, with its sector at +2 and
    // its length at +10, hence 158 and 166. The third case overwrites the type byte and the start
    // of the CD001 identifier.
    const Case cases[] = {
        {"root directory beyond the disc", pvd + 158, 99999, "the directory at sector 99999 cannot be read"},
        {"root directory larger than the disc", pvd + 166, 0x7FFFFFFF, "more than the disc holds"},
        {"no volume descriptor", pvd, 0x31304443, "no ISO9660 primary volume descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from the good image keeps the damage of one case out of the next.
        std::string bin = good;
        put_le(bin, c.at, c.value);
        write_all(dir / "bad.bin", bin);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open((dir / "bad.bin").string())) << "the image still opens";
        PS1::ISOFileEntry e;
        EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
        EXPECT_TRUE(r.ListFiles("").empty());
        EXPECT_NE(r.LastError().find("bad.bin: "), std::string::npos) << r.LastError();
        // Without a descriptor the reader gives the same empty name and LBA 0 as for an image that
        // never had a file system.
        if (c.at == pvd) {
            EXPECT_TRUE(r.GetVolumeID().empty());
            EXPECT_EQ(r.GetRootDirectory().lba, 0u);
        } else {
            EXPECT_NE(r.LastError().find(c.words), std::string::npos) << r.LastError();
        }
    }
}
