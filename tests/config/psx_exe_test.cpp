/*
 * Builds PS-X EXE images in memory, runs them through the parser and checks the fields, payload
 * and exact message texts that come back. A test sets up an Exe, whose bytes() lays out a
 * 2048-byte header and the payload, and parse() hands that to PS1ExeParser::parse_buffer;
 * ParseFile writes the same bytes to disk first. Message texts are compared in full in nearly
 * every case, so both the wording and the order of the parser's checks are pinned here. The later
 * tests change a parsed executable and confirm that header, payload and guard length stay
 * consistent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "tests/support/temp_dir.h"

using Kelvaroth::PS1ExeParser;
using Kelvaroth::PS1Executable;

namespace {

// Stores x least significant byte first, so 0x80010000 becomes 00 00 01 80. There is no bounds
// check: at + 4 must not pass the end of v.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

// A PS-X EXE image; the payload is filled with non-zero bytes unless told otherwise.
struct Exe {
    // The defaults make the smallest image the parser accepts, 2048 + 4 = 2052 bytes, with the
    // entry on the first word. Tests override only what they are about, so a refusal can be traced
    // to that change.
    uint32_t entry = 0x80010000;
    uint32_t load = 0x80010000;
    uint32_t text_size = 4;
    // With bss_size 0 the address is not checked: the default 0 lies below the load address, yet
    // the image parses.
    uint32_t bss = 0;
    uint32_t bss_size = 0;
    int64_t extra_bytes = 0;  // added to the file length the header announces
    const char* magic = "PS-X EXE";
    uint32_t guard = 0;       // trailer length; 0 writes no trailer
    uint32_t stack = 0;

    // The length is summed as int64_t so that a negative extra_bytes shortens the file instead of
    // wrapping. The sum must stay at 2048 or more, because the header is written without further
    // checks.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> v(size_t(int64_t(2048) + text_size + extra_bytes), 0x11);
        std::fill(v.begin(), v.begin() + 2048, 0);
        // At most 8 bytes are copied, and a shorter magic leaves zeros behind it. "CPE\x01"
        // therefore fills 4 bytes and the error text ends after them.
        std::memcpy(v.data(), magic, std::min<size_t>(8, std::strlen(magic)));
        put32(v, 0x10, entry);
        put32(v, 0x18, load);
        put32(v, 0x1C, text_size);
        put32(v, 0x28, bss);
        put32(v, 0x2C, bss_size);
        put32(v, 0x38, stack);
        // The trailer lies at 0x7E0 (2016), inside the 2048-byte header, so it changes neither the
        // file length nor the payload.
        if (guard) {
            std::memcpy(v.data() + 0x7E0, "KELVGRD1", 8);
            put32(v, 0x7E8, guard);
        }
        return v;
    }
};

// Builds and parses in one step. The parser does not clear msg on a plain success, so a reused
// string may still hold an earlier text.
std::optional<PS1Executable> parse(const Exe& e, std::string& msg) { return PS1ExeParser::parse_buffer(e.bytes(), msg); }

TEST(PsxExe, SmallestFileParses)
{
    Exe e;
    e.stack = 0x801FFF00;
    // Preset so that the check below can tell "not written" from "cleared".
    std::string msg = "untouched";
    auto exe = parse(e, msg);
    ASSERT_TRUE(exe) << msg;
    EXPECT_EQ(msg, "untouched");
    EXPECT_EQ(exe->header.load_address, 0x80010000u);
    EXPECT_EQ(exe->header.entry_pc, 0x80010000u);
    EXPECT_EQ(exe->header.text_size, 4u);
    EXPECT_EQ(exe->header.stack_pointer, 0x801FFF00u);
    EXPECT_EQ(exe->payload, std::vector<uint8_t>(4, 0x11));
    EXPECT_EQ(exe->guard_bytes, 0u);
}

TEST(PsxExe, PhysicalAddressesBecomeKseg0)
{
    Exe e;
    // Physical addresses gain the KSEG0 base: 0x00010000 becomes 0x80010000. A load address of 0
    // is not mapped this way; the refusal table below expects an error for it.
    e.entry = 0x00010000;
    e.load = 0x00010000;
    e.stack = 0x001FFF00;
    std::string msg;
    auto exe = parse(e, msg);
    ASSERT_TRUE(exe) << msg;
    EXPECT_EQ(exe->header.load_address, 0x80010000u);
    EXPECT_EQ(exe->header.entry_pc, 0x80010000u);
    EXPECT_EQ(exe->header.stack_pointer, 0x801FFF00u);
}

TEST(PsxExe, RefusalsCarryTheirTexts)
{
    struct Case {
        const char* what;
        Exe exe;
        std::string message;
    };
    // Applies one change to a default Exe and returns it, so that a table row can be a single
    // expression.
    auto with = [](auto f) {
        Exe e;
        f(e);
        return e;
    };
    // Sizes are chosen so that an earlier check does not answer first. "zero size" adds 4 bytes to
    // reach the 2052-byte minimum, and "huge size" takes 0x200000 off 0x200004 to land on the same
    // length. "one byte short" uses a text size of 8, since 2055 bytes pass the minimum, while the
    // default 4 would give 2051 and a different message.
    const Case cases[] = {
        {"magic", with([](Exe& e) { e.magic = "CPE\x01"; }),
         "Invalid magic identifier. Expected 'PS-X EXE', got 'CPE\x01'"},
        {"empty magic", with([](Exe& e) { e.magic = ""; }), "Invalid magic identifier. Expected 'PS-X EXE', got ''"},
        {"kseg1 load", with([](Exe& e) { e.load = 0xA0010000; }),
         "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"zero load", with([](Exe& e) { e.load = 0; }),
         "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"zero size", with([](Exe& e) { e.text_size = 0; e.extra_bytes = 4; }), "Invalid file size: 0 bytes"},
        {"huge size", with([](Exe& e) { e.text_size = 0x200004; e.extra_bytes = -0x200000; }),
         "Suspicious file size: 2097156 bytes (> 2MB). PS1 only has 2MB RAM"},
        {"overflow", with([](Exe& e) { e.text_size = 0x200000; }),
         "Load region overflows RAM: 0x80010000-0x80210000 (beyond 0x80200000)"},
        {"kseg1 entry", with([](Exe& e) { e.entry = 0xBFC00000; }),
         "Invalid entry point 0xBFC00000. Must be in KSEG0"},
        {"one byte long", with([](Exe& e) { e.text_size = 8; e.extra_bytes = 1; }),
         "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2057"},
        {"one byte short", with([](Exe& e) { e.text_size = 8; e.extra_bytes = -1; }),
         "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2055"},
        {"bss before code", with([](Exe& e) { e.bss = 0x8000FFF0; e.bss_size = 0x20; }),
         "BSS section [0x8000FFF0, 0x80010010) begins before code [0x80010000, 0x80010004)"},
        {"bss over data", with([](Exe& e) { e.text_size = 8; e.bss = 0x80010004; e.bss_size = 0x100; }),
         "BSS section [0x80010004, 0x80010104) overlaps non-zero code/data [0x80010000, 0x80010008)"},
    };
    for (const Case& c : cases) {
        std::string msg;
        EXPECT_FALSE(parse(c.exe, msg)) << c.what;
        EXPECT_EQ(msg, c.message) << c.what;
    }
}

TEST(PsxExe, LoadRegionMayEndExactlyAtRamEnd)
{
    Exe e;
    // The region end is exclusive: 0x80000000 + 0x200000 = 0x80200000 just fits. The "overflow"
    // row above has the same size but starts 0x10000 higher and is refused.
    e.load = e.entry = 0x80000000;
    e.text_size = 0x200000;
    std::string msg;
    EXPECT_TRUE(parse(e, msg)) << msg;
}

TEST(PsxExe, EntryOutsideImageWarnsButParses)
{
    Exe e;
    e.entry = 0x80020000;
    std::string msg;
    // A filled message does not mean failure: here the parse succeeds and msg carries a warning.
    // Callers have to test the result, not the string.
    ASSERT_TRUE(parse(e, msg));
    EXPECT_EQ(msg, "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80010004). "
                   "This may indicate overlay-based loading.");
}

TEST(PsxExe, BssInsideImageNeedsZeroTail)
{
    Exe e;
    e.text_size = 16;
    // The image covers 0x80010000 to 0x80010010, so this section overlaps its last 8 bytes. Those
    // are zeroed below, which makes the overlap acceptable.
    e.bss = 0x80010008;
    e.bss_size = 0x40;
    auto bytes = e.bytes();
    std::fill(bytes.begin() + 2048 + 8, bytes.end(), 0);
    std::string msg;
    EXPECT_TRUE(PS1ExeParser::parse_buffer(bytes, msg)) << msg;
    // A single non-zero byte in the overlap, here at 0x8001000F, is enough for a refusal.
    bytes.back() = 1;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(bytes, msg));
    EXPECT_EQ(msg.rfind("BSS section [0x80010008, 0x80010048) overlaps", 0), 0u) << msg;

    // A zero-initialised area at or past the end of the image is no concern of the image's.
    e.bss = 0x80010010;
    // The payload is back to 0x11 filler, yet this parses because the section starts exactly at
    // the image's exclusive end.
    EXPECT_TRUE(parse(e, msg)) << msg;
}

TEST(PsxExe, GuardTrailer)
{
    struct Case {
        uint32_t guard;
        uint32_t text_size;
        uint32_t want;
    };
    // The expected values fit three rules: the length is a multiple of 4, is at most 4096, and
    // leaves at least 4 bytes of the image. So 4100 - 4096 = 4 counts, while 4096 - 4096 = 0 and 7
    // - 4 = 3 do not. An unusable length yields 0 guard bytes, not a failed parse.
    const Case cases[] = {
        {4096, 4100, 4096}, {4096, 4096, 0}, {6, 4100, 0}, {4100, 8192, 0}, {4, 8, 4}, {4, 7, 0},
    };
    for (const Case& c : cases) {
        Exe e;
        e.text_size = c.text_size;
        e.guard = c.guard;
        std::string msg;
        auto exe = parse(e, msg);
        ASSERT_TRUE(exe) << msg;
        EXPECT_EQ(exe->guard_bytes, c.want) << c.guard << " in " << c.text_size;
        EXPECT_EQ(Kelvaroth::decode_analysis_guard_bytes(exe->header, c.text_size), c.want);
    }
    // Zero guard length in a present trailer.
    Exe e;
    // guard stays 0, so bytes() writes no trailer. The marker is added by hand, and the length
    // word after it remains zero.
    e.text_size = 4100;
    auto bytes = e.bytes();
    std::memcpy(bytes.data() + 0x7E0, "KELVGRD1", 8);
    std::string msg;
    auto exe = PS1ExeParser::parse_buffer(bytes, msg);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->guard_bytes, 0u);
}

TEST(PsxExe, ValidateChecksPayloadLength)
{
    std::string msg;
    auto exe = parse(Exe{}, msg);
    ASSERT_TRUE(exe);
    // Changing the payload does not update the header, so validate() sees 5 bytes against an
    // announced 4.
    exe->payload.push_back(0);
    EXPECT_FALSE(exe->validate(msg));
    EXPECT_EQ(msg, "Code data size mismatch: header specifies 4 bytes, got 5");
}

TEST(PsxExe, ShortBuffersNeverReachTheHeader)
{
    // 2051 is one byte below the minimum of 2048 + 4. The 0xFF filler is no valid magic either, so
    // the text shows that the length is checked first.
    for (size_t n : {size_t(0), size_t(1), size_t(2048), size_t(2051)}) {
        std::string msg;
        EXPECT_FALSE(PS1ExeParser::parse_buffer(std::vector<uint8_t>(n, 0xFF), msg));
        EXPECT_EQ(msg, "Buffer too small: " + std::to_string(n) + " bytes (minimum 2052 bytes)");
    }
}

TEST(PsxExe, ParseFile)
{
    TempDir dir;
    // The view is given an explicit length because the image is full of zero bytes, which would
    // end a C string early.
    auto write = [&](const char* name, const std::vector<uint8_t>& b) {
        return dir.write(name, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    std::string msg;

    Exe good;
    good.text_size = 64;
    auto exe = PS1ExeParser::parse_file(write("good.exe", good.bytes()), msg);
    ASSERT_TRUE(exe) << msg;
    EXPECT_EQ(exe->payload.size(), 64u);

    EXPECT_FALSE(PS1ExeParser::parse_file(write("short.exe", std::vector<uint8_t>(2051, 0)), msg));
    EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");

    const auto missing = dir / "missing.exe";
    EXPECT_FALSE(PS1ExeParser::parse_file(missing, msg));
    EXPECT_EQ(msg, "Failed to open file: " + missing.string());

    // A directory gets the same answer as a missing file.
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.path(), msg));
    EXPECT_EQ(msg, "Failed to open file: " + dir.path().string());

    // Longer than any valid image: refused with the same answer as a buffer of that size.
    Exe big;
    // Loading at 0x80000000 makes the 2 MB region fit RAM, so only the length is wrong: 2048 +
    // 2097152 + 16 = 2099216.
    big.load = big.entry = 0x80000000;
    big.text_size = 0x200000;
    big.extra_bytes = 16;
    const auto big_bytes = big.bytes();
    std::string buffer_msg;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(big_bytes, buffer_msg));
    EXPECT_FALSE(PS1ExeParser::parse_file(write("big.exe", big_bytes), msg));
    EXPECT_EQ(msg, buffer_msg);
    EXPECT_EQ(msg, "File size mismatch: header specifies 2099200 bytes total (2048 + 2097152), got 2099216");
    // The file is still too long, but the magic is reported, so that check comes before the length
    // check for oversized files too.
    big.magic = "PS-X EXF";
    EXPECT_FALSE(PS1ExeParser::parse_file(write("big_bad.exe", big.bytes()), msg));
    EXPECT_EQ(msg, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'");
}

TEST(PsxExe, AnalysisBound)
{
    struct Case {
        uint32_t size;
        bool ok;
        uint32_t text_size_after;
        std::string message;
    };
    // The image is 0x1F800 bytes, which rounds up to 0x20000 in 4 KiB pages; that value and the
    // exact size are accepted without cutting anything. Only 0x1F000 shortens it. The refusals
    // also fix an order: 0x1F002 and 0x100 are not page-aligned either, but the instruction and
    // entry checks answer first. 0x1F1000 fails the RAM check because 0x10000 + 0x1F1000 =
    // 0x201000.
    const Case cases[] = {
        {0x20000, true, 0x1F800, ""},
        {0x1F800, true, 0x1F800, ""},
        {0x1F000, true, 0x1F000, ""},
        {0x1F400, false, 0x1F800, "truncated game.text_size 0x1F400 must be 4 KiB page-aligned"},
        {0x21000, false, 0x1F800,
         "game.text_size 0x21000 exceeds PS-X EXE size 0x1F800 and is not its canonical page-rounded reservation"},
        {0, false, 0x1F800, "game.text_size must be nonzero"},
        {0x1F002, false, 0x1F800, "game.text_size 0x1F002 is not instruction-aligned"},
        {0x1F1000, false, 0x1F800, "game.text_size 0x1F1000 extends past PS1 RAM"},
        {0x100, false, 0x1F800, "game.text_size 0x100 excludes entry_pc 0x80010100"},
    };
    for (const Case& c : cases) {
        Exe e;
        e.text_size = 0x1F800;
        e.entry = 0x80010100;
        e.guard = 4096;
        std::string msg;
        auto exe = parse(e, msg);
        ASSERT_TRUE(exe) << msg;
        ASSERT_EQ(exe->guard_bytes, 4096u);
        msg.clear();
        EXPECT_EQ(Kelvaroth::apply_static_analysis_bound(*exe, c.size, msg), c.ok) << std::hex << c.size;
        EXPECT_EQ(msg, c.message);
        EXPECT_EQ(exe->header.text_size, c.text_size_after);
        EXPECT_EQ(exe->payload.size(), c.text_size_after);
        // Guard bytes survive as long as the image keeps its full size, and a real cut resets them
        // to 0. A refused bound leaves header, payload and guard as they were.
        EXPECT_EQ(exe->guard_bytes, c.text_size_after == 0x1F800 ? 4096u : 0u);
    }

    // The bound needs the whole image to shorten it.
    std::string msg;
    auto exe = parse(Exe{.text_size = 0x2000}, msg);
    ASSERT_TRUE(exe);
    // 0x1800 is 6144 bytes against 8192 in the header. The bound 0x1000 is page-aligned and covers
    // the entry, so the mismatch is what gets refused.
    exe->payload.resize(0x1800);
    EXPECT_FALSE(Kelvaroth::apply_static_analysis_bound(*exe, 0x1000, msg));
    EXPECT_EQ(msg, "cannot apply analysis bound: EXE payload is 6144 bytes, header is 8192");
    EXPECT_EQ(exe->header.text_size, 0x2000u);
}

TEST(PsxExe, DamagedHeadersNeverCrash)
{
    // Every header word at its extremes, for a file of the announced and of other lengths.
    const uint32_t values[] = {0, 1, 0x1FFFFF, 0x200000, 0x7FFFFFFF, 0x80000000, 0x801FFFFC, 0x9FFFFFFF, 0xFFFFFFFF};
    for (size_t word = 0x10; word < 0x40; word += 4)
        for (uint32_t v : values) {
            // A fresh image per round keeps the damage to one word at a time.
            auto bytes = Exe{.text_size = 16}.bytes();
            put32(bytes, word, v);
            std::string msg;
            auto exe = PS1ExeParser::parse_buffer(bytes, msg);
            // Success is allowed, since an odd entry such as 0x801FFFFC only earns a warning. What
            // matters is that a refusal explains itself.
            if (!exe) {
                EXPECT_FALSE(msg.empty());
            }
        }
}

} // namespace
