// The switch registry: each rule's reading, defaults, the values named on standard error,
// and the environment read at start-up.
#include "config/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

using kv::Switch;

// Switch values outlive a single test, so the fixture notes each switch changed through set() and
// unsets it afterwards. Unsetting brings back the registry's default, not whatever value the
// switch held before the test.
class SwitchesTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Switch s : touched_) kv::switch_set(s, nullptr);
    }
    // A null value unsets the switch. The set keeps one entry per switch, however many table rows
    // use it, so TearDown clears it once.
    void set(Switch s, const char* v) {
        touched_.insert(s);
        kv::switch_set(s, v);
    }
    std::set<Switch> touched_;
};

TEST_F(SwitchesTest, EachBooleanRuleReadsItsValues) {
    struct Case {
        Switch sw;
        const char* value;  // nullptr: unset
        bool on;
    };
    // The pairs pin down how much of the text a rule looks at. Headless is off for "0x" but on for
    // "no", so a leading 0 decides and not the word. IdleSkip takes "10" as on through its leading
    // 1, while SpuSampleEvents compares the whole text, so "00" is on.
    const Case cases[] = {
        // kFlag, default off and default on: an empty value is unset.
        {Switch::Headless, nullptr, false}, {Switch::Headless, "", false}, {Switch::Headless, "0", false},
        {Switch::Headless, "0x", false},    {Switch::Headless, "1", true}, {Switch::Headless, "no", true},
        {Switch::Icache, nullptr, true},    {Switch::Icache, "", true},    {Switch::Icache, "0", false},
        {Switch::Icache, "yes", true},
        // kFirstIsOne
        {Switch::IdleSkip, "1", true}, {Switch::IdleSkip, "10", true}, {Switch::IdleSkip, "yes", false},
        {Switch::IdleSkip, "2", false},
        // kNotExactZero
        {Switch::SpuSampleEvents, nullptr, true}, {Switch::SpuSampleEvents, "", true},
        {Switch::SpuSampleEvents, "0", false},    {Switch::SpuSampleEvents, "00", true},
        // kYesLetter: the empty value is a value, and off.
        {Switch::AudioShadow, "", false}, {Switch::AudioShadow, "Yes", true}, {Switch::AudioShadow, "off", true},
        {Switch::AudioShadow, "false", false},
        // kWord
        {Switch::DevInput, " On ", true}, {Switch::DevInput, "TRUE", true}, {Switch::DevInput, "enabled", false},
        // kPresent: set at all, even empty or "0".
        {Switch::LauncherBootTiming, nullptr, false}, {Switch::LauncherBootTiming, "", true},
        {Switch::LauncherBootTiming, "0", true},
    };
    for (const Case& c : cases) {
        set(c.sw, c.value);
        EXPECT_EQ(kv::switch_on(c.sw), c.on) << kv::switch_info(c.sw).name << "=" << (c.value ? c.value : "(unset)");
    }
}

// The caller's fallback counts while the switch is unset or empty. Once the switch holds "0", a
// fallback of true loses and the raw text can still be read.
TEST_F(SwitchesTest, OwnersFallbackAppliesOnlyWhileUnset) {
    set(Switch::HleScheduler, nullptr);
    EXPECT_TRUE(kv::switch_on_or(Switch::HleScheduler, true));
    EXPECT_FALSE(kv::switch_on_or(Switch::HleScheduler, false));
    EXPECT_FALSE(kv::switch_on(Switch::HleScheduler)) << "a default in parentheses is the owner's";
    set(Switch::HleScheduler, "");
    EXPECT_TRUE(kv::switch_on_or(Switch::HleScheduler, true));
    set(Switch::HleScheduler, "0");
    EXPECT_FALSE(kv::switch_on_or(Switch::HleScheduler, true));
    EXPECT_TRUE(kv::switch_is_set(Switch::HleScheduler));
    EXPECT_STREQ(kv::switch_text(Switch::HleScheduler), "0");
}

TEST_F(SwitchesTest, NumbersAndTheirDefaults) {
    struct Case {
        Switch sw;
        const char* value;
        int64_t n;
    };
    // Whole numbers follow C prefixes: "0x20000" is hexadecimal, and "0100" is octal, giving 64.
    // Text without digits gives 0, not the default, so FiberStackKb reads "x" as 0 although unset
    // means 1024.
    const Case cases[] = {
        {Switch::FiberStackKb, nullptr, 1024}, {Switch::FiberStackKb, "", 1024}, {Switch::FiberStackKb, "300", 300},
        {Switch::FiberStackKb, "x", 0},        {Switch::PollProof, "07", 7},     {Switch::PollProof, "-5", -5},
        {Switch::OverlayRegionFloor, "0x20000", 0x20000}, {Switch::OverlayRegionFloor, "0100", 64},
        {Switch::XprobeWarmup, nullptr, 0},
    };
    for (const Case& c : cases) {
        set(c.sw, c.value);
        EXPECT_EQ(kv::switch_int(c.sw), c.n) << kv::switch_info(c.sw).name << "=" << (c.value ? c.value : "(unset)");
    }
    set(Switch::Vsync, nullptr);
    EXPECT_EQ(kv::switch_int_or(Switch::Vsync, 2), 2);
    set(Switch::Vsync, "0");
    // Zero is a value like others and must not be taken for unset.
    EXPECT_EQ(kv::switch_int_or(Switch::Vsync, 2), 0);
    set(Switch::ScanlineStrength, "0.25");
    EXPECT_DOUBLE_EQ(kv::switch_real_or(Switch::ScanlineStrength, 1.0), 0.25);
    set(Switch::ScanlineStrength, "dim");
    // For real numbers, unreadable text yields the caller's fallback, unlike the 0 that switch_int
    // gives for "x".
    EXPECT_DOUBLE_EQ(kv::switch_real_or(Switch::ScanlineStrength, 1.0), 1.0);
}

TEST_F(SwitchesTest, UnclearValuesAreNamedOnStandardError) {
    struct Case {
        Switch sw;
        const char* value;
        const char* said;  // nullptr: nothing said
    };
    const Case cases[] = {
        {Switch::Headless, "1", nullptr},
        {Switch::Headless, "off", "PSX_HEADLESS='off' reads as on"},
        {Switch::Headless, "maybe", "PSX_HEADLESS='maybe' is not an on/off value; read as on"},
        {Switch::IdleSkip, "yes", "PSX_IDLE_SKIP='yes' reads as off"},
        {Switch::SpuSampleEvents, "00", "PSX_SPU_SAMPLE_EVENTS='00' reads as on"},
        {Switch::FiberStackKb, "2048", nullptr},
        {Switch::FiberStackKb, "12k", "PSX_FIBER_STACK_KB='12k' is not a whole number; read as 12"},
        {Switch::OverlayRegionFloor, "0xZZ", "PSX_OVERLAY_REGION_FLOOR='0xZZ' is not a whole number"},
        {Switch::ScanlineStrength, "dim", "PSX_SCANLINE_STRENGTH='dim' is not a number; ignored"},
        {Switch::FastForwardSpeed, "max", nullptr},
    };
    for (const Case& c : cases) {
        // The complaint is printed while the switch is being set, so capturing has to start before
        // set().
        testing::internal::CaptureStderr();
        set(c.sw, c.value);
        const std::string err = testing::internal::GetCapturedStderr();
        // A message is matched as a part of the output, leaving room for text around it, but
        // silence has to be complete.
        if (c.said)
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(SwitchesTest, TheEnvironmentIsReadWhenAsked) {
    setenv("PSX_RECURSION_LIMIT", "99", 1);
    kv::switches_read_environment();
    // switches_read_environment() goes around set(), so the switch is entered by hand for TearDown
    // to clear.
    touched_.insert(Switch::RecursionLimit);
    EXPECT_EQ(kv::switch_int(Switch::RecursionLimit), 99);
    setenv("PSX_RECURSION_LIMIT", "40", 1);
    EXPECT_EQ(kv::switch_int(Switch::RecursionLimit), 99) << "read once, not at each query";
    unsetenv("PSX_RECURSION_LIMIT");
    kv::switches_read_environment();
    // Reading again with the variable gone drops the earlier 99 and brings back the default of
    // 256.
    EXPECT_EQ(kv::switch_int(Switch::RecursionLimit), 256);
}

TEST(SwitchRegistry, NamesAreUniqueAndHelpListsEverySwitch) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    kv::switches_print_help(f);
    // The stream fills in buf and len reliably only once it is flushed or closed, so the text is
    // copied after fclose. The buffer comes from malloc and belongs to the caller, hence the free.
    std::fclose(f);
    const std::string help(buf, len);
    std::free(buf);
    std::set<std::string> names;
    for (size_t i = 0; i < size_t(Switch::kCount); ++i) {
        const kv::SwitchInfo& info = kv::switch_info(Switch(i));
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        // The spaces on both sides keep a name from matching inside a longer one that begins the
        // same way.
        EXPECT_NE(help.find(std::string("  ") + info.name + " "), std::string::npos) << info.name;
        EXPECT_NE(info.help[0], '\0') << info.name;
        Switch back{};
        // Looking the name up again must lead to the same enumerator, which ties the table's order
        // to the enum.
        ASSERT_TRUE(kv::switch_by_name(info.name, &back));
        EXPECT_EQ(back, Switch(i));
    }
    EXPECT_FALSE(kv::switch_by_name("PSX_NO_SUCH_SWITCH", nullptr));
}

}  // namespace
