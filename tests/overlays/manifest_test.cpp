// The cache file names and the `.ranges` manifest reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "overlays/loader/overlay_module.h"

namespace {

// Gathers the results of one parser call so that a test can check them after the parser's array
// has been released. `first` copies only the first function record, and it stays zeroed when the
// text is refused.
struct Parsed {
    bool ok = false;
    int count = 0;
    uint64_t pair = 0;
    int has_pair = 0;
    int provenance = 0;
    PsxOverlayManifestFunc first{};
};

Parsed parse(const std::string& text) {
    Parsed p;
    // The length is passed beside the pointer, so a text with a NUL byte inside reaches the parser
    // whole.
    PsxOverlayManifestFunc* f = parse_manifest_text(text.data(), text.size(), &p.count, &p.pair, &p.has_pair, &p.provenance);
    p.ok = f != nullptr;
    // Element 0 must be copied before the array is freed. It exists whenever the result is
    // non-null, because a manifest without a function is refused.
    if (f) p.first = f[0];
    std::free(f);
    return p;
}

// A minimal manifest that is accepted: one function with one range. Rows that add a line to it are
// thereby refused, or accepted, because of that line alone.
const std::string kFn = "F 80100000 1234ABCD\nR 80100000 10\n";

TEST(OverlayManifest, AcceptsRecordsWithBlanksCaseAndComments) {
    const Parsed p = parse("# kelvaroth overlay provenance hosted-v1\r\n; a comment\n\n  P 00FF00ff00FF00ff \t\n"
                           "\tF 100000 1234abcd\r\nR 80100000 8\nR 80100010 4  \nF 80100020 0\nR 80100020 10\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.has_pair, 1);
    EXPECT_EQ(p.pair, 0x00FF00FF00FF00FFull);
    EXPECT_EQ(p.provenance, 1);
    EXPECT_EQ(p.first.entry, 0x80100000u);  // stored in KSEG0 form
    EXPECT_EQ(p.first.crc, 0x1234ABCDu);
    // An R line belongs to the F line before it, so the third range counts for the second
    // function.
    EXPECT_EQ(p.first.range_count, 2);
    EXPECT_EQ(p.first.range_len[1], 4u);
}

// A provenance line that is unknown, repeated or followed by a blank yields -1 but does not refuse
// the manifest. Without such a line the value is 0.
TEST(OverlayManifest, ProvenanceHeader) {
    const struct {
        const char* header;
        int provenance;
    } cases[] = {
        {"", 0},
        {"# kelvaroth overlay provenance hosted-v1\n", 1},
        {"# kelvaroth overlay provenance orphan-v1\n", 2},
        {"# kelvaroth overlay provenance other-v1\n", -1},
        {"# kelvaroth overlay provenance hosted-v1 \n", -1},
        {"# kelvaroth overlay provenance hosted-v1\n# kelvaroth overlay provenance hosted-v1\n", -1},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(std::string(c.header) + kFn);
        ASSERT_TRUE(p.ok) << c.header;
        EXPECT_EQ(p.provenance, c.provenance) << c.header;
    }
}

TEST(OverlayManifest, RefusesMalformedManifests) {
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no function", "P 1\n"},
        {"function without ranges", "F 80100000 0\n"},
        {"second P", "P 1\nP 2\n" + kFn},
        {"P with 17 digits", "P 11111111111111111\n" + kFn},
        {"address with 9 digits", "F 080100000 0\nR 80100000 10\n"},
        {"missing field", "F 80100000\nR 80100000 10\n"},
        {"extra field", "F 80100000 0 1\nR 80100000 10\n"},
        {"letter alone", "F\n" + kFn},
        {"0x prefix", "F 0x80100000 0\nR 80100000 10\n"},
        {"zero length", kFn + "R 80100010 0\n"},
        {"17 ranges", [] {
             // The sum is decimal, but its digits are read as a hex address: i = 1 gives 80100010
             // and i = 16 gives 80100160. The ranges stay aligned and apart, which leaves their
             // number as the reason for refusal.
             std::string t = "F 80100000 0\n";
             for (int i = 0; i < 17; ++i) t += "R " + std::to_string(80100000 + i * 10) + " 4\n";
             return t;
         }()},
        {"high byte", kFn + "# \xC3\xA9\n"},
        {"NUL byte", kFn + std::string("#\0\n", 3)},
        {"long line", kFn + "#" + std::string(128, 'x') + "\n"},
        {"entry outside its ranges", "F 80100040 0\nR 80100000 10\n"},
        {"range past 2 MiB", "F 801FFFF0 0\nR 801FFFF0 20\n"},
        {"shared entry", kFn + "F 00100000 0\nR 80100000 10\n"},
        {"last: KUSEG range", "F 80100000 0\nR 00100000 10\n"},
        {"last: unaligned length", "F 80100000 0\nR 80100000 6\n"},
        {"last: overlapping ranges", "F 80100000 0\nR 80100000 10\nR 80100008 10\n"},
    };
    // The "long line" row is '#' plus 128 letters, 129 characters in all, one more than the
    // longest line accepted below.
    for (const auto& c : cases) EXPECT_FALSE(parse(c.text).ok) << c.why;
    // A line of exactly 128 characters is still a line; a letter glued to text is no record.
    EXPECT_TRUE(parse(kFn + "#" + std::string(127, 'x') + "\n").ok);
    EXPECT_TRUE(parse(kFn + "Fx 1 2 3\nPrefix\n").ok);
    EXPECT_TRUE(parse("R 80100000 10\n" + kFn).ok);  // a range before any function is ignored
}

TEST(OverlayManifest, MissingFileIsRefused) {
    // Starts at a non-zero value, so the 0 expected below must have been written by the failing
    // call.
    int count = 7;
    EXPECT_EQ(parse_manifest("/nonexistent/x.ranges", &count, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(count, 0);
}

// Digits may be in either case, but the extension must be lower-case. The optional third group
// must be hex too, although it is not returned.
TEST(OverlayCacheName, ParsesModuleNames) {
    const struct {
        const char* name;
        bool ok;
        uint32_t region, crc;
    } cases[] = {
        {"00100000_DEADbeef.dll", true, 0x00100000, 0xDEADBEEF},
        {"00100000_deadbeef_0123abcd.dll", true, 0x00100000, 0xDEADBEEF},
        {"00100000_deadbeef.DLL", false, 0, 0},
        {"00100000-deadbeef.dll", false, 0, 0},
        {"0010000g_deadbeef.dll", false, 0, 0},
        {"00100000_deadbeef_0123abcg.dll", false, 0, 0},
        {"00100000_deadbeef.so", false, 0, 0},
        {"00100000_deadbeefx.dll", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t region = 1, crc = 1;
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &crc), c.ok ? 1 : 0) << c.name;
        if (c.ok) {
            EXPECT_EQ(region, c.region) << c.name;
            EXPECT_EQ(crc, c.crc) << c.name;
        }
    }
}

}  // namespace
