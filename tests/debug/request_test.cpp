// The request readers: the JSON walk, the id and address conventions, the range lists and
// the file-name check.
#include <gtest/gtest.h>

#include <string>

#include "debug/commands/reply_text.h"
#include "debug/server/request.h"

namespace {

using kv::debug::request_head;

// Turns a null result into "(absent)", so a missing key can be told from an empty string. size is
// the limit passed to the reader and must not exceed the 256 bytes of out.
std::string str(const char* line, const char* key, unsigned size = 64) {
    char out[256] = "unchanged";
    const char* r = json_get_str(line, key, out, size);
    return r ? std::string(r) : std::string("(absent)");
}

// A bare whole number is turned into 0x text, so 2147483648 reads as 0x80000000, while a quoted
// one comes back as written for the caller to take as hexadecimal. The whole line must be valid:
// text after the closing brace makes even a key that was already passed absent. When a key is
// repeated, the first one counts.
TEST(DebugRequest, StringValues) {
    struct Case {
        const char* line;
        const char* key;
        unsigned size;
        const char* want;
    } cases[] = {
        {R"({"addr":2147483648})", "addr", 64, "0x80000000"},  // bare digits are decimal
        {R"({"addr":"2147483648"})", "addr", 64, "2147483648"},
        {R"({"addr":"80010000"})", "addr", 5, "8001"},  // cut at size - 1
        {R"({"v":-5})", "v", 64, "-5"},
        {R"({"v":0x1F})", "v", 64, "0x1F"},
        {R"({"p":"a\"b\\c\n\u00e9"})", "p", 64, "a\"b\\c\n\xC3\xA9"},
        {R"({"p":"x"})", "q", 64, "(absent)"},
        // A key is a key of the object itself, never text inside another value.
        {R"({"note":"\"addr\":5","addr":"10"})", "addr", 64, "10"},
        {R"({"o":{"addr":1},"addr":"20"})", "addr", 64, "20"},
        {R"({"o":{"addr":1}})", "addr", 64, "(absent)"},
        {R"({"a":"1","a":"2"})", "a", 64, "1"},
        // Malformed objects answer nothing.
        {R"({"addr":"10")", "addr", 64, "(absent)"},
        {R"({"addr":"10"} trailing)", "addr", 64, "(absent)"},
        {R"({"addr":"1\q"})", "addr", 64, "(absent)"},
        {"addr", "addr", 64, "(absent)"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(c.line, c.key, c.size), c.want) << c.line;
}

// Prefixes choose the base, so 0x10 is 16 and 010 is 8. Numbers beyond the int range stop at its
// ends instead of wrapping, and text or a boolean counts as not found.
TEST(DebugRequest, IdsAndIntegers) {
    struct Case {
        const char* line;
        bool found;
        int want;
    } cases[] = {
        {R"({"id":"0x10"})", true, 16},
        {R"({"id":-2})", true, -2},
        {R"({"id":010})", true, 8},
        {R"({"id":"abc"})", false, 0},
        {R"({"id":true})", false, 0},
        {R"({"id":99999999999})", true, 2147483647},
        {R"({"id":-99999999999})", true, -2147483647 - 1},
        {R"({"cmd":"x"})", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0 because the rows that are not found expect 0.
        int v = 0;
        EXPECT_EQ(json_get_int(c.line, "id", &v), c.found) << c.line;
        EXPECT_EQ(v, c.want) << c.line;
    }
}

TEST(DebugRequest, HeadOfJsonAndBareLines) {
    auto h = request_head(R"({"cmd":"irq_state","id":3})");
    EXPECT_TRUE(h.well_formed);
    EXPECT_STREQ(h.cmd, "irq_state");
    EXPECT_EQ(h.id, 3);

    // A line that is not JSON is itself the command, with trailing blanks and the carriage return
    // removed and an id of 0.
    h = request_head("irq_state  \r");
    EXPECT_TRUE(h.well_formed);
    EXPECT_STREQ(h.cmd, "irq_state");
    EXPECT_EQ(h.id, 0);

    h = request_head(std::string(100, 'x').c_str());
    EXPECT_EQ(std::string(h.cmd).size(), kDebugCommandMax);

    h = request_head(R"({"cmd":"irq_state","id":3)");
    EXPECT_FALSE(h.well_formed);
    // Forty arrays inside the object make 41 levels, which is refused; the line further down nests
    // seven and passes.
    const std::string deep = R"({"cmd":)" + std::string(40, '[') + "1" + std::string(40, ']') + "}";
    h = request_head(deep.c_str());
    EXPECT_FALSE(h.well_formed);  // nesting too deep
    h = request_head(R"({"cmd":"x","deep":[[[{"a":[1,2,{"b":"c"}]}]]]})");
    EXPECT_TRUE(h.well_formed);
}

TEST(DebugRequest, FunctionTraceFilter) {
    // The outputs start at 9 so that a default which is not written shows up.
    uint64_t slo = 9, shi = 9;
    uint32_t alo = 9, ahi = 9;
    int count = 9;
    fn_dump_parse("{}", &slo, &shi, &alo, &ahi, &count);
    EXPECT_EQ(slo, 0u);
    EXPECT_EQ(shi, 0u);
    EXPECT_EQ(alo, 0u);
    EXPECT_EQ(ahi, 0xFFFFFFFFu);
    EXPECT_EQ(count, 256);
    fn_dump_parse(R"({"count":0,"addr_hi":"80000000","seq_lo":"0x10","seq_hi":"010"})", &slo, &shi, &alo, &ahi,
                  &count);
    // count is held between 1 and 2048, so 0 becomes 1 and 99999 becomes 2048.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ahi, 0x80000000u);
    EXPECT_EQ(slo, 16u);
    EXPECT_EQ(shi, 8u);
    // Null outputs are allowed and skipped.
    fn_dump_parse(R"({"count":99999})", nullptr, nullptr, nullptr, nullptr, &count);
    EXPECT_EQ(count, 2048);
}

// The result is the number of ranges, -1 for text that does not parse and -2 for more ranges than
// fit. Blank text is a valid empty list, but a trailing semicolon or a range with equal ends is an
// error. Addresses lose their segment bits: 0x80010000 becomes 0x10000.
TEST(DebugRequest, TraceRanges) {
    TraceRange r[4] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges("0x80010000,0x80020000; 0x100 , 0x200", r, 4), 2);
    EXPECT_EQ(r[0].lo, 0x10000u);
    EXPECT_EQ(r[0].hi, 0x20000u);
    EXPECT_EQ(r[1].lo, 0x100u);
    EXPECT_EQ(r[1].hi, 0x200u);
    struct Case {
        const char* text;
        int max;
        int want;
    } cases[] = {
        {"   ", 4, 0},        {"", 4, 0},         {"5,5", 4, -1},        {"1,2;", 4, -1},
        {"-1,2", 4, -1},     {"1,", 4, -1},      {"1;2", 4, -1},        {"0x1FFFFFFFF,2", 4, -1},
        {"1,2;3,4", 1, -2},  {"1,2", -1, -1},    {"1,2 x", 4, -1},      {"010,0x20", 4, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, r, c.max), c.want) << c.text;
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 4), -1);
}

// Two dots are refused as a whole path part, not inside a name, so a..b.png passes. A backslash
// separates parts just as a slash does.
TEST(DebugRequest, FileNamesStayInTheWorkingFolder) {
    for (const char* ok : {"shot.png", "dumps/shot.png", "a..b.png", "./x.png"}) EXPECT_TRUE(kv::debug::debug_path_ok(ok)) << ok;
    for (const char* bad : {"", "/tmp/x.png", "\\x.png", "C:x.png", "../x.png", "a/../../x", "a\\..\\x", ".."})
        EXPECT_FALSE(kv::debug::debug_path_ok(bad)) << bad;
}

TEST(DebugRequest, PathsInRepliesAreEscaped) {
    using kv::debug::json_text;
    EXPECT_EQ(json_text("C:\\cards\\a\"b\t.mcd"), "C:\\\\cards\\\\a\\\"b\\u0009.mcd");
    EXPECT_EQ(json_text(nullptr), "");
    // An escape that would not fit is left out with the rest.
    EXPECT_EQ(json_text("abc\"", 4), "abc");
    // With no size given, the text stops at 1023 characters.
    EXPECT_EQ(json_text(std::string(2000, 'x').c_str()).size(), 1023u);
}

}  // namespace
