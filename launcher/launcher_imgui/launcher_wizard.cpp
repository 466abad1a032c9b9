// The first-run setup wizard: a view of the model's setup state (build tools, BIOS, disc and
// generate steps) that only calls model operations; the long jobs run on the model's worker and
// replace the wizard by the progress dialog while they run.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace {

// Texts go through here before printf-style formatting, so a translation has to keep the same %
// conversions in the same order. Where the key carries a "##…" suffix, ImGui hides that part but
// uses it for the widget's ID, so a translation has to keep it too.
const char* T(const char* s) { return launcher_i18n_text(s); }

// The lengths of these pattern arrays are written as literals where the pickers are called (2, 1,
// 3 and 7), so adding or removing a pattern means changing the count there as well.
const char* const kBiosPatterns[] = {"*.bin", "*.rom"};
const char* const kZipPatterns[] = {"*.zip"};
const char* const kPsxDiscPrep[] = {"*.cue", "*.bin", "*.car"};
const char* const kDumpPatterns[] = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};

// Build settings: where the portable tools and the disc-dumping tool are published.
constexpr const char* kToolchainRepoLabel = "kelvaroth/cmake-clang-v1";
constexpr const char* kToolchainRepoUrl = "https://example.invalid/kelvaroth/cmake-clang-v1";
constexpr const char* kToolchainReleasesUrl = "https://example.invalid/kelvaroth/cmake-clang-v1/releases";
constexpr const char* kDumpToolUrl = "https://example.invalid/disc-dumping-tool";

// Substring search that ignores ASCII case by setting bit 0x20 on both sides: "PlayStation"
// matches "PLAYSTATION", while digits such as the 1 in "PS1" already have the bit and stay as they
// are. The h[i] test stops at the end of the text, where a terminator with the bit set would
// otherwise equal a space. An empty haystack gives false.
bool has_ci(const char* hay, const char* needle) {
    const size_t n = std::strlen(needle);
    for (const char* h = hay; *h; ++h) {
        size_t i = 0;
        while (i < n && h[i] && (h[i] | 0x20) == (needle[i] | 0x20)) ++i;
        if (i == n) return true;
    }
    return false;
}

// Null and empty titles are treated alike, so the sentences built from this name never have a hole
// in them.
const char* game_name(const LauncherModel* m) { return m->title && *m->title ? m->title : T("this game"); }
const char* noun(const LauncherModel* m) { return m->media_noun && *m->media_noun ? m->media_noun : "ROM"; }
// The size text doubles as a state: "--" means that no size is known for the file. The disc and
// generate steps then refuse the file even though a path is set.
bool size_unknown(const LauncherModel* m) { return std::strcmp(m->rom_size_text, "--") == 0; }

// The text is passed as an argument to "%s", so a percent sign in a path or message prints
// literally. Line wrapping comes from the wrap position that draw_setup_wizard pushes around the
// steps.
void muted(const LauncherTheme* th, const char* text) { ImGui::TextColored(v4(th->text_muted), "%s", text); }
void gap(float h) { ImGui::Dummy(ImVec2(0, h)); }
void marker(bool ok, const LauncherTheme* th) {
    if (ok) ImGui::TextColored(v4(th->ok), "%s", T("OK"));
    else ImGui::TextColored(v4(th->warn), "%s", T("Needed"));
}

// Status and error are independent and can both appear. An empty one adds neither text nor its
// gap, so the layout closes up when there is nothing to report.
void job_lines(const LauncherModel* m, const LauncherTheme* th) {
    if (m->job_status[0]) {
        gap(8);
        ImGui::TextColored(v4(th->ok), "%s", m->job_status);
    }
    if (m->job_error[0]) {
        gap(6);
        ImGui::TextColored(v4(th->warn), "%s", m->job_error);
    }
}

// The click result is held in a variable because the padding has to be popped before returning; an
// unbalanced style stack would affect the widgets drawn afterwards.
bool wide_button(const char* label, float w, float h = 32) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
    const bool r = ImGui::Button(label, ImVec2(w, h));
    ImGui::PopStyleVar();
    return r;
}

// One page serves both the first installation and an update. It counts as an update only when a
// toolchain is ready, a newer one is available and the user has not skipped it; that single flag
// then picks the texts, the colour and the extra Skip button.
void toolchain_step(LauncherModel* m, const LauncherTheme* th) {
    const bool update = m->toolchain_ready && m->toolchain_update_available && !m->toolchain_update_skipped;
    ImGui::TextColored(v4(th->accent), "%s", T(update ? "Toolchain update" : "Build tools"));
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  T(update ? "%s found a newer portable cmake/clang pack. Update now (recommended), keep your current "
                             "install for this session, or install from an offline zip."
                           : "%s builds game sources on your machine. Install the portable cmake/clang pack "
                             "(cmake-clang-v1), or provide a matching zip for offline setup."),
                  game_name(m));
    muted(th, buf);
    gap(12);
    ImGui::TextUnformatted(T("1. Portable toolchain"));
    muted(th, T("Automatic download pulls the latest cmake-clang-v1 release and caches it for reuse across titles (no "
                "per-game version pin). Uncheck to browse a local zip instead (for offline machines, grab a release "
                "asset from the repo below)."));
    // Also shown outside an update as soon as either text is known; the one that is missing
    // appears as a dash, for example "Installed: —   Latest: …".
    if (update || m->toolchain_version[0] || m->toolchain_note[0]) {
        gap(4);
        std::snprintf(buf, sizeof buf, T("Installed: %s   Latest: %s"),
                      m->toolchain_version[0] ? m->toolchain_version : "\xE2\x80\x94",
                      m->toolchain_note[0] ? m->toolchain_note : "\xE2\x80\x94");
        ImGui::TextColored(v4(update ? th->warn : th->ok), "%s", buf);
    }
    gap(4);
    muted(th, T("Source / manual download:"));
    ImGui::SameLine();
    setup_url_link(th, kToolchainRepoLabel, kToolchainRepoUrl);
    gap(6);
    // ImGui edits a bool while the model keeps an int, so the value is copied out and written back
    // only on a change. Turning the download on also clears the last job error, which would
    // otherwise stay on screen beside the new choice.
    bool dl = m->toolchain_download != 0;
    if (ImGui::Checkbox(T(update ? "Download toolchain update##tc" : "Download latest portable toolchain##tc"), &dl)) {
        m->toolchain_download = dl ? 1 : 0;
        if (dl) m->job_error[0] = '\0';
    }
    // Reads the model and not the local dl, so unticking the box reveals the zip row in the same
    // frame.
    if (!m->toolchain_download) {
        gap(8);
        ImGui::TextUnformatted(T("Toolchain zip"));
        muted(th, T("Download a cmake-clang-v1-*.zip from the toolchain repository's releases:"));
        setup_url_link(th, T("Toolchain releases"), kToolchainReleasesUrl);
        gap(4);
        marker(m->toolchain_zip_path[0] != 0, th);
        ImGui::SameLine();
        char shown[320];
        elide_left(m->toolchain_zip_path[0] ? m->toolchain_zip_path : T("(none selected)"), 320, shown, sizeof shown);
        ImGui::TextColored(v4(m->toolchain_zip_path[0] ? th->text : th->text_muted), "%s", shown);
        ImGui::SameLine();
        if (wide_button(T("Browse zip…##tc"), 128))
            request_file_picker(m, kPickToolchainZip, "Select cmake-clang-v1 toolchain zip", kZipPatterns, 1,
                                "Toolchain zip archives", true);
    }
    job_lines(m, th);
    gap(14);
    // Evaluated once before the button, so that BeginDisabled, the button and the tooltip below
    // all agree within this frame.
    const bool can = launcher_model_can_advance_toolchain(m);
    ImGui::BeginDisabled(!can);
    if (ImGui::Button(T(update ? "Update##tc_next" : "Next##tc_next"), ImVec2(140, 34))) {
        launcher_model_start_ensure_toolchain(m);
        // The popup closes only if a job is really running afterwards, which clears the way for
        // the progress dialog on the next frame. If nothing was started, the page stays open and
        // job_lines can show an error.
        if (m->job_running) ImGui::CloseCurrentPopup();
    }
    ImGui::EndDisabled();
    // A disabled item does not normally report hovering, hence the flag. The test refers to the
    // last item drawn, so it has to follow the button with no other widget in between.
    if (!can && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", T("Enable automatic download or select a toolchain zip"));
    if (update) {
        ImGui::SameLine();
        if (ImGui::Button(T("Skip for now##tc_skip"), ImVec2(140, 34))) launcher_model_skip_toolchain_update(m);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Keep the installed toolchain for this session."));
    }
    ImGui::SameLine();
    // Quit only records an exit code in the model; it neither closes the popup nor stops the rest
    // of the frame from being drawn.
    if (ImGui::Button(T("Quit"), ImVec2(100, 34))) m->exit_code = 2;
}

// Picks the heading and the introduction from three situations, tested in order: a rebuild for
// another BIOS, a confirmation of cleared picks, then plain setup. The first match wins, so a
// pending rebuild is announced even if the confirmation case holds too.
void media_header(LauncherModel* m, const LauncherTheme* th, bool psx) {
    const bool confirm = launcher_model_setup_media_confirm_only(m);
    const bool regen = launcher_model_setup_needs_bios_regen(m);
    const bool bios = m->offers_bios_choice;
    const char* head;
    char text[512];
    if (regen) {
        head = "Rebuild required for this BIOS";
        std::snprintf(text, sizeof text,
                      T("%s was built against a different BIOS. Keep your selection below and choose Generate & "
                        "rebuild to compile this one in (you need a disc image for that), or switch back to OpenBIOS "
                        "to play now."),
                      game_name(m));
    } else if (confirm) {
        head = bios ? "Confirm BIOS and disc" : "Confirm disc";
        if (bios && psx)
            std::snprintf(text, sizeof text,
                          T("This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                            "Redump-style .cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS "
                            "picks were cleared from settings."),
                          game_name(m));
        else if (bios)
            std::snprintf(text, sizeof text,
                          T("This build is already ready. Confirm a BIOS image and a playable %s below — previous "
                            "picks were cleared from settings."),
                          noun(m));
        else
            std::snprintf(text, sizeof text,
                          T("This build is already ready. Confirm a playable %s below — the previous pick was cleared "
                            "from settings."),
                          noun(m));
    } else {
        head = "Setup required";
        if (bios && psx)
            std::snprintf(text, sizeof text, T("%s needs a %s to launch. You must legally own the dumps."), game_name(m),
                          noun(m));
        else if (bios)
            std::snprintf(text, sizeof text,
                          T("%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must "
                            "legally own these dumps)."),
                          game_name(m), noun(m));
        else
            std::snprintf(text, sizeof text,
                          T("%s needs a playable %s before you can launch. Pick your file below (you must legally own "
                            "this dump)."),
                          game_name(m), noun(m));
    }
    // Only the heading is translated here. The body was already translated as a format string
    // before its names were filled in, so it must not go through T again.
    ImGui::TextColored(v4(th->accent), "%s", T(head));
    muted(th, text);
    gap(10);
}

// Draws the BIOS row. The mark follows the model's bios_ok and not whether a path is set, so a
// chosen file can still show "Needed". With no path, the PlayStation variant names OpenBIOS where
// other systems show "(none selected)".
void bios_step(LauncherModel* m, const LauncherTheme* th, bool psx) {
    ImGui::TextUnformatted(T(psx ? "1. PlayStation BIOS (optional)" : "1. BIOS"));
    muted(th, T(psx ? "Optional — OpenBIOS is used unless you browse for a retail dump (exactly 512 KB)."
                    : "Browse for a BIOS image required by this console."));
    const char* bp = m->settings.bios_path;
    marker(m->bios_ok != 0, th);
    ImGui::SameLine();
    char shown[320];
    elide_left(bp[0] ? bp : (psx ? "OpenBIOS" : T("(none selected)")), 300, shown, sizeof shown);
    ImGui::TextColored(v4(bp[0] ? th->text : th->text_muted), "%s", shown);
    ImGui::SameLine();
    if (wide_button(T("Browse BIOS##setup"), 120))
        request_file_picker(m, kPickBios, psx ? "Select PlayStation BIOS (SCPH1001.BIN)" : "Select BIOS file",
                            kBiosPatterns, 2, "BIOS image (.bin .rom)", true);
    if (psx) {
        ImGui::SameLine();
        // Disabled while no path is set, since OpenBIOS is then already in use. The switch is
        // requested from the model and not written into the settings here.
        ImGui::BeginDisabled(!bp[0]);
        if (ImGui::Button(T("Use OpenBIOS##setup"), ImVec2(128, 32))) launcher_model_request_bios_path(m, "");
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", T(bp[0] ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
    }
    if (m->bios_message[0]) {
        // The same message line carries both notes and problems; the two flags decide whether it
        // gets the warning colour.
        const bool bad = m->bios_crc_mismatch || m->bios_needs_generate;
        ImGui::TextColored(v4(bad ? th->warn : th->text_muted), "%s", m->bios_message);
    }
    gap(12);
}

// The caller passes the step number because the BIOS step before it is optional: the disc is step
// 2 with a BIOS choice and step 1 without.
void disc_step(LauncherModel* m, const LauncherTheme* th, bool psx, int step) {
    char buf[512];
    // From two discs on, the frame with one row per disc replaces the whole single-file part,
    // including the verdict block and the track image hint below.
    if (launcher_model_disc_count(m) >= 2) {
        std::snprintf(buf, sizeof buf, T("%d. Disc images (%d)"), step, launcher_model_disc_count(m));
        ImGui::TextUnformatted(buf);
        draw_setup_disc_frame(m, th);
        return;
    }
    std::snprintf(buf, sizeof buf, T("%d. %s image"), step, noun(m));
    ImGui::TextUnformatted(buf);
    if (psx) {
        muted(th, T("This game needs a .cue + .bin dump of its disc or an official re-release image (.car). The number "
                    "of tracks the game requires matters: multitrack discs are usually Redump-format dumps. Make a "
                    "dump from your physical disc with a disc-dumping tool; a single-track .bin or .iso cannot be "
                    "converted to multitrack."));
        setup_url_link(th, T("Disc-dumping tool"), kDumpToolUrl);
    } else {
        std::snprintf(buf, sizeof buf, T("Select your %s file."), noun(m));
        muted(th, buf);
    }
    // Without disc identity, a present file of known size is enough for the mark. With it, the
    // verdict also has to be 1 or 2, so a readable file with verdict 0 still shows "Needed". This
    // drives the mark only; the finish button asks the model separately.
    const bool verifies = m->profile && m->profile->uses_disc_identity;
    bool ok = m->rom_present && !size_unknown(m);
    if (ok && verifies) ok = m->disc_info.verdict == 1 || m->disc_info.verdict == 2;
    marker(ok, th);
    ImGui::SameLine();
    char shown[320];
    elide_left(m->rom_path[0] ? m->rom_path : T("(none selected)"), 360, shown, sizeof shown);
    ImGui::TextColored(v4(th->text), "%s", shown);
    ImGui::SameLine();
    std::snprintf(buf, sizeof buf, "%s %s##setup", T("Browse"), noun(m));
    if (wide_button(buf, 128)) {
        char title[96];
        if (psx) std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", noun(m));
        else std::snprintf(title, sizeof title, "Select %s", noun(m));
        // A system without a profile or without patterns passes null and a count of 0 together, so
        // the pointer and the count always agree.
        const LauncherSystemProfile* p = m->profile;
        const bool has = p && p->file_patterns && p->file_pattern_count > 0;
        request_file_picker(m, kPickRom, title, has ? p->file_patterns : nullptr, has ? p->file_pattern_count : 0,
                            has ? p->file_filter_label : nullptr, true);
    }
    if (verifies) draw_verdict_block(m, th, ImGui::GetContentRegionAvail().x);
    // Advice only: the selection stays valid. The last dot is used and the whole rest has to
    // match, so "game.v2.bin" triggers the hint, while "game.cue" or a name without a dot does
    // not.
    if (psx && m->rom_path[0]) {
        const char* dot = std::strrchr(m->rom_path, '.');
        if (dot && (lps_streq_ci(dot, ".bin") || lps_streq_ci(dot, ".img"))) {
            std::snprintf(buf, sizeof buf,
                          T("You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack "
                            "discs are handled correctly."),
                          dot);
            ImGui::TextColored(v4(th->warn), "%s", buf);
        }
    }
}

// Has two modes. With offers_generate_step the job runs on the disc already selected above;
// otherwise the button asks for a file of its own, so it works without a selection.
void generate_step(LauncherModel* m, const LauncherTheme* th, bool psx, int step) {
    gap(12);
    char buf[512];
    // A label supplied by the model is printed as it is, whereas the built-in ones are translated.
    // The help text and the button label below are translated in either case.
    if (m->generate_label && *m->generate_label) std::snprintf(buf, sizeof buf, "%d. %s", step, m->generate_label);
    else std::snprintf(buf, sizeof buf, "%d. %s", step, T(psx ? "Generate from disc" : "Convert raw dump (optional)"));
    ImGui::TextUnformatted(buf);
    const char* help = m->prepare_help && *m->prepare_help ? m->prepare_help
                       : psx ? "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) "
                               "with the local SDK, then verifies digests against the game identity. Always point "
                               "Generate at the .cue when one exists."
                             : "If your disc image is a raw dump that this game cannot boot directly, convert it "
                               "here. Output is written next to the game.";
    muted(th, T(help));
    // The order matters: a label from the model wins, then the rebuild wording, which needs both
    // the flag and a rebuild operation, and only then the wording by system.
    const char* label = m->prepare_label && *m->prepare_label ? m->prepare_label
                        : (m->rebuild_after_generate && m->rebuild) ? "Generate & rebuild…"
                        : psx ? "Prepare disc…"
                              : "Convert raw dump…";
    if (m->offers_generate_step) {
        // Stricter than a path being set: the file also has to be present and have a known size.
        // The same condition controls the tooltip, so the button is never disabled without a
        // reason being given.
        const bool can = m->rom_present && m->rom_path[0] && !size_unknown(m);
        ImGui::BeginDisabled(!can);
        if (ImGui::Button(T(label), ImVec2(240, 32))) launcher_model_start_prepare_disc(m, m->rom_path);
        ImGui::EndDisabled();
        if (!can && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            std::snprintf(buf, sizeof buf, T("Select a verified %s first"), noun(m));
            ImGui::SetTooltip("%s", buf);
        }
    } else if (ImGui::Button(T(label), ImVec2(240, 32))) {
        char path[512] = "";
        // A result of 1 with a path starts the job at once and 0 does nothing. Anything else,
        // including 1 with an empty path, opens the built-in browser. That route only requests a
        // pick of the kPickRom kind; no job is started here.
        const int r = psx ? launcher_try_pick_file("Select disc (.cue/.bin/.car)", kPsxDiscPrep, 3,
                                                   "PlayStation disc (.cue/.bin/.car)", path, sizeof path)
                          : launcher_try_pick_file("Select raw disc dump to convert", kDumpPatterns, 7, "Disc dump",
                                                   path, sizeof path);
        if (r == 1 && path[0]) launcher_model_start_prepare_disc(m, path);
        else if (r != 0)  // no native dialog: the built-in browser picks the disc instead
            request_file_picker(m, kPickRom, psx ? "Select disc (.cue/.bin/.car)" : "Select raw disc dump to convert",
                                psx ? kPsxDiscPrep : kDumpPatterns, psx ? 3 : 7,
                                psx ? "PlayStation disc (.cue/.bin/.car)" : "Disc dump", true);
    }
    // Covers both modes above: once a job runs, this popup has to go so that the progress dialog
    // can take its place.
    if (m->job_running) ImGui::CloseCurrentPopup();
}

// Explains why finishing is refused, the first matching reason winning. The result points either
// into buf or to a translated text, so buf has to live as long as the result is used. Null means
// that none of these reasons applies. The button itself follows launcher_model_can_finish_setup,
// so a new condition there needs a reason here, or the disabled button has no tooltip.
const char* finish_blocker(const LauncherModel* m, char* buf, size_t size) {
    if (!m->rom_present || !m->rom_path[0]) {
        std::snprintf(buf, size, T("Select a %s first"), noun(m));
        return buf;
    }
    if (m->job_running) return T("Wait for the current job to finish");
    // Tested before bios_ok so that, when both apply, the user reads what to do and not just that
    // a check is required.
    if (m->offers_bios_choice && m->bios_needs_generate)
        return T("Generate & rebuild with this BIOS first, or switch to OpenBIOS");
    if (m->offers_bios_choice && !m->bios_ok) return T("BIOS check required");
    if (m->offers_netplay && m->profile && m->profile->uses_disc_identity && !m->disc_info.netplay_disc_ok)
        return T("Disc mount / track layout not accepted");
    return nullptr;
}

// Stacks the steps and numbers them by what is offered: BIOS, disc and generate are 1, 2 and 3
// with a BIOS choice, while disc and generate are 1 and 2 without. The button row at the end
// depends on whether a rebuild for the BIOS is pending.
void media_steps(LauncherModel* m, const LauncherTheme* th, bool psx) {
    media_header(m, th, psx);
    const bool bios = m->offers_bios_choice;
    if (bios) bios_step(m, th, psx);
    disc_step(m, th, psx, bios ? 2 : 1);
    const bool confirm = launcher_model_setup_media_confirm_only(m);
    // Either operation is enough to offer the step, but it stays hidden when the build only needs
    // its media confirmed.
    const bool gen_offered = m->generate || m->prepare_disc;
    const bool gen_step = !confirm && gen_offered;
    if (gen_step) generate_step(m, th, psx, bios ? 3 : 2);
    job_lines(m, th);
    gap(14);
    if (m->offers_toolchain) {
        if (ImGui::Button(T("Back"), ImVec2(100, 34))) {
            // Going back also clears the skip, so that a toolchain update is offered again, and
            // empties the messages, which belong to this step. The rest of this page is still
            // drawn in this frame; the toolchain page appears with the next one.
            m->setup_step = 0;
            m->toolchain_update_skipped = 0;
            m->job_status[0] = m->job_error[0] = '\0';
        }
        ImGui::SameLine();
    }
    // The rebuild button replaces the finish button only when the generate step is not on the
    // page. With that step visible, the rebuild is started there, and finish_blocker names it as
    // the reason.
    if (launcher_model_setup_needs_bios_regen(m) && !gen_step) {
        const char* why = launcher_model_setup_bios_regen_blocker(m);
        ImGui::BeginDisabled(why != nullptr);
        if (ImGui::Button(T("Generate & rebuild"), ImVec2(220, 34))) launcher_model_setup_start_bios_regen(m);
        ImGui::EndDisabled();
        if (why && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", T(why));
        ImGui::SameLine();
        if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 34))) launcher_model_request_bios_path(m, "");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Play now with the bundled OpenBIOS (no rebuild)."));
    } else {
        // Read before the click, so finishing setup cannot change the flag between BeginDisabled
        // and the tooltip test.
        const bool can = launcher_model_can_finish_setup(m);
        ImGui::BeginDisabled(!can);
        const char* label = confirm ? (bios ? "Confirm BIOS and disc" : "Confirm disc") : "Continue to launcher";
        if (ImGui::Button(T(label), ImVec2(220, 34))) {
            launcher_model_finish_setup(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndDisabled();
        char buf[160];
        const char* why = can ? nullptr : finish_blocker(m, buf, sizeof buf);
        if (why && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why);
    }
    ImGui::SameLine();
    if (ImGui::Button(T("Quit"), ImVec2(100, 34))) m->exit_code = 2;
}

}  // namespace

// Draws text that behaves like a link. The underline is added to the draw list from the rectangle
// of the text just drawn, so the hover and click tests have to come right after it. The label is
// printed as it is: callers translate it themselves, and a "##" suffix would be visible.
void setup_url_link(const LauncherTheme* th, const char* label, const char* url) {
    ImGui::TextColored(v4(th->accent), "%s", label);
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, col(th->accent), 1.0f);
        ImGui::SetTooltip("%s", url);
    }
    if (ImGui::IsItemClicked()) launcher_open_url(url);
}

// The longest prefix of `text` that, with "…" after it, wraps within `max_h` at `width`; a cut
// never splits a UTF-8 character.
static std::string fit_status(const char* text, float width, float max_h) {
    // Text that already fits is returned whole, without the ellipsis.
    if (ImGui::CalcTextSize(text, nullptr, false, width).y <= max_h) return text;
    const size_t n = std::strlen(text);
    // Measures a candidate together with its ellipsis, since the extra character can itself cause
    // another line. The length counts bytes, so a probe may end inside a character; this affects
    // only the measurement, as the final cut is corrected below.
    auto fits = [&](size_t len) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%.*s\xE2\x80\xA6", int(len), text);
        return ImGui::CalcTextSize(buf, nullptr, false, width).y <= max_h;
    };
    // Binary search for the longest length that fits. The limit of 1000 keeps a probe inside its
    // buffer: 1000 bytes, 3 for the ellipsis and 1 for the terminator make 1004 of 1024.
    size_t lo = 0, hi = std::min(n, size_t(1000));
    while (lo < hi) {
        // Rounds up so that the loop ends: with lo 3 and hi 4 it tries 4. Rounding down would try
        // 3 again, and a fit would leave lo unchanged forever.
        const size_t mid = (lo + hi + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    while (lo > 0 && (uint8_t(text[lo]) & 0xC0) == 0x80) --lo;
    // By now lo has been moved back to the start of a character: a cut between the bytes C3 and A9
    // of "é" drops the whole letter. If no length fits, lo is 0 and only the ellipsis remains.
    return std::string(text, lo) + "\xE2\x80\xA6";
}

// Draws the dialog for a running job. draw_setup_wizard calls it each frame while the job runs,
// after polling, so it only displays the model's texts and progress and offers no button to
// cancel.
void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme* th) {
    const char* name = "Setup progress";
    if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A height of 0 lets the window fit its content, so it can grow when an error line appears.
    ImGui::SetNextWindowSize(ImVec2(480, 0));
    if (!ImGui::BeginPopupModal(name, nullptr,
                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextColored(v4(th->accent), "%s", m->job_title[0] ? m->job_title : T("Setup"));
    char buf[256];
    std::snprintf(buf, sizeof buf, T("Please wait \xE2\x80\x94 %s is working. Do not close this window."), game_name(m));
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(v4(th->text_muted), "%s", buf);
    ImGui::PopTextWrapPos();
    gap(14);
    const char* status = m->job_status[0] ? m->job_status : T("Working\xE2\x80\xA6");
    // The colour is chosen from the wording of the status, and the comparison respects case.
    // Rewording or translating such a message can therefore turn off its warning colour.
    const bool warning = std::strncmp(status, "WARNING", 7) == 0 || std::strstr(status, "Do not close") ||
                         std::strstr(status, "DO NOT");
    // Room for two lines, plus one pixel of tolerance: at a line height of 16 the limit is 33, so
    // two lines (32) pass and three (48) are shortened.
    const float h = 2 * ImGui::GetTextLineHeight() + 1, w = ImGui::GetContentRegionAvail().x;
    const std::string shown = fit_status(status, w, h);
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(v4(warning ? th->warn : th->accent), "%s", shown.c_str());
    ImGui::PopTextWrapPos();
    // Moves to a fixed distance below the start of the status whether it took one line or two, so
    // the bar does not jump when the message changes.
    ImGui::SetCursorPos(ImVec2(start.x, start.y + h));
    gap(8);
    // A negative progress means that the amount is unknown; the fraction of the spinner then keeps
    // the bar moving, for example 2.75 fills it to 0.75 and 3.0 starts again at 0. The clamp below
    // catches values outside 0 to 1.
    const float p = m->job_progress >= 0 ? m->job_progress : m->job_spinner - float(int(m->job_spinner));
    ImGui::ProgressBar(std::clamp(p, 0.0f, 1.0f), ImVec2(-1, 14), "");
    if (m->job_error[0]) {
        gap(8);
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(v4(th->warn), "%s", m->job_error);
        ImGui::PopTextWrapPos();
    }
    if (!m->job_running) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The disc step for games with several discs: a count, one row per disc and a search for the
// remaining ones. Rows only request a pick or read the model, so the count and the row states
// follow the model on each frame.
void draw_setup_disc_frame(LauncherModel* m, const LauncherTheme* th) {
    static const char* const kDiscPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};
    const int n = launcher_model_disc_count(m), r = launcher_model_discs_ready_count(m);
    char buf[320];
    std::snprintf(buf, sizeof buf, T("%d of %d located"), r, n);
    ImGui::TextColored(v4(r == n ? th->ok : th->warn), "%s", buf);
    ImGui::SameLine();
    muted(th, T("- all discs are required."));
    ImGui::SameLine();
    muted(th, "(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
        ImGui::TextUnformatted(T("This game needs a .cue + .bin dump of each disc, or an official re-release image "
                                 "(.car) such as a digital store edition."));
        ImGui::TextUnformatted(T("A single-track .bin or .iso cannot be converted to multitrack. Redump-style dumps are "
                                 "the usual source; make them from your own discs with a disc-dumping tool."));
        ImGui::TextUnformatted(T("Always point Generate at the .cue when one exists."));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    // The height is computed from the number of rows because the child has no scrollbar: 3 rows of
    // 28 with a padding of 8 need 3 * 28 + 16 = 100. A taller row would need this sum changed too,
    // or the last one is cut off.
    ImGui::BeginChild("##setup_discs", ImVec2(0, n * ImGui::GetFrameHeightWithSpacing() + 2 * st.WindowPadding.y), true,
                      ImGuiWindowFlags_NoScrollbar);
    for (int i = 0; i < n; ++i) {
        // Each row has a button with the same label; the row index in the ID stack keeps their IDs
        // apart.
        ImGui::PushID(i);
        const float x0 = ImGui::GetCursorPosX();
        ImGui::AlignTextToFramePadding();
        const char* label = launcher_model_disc_label(m, i);
        ImGui::TextColored(v4(th->text), "%s", label);
        ImGui::SameLine(x0 + 72);
        // Measured after the jump to the name column, so it is the space right of the label. Of
        // this, 88 goes to the button and 12 to the gap before it: 400 leaves 300 for the name.
        const float row_w = ImGui::GetContentRegionAvail().x;
        char shown[320];
        if (launcher_model_disc_ready(m, i)) {
            const char* path = launcher_model_disc_path(m, i);
            elide_left(path, row_w - 88 - 12, shown, sizeof shown);
            ImGui::TextColored(v4(th->text), "%s", shown);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
        } else if (const char* sug = launcher_model_disc_suggested_name(m, i); sug && *sug) {
            elide_left(sug, row_w - 88 - 12, shown, sizeof shown);
            muted(th, shown);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip(T("Look for a file named:\n%s"), sug);
        } else {
            muted(th, T("(not selected)"));
        }
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 88);
        if (ImGui::Button(T("Browse"), ImVec2(88, 0))) {
            char title[96];
            std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", label);
            request_file_picker(m, kPickDiscSlot, title, kDiscPatterns, 5, "Disc image (.cue .bin .img .iso .car)", true);
            // The request itself has no parameter for the slot, so the zero-based index of the row
            // is handed over separately, after the request for this disc.
            builtin_picker_set_disc_slot(i);
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
    // The search works from a disc that is already located, so at least one is needed, and with
    // all of them located there is nothing left to find.
    const bool can = r > 0 && r < n;
    ImGui::BeginDisabled(!can);
    if (ImGui::Button(T("Find other discs"), ImVec2(150, 28))) {
        // The outcome goes into job_status, which media_steps prints through job_lines further
        // down the page. A count of 0 or less gives the hint to browse by hand.
        const int found = launcher_model_autofill_sibling_discs(m);
        if (found > 0) std::snprintf(m->job_status, sizeof m->job_status, T("Located %d more disc image(s)."), found);
        else lm_copy(m->job_status, sizeof m->job_status,
                     T("No sibling disc images found next to the one you picked -- browse for them."));
    }
    ImGui::EndDisabled();
    if (r <= 0 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", T("Pick one disc first, then this looks for the rest."));
}

// Entry point, run once per frame. It shows at most one of two popups: the progress dialog while a
// job runs, even if setup itself is not open, and otherwise the wizard.
void draw_setup_wizard(LauncherModel* m, const LauncherTheme* th) {
    if (!m->offers_codegen || !(m->setup_open || m->job_running)) return;
    // Polled before job_running is tested, so the choice between the two dialogs uses the state
    // after the poll.
    launcher_model_poll_prepare_disc(m);
    if (m->job_running) {
        draw_setup_progress_modal(m, th);
        return;
    }
    // The system is recognised by its label alone, with null treated as no match. The result
    // selects texts, file patterns and the OpenBIOS button in the steps.
    const char* label = m->system_label ? m->system_label : "";
    const bool psx = has_ci(label, "PLAYSTATION") || has_ci(label, "PSX") || has_ci(label, "PS1");
    const char* name = "First-run setup";
    // Also brings the wizard back after a job, because the steps close this popup when one starts.
    if (m->setup_open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const bool picking = builtin_picker_inline();
    // The height is capped at 92% of the work area, so 1000 pixels allow 920, while the width has
    // no upper limit. The built-in picker gets a wider window than the steps.
    ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(FLT_MAX, 0.92f * vp->WorkSize.y));
    ImGui::SetNextWindowSize(ImVec2(picking ? 720.0f : 640.0f, 0));
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) return;
    // The popup can still be open in ImGui after the model has closed setup, and it can only be
    // closed from inside. EndPopup is needed on this path too, because BeginPopupModal returned
    // true.
    if (!m->setup_open) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    // Wraps at the window's right edge for everything drawn below; the long paragraphs of the
    // steps rely on it and would otherwise run on in one line. It has to be popped before
    // EndPopup.
    ImGui::PushTextWrapPos(0.0f);
    // The picker takes the place of the page and leaves setup_step alone, so closing it returns to
    // the step that asked. The toolchain page needs both the offer and step 0; without the offer,
    // the media page is shown whatever the step.
    if (picking) draw_builtin_rom_picker_contents(m, th, false);
    else if (m->offers_toolchain && m->setup_step == 0) toolchain_step(m, th);
    else media_steps(m, th, psx);
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
}
