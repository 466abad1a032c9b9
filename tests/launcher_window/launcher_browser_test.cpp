// The built-in file browser without a window: its pattern test, the folder listing (order,
// filter, an unreadable folder) and "Use selected file" by kind, including the save mode that
// creates a new memory card.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_widgets.h"
#include "launcher/launcher_model.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Drives the built-in file browser through plain function calls, with no window. The first checks
// call the pattern matcher and the folder lister directly and compare what they return. The others
// open a request on a launcher model with request_file_picker, set the folder or file text, call
// builtin_picker_use_selected and then look at the model, the error text or the stored result. The
// browser's own state is reached through functions that take no model, so it is shared by the
// whole process, and PsxModel resets it around each test that opens a request.
std::vector<std::string> names(const std::vector<PickerEntry>& v) {
    std::vector<std::string> out;
    for (const PickerEntry& e : v) out.push_back((e.folder ? "/" : "") + fs::path(e.path).filename().string());
    return out;
}

TEST(BuiltinBrowser, PatternTest) {
    // The star may stand for nothing, so ".cue" passes. The pattern has to reach the end of the
    // name, so "game.cue.txt" fails, and the dot counts, so plain "cue" fails too.
    const char* const disc[] = {"*.cue", "*.bin"};
    const char* const exact[] = {"SCPH1001.BIN"};
    // "noext" has no dot and still passes, so this pattern means every file and does not ask for a
    // dot in the name.
    const char* const any[] = {"*.*"};
    struct Case {
        const char* const* pats;
        int n;
        const char* path;
        bool want;
    } cases[] = {
        {disc, 2, "/a/GAME.CUE", true},
        {disc, 2, "/a/game.cue.txt", false},
        {disc, 2, "/a/track 02.Bin", true},
        {disc, 2, "/a/.cue", true},
        {disc, 2, "/a/cue", false},
        {nullptr, 0, "/a/anything.txt", true},  // no patterns: every file
        {exact, 1, "/x/scph1001.bin", true},    // no star: the whole name, ASCII case ignored
        {exact, 1, "/x/xscph1001.bin", false},
        {any, 1, "/x/noext", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(builtin_picker_matches_patterns(c.pats, c.n, c.path), c.want) << c.path;
}

TEST(BuiltinBrowser, ListingPutsFoldersFirstSortsByLowerCaseNameAndFilters) {
    TempDir t;
    fs::create_directory(t / "zeta");
    fs::create_directory(t / "Beta");
    // "alpha.cue" and "Alpha.cue" are two files only where file names are case-sensitive. The
    // counts below depend on that.
    for (const char* f : {"alpha.cue", "Alpha.cue", "alpha.bin", "GAME.CUE", "game.cue.txt", "notes.txt"}) t.write(f, "x");
    const char* const pats[] = {"*.cue", "*.bin"};
    bool opened = false;
    const auto listed = builtin_picker_list(t.path().c_str(), pats, 2, false, &opened);
    EXPECT_TRUE(opened);
    // "alpha.bin" < "alpha.cue" == "alpha.cue": the two equal keys keep either order.
    const std::vector<std::string> got = names(listed);
    // Two folders and four files: the filter drops "game.cue.txt" and "notes.txt". The assert
    // stops the test before a short list could be indexed past its end.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "/Beta");
    EXPECT_EQ(got[1], "/zeta");
    EXPECT_EQ(got[2], "alpha.bin");
    // Plain byte order would put "GAME.CUE" ahead of "alpha.bin", since capitals sort first, so
    // the last place shows that the lower-case key is used.
    EXPECT_EQ(got[5], "GAME.CUE");

    EXPECT_EQ(names(builtin_picker_list(t.path().c_str(), pats, 2, true, &opened)),
              (std::vector<std::string>{"/Beta", "/zeta"}));
    // With no patterns all six files pass, and with the two folders that makes 8.
    EXPECT_EQ(builtin_picker_list(t.path().c_str(), nullptr, 0, false, &opened).size(), 8u);

    // A folder that cannot be opened lists nothing and says so.
    EXPECT_TRUE(builtin_picker_list((t / "missing").c_str(), nullptr, 0, false, &opened).empty());
    // An empty list alone would look the same as an empty folder, so the flag has to tell the two
    // apart.
    EXPECT_FALSE(opened);
    EXPECT_TRUE(builtin_picker_list((t / "notes.txt").c_str(), nullptr, 0, false, &opened).empty());
    EXPECT_FALSE(opened);
}

// Owns a model set up from a PLAYSTATION descriptor. A raw pointer taken from m is valid only
// while this object lives.
struct PsxModel {
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    PsxModel() {
        RecompLauncherCDescriptor d{};
        d.system_label = "PLAYSTATION";
        d.offers_renderer = 1;
        launcher_model_init(m.get(), nullptr, &d, "");
        builtin_picker_reset();
    }
    // The refusal test ends with its request still open, and this reset keeps it from reaching the
    // next test.
    ~PsxModel() { builtin_picker_reset(); }
};

TEST(BuiltinBrowser, UseSelectedRefusesWithTheKindsMessageAndStaysOpen) {
    TempDir t;
    PsxModel pm;
    const fs::path txt = t.write("readme.txt", "x");
    const char* const bios[] = {"*.bin", "*.rom"};
    const char* const cue[] = {"*.cue"};
    // The rows cover four refusals: an existing file of the wrong type, a fitting name that does
    // not exist, a folder where a file is needed, and no text at all.
    struct Case {
        int kind;
        const char* const* pats;
        int n;
        std::string file;
        const char* message;
    } cases[] = {
        {kPickBios, bios, 2, txt.string(), "Select an existing BIOS image (.bin / .rom)."},
        {kPickBios, bios, 2, (t / "none.bin").string(), "Select an existing BIOS image (.bin / .rom)."},
        {kPickRom, cue, 1, t.path().string(), "Select an existing file matching this game's file types."},
        {kPickToolchainZip, nullptr, 0, "", "Select an existing toolchain .zip archive."},
    };
    for (const Case& c : cases) {
        // A refused request stays open, so from the second row on this call replaces one that is
        // still pending.
        request_file_picker(pm.m.get(), c.kind, nullptr, c.pats, c.n, nullptr, false);
        builtin_picker_set_file(c.file.c_str());
        EXPECT_FALSE(builtin_picker_use_selected(pm.m.get())) << c.file;
        EXPECT_TRUE(builtin_picker_open());
        EXPECT_STREQ(builtin_picker_error(), c.message);
    }
    EXPECT_FALSE(pm.m->rom_present);
}

TEST(BuiltinBrowser, UseSelectedAppliesByKind) {
    TempDir t;
    PsxModel pm;
    LauncherModel* m = pm.m.get();
    // The cue sheet names a game.bin that is never written, and the picks below are still expected
    // to succeed.
    const fs::path disc = t.write("game.cue", "FILE \"game.bin\" BINARY\n");

    // A disc-slot pick without a target closes and changes no slot.
    request_file_picker(m, kPickDiscSlot, nullptr, nullptr, 0, nullptr, false);
    builtin_picker_set_file(disc.c_str());
    EXPECT_TRUE(builtin_picker_use_selected(m));
    EXPECT_FALSE(builtin_picker_open());
    EXPECT_FALSE(m->rom_present);

    request_file_picker(m, kPickRom, nullptr, nullptr, 0, nullptr, true);
    EXPECT_TRUE(builtin_picker_inline());
    builtin_picker_set_file(disc.c_str());
    EXPECT_TRUE(builtin_picker_use_selected(m));
    EXPECT_STREQ(m->rom_path, disc.c_str());

    // Mod packages and folders wait for the page that asked, once.
    const fs::path pkg = t.write("pack.zip", "PK");
    request_file_picker(m, kPickModPackage, nullptr, nullptr, 0, nullptr, false);
    builtin_picker_set_file(pkg.c_str());
    EXPECT_TRUE(builtin_picker_use_selected(m));
    std::string got;
    // Asking for another kind must fail without using up the stored result, which the next line
    // still has to find.
    EXPECT_FALSE(builtin_picker_take_result(kPickFolder, &got));
    EXPECT_TRUE(builtin_picker_take_result(kPickModPackage, &got));
    EXPECT_EQ(got, pkg.string());
    EXPECT_FALSE(builtin_picker_take_result(kPickModPackage, &got));

    // A folder pick takes the folder shown when no entry is typed.
    request_file_picker(m, kPickFolder, nullptr, nullptr, 0, nullptr, false);
    // No file is set for this request, so the pack.zip path typed for the previous one must not
    // carry over.
    builtin_picker_set_dir(t.path().c_str());
    EXPECT_TRUE(builtin_picker_use_selected(m));
    EXPECT_TRUE(builtin_picker_take_result(kPickFolder, &got));
    EXPECT_EQ(got, t.path().string());
}

TEST(BuiltinBrowser, SaveModeCreatesANewCardAndNeverReplacesOne) {
    TempDir t;
    PsxModel pm;
    LauncherModel* m = pm.m.get();
    const char* const cards[] = {"*.mcd", "*.mcr", "*.mc"};
    const fs::path kept = t.write("old.mcd", "precious");
    struct Case {
        std::string typed;
        bool ok;
    } cases[] = {
        {"old.mcd", false},                          // exists: refused, file untouched
        {"new.txt", false},                          // not a card name
        {(t / "nowhere" / "x.mcd").string(), false},  // folder missing
        {"fresh.mcd", true},                         // a bare name lands in the folder shown
    };
    for (const Case& c : cases) {
        request_file_picker(m, kPickNewCard, "New memory card", cards, 3, nullptr, false);
        // The target is the index into memcard_path and memcard_created that the last two checks
        // read.
        builtin_picker_set_target(1);
        builtin_picker_set_dir(t.path().c_str());
        builtin_picker_set_file(c.typed.c_str());
        EXPECT_EQ(builtin_picker_use_selected(m), c.ok) << c.typed;
        // A refused row leaves the browser open, and an accepted one closes it.
        EXPECT_EQ(builtin_picker_open(), !c.ok) << c.typed;
    }
    EXPECT_EQ(TempDir::read(kept), "precious");
    // The new card is created at its full size of 131072 bytes, not as an empty file.
    EXPECT_EQ(fs::file_size(t / "fresh.mcd"), 128u * 1024u);
    EXPECT_STREQ(m->settings.memcard_path[1], (t / "fresh.mcd").c_str());
    EXPECT_TRUE(m->memcard_created[1]);
}

}  // namespace
