// Disc images: raw sector fields checked against the defining equations of EDC and the P/Q
// parity, and the file system walked from the volume descriptor as a drive's reader would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"

using namespace kv::disc;

namespace {

// GF(2^8), x^8+x^4+x^3+x^2+1, by shift and add.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    // Addition in this field is XOR, so r collects a shifted copy of a for each set bit of b. For
    // example, 0x80 times 2 overflows eight bits and is reduced to 0x1D.
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        const bool carry = a & 0x80;
        a = uint8_t(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return r;
}
// Alpha is 2, so the powers run 1, 2, 4 and so on up to 0x80, and alpha_pow(8) is the first one
// reduced, to 0x1D.
uint8_t alpha_pow(uint32_t k) {
    uint8_t r = 1;
    while (k--) r = gf_mul(r, 2);
    return r;
}

// Both parity checks of one codeword: the plain sum and the alpha-weighted sum are zero.
bool codeword_ok(const std::vector<uint8_t>& v) {
    uint8_t s0 = 0, s1 = 0;
    const uint32_t n = uint32_t(v.size());
    for (uint32_t i = 0; i < n; ++i) {
        s0 ^= v[i];
        // The last byte has weight 1 and the first has alpha to the power n - 1. The direction
        // matters: weights counted from the front would reject valid codewords.
        s1 ^= gf_mul(alpha_pow(n - 1 - i), v[i]);
    }
    return s0 == 0 && s1 == 0;
}

// Every P and Q codeword of a Form 1 sector, header taken as zero. Returns the failures.
int parity_failures(const uint8_t* sector) {
    // The copy begins at the header, so the offsets below count from byte 12, and the caller's
    // sector keeps its address when the first four bytes are cleared.
    std::vector<uint8_t> r(sector + 12, sector + kRawSectorBytes);
    std::memset(r.data(), 0, 4);
    int bad = 0;
    // P codewords run down 43 columns of 16-bit words: 24 rows of data and two of parity. h picks
    // the low or high byte of each word, as the two halves are coded apart, which gives 86
    // codewords.
    for (uint32_t col = 0; col < 43; ++col)
        for (uint32_t h = 0; h < 2; ++h) {
            std::vector<uint8_t> v;
            for (uint32_t m = 0; m < 26; ++m) v.push_back(r[2 * (43 * m + col) + h]);
            bad += !codeword_ok(v);
        }
    // Q codewords run along diagonals: each step moves 44 words on and wraps at 1118 = 43 * 26, so
    // they cover the P parity as well. For d = 25 and m = 1 the index is 1119, which wraps to 1.
    // Two parity bytes, from words 1118 + d and 1144 + d, complete the 45.
    for (uint32_t d = 0; d < 26; ++d)
        for (uint32_t h = 0; h < 2; ++h) {
            std::vector<uint8_t> v;
            for (uint32_t m = 0; m < 43; ++m) v.push_back(r[2 * ((44 * m + 43 * d) % 1118) + h]);
            v.push_back(r[2 * (1118 + d) + h]);
            v.push_back(r[2 * (1144 + d) + h]);
            bad += !codeword_ok(v);
        }
    return bad;
}

std::vector<uint8_t> pattern(uint32_t seed) {
    std::vector<uint8_t> u(kUserBytes);
    for (auto& b : u) {
        // A linear congruential step, so the same seed gives the same bytes. The output is taken
        // from bit 16 up because the low bits of such a generator repeat after few steps.
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return u;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// User data of one sector of a raw image.
const uint8_t* user(const std::string& img, uint32_t lba) {
    return reinterpret_cast<const uint8_t*>(img.data()) + size_t(lba) * kRawSectorBytes + kUserOffset;
}

struct Found {
    bool ok = false;
    uint32_t lba = 0, size = 0;
    uint16_t xa_attr = 0;  // 0 without an XA field
    uint8_t xa_file = 0;
};
// Looks a name up in the root directory reached through the primary volume descriptor.
Found find_in_root(const std::string& img, const std::string& id) {
    // The primary volume descriptor is in sector 16 and embeds the root directory's record at byte
    // 156. Within a record the extent is at 2 and the size at 10, each with its little-endian half
    // first.
    const uint8_t* pvd = user(img, 16);
    const uint32_t root_lba = le32(pvd + 156 + 2), root_size = le32(pvd + 156 + 10);
    const uint8_t* dir = user(img, root_lba);
    // The first byte of a record is its length, which leads to the next one. A zero length ends
    // the walk, so only records that follow one another without a gap are seen.
    for (uint32_t at = 0; at < root_size && dir[at] != 0; at += dir[at]) {
        const std::string name(reinterpret_cast<const char*>(dir + at + 33), dir[at + 32]);
        if (name != id) continue;
        Found f{true, le32(dir + at + 2), le32(dir + at + 10)};
        // The XA field takes the last 14 bytes of a record. The length test keeps a record without
        // one from having part of its name read as attributes: a 10-character name needs at least
        // 33 + 10 + 14 = 57 bytes.
        const uint8_t* xa = dir + at + dir[at] - 14;
        if (dir[at] >= 33 + dir[at + 32] + 14 && xa[6] == 'X' && xa[7] == 'A') {
            f.xa_attr = uint16_t(xa[4] << 8 | xa[5]);
            f.xa_file = xa[8];
        }
        return f;
    }
    return {};
}

std::string read_file(const std::string& img, const Found& f) {
    std::string out;
    // The last sector gives only what is left: 5000 bytes come as 2048 + 2048 + 904. A size of
    // zero reads no sector.
    for (uint32_t s = 0; out.size() < f.size; ++s)
        out.append(reinterpret_cast<const char*>(user(img, f.lba + s)),
                   std::min<size_t>(kUserBytes, f.size - out.size()));
    return out;
}

}  // namespace

TEST(MkdiscSector, EdcMatchesItsPolynomial) {
    // A CRC without final inversion leaves no remainder over the data followed by itself.
    for (const uint32_t seed : {1u, 7u, 0xBEEFu}) {
        std::vector<uint8_t> d = pattern(seed);
        const uint32_t edc = edc_compute(d.data(), d.size());
        // The remainder comes out zero only if the EDC follows low byte first, the order in which
        // a reflected CRC takes its bits.
        for (int i = 0; i < 4; ++i) d.push_back(uint8_t(edc >> (8 * i)));
        EXPECT_EQ(edc_compute(d.data(), d.size()), 0u) << seed;
    }
    // A single byte 0x01 is eight shift steps of the reflected polynomial from one.
    const uint8_t b = 0x01;
    uint32_t want = 1;
    for (int i = 0; i < 8; ++i) want = (want >> 1) ^ ((want & 1) ? 0xD8018001u : 0u);
    EXPECT_EQ(edc_compute(&b, 1), want);
    EXPECT_EQ(edc_compute(nullptr, 0), 0u);
}

TEST(MkdiscSector, Form1SectorFields) {
    const std::vector<uint8_t> u = pattern(3);
    uint8_t s[kRawSectorBytes];
    make_form1_sector(s, 1234, kSubData | kSubEndOfFile, u.data());
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(std::memcmp(s, sync, 12), 0);
    EXPECT_EQ(s[15], 2);
    // 0x88 is the data bit 0x08 with the end-of-file bit 0x80. The four subheader bytes are stored
    // twice.
    const uint8_t sub[8] = {0, 0, 0x88, 0, 0, 0, 0x88, 0};
    EXPECT_EQ(std::memcmp(s + 16, sub, 8), 0);
    EXPECT_EQ(std::memcmp(s + kUserOffset, u.data(), kUserBytes), 0);
    EXPECT_EQ(le32(s + kEdcOffset), edc_compute(s + 16, kEdcOffset - 16));
    EXPECT_EQ(parity_failures(s), 0);
}

TEST(MkdiscSector, ParityIgnoresTheHeaderAndCatchesDataChanges) {
    const std::vector<uint8_t> u = pattern(9);
    uint8_t a[kRawSectorBytes], b[kRawSectorBytes];
    make_form1_sector(a, 16, kSubData, u.data());
    make_form1_sector(b, 300000, kSubData, u.data());
    // The headers must differ, or the equal parity would prove nothing. The 276 bytes compared
    // next are 172 of P and 104 of Q parity.
    EXPECT_NE(std::memcmp(a + 12, b + 12, 3), 0);
    EXPECT_EQ(std::memcmp(a + kPParityOffset, b + kPParityOffset, 276), 0);
    // A zero sector with zero subheader has zero parity and EDC.
    uint8_t z[kRawSectorBytes];
    make_form1_sector(z, 0, 0, nullptr);
    for (size_t i = kEdcOffset; i < kRawSectorBytes; ++i) ASSERT_EQ(z[i], 0) << i;
    // Any changed byte in the covered area breaks a check.
    for (const size_t at : {size_t(16), size_t(kUserOffset + 1000), size_t(kEdcOffset + 3), size_t(kPParityOffset + 5)}) {
        uint8_t c[kRawSectorBytes];
        std::memcpy(c, a, sizeof c);
        c[at] ^= 0x40;
        EXPECT_GT(parity_failures(c), 0) << at;
    }
}

TEST(MkdiscSector, HeaderAddressIsBcdFromTwoSeconds) {
    // Address 0 lies two seconds in, so 150 sectors are added, at 75 a second. Sector 16 gives
    // 166, or 2 seconds and 16 frames; 449849 gives 449999, which is 99:59:74, the last address
    // that fits.
    struct Case { uint32_t lba; uint8_t m, s, f; };
    const Case cases[] = {
        {0, 0x00, 0x02, 0x00},     {74, 0x00, 0x02, 0x74},   {75, 0x00, 0x03, 0x00},
        {16, 0x00, 0x02, 0x16},    {4350, 0x01, 0x00, 0x00}, {449849, 0x99, 0x59, 0x74},
    };
    for (const Case& c : cases) {
        uint8_t msf[3];
        lba_to_bcd_msf(c.lba, msf);
        EXPECT_EQ(msf[0], c.m) << c.lba;
        EXPECT_EQ(msf[1], c.s) << c.lba;
        EXPECT_EQ(msf[2], c.f) << c.lba;
    }
}

TEST(MkdiscImage, FilesAreFoundFromTheVolumeDescriptor) {
    std::string exe(5000, '\0');
    for (size_t i = 0; i < exe.size(); ++i) exe[i] = char(i * 7 + 1);
    const std::string cnf = system_cnf_text("DEMO.EXE", 4, 16, 0x801FFF00u);
    std::string img, err;
    DiscLayout layout;
    layout.volume_id = "KVTEST";
    ASSERT_TRUE(build_disc_image({{"DEMO.EXE", exe}, {"SYSTEM.CNF", cnf}, {"EMPTY", ""}}, layout, img, err)) << err;
    ASSERT_EQ(img.size() % kRawSectorBytes, 0u);
    const uint32_t sectors = uint32_t(img.size() / kRawSectorBytes);

    const uint8_t* pvd = user(img, 16);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(std::memcmp(pvd + 1, "CD001", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 8), 11), "PLAYSTATION");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 40), 7), "KVTEST ");
    EXPECT_EQ(le32(pvd + 80), sectors);
    EXPECT_EQ(be32(pvd + 84), sectors);
    EXPECT_EQ(pvd[128] | pvd[129] << 8, 2048);
    const uint8_t* term = user(img, 17);
    EXPECT_EQ(term[0], 255);
    EXPECT_EQ(std::memcmp(term + 1, "CD001", 5), 0);
    // The path tables name the root directory in both byte orders.
    const uint32_t root_lba = le32(pvd + 156 + 2);
    EXPECT_EQ(le32(user(img, le32(pvd + 140)) + 2), root_lba);
    EXPECT_EQ(be32(user(img, be32(pvd + 148)) + 2), root_lba);

    const Found f = find_in_root(img, "DEMO.EXE;1");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.size, exe.size());
    EXPECT_EQ(read_file(img, f), exe);
    const Found c = find_in_root(img, "SYSTEM.CNF;1");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(read_file(img, c), cnf);
    const Found e = find_in_root(img, "EMPTY;1");
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.size, 0u);

    // Every sector carries its own address, and the last one of a file ends it.
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(img.data()) + size_t(lba) * kRawSectorBytes;
        uint8_t msf[3];
        lba_to_bcd_msf(lba, msf);
        ASSERT_EQ(std::memcmp(s + 12, msf, 3), 0) << lba;
        ASSERT_EQ(parity_failures(s), 0) << lba;
    }
    // The 5000 bytes take three sectors, so the last is f.lba + 2. Byte 18 is the submode.
    const uint8_t* last = reinterpret_cast<const uint8_t*>(img.data()) + size_t(f.lba + 2) * kRawSectorBytes;
    EXPECT_EQ(last[18], kSubData | kSubEndOfRecord | kSubEndOfFile);
}

TEST(MkdiscImage, SystemCnfAndCueText) {
    EXPECT_EQ(system_cnf_text("DEMO.EXE", 4, 16, 0x801FFF00u),
              "BOOT = cdrom:\\DEMO.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    EXPECT_EQ(cue_text("demo.bin"), "FILE \"demo.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n");
}

TEST(MkdiscImage, RefusesUnusableFileLists) {
    struct Case { std::vector<DiscFile> files; const char* what; };
    const Case cases[] = {
        {{{"demo.exe", "x"}}, "lower case"},
        {{{"TOOLONGNAME.EXE", "x"}}, "base over eight characters"},
        {{{"A.EXEX", "x"}}, "extension over three characters"},
        {{{".EXE", "x"}}, "no base name"},
        {{{"A B", "x"}}, "space"},
        {{{"A.EXE", "x"}, {"A.EXE", "y"}}, "same name twice"},
        {{{"A.XA", std::string(2324 + 1, 'x'), true}}, "Form 2 data that is not whole sectors"},
        {{{"A.XA", "", true}}, "empty Form 2 file"},
        {{{"A.XA", std::string(2324, 'x'), true, 0}}, "no channel"},
        {{{"A.XA", std::string(2324, 'x'), true, 33}}, "too many channels"},
    };
    for (const Case& c : cases) {
        std::string img, err;
        EXPECT_FALSE(build_disc_image(c.files, DiscLayout{}, img, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
    std::vector<DiscFile> many;
    // The names run from FILE0.DAT to FILE99.DAT and are valid one by one, so the refusal comes
    // from their number.
    for (int i = 0; i < 100; ++i) many.push_back({"FILE" + std::to_string(i) + ".DAT", "x"});
    std::string img, err;
    EXPECT_FALSE(build_disc_image(many, DiscLayout{}, img, err));
}

TEST(MkdiscSector, Form2SectorFields) {
    std::vector<uint8_t> u = pattern(5);
    u.resize(kForm2UserBytes, 0x5A);
    uint8_t s[kRawSectorBytes];
    make_form2_sector(s, 500, 1, 3, kSubAudio | kSubRealTime, 0x05, u.data());
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[11], 0);
    EXPECT_EQ(s[15], 2);
    // 0x64 is audio 0x04 and real-time 0x40, as passed in, plus 0x20, which the builder adds to
    // mark Form 2.
    const uint8_t sub[8] = {1, 3, 0x64, 5, 1, 3, 0x64, 5};
    EXPECT_EQ(std::memcmp(s + 16, sub, 8), 0);
    EXPECT_EQ(std::memcmp(s + kUserOffset, u.data(), kForm2UserBytes), 0);
    // EDC over subheader and data, nothing after it.
    EXPECT_EQ(edc_compute(s + 16, kForm2EdcOffset + 4 - 16), 0u);
    EXPECT_NE(le32(s + kForm2EdcOffset), 0u);
}

TEST(MkdiscImage, XaAttributesForm2FilesAndAudioTracks) {
    std::string xa(4 * kForm2UserBytes, '\0');
    for (size_t i = 0; i < xa.size(); ++i) xa[i] = char(i / kForm2UserBytes + 1);
    // 5000 bytes need three raw sectors, as two hold only 4704, while pcm2 fills two exactly; the
    // track lengths below cover both cases.
    std::string pcm1(5000, '\0'), pcm2(2 * kRawSectorBytes, '\0');
    for (size_t i = 0; i < pcm1.size(); ++i) pcm1[i] = char(i * 3 + 1);
    for (size_t i = 0; i < pcm2.size(); ++i) pcm2[i] = char(i * 5 + 2);
    DiscLayout layout;
    layout.audio_tracks = {pcm1, pcm2};
    std::string img, err;
    TrackLayout t;
    ASSERT_TRUE(build_disc_image({{"DEMO.EXE", std::string(3000, 'e')}, {"MUSIC.XA", xa, true, 2, 0x01}}, layout, img,
                                 err, &t))
        << err;
    const uint8_t* pvd = user(img, 16);
    EXPECT_EQ(std::memcmp(pvd + 1024, "CD-XA001", 8), 0);
    EXPECT_EQ(pvd[156], 34) << "the descriptor's root record has no XA field";

    struct Attr { std::string id; uint16_t attr; uint8_t file; };
    // The entries share the permission bits 0x0555. On top come 0x0800 for Form 1, 0x1000 for Form
    // 2, 0x2000 for interleaved and 0x8000 for a directory. The directory's own record is named by
    // a single zero byte, so that string is built by length; a plain literal would come out empty.
    const Attr attrs[] = {{"DEMO.EXE;1", 0x0D55, 0}, {"MUSIC.XA;1", 0x3555, 1}, {std::string(1, '\0'), 0x8D55, 0}};
    for (const Attr& a : attrs) {
        const Found f = find_in_root(img, a.id);
        ASSERT_TRUE(f.ok) << a.id;
        EXPECT_EQ(f.xa_attr, a.attr) << a.id;
        EXPECT_EQ(f.xa_file, a.file) << a.id;
    }

    const Found m = find_in_root(img, "MUSIC.XA;1");
    // The directory counts 2048 bytes a sector although each Form 2 sector carries 2324, so four
    // sectors are listed as 8192 bytes.
    EXPECT_EQ(m.size, 4u * 2048u);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(img.data()) + size_t(m.lba + i) * kRawSectorBytes;
        SCOPED_TRACE(i);
        EXPECT_EQ(s[16], 1);
        EXPECT_EQ(s[17], i % 2);
        // 0xE5 adds end of file 0x80 and end of record 0x01 to 0x64. Only the file's last sector
        // has them; sector 2, the last of channel 0, does not.
        EXPECT_EQ(s[18], i == 3 ? 0xE5 : 0x64);
        EXPECT_EQ(s[19], 0x01);
        EXPECT_EQ(std::memcmp(s + kUserOffset, xa.data() + i * kForm2UserBytes, kForm2UserBytes), 0);
        EXPECT_EQ(edc_compute(s + 16, kForm2EdcOffset + 4 - 16), 0u);
    }

    // The audio tracks follow the data track, each after 150 sectors of silence.
    EXPECT_EQ(t.data_sectors, le32(pvd + 80));
    ASSERT_EQ(t.audio_pregap.size(), 2u);
    EXPECT_EQ(t.audio_pregap[0], t.data_sectors);
    EXPECT_EQ(t.audio_pregap[1], t.audio_pregap[0] + 150 + 3);
    EXPECT_EQ(t.total_sectors, t.audio_pregap[1] + 150 + 2);
    EXPECT_EQ(img.size(), size_t(t.total_sectors) * kRawSectorBytes);
    const size_t a1 = size_t(t.audio_pregap[0]) * kRawSectorBytes;
    // The first byte of pcm1 is 1, so the first non-zero byte marks exactly where the silence
    // ends.
    EXPECT_EQ(img.find_first_not_of('\0', a1), a1 + 150 * kRawSectorBytes);
    EXPECT_EQ(img.compare(a1 + 150 * kRawSectorBytes, pcm1.size(), pcm1), 0);
    EXPECT_EQ(img.compare(size_t(t.audio_pregap[1] + 150) * kRawSectorBytes, pcm2.size(), pcm2), 0);

    TrackLayout fixed;
    // Cue times count from the start of the image file, without the two seconds a header address
    // adds, so 30 is 00:00:30. 4600 = 61 * 75 + 25 gives 01:01:25, and 150 sectors later is
    // 01:03:25.
    fixed.audio_pregap = {30, 4600};
    EXPECT_EQ(cue_text("x.bin", fixed),
              "FILE \"x.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
              "  TRACK 02 AUDIO\r\n    INDEX 00 00:00:30\r\n    INDEX 01 00:02:30\r\n"
              "  TRACK 03 AUDIO\r\n    INDEX 00 01:01:25\r\n    INDEX 01 01:03:25\r\n");
}
