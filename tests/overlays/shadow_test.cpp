// The shadow comparison: a candidate under comparison runs in the interpreter, is replayed
// natively against the interpreter's accesses, and a difference makes it interpreter-only.
// Also the loader's folders for a game id that tries to climb out of the cache.
#include "runtime/core/icache.h"
#include "runtime/core/overlay_port.h"
#include "tests/overlays/ovl_fixture.h"

namespace ovl_test {
namespace {

constexpr uint32_t kRa = 0x80001234u;

class Shadow : public OverlayTest {
protected:
    void start() {
        ASSERT_TRUE(init()) << overlay_loader_last_msg();
        overlay_port_install(overlay_loader_port());
        cpu_.gpr[31] = kRa;
        cpu_.gpr[29] = 0x801FFF00u;
        // No load in flight, no instruction cache: the stand-in generator's modules charge one
        // cycle per instruction and keep no load scoreboard, as the interpreter does then.
        cpu_.load_prev_dest = cpu_.load_dest = 32;
        g_psx_icache_active = 0;
    }
    void TearDown() override {
        overlay_port_install(nullptr);
        OverlayTest::TearDown();
    }
    int add_store(uint32_t a, uint32_t b) {
        cpu_.pc = 0;
        cpu_.gpr[31] = kRa;
        cpu_.gpr[4] = a;
        cpu_.gpr[5] = b;
        cpu_.gpr[6] = 0x80101000u;
        return kv::ovl::overlay_loader_dispatch(&cpu_, kAddStore);
    }
    static uint64_t native() {
        uint64_t n = 0;
        overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
        return n;
    }
    static std::string dump() {
        static char buf[8192];
        overlay_loader_dump_shadow(buf, sizeof buf);
        return buf;
    }
    // The manifest lines of add_store alone, from the generated manifest.
    static std::string add_store_ranges() {
        std::istringstream in(generated_ranges("plain"));
        std::string line, out, keep;
        bool on = false;
        while (std::getline(in, line)) {
            if (line.rfind("F ", 0) == 0) on = line.find("80100000") != std::string::npos;
            if (line[0] == '#' || on) out += line + "\n";
        }
        return out;
    }
};

TEST_F(Shadow, AMatchingFunctionIsComparedThirtyTwoTimesThenRunsNatively) {
    kv_test::ScopedSwitch diff("PSX_OVERLAY_DIFF", "1");
    install_plain();
    start();
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(add_store(i, 1), 1) << dump();
        EXPECT_EQ(cpu_.gpr[2], uint32_t(i + 2));
        EXPECT_EQ(ram_word(0x80101000u), uint32_t(i + 1));
    }
    uint64_t calls = 0, divs = 0;
    overlay_loader_get_shadow_summary(&calls, &divs, nullptr);
    EXPECT_EQ(calls, 32u);
    EXPECT_EQ(divs, 0u) << dump();
    EXPECT_EQ(native(), 0u);  // every comparison kept the interpreter's result
    ASSERT_EQ(add_store(40, 2), 1);
    EXPECT_EQ(cpu_.gpr[2], 43u);
    EXPECT_EQ(native(), 1u);
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 32u);
}

TEST_F(Shadow, AWrongRegisterDivergesAndTheFunctionStaysInterpreted) {
    kv_test::ScopedSwitch diff("PSX_OVERLAY_DIFF", "1");
    install("wrong_result", generated_name("plain"), add_store_ranges());
    start();
    ASSERT_EQ(add_store(3, 4), 1);
    EXPECT_EQ(cpu_.gpr[2], 8u);  // the interpreter's result stands
    EXPECT_EQ(ram_word(0x80101000u), 7u);
    uint64_t divs = 0;
    uint32_t at = 0;
    overlay_loader_get_shadow_summary(nullptr, &divs, &at);
    EXPECT_EQ(divs, 1u);
    EXPECT_EQ(at, kAddStore & 0x1FFFFFFFu);
    const std::string d = dump();
    EXPECT_NE(d.find("\"kind\":2,\"index\":2,\"reg\":2,\"reg_native\":\"0x00000009\",\"reg_interp\":\"0x00000008\""),
              std::string::npos)
        << d;
    static char detail[2048];
    overlay_loader_dump_shadow_detail(detail, sizeof detail);
    EXPECT_NE(std::string(detail).find("{\"r\":2,\"name\":\"v0\",\"native\":\"0x00000009\",\"interp\":\"0x00000008\"}"),
              std::string::npos)
        << detail;
    // Never native again, even with the comparison off.
    overlay_loader_set_diff_mode(0);
    EXPECT_EQ(add_store(1, 1), 0);
    EXPECT_EQ(native(), 0u);
}

TEST_F(Shadow, WithATargetOnlyThatFunctionIsCompared) {
    kv_test::ScopedSwitch diff("PSX_OVERLAY_DIFF", "1");
    kv_test::ScopedSwitch target("PSX_OVERLAY_DIFF_ADDR", "0x80100010");
    install_plain();
    start();
    ASSERT_EQ(add_store(1, 2), 1);
    EXPECT_EQ(native(), 1u);  // add_store is not under comparison
    cpu_.pc = 0;
    cpu_.gpr[31] = kRa;
    cpu_.gpr[4] = 4;
    ASSERT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumDown), 1);
    EXPECT_EQ(cpu_.gpr[2], 10u);
    uint64_t calls = 0;
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(native(), 1u);
}

TEST_F(OverlayTest, AGameIdNeverNamesAFolderOutsideTheCache) {
    const fs::path root = root_.path() / "cache";
    fs::create_directories(root);
    ASSERT_EQ(overlay_loader_init(root.c_str(), "../../x", kConfigHash), 1);
    char dir[1024];
    ASSERT_TRUE(overlay_cache_dir(dir, sizeof dir, "gcc"));
    EXPECT_EQ(std::string(dir).rfind(root.string() + "/.._.._x/gcc/", 0), 0u) << dir;
    EXPECT_FALSE(fs::exists(root_.path() / "x"));
    for (const auto& e : fs::recursive_directory_iterator(root_.path()))
        EXPECT_EQ(e.path().string().rfind(root.string(), 0), 0u) << e.path();

    struct Case {
        const char* id;
        const char* plain;
    } cases[] = {{"..", "__"}, {".", "_"}, {"", "_"}, {"a/b\\c d", "a_b_c_d"}, {"SCUS-977.13", "SCUS-977.13"}};
    for (const Case& c : cases) {
        char out[64];
        psx_overlay_plain_game_id(c.id, out, sizeof out);
        EXPECT_STREQ(out, c.plain) << c.id;
    }
}

}  // namespace
}  // namespace ovl_test
