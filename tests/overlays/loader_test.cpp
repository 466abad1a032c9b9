// Loading modules from the cache: what is registered, what is refused and why, duplicate pairs,
// the back-end choice and the delay-slot rule.
#include "tests/overlays/ovl_fixture.h"

namespace ovl_test {
namespace {

using Loader = OverlayTest;

// Two stages are checked apart: init() only indexes the manifests, so three entries are known
// while nothing is registered, and load_one_dll() then loads the module and returns how many
// functions it registered.
TEST_F(Loader, LoadsTheGeneratedModuleAndRegistersEveryFunction) {
    const fs::path dll = install_plain();
    ASSERT_TRUE(init());
    // Not BIOS-resident: nothing is loaded until an address needs it.
    EXPECT_EQ(overlay_loader_registered_count(), 0);
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 3);
    EXPECT_EQ(overlay_loader_is_candidate(kSumDown), 1);  // indexed manifest entries count
    // Only function entries count as candidates; an address one instruction further in does not.
    EXPECT_EQ(overlay_loader_is_candidate(kSumDown + 4), 0);

    EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 3);
    EXPECT_EQ(overlay_loader_registered_count(), 3);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("-> 3 candidates"), std::string::npos)
        << overlay_loader_last_msg();
}

// Every case refuses with the same return value, 0, so the message is what tells the reasons
// apart. Each pass starts from a reset loader.
TEST_F(Loader, RefusesModulesThatDoNotMatchTheirManifest) {
    const std::string plain = generated_ranges("plain");
    const struct {
        const char* why;
        const char* module;
        std::string ranges;  // empty: no manifest at all
        const char* message;
    } cases[] = {
        {"no manifest", "plain", "", "no/empty manifest"},
        {"function the module lacks", "plain", plain + "F 80100100 0\nR 80100100 4\n",
         "manifest/export mismatch in"},
        {"pair line, no pair export", "plain", "P 99\n" + plain, "DLL/manifest pair mismatch"},
        {"pair export, no pair line", "pair", plain, "DLL/manifest pair mismatch"},
        {"wrong ABI", "bad_abi", plain, "ABI/flavor mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        overlay_loader_reset();
        const fs::path dll = install(c.module, "00100000_00000001", c.ranges);
        // Leaves the module without a .ranges file beside it, whatever install() did with the
        // empty text.
        if (c.ranges.empty()) fs::remove(dll.parent_path() / "00100000_00000001.ranges");
        ASSERT_TRUE(init());
        EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 0);
        EXPECT_NE(std::string(overlay_loader_last_msg()).find(c.message), std::string::npos) << overlay_loader_last_msg();
        EXPECT_EQ(overlay_loader_registered_count(), 0);
        EXPECT_TRUE(fs::exists(dll));  // a refused file is never deleted
        // All cases install under the same file name, so the folder is cleared to keep one case's
        // module and manifest out of the next.
        fs::remove_all(root_.path() / "game");
    }
}

TEST_F(Loader, ExtraExportWithoutManifestFunctionOnlyCounts) {
    // The manifest lists two of the three functions: the third export is "no manifest".
    std::string ranges = generated_ranges("plain");
    // Cuts at the last function line, which also drops the range lines behind it.
    ranges = ranges.substr(0, ranges.rfind("F "));
    const fs::path dll = install("plain", "00100000_00000002", ranges);
    ASSERT_TRUE(init());
    EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 2);
    uint32_t no_manifest = 0;
    overlay_loader_get_counters(nullptr, nullptr, &no_manifest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_EQ(no_manifest, 1u);
}

// Both files hold the same module and manifest and differ only in name, so the duplicate has to be
// recognised by content. The second load returns -1, which sets an alias apart from a refusal (0),
// and adds no candidates.
TEST_F(Loader, SecondCopyOfAPairIsAnAlias) {
    const std::string ranges = generated_ranges("pair");
    const fs::path a = install("pair", "00100000_0000000a", ranges);
    const fs::path b = install("pair", "00100000_0000000b", ranges);
    ASSERT_TRUE(init());
    EXPECT_EQ(load_one_dll(a.c_str(), nullptr), 3);
    EXPECT_EQ(load_one_dll(b.c_str(), nullptr), -1);
    EXPECT_EQ(overlay_loader_pair_aliases(), 1u);
    EXPECT_EQ(overlay_loader_registered_count(), 3);
}

TEST_F(Loader, ModuleWhoseBytesDifferRegistersStale) {
    const fs::path dll = install_plain();
    ASSERT_TRUE(init());
    psx_write_word(kSumDown, 0x24020001u);  // addiu v0, zero, 1
    EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 3);
    // The load still returns 3, but the count leaves out the function whose bytes in RAM no longer
    // match its manifest: 3 - 1 = 2.
    EXPECT_EQ(overlay_loader_registered_count(), 2);
}

void fake_native_a(CPUState* cpu) { cpu->gpr[2] = 0xA; }
void fake_native_b(CPUState* cpu) { cpu->gpr[2] = 0xB; }
void fake_native_c(CPUState* cpu) { cpu->gpr[2] = 0xC; }

TEST_F(Loader, ChainRunsTheHighestFlavorNewestFirst) {
    ASSERT_TRUE(init());
    g_overlay_region_floor = 0x98000u;
    PsxOverlayManifestFunc mf{};
    mf.entry = kAddStore;
    mf.f_seen = 1;
    mf.range_count = 1;
    mf.range_start[0] = kAddStore;
    mf.range_len[0] = 16;
    mf.crc = 0;  // filled below
    const uint8_t* ram = memory_get_ram_ptr() + (kAddStore & 0x1FFFFFu);
    mf.crc = crc32_compute(ram, 16);
    auto run = [&] {
        // Cleared first, so a value left by the previous dispatch cannot pass for a new result.
        cpu_.gpr[2] = 0;
        cpu_.pc = 0;
        EXPECT_EQ(overlay_loader_dispatch(&cpu_, kAddStore), 1);
        return cpu_.gpr[2];
    };
    ASSERT_EQ(cand_register(kAddStore, fake_native_a, &mf, 0, 1), 1);  // tcc
    EXPECT_EQ(run(), 0xAu);
    ASSERT_EQ(cand_register(kAddStore, fake_native_b, &mf, 0, 2), 1);  // gcc comes first
    EXPECT_EQ(run(), 0xBu);
    ASSERT_EQ(cand_register(kAddStore, fake_native_c, &mf, 0, 2), 1);  // newest gcc
    EXPECT_EQ(run(), 0xCu);
    // Newest first alone would give 0xA here; the lower flavor keeps this late arrival behind both
    // gcc candidates.
    ASSERT_EQ(cand_register(kAddStore, fake_native_a, &mf, 0, 1), 1);  // a tcc stays behind them
    EXPECT_EQ(run(), 0xCu);
}

// On MIPS the instruction after a jump or branch runs as part of it, so it must be covered by the
// hash too. In a 12-byte range, a jump in the second word has its slot at offset 8, inside; in the
// third word the slot is at offset 12, outside, and the range is refused.
TEST_F(Loader, DelaySlotRule) {
    uint8_t* ram = memory_get_ram_ptr();
    auto put = [&](uint32_t addr, std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) {
            std::memcpy(ram + addr, &w, 4);
            addr += 4;
        }
    };
    // A plain RAM offset, used both to place the words and as the start of the range.
    const uint32_t s = 0x120000;
    const struct {
        const char* why;
        std::initializer_list<uint32_t> words;
        uint32_t len;
        int ok;
    } cases[] = {
        {"plain code", {0x24020001u, 0x03E00008u, 0x00000000u}, 12, 1},
        {"jump whose slot is outside", {0x24020001u, 0x00000000u, 0x03E00008u}, 12, 0},
        {"branch-likely", {0x50800001u, 0x00000000u}, 8, 0},
        {"jump in a delay slot", {0x03E00008u, 0x08000000u, 0x00000000u}, 12, 0},
        {"odd REGIMM", {0x04820001u, 0x00000000u}, 8, 0},
    };
    for (const auto& c : cases) {
        // Wipes the previous case, so its words cannot be read behind a shorter one.
        std::memset(ram + s, 0, 32);
        put(s, c.words);
        const uint32_t start = s, len = c.len;
        EXPECT_EQ(ranges_delay_slots_hashed(&start, &len, 1), c.ok) << c.why;
    }
    const uint32_t start = s + 2, len = 8;
    EXPECT_EQ(ranges_delay_slots_hashed(&start, &len, 1), 0);  // unaligned
    // An empty list of ranges is refused, not passed as having nothing to check.
    EXPECT_EQ(ranges_delay_slots_hashed(&start, &len, 0), 0);
}

TEST_F(Loader, PublishedModulesMustLieInsideTheCache) {
    ASSERT_TRUE(init());
    const fs::path good = install_plain();
    TempDir other;
    const fs::path outside = other / "00100000_00000001.dll";
    fs::copy_file(module("plain"), outside);
    const fs::path dir = cache_dir();
    // The link's own name and folder are fine; only resolving it shows that the file lies
    // elsewhere.
    fs::create_symlink(outside, dir / "00100000_00000003.dll");
    fs::copy_file(module("plain"), dir / "module.dll");
    // Starts with the cache folder's path, so comparing prefixes as text would accept it. Extra
    // steps up are harmless, since the parent of the root is the root.
    const std::string climb = (dir / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".." / "..").string() + outside.string();
    // The last two lie inside the cache but fail on their names: one is not two hex numbers, the
    // other ends in a digit that is not hex.
    for (const std::string& p : {outside.string(), climb, (dir / "00100000_00000003.dll").string(),
                                 (dir / "module.dll").string(), (dir / "00100000_0000000x.dll").string()}) {
        EXPECT_EQ(published_path_valid(p.c_str(), nullptr), 0) << p;
        EXPECT_EQ(overlay_loader_prepare_published(p.c_str()), nullptr) << p;
    }
    // Through a detour that stays inside, it is the same file.
    const std::string detour = (dir / ".." / dir.filename() / good.filename()).string();
    char canon[1024];
    ASSERT_EQ(published_path_valid(detour.c_str(), canon), 1);
    EXPECT_EQ(fs::path(canon), fs::canonical(good));

    // Adoption takes two steps, prepare and commit. A commit during a load freeze registers
    // nothing, and it must not mark the file as loaded either: a fresh prepare and commit
    // afterwards still yields all 3 functions.
    PsxOverlayPublished* frozen = overlay_loader_prepare_published(good.c_str());
    ASSERT_NE(frozen, nullptr);
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(overlay_loader_commit_published(frozen), 0);
    overlay_loader_set_load_freeze(0);
    EXPECT_EQ(overlay_loader_registered_count(), 0);
    EXPECT_EQ(overlay_loader_commit_published(overlay_loader_prepare_published(good.c_str())), 3);
    // Once loaded, the same file is not adopted again.
    EXPECT_EQ(overlay_loader_commit_published(overlay_loader_prepare_published(good.c_str())), 0);
}

// The environment variable wins over the wanted setting, but an empty or unknown value is passed
// over: "bogus" with "tcc" gives 3 although gcc is present. Asking for gcc by name gives 1 even
// without gcc, while "auto" picks 1 or 3 by whether it is there.
TEST_F(Loader, BackendChoice) {
    const struct {
        const char* env;
        const char* wanted;
        int gcc;
        int result;
    } cases[] = {
        {nullptr, "gcc", 0, 1},      {nullptr, "tcc", 1, 3},   {nullptr, "auto-no-gcc", 1, 3},
        {nullptr, "", 1, 1},         {nullptr, nullptr, 0, 3}, {"gcc", "tcc", 0, 1},
        {"auto", "gcc", 0, 3},       {"auto", "tcc", 1, 1},    {"auto-no-gcc", "gcc", 1, 3},
        {"bogus", "tcc", 1, 3},      {"", "gcc", 0, 1},
    };
    // Has to come before the loop, because each resolve also stores its result as the active back
    // end.
    EXPECT_EQ(overlay_backend_active(), 0);
    for (const auto& c : cases) {
        kv_test::ScopedSwitch sw("PSX_OVERLAY_BACKEND", c.env);
        EXPECT_EQ(overlay_backend_resolve(c.wanted, c.gcc), c.result) << (c.env ? c.env : "-") << " " << (c.wanted ? c.wanted : "-");
        EXPECT_EQ(overlay_backend_active(), c.result);
    }
    EXPECT_STREQ(overlay_backend_name(1), "gcc");
    EXPECT_STREQ(overlay_backend_name(3), "tcc");
    EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
    // A number with no name of its own reads as "auto".
    EXPECT_STREQ(overlay_backend_name(9), "auto");
}

}  // namespace
}  // namespace ovl_test
