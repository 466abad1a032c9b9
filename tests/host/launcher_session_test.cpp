// A whole launcher session without a window: the model over the host's real checks and the mod
// provider, from start-up to the settings record and files that PLAY hands back to the host.
// Also the host checks themselves, on the demo disc, a BIOS of each kind and card files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/crc32.h"
#include "host/bios_disc.h"
#include "host/launcher_adapter.h"
#include "host/startup_config.h"
#include "runtime/core/dispatch.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_util.h"
#include "mods/runtime/mod_provider.h"
#include "mods/runtime/mod_runtime_state.h"
#include "tests/mods/zip_writer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// KV_BINARY_DIR comes from the build, and the demo disc must already lie in demo/ below this
// folder.
const std::string kBin = std::string(KV_BINARY_DIR) + "/bin";

// A 512 KiB image that stands for the build's retail BIOS while a test runs.
std::string retail_bytes() {
    // 524288 is 512 * 1024, the exact size the BIOS check asks for.
    std::string b(524288, '\0');
    // The cast keeps the low eight bits, giving 1, 14, 27 and so on. The pattern has to be the
    // same on each call, because the registered checksum and the file on disk are made by separate
    // calls.
    for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 13 + 1);
    return b;
}

// Swaps the registered BIOS images for one retail stand-in, or for none.
class BiosRegistry {
public:
    explicit BiosRegistry(bool with_retail) {
        // The present entries must be copied out before the replacement below, or the destructor
        // would have nothing to put back.
        for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) saved_.push_back(psx_bios_registry_at(i));
        const std::string bytes = retail_bytes();
        image_.rom_size = uint32_t(bytes.size());
        image_.rom_crc32 = crc32_compute(bytes.data(), bytes.size());
        image_.label = "SCPH1001";
        // The registry is given the address of backend_, which in turn points at image_, so both
        // are members and live until the destructor has taken them out again.
        backend_.image = &image_;
        const PsxBiosBackend* list[1] = {&backend_};
        psx_bios_registry_replace(list, with_retail ? 1 : 0);
    }
    // Runs at the end of the enclosing block, also when an ASSERT leaves the test early, so later
    // tests see the real registry.
    ~BiosRegistry() { psx_bios_registry_replace(saved_.data(), uint32_t(saved_.size())); }

private:
    std::vector<const PsxBiosBackend*> saved_;
    PsxBiosImage image_{};
    PsxBiosBackend backend_{};
};

// Gives each test an empty working folder and resets the process-wide state that the launcher, the
// bindings and the mod runtime share. Without this a test would see the game facts, key bindings
// or mods of the one before it.
class LauncherSession : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        kv::host::launcher_adapter_set_game(kv::host::LauncherGameFacts{});
        // The disc checks prefer a game description's per-disc serials and fingerprints.
        g_disc_serials.clear();
        g_disc_netplay_fps.clear();
        rui_psx_binds_forget_for_tests();
        rui_pad_binds_forget_for_tests();
        KelvarothV4::mod_runtime_state() = KelvarothV4::RuntimeMods{};
    }
    void TearDown() override {
        // Comes first so that no job of the model is still running while the state below is reset
        // and the working folder changes.
        launcher_model_wait_job_for_tests();
        rui_psx_binds_forget_for_tests();
        rui_pad_binds_forget_for_tests();
        KelvarothV4::mod_runtime_state() = KelvarothV4::RuntimeMods{};
        kv::host::launcher_adapter_set_game(kv::host::LauncherGameFacts{});
        // The process has to leave the temporary folder before dir_ is destroyed together with the
        // fixture.
        fs::current_path(old_cwd_);
    }
    TempDir dir_;
    fs::path old_cwd_;
};

TEST_F(LauncherSession, BiosChecks) {
    const fs::path retail = dir_.write("retail.bin", retail_bytes());
    // Right size but other content, so this file passes the length check and is judged by its
    // checksum. The next one is a single byte short and is judged by length alone.
    const fs::path other = dir_.write("other.bin", std::string(524288, '\x5A'));
    dir_.write("short.bin", std::string(524287, '\0'));
    RecompLauncherCBiosVerify out;
    {
        BiosRegistry reg(true);
        // A return of 1 means that `out` holds a verdict, not that the BIOS is good: the wrong,
        // short and missing files below return 1 as well and are told apart by the fields and the
        // message.
        ASSERT_EQ(qe_bios_verify(retail.c_str(), &out), 1);
        EXPECT_EQ(out.ok, 1);
        EXPECT_EQ(out.crc_mismatch, 0);
        EXPECT_STREQ(out.message, "SCPH1001.BIN (CRC OK).");
        ASSERT_EQ(qe_bios_verify(other.c_str(), &out), 1);
        EXPECT_EQ(out.ok, 0);
        EXPECT_EQ(out.not_in_build, 1);
        EXPECT_STREQ(out.message,
                     "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
        ASSERT_EQ(qe_bios_verify((dir_ / "short.bin").c_str(), &out), 1);
        EXPECT_STREQ(out.message, "BIOS must be exactly 512 KiB (got 524287). Use SCPH1001.BIN.");
        EXPECT_EQ(out.ok, 0);
        ASSERT_EQ(qe_bios_verify((dir_ / "missing.bin").c_str(), &out), 1);
        EXPECT_STREQ(out.message, "BIOS file not found.");
        EXPECT_EQ(qe_bios_verify("", nullptr), 0);
    }
    {
        // A build without images takes any 512 KiB file and says how it differs.
        BiosRegistry none(false);
        // This is the file that was refused a moment ago as not in the build. Only the registry
        // has changed.
        ASSERT_EQ(qe_bios_verify(other.c_str(), &out), 1);
        EXPECT_EQ(out.ok, 1);
        EXPECT_EQ(out.crc_mismatch, 1);
        char want[160];
        std::snprintf(want, sizeof want, "CRC32 %08X (validated dump is SCPH1001 CRC32 37157331).",
                      crc32_compute(std::string(524288, '\x5A').data(), 524288));
        EXPECT_STREQ(out.message, want);
    }

    qe_np_set_session_bios_token("scph1001");
    EXPECT_STREQ(kv::host::launcher_adapter_session_bios(), "scph1001");
    // The second token replaces the first, so the name set before it must no longer be reported.
    qe_np_set_session_bios_token("OPENBIOS");
    EXPECT_STREQ(kv::host::launcher_adapter_session_bios(), "");
}

TEST_F(LauncherSession, DiscAndCardChecks) {
    RecompLauncherCDiscVerify d;
    // SetUp has put default game facts in place, so no particular serial is asked for and the demo
    // disc gets verdict 1.
    ASSERT_EQ(qe_disc_verify((kBin + "/demo/demo.cue").c_str(), &d), 1);
    EXPECT_EQ(d.iso_found, 1);
    EXPECT_EQ(d.netplay_disc_ok, 1);
    EXPECT_STREQ(d.fingerprint, "");
    EXPECT_EQ(d.verdict, 1);

    // A disc whose serial differs from the expected one is not usable; a disc without one
    // shows the serial this build expects.
    kv::host::LauncherGameFacts facts;
    facts.expected_serial = "SLUS-99999";
    // The facts are global to the adapter and have to be set before the check that should use
    // them. The same demo.cue that got verdict 1 above now gets 3.
    kv::host::launcher_adapter_set_game(facts);
    ASSERT_EQ(qe_disc_verify((kBin + "/demo/demo.cue").c_str(), &d), 1);
    EXPECT_EQ(d.verdict, 3);
    EXPECT_STREQ(d.serial, "SLUS-99999");
    // Nothing in this test writes garbage.bin, so the path leads to no file. The call still
    // returns 1 and puts the refusal into the verdict.
    ASSERT_EQ(qe_disc_verify((dir_ / "garbage.bin").c_str(), &d), 1);
    EXPECT_EQ(d.verdict, 3);
    EXPECT_EQ(qe_disc_verify("", &d), 0);

    // A blank card from the launcher's writer is formatted with no save.
    ASSERT_EQ(recompui_memcard_format_file((dir_ / "c.mcd").c_str()), 0);
    RecompLauncherCMemcard c;
    ASSERT_EQ(qe_memcard_inspect((dir_ / "c.mcd").c_str(), &c), 1);
    EXPECT_EQ(c.formatted, 1);
    EXPECT_EQ(c.used_blocks, 0);
    // `c` still holds formatted = 1 from the good card, so the 0 below proves that a missing file
    // overwrites the old answer.
    ASSERT_EQ(qe_memcard_inspect((dir_ / "none.mcd").c_str(), &c), 1);
    EXPECT_EQ(c.formatted, 0);

    qe_rui_set_sidecar_paths("");
    EXPECT_EQ(kv::host::launcher_adapter_keybinds_path(), (exe_dir_from_argv("") / "keybinds.ini").string());
    EXPECT_EQ(kv::host::launcher_adapter_config_ini_path(), (exe_dir_from_argv("") / "config.ini").string());
}

TEST_F(LauncherSession, AWholeSessionEndsInTheRecordsAndFilesTheHostReads) {
    std::string err;
    // The game id must equal the game_id in the manifest further down, which names this game as
    // the mod's target.
    ASSERT_TRUE(KelvarothV4::mod_runtime_initialize(dir_ / "mods", "KVDEMO-01", 0x80010000u, fs::path(), &err)) << err;
    BiosRegistry reg(true);
    const std::string disc = (fs::path(kBin) / "demo/demo.cue").string();
    // The file has the same bytes as the registered image, which is why the BIOS is later accepted
    // without a checksum warning or a question.
    const std::string bios = dir_.write("SCPH1001.BIN", retail_bytes()).string();
    // The descriptor takes c_str() pointers from these strings, so they are named variables that
    // last for the whole test.
    const std::string keybinds = (dir_ / "keybinds.ini").string(), config = (dir_ / "config.ini").string();
    static const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
    RecompLauncherCDescriptor d{};
    d.title = "Demo";
    d.system_label = "PLAYSTATION";
    d.system_id = "psx";
    d.media_noun = "Disc";
    d.player_count = 2;
    d.keybinds_ini_path = keybinds.c_str();
    d.config_ini_path = config.c_str();
    d.offers_pad_modes = d.offers_per_player_pad_mode = 1;
    d.offers_window_size = d.offers_renderer = d.offers_supersampling = d.offers_antialiasing = 1;
    d.offers_bios_choice = 1;
    d.offers_deadzone = 1;
    d.offers_rewind = d.offers_vsync = 1;
    d.renderer_labels = kRenderers;
    d.renderer_count = 3;
    // The model reaches the host only through these hooks, and here they are the real checks, not
    // stubs.
    d.verify_bios = qe_bios_verify;
    d.verify_disc = qe_disc_verify;
    d.inspect_memcard = qe_memcard_inspect;
    d.mod_provider = mod_runtime_launcher_provider();
    // The starting values decide the results checked at the end: volume begins at 0, so a step of
    // 70 gives 70, and toggling renderer 1 gives 2.
    RecompLauncherCSettings host{};
    host.output_mode = 2;
    host.scale = 4;
    host.window_width = 1280;
    host.renderer = 1;
    host.player_source[0] = 1;
    // Only the path is set and the file is not created. The model must report the card as not
    // valid yet, but still hand it back as enabled.
    std::snprintf(host.memcard_path[0], sizeof host.memcard_path[0], "%s", (dir_ / "card1.mcd").c_str());

    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), &host, &d, disc.c_str());
    // Needs an initialised model. The test itself writes neither keybinds.ini nor input.ini, yet
    // both must exist afterwards.
    launcher_binds_load(m.get(), d.config_ini_path, d.keybinds_ini_path);
    EXPECT_EQ(m->profile, &kSystemProfilePsx);
    EXPECT_EQ(m->disc_info.iso_found, 1);
    EXPECT_EQ(m->disc_info.verdict, 1);
    EXPECT_TRUE(fs::exists(dir_ / "keybinds.ini"));
    EXPECT_TRUE(fs::exists(dir_ / "input.ini"));

    // Media and cards.
    launcher_model_request_bios_path(m.get(), bios.c_str());
    EXPECT_TRUE(m->bios_ok) << m->bios_message;
    EXPECT_FALSE(m->bios_crc_mismatch);
    EXPECT_FALSE(m->bios_confirm_open);
    // Slots count from 0, so this makes the second card, creates its file and selects it in one
    // step.
    EXPECT_EQ(launcher_model_new_memcard(m.get(), 1, (dir_ / "card2.mcd").c_str()), 1);
    EXPECT_TRUE(m->memcard_valid[1]);
    EXPECT_FALSE(m->memcard_valid[0]);  // card 1 does not exist yet

    // Settings, bindings and a hotkey.
    launcher_model_toggle_renderer(m.get());
    launcher_model_cycle_supersampling(m.get());
    launcher_model_volume_delta(m.get(), 70);
    launcher_model_open_config(m.get(), 0);
    // The key is given twice, to the model's capture and to the bindings. Button 6 with key 44
    // then shows as "Space" in the label, as 44 in the settings record and as "cross     = Space"
    // in keybinds.ini.
    launcher_model_begin_capture(m.get(), 6);
    launcher_model_set_captured_key(m.get(), 44);
    launcher_binds_set_button(m.get(), 1, 6, 44);
    launcher_model_cancel_capture(m.get());
    // Comes out in config.ini as "DisplayPerf = Ctrl+G", so 9 picks the action and 0x0040 stands
    // for Ctrl.
    launcher_binds_set_hotkey(m.get(), 9, 'g', 0x0040);
    EXPECT_STREQ(m->key_label[0][6], "Space");

    // Mods through the provider: install, switch a feature, commit for the chosen disc.
    RecompLauncherCModProvider* p = m->mod_provider;
    // The ids "demo.look" and "f" are the ones that feature_enable is called with below.
    const std::string manifest =
        "format_version = 6\nid = \"demo.look\"\nversion = \"1.0.0\"\nname = \"Look\"\n[[target]]\ngame_id = "
        "\"KVDEMO-01\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";
    const fs::path zip = dir_.write("look.zip", mod_test::zip_archive({{"manifest.toml", manifest}}));
    // The order matters: a feature can be switched only in an installed mod, and commit comes last
    // so that it sees the choice. On failure the provider's own error text is printed.
    ASSERT_EQ(p->install(p->user_data, zip.c_str()), 1) << p->error(p->user_data);
    ASSERT_EQ(p->feature_enable(p->user_data, "demo.look", "f", 1), 1) << p->error(p->user_data);
    ASSERT_TRUE(launcher_model_can_launch(m.get()));
    ASSERT_EQ(p->commit(p->user_data, launcher_model_rom_path(m.get())), 1) << p->error(p->user_data);

    // PLAY: pad profiles, side files and the settings record.
    launcher_binds_prepare_psx_launch(m.get(), nullptr, 0);
    lm_persist_setup_sidecars(m.get());
    // Starts zeroed, so the non-zero values checked below can only come from the commit.
    RecompLauncherCSettings back{};
    launcher_model_commit(m.get(), &back);
    EXPECT_EQ(back.renderer, 2);
    EXPECT_EQ(back.supersampling, 2);
    EXPECT_EQ(back.volume, 70);
    EXPECT_EQ(back.key_binds[0][6], 44);
    EXPECT_STREQ(back.bios_path, bios.c_str());
    EXPECT_STREQ(back.memcard_path[1], (dir_ / "card2.mcd").c_str());
    EXPECT_EQ(back.memcard_enabled[0], 1);
    EXPECT_EQ(back.pad_mode[0], 2);  // the keyboard plays digital
    // No folder was passed for the two .cfg files. They land in dir_ because SetUp made it the
    // working folder.
    EXPECT_EQ(TempDir::read(dir_ / "rom.cfg"), disc + "\n");
    EXPECT_EQ(TempDir::read(dir_ / "bios.cfg"), bios + "\n");
    EXPECT_NE(TempDir::read(dir_ / "keybinds.ini").find("cross     = Space\n"), std::string::npos);
    EXPECT_NE(TempDir::read(dir_ / "config.ini").find("[KeyMap]\nDisplayPerf = Ctrl+G\n"), std::string::npos);
    EXPECT_NE(TempDir::read(dir_ / "mods/state.toml").find("demo.look"), std::string::npos);
}

}  // namespace
