// Plug-in hooks of the committed plan, hooks at guest function entries and the services
// plug-in code reads its options and resources through.
#include "tests/mods/runtime_fixture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using namespace KelvarothV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Registers small lambdas as plug-ins and lets them append to one static call log, from which the
// tests read which hooks ran and in what order. Activation and vblank hooks run through a
// committed plan, so those tests register the hooks, commit a package naming them, then trigger
// the runtime. Function entry hooks are matched by guest address and need no plan. The registries
// and the log are process-wide, so the fixture clears them before a test and puts the saved
// plug-in registry back afterwards.
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

class Plugins : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        saved_ = registered_plugins();
        mod_clear_plugins_for_tests();
        mod_clear_function_entry_plugins_for_tests();
        calls().clear();
    }
    void TearDown() override {
        registered_plugins() = saved_;
        mod_clear_function_entry_plugins_for_tests();
        RuntimeTest::TearDown();
    }
    // One package whose feature carries an option "n", a resource "art" and the plug-ins named.
    void commit_with_plugins(const std::vector<std::string>& ids) {
        std::string tables = kFeatureOn +
                             "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\n"
                             "max = 999\ndefault = 42\n"
                             "[[resource]]\nfeature = \"f\"\nid = \"art\"\nlabel = \"A\"\n";
        for (const std::string& id : ids) tables += "[[plugin]]\nfeature = \"f\"\nid = \"" + id + "\"\n";
        add("p", tables);
        ASSERT_TRUE(init());
        std::string err;
        // The resource has to be chosen before the commit, since the hooks look it up through the
        // committed plan.
        ASSERT_TRUE(state().manager.set_feature_resource_path("p", "f", "art", dir_.write("art.png", "x"), &err));
        ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    }

    std::map<std::string, RegisteredPlugin> saved_;
};

void record_resource() {
    char path[256];
    // Logs the file name alone, because the folder in front of it is temporary.
    calls().push_back(psx_mod_current_resource_path("art", path, sizeof path) ? fs::path(path).filename().string()
                                                                               : "no resource");
}

}  // namespace

TEST_F(Plugins, RegistrationRules) {
    struct Case {
        std::string id;
        bool ok;
    };
    // Ids may have up to 96 characters. Dots and dashes are accepted inside an id, while a dot at
    // either end, an upper-case letter or a space is refused.
    const Case cases[] = {{"a", true},         {std::string(96, 'x'), true}, {"psx.cd-speed", true},
                          {"", false},         {std::string(97, 'x'), false}, {".a", false},
                          {"a.", false},       {"Abc", false},                {"a b", false}};
    for (const Case& c : cases) EXPECT_EQ(psx_mod_register_activation_plugin(c.id.c_str(), [] {}), c.ok) << c.id;
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, [] {}), 0);

    auto first = [] { calls().push_back("first"); };
    ASSERT_EQ(psx_mod_register_activation_plugin("one", first), 1);
    // A second activation hook under a taken id is refused and the first stays in place, which the
    // call below proves by logging "first".
    EXPECT_EQ(psx_mod_register_activation_plugin("one", [] { calls().push_back("second"); }), 0);
    mod_invoke_activation_plugin("one");
    EXPECT_THAT(calls(), testing::ElementsAre("first"));
    // The two hook kinds have separate slots: "one" is taken for activation but still free for
    // vblank.
    EXPECT_EQ(psx_mod_register_vblank_plugin("one", [] {}), 1);
    ASSERT_EQ(psx_mod_register_vblank_plugin("vblank-only", [] {}), 1);
    EXPECT_TRUE(mod_plugin_registered("vblank-only"));
    EXPECT_FALSE(mod_plugin_registered("unknown"));
    mod_invoke_vblank_plugin("unknown");  // nothing to call

    auto cb = [](CPUState*, uint32_t) {};
    EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80010000u, cb), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80010000u, cb), 0);
    // Entry hooks are told apart by id and address together, so "hook" is refused twice at
    // 0x80010000 but accepted at 0x80010004.
    EXPECT_EQ(psx_mod_register_function_entry_plugin("hook", 0x80010004u, cb), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80010000u, cb), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("x", 0, cb), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("x", 0x80010000u, nullptr), 0);
}

TEST_F(Plugins, PlanHooksRunInPlanOrderWithTheirResources) {
    ASSERT_TRUE(mod_register_activation_plugin("psx.a", [] {
        calls().push_back("a");
        record_resource();
    }));
    ASSERT_TRUE(mod_register_vblank_plugin("psx.a", [] { calls().push_back("a vblank"); }));
    ASSERT_TRUE(mod_register_vblank_plugin("psx.b", [] { calls().push_back("b vblank"); }));

    mod_runtime_on_vblank();  // no plan yet
    EXPECT_TRUE(calls().empty());

    // Lists b before a, the reverse of the registration order above, so the vblank log can show
    // which of the two orders the runtime follows.
    commit_with_plugins({"psx.b", "psx.a"});
    mod_runtime_activate_plugins();
    EXPECT_THAT(calls(), testing::ElementsAre("a", "art.png"));  // psx.b has no activation hook
    calls().clear();
    mod_runtime_on_vblank();
    EXPECT_THAT(calls(), testing::ElementsAre("b vblank", "a vblank"));
    // The runtime marks the plug-in whose hook is running and must clear that mark afterwards; the
    // resource lookup below then finds no owner and fails.
    EXPECT_EQ(state().current_plugin, nullptr);
    calls().clear();
    record_resource();  // outside a hook
    EXPECT_THAT(calls(), testing::ElementsAre("no resource"));
}

TEST_F(Plugins, FunctionEntriesRunWithoutAPlan) {
    ASSERT_EQ(psx_mod_register_function_entry_plugin(
                  "one", 0x80010000u, [](CPUState*, uint32_t a) { calls().push_back("one " + std::to_string(a)); }),
              1);
    ASSERT_EQ(psx_mod_register_function_entry_plugin("two", 0x80010000u, [](CPUState*, uint32_t) {
                  calls().push_back("two");
                  record_resource();
              }),
              1);
    CPUState* cpu = reinterpret_cast<CPUState*>(&calls());  // never dereferenced
    mod_runtime_function_entry(cpu, 0x00010000u);  // compared exactly: another segment is another address
    // The address matches here, so it is the null CPU pointer that keeps the hooks from running.
    mod_runtime_function_entry(nullptr, 0x80010000u);
    EXPECT_TRUE(calls().empty());
    mod_runtime_function_entry(cpu, 0x80010000u);
    // Hooks at the same address run in registration order. The address is logged as decimal,
    // 2147549184, and the resource lookup fails because no plan plug-in is current.
    EXPECT_THAT(calls(), testing::ElementsAre("one " + std::to_string(0x80010000u), "two", "no resource"));
}

TEST_F(Plugins, OptionValuesFitOrComeBackEmpty) {
    // Filled with text beforehand, so an empty string afterwards proves that the failing call
    // wrote the terminator itself.
    char buf[8] = "junk";
    EXPECT_EQ(psx_mod_option_value("p", "f", "n", buf, sizeof buf), 0);  // no plan
    EXPECT_STREQ(buf, "");
    commit_with_plugins({});
    const struct {
        const char* option;
        // "42" needs three bytes with its terminator. With two, the call fails and leaves an empty
        // string rather than a shortened "4".
        uint32_t size;
        int ok;
        const char* text;
    } cases[] = {
        {"n", 3, 1, "42"},
        {"n", 2, 0, ""},  // no room for the terminator
        {"missing", 8, 0, ""},
    };
    for (const auto& c : cases) {
        std::strcpy(buf, "junk");
        EXPECT_EQ(psx_mod_option_value("p", "f", c.option, buf, c.size), c.ok) << c.option << c.size;
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(psx_mod_option_value(nullptr, "f", "n", buf, sizeof buf), 0);
    // With size 0 there is no room even for a terminator, so just the return value is checked.
    EXPECT_EQ(psx_mod_option_value("p", "f", "n", buf, 0), 0);
}

TEST_F(Plugins, GuestServices) {
    psx_mod_write_word(0x80001000u, 0x11223344u);
    // Guest memory is little-endian: the word is stored as 44 33 22 11, so the first byte is 0x44
    // and the half at offset 2 is 0x1122.
    EXPECT_EQ(psx_mod_read_byte(0x80001000u), 0x44);
    EXPECT_EQ(psx_mod_read_half(0x80001002u), 0x1122);
    psx_mod_write_code_word(0xA0002000u, 0xDEADBEEFu);
    EXPECT_EQ(psx_mod_read_word(0x80002000u), 0xDEADBEEFu);
    // The code write went through the 0xA0000000 mirror, yet the mark carries the plain RAM offset
    // 0x2000 and the length 4. A single entry also shows that the ordinary word write above marked
    // nothing.
    EXPECT_THAT(FakeGuest::code_marks(), testing::ElementsAre(testing::Pair(0x2000u, 4u)));
    EXPECT_EQ(psx_mod_alloc_guest_memory(16, 4), 0u);  // no arena behind this fake
    EXPECT_EQ(psx_mod_game_started(), 0);
}
