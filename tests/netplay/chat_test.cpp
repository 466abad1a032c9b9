// The chat filter: folding, whole and substring words, repeats, fillers, the switch, and the
// lines it leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "netplay/rnet/rnet_chat.h"
#include "tests/support/switch_env.h"

namespace {

// A small list of harmless stand-ins, so that the cases read plainly.
constexpr const char* kWords = "frog\ntoad\nnewt\n~slime\nmoss\nжаба\nbee\n";

// Each test starts from the small list above. The loaded list is shared by the whole process, so
// TearDown puts the built-in one back with a null pointer, and no later test sees these words.
struct ChatFilter : ::testing::Test {
    void SetUp() override { kv::rnet::chat_filter_reload(kWords); }
    void TearDown() override { kv::rnet::chat_filter_reload(nullptr); }
    static std::string filter(const std::string& in, int* count = nullptr) {
        char buf[4096];
        const int n = rnet_chat_filter_copy(in.c_str(), buf, sizeof buf);
        if (count) *count = n;
        return buf;
    }
};

TEST_F(ChatFilter, MasksDisguisedWords) {
    struct Case {
        const char* in;
        const char* out;
        int count;
    };
    // Masks have one star per character, not per byte: the four Cyrillic letters take eight bytes
    // but give four stars. Fillers and repeats inside a match are masked too, so "f-r-o-g" gives
    // seven. A word marked "~" also matches inside others; the rest need a boundary, which a digit
    // or a change of case can supply.
    const Case cases[] = {
        {"a frog here", "a **** here", 1},
        {"FROG", "****", 1},
        {"Frög", "****", 1},
        {"frrrooog!", "********!", 1},
        {"fr0g and t04d", "**** and ****", 2},
        {"ｆｒｏｇ", "****", 1},
        {"f-r-o-g", "*******", 1},
        {"f r o g s", "******* s", 1},
        {"b e e", "b e e", 0},
        {"frogs", "frogs", 0},
        {"leapfrog", "leapfrog", 0},
        {"greenslimey", "green*****y", 1},
        {"Xfrog", "X****", 1},
        {"frog2", "****2", 1},
        {"mooss", "*****", 1},
        {"a жаба", "a ****", 1},
        {"ЖАБА", "****", 1},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 makes a count that was never written fail, even where 0 is expected.
        int n = -1;
        EXPECT_EQ(filter(c.in, &n), c.out) << c.in;
        EXPECT_EQ(n, c.count) << c.in;
    }
    EXPECT_EQ(rnet_chat_filter_word_count(), 7);
    EXPECT_EQ(rnet_chat_filter_enabled(), 1);
}

TEST_F(ChatFilter, LinesLeftAlone) {
    // This line has 1,024 + 5 = 1,029 characters and is passed over; the next has 1,023 and is
    // filtered.
    EXPECT_EQ(filter(std::string(1024, 'x') + " frog"), std::string(1024, 'x') + " frog") << "over 1,024 characters";
    EXPECT_EQ(filter(std::string(1018, 'x') + " frog"), std::string(1018, 'x') + " ****");
    EXPECT_EQ(filter("frog \xC3\x28"), "frog \xC3\x28") << "malformed UTF-8";
    char out[8];
    EXPECT_EQ(rnet_chat_filter_copy(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // A cut inside a two-byte character keeps the line well formed, so it is still filtered.
    char cut[10];
    // The text takes 10 bytes and only 9 fit beside the terminator. The last letter would be
    // halved, so it is dropped whole, and the remaining "жаб" is not on the list.
    EXPECT_EQ(rnet_chat_filter_copy("a жаба", cut, sizeof cut), 0);
    EXPECT_STREQ(cut, "a жаб");
    EXPECT_EQ(rnet_chat_filter_copy("toad \xD0\xB6", cut, 7), 1);
    EXPECT_STREQ(cut, "**** ");
}

TEST_F(ChatFilter, SwitchedOff) {
    kv_test::ScopedSwitch off("RNET_CHAT_FILTER", "no");
    // SetUp loaded the list before the switch was set, so it is loaded again here.
    kv::rnet::chat_filter_reload(kWords);
    EXPECT_EQ(rnet_chat_filter_enabled(), 0);
    EXPECT_EQ(filter("frog"), "frog");
}

TEST(ChatFilterList, BuiltInListLoads) {
    kv::rnet::chat_filter_reload(nullptr);
    // A lower bound, so that words can be added without touching the test.
    EXPECT_GE(rnet_chat_filter_word_count(), 450);
    // An array and not a pointer to a literal, because the filter writes the stars into the line
    // itself.
    char line[] = "what the FUCK, you B1TCH";
    EXPECT_EQ(rnet_chat_filter_apply(line, sizeof line), 2);
    EXPECT_STREQ(line, "what the ****, you *****");
    char clean[] = "good game, well played";
    EXPECT_EQ(rnet_chat_filter_apply(clean, sizeof clean), 0);
    EXPECT_STREQ(clean, "good game, well played");
}

}  // namespace
