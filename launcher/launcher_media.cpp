// The chosen disc (and a multi-disc roster), the BIOS choice and the two memory cards, kept in
// step with the host's checks, and the one-line side files that remember the choice.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/launcher_files.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_util.h"

namespace fs = std::filesystem;

namespace {

// Folder that lm_persist_setup_sidecars adds to the folders it writes to. While it is empty, the
// current folder and the prepared disc's folder are the remaining candidates.
std::string s_exe_dir;

// Gives -1 when the file can't be opened or the seek fails, and ftell reports its own failure as
// -1 too, so a caller needs just one test. The size is that of the whole file, with any header
// included.
long file_size_of(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Lower-cased file name without folders and extension, at most 127 characters.
std::string base_key(const char* path) {
    // The folder part goes first, so a dot in a folder name can't be taken for the extension. For
    // example "D:\Games\Foo (Disc 2).cue" becomes "foo (disc 2)", the same key as for "Foo (Disc
    // 2).bin" in another folder.
    std::string p = path ? path : "";
    const size_t slash = p.find_last_of("/\\");
    if (slash != std::string::npos) p = p.substr(slash + 1);
    const size_t dot = p.rfind('.');
    if (dot != std::string::npos) p = p.substr(0, dot);
    if (p.size() > 127) p.resize(127);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can hold for bytes above 127.
    for (char& c : p) c = char(std::tolower(static_cast<unsigned char>(c)));
    return p;
}

// Maps null to an empty string first, because lps_streq_ci answers false as soon as one side is
// null, even if both are. Case folding covers A to Z and no other letters.
bool paths_equal_ci(const char* a, const char* b) { return lps_streq_ci(a ? a : "", b ? b : ""); }

// Absolute form of a path (at most 259 characters), else the text as given.
std::string full_path(const char* path) {
    // The error_code overload makes a failed lookup return through ec instead of throwing, and the
    // caller then gets its own text back.
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(path), ec);
    if (ec) return path;
    std::string s = abs.lexically_normal().string();
    return s.size() <= 259 ? s : std::string(path);
}

// Hashes a cartridge image and compares it with the digests the host supplied.
// launcher_model_set_rom clears the three ok flags beforehand, and this function raises the SHA
// flags on a match without lowering them, so it relies on that reset. If the file can't be read,
// the flags and the digest text stay cleared.
void check_cartridge(LauncherModel* m) {
    std::string data;
    if (!launcher_read_file(m->rom_path, data)) return;
    size_t skip = 0;
    // A 512-byte header shows as a remainder: 524800 bytes is 512 * 1024 + 512, so 512 bytes are
    // skipped. An NES image has its own 16-byte header, found by its four leading bytes; 40976
    // bytes leaves a remainder of 16 and so reaches that second test. The digests then cover the
    // data after the header.
    if (data.size() % 1024 == 512) skip = 512;
    else if (data.size() >= 16 && std::memcmp(data.data(), "NES\x1a", 4) == 0) skip = 16;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data()) + skip;
    const size_t n = data.size() - skip;
    if (m->rom_crc32_known) m->rom_crc_ok = recompui_crc32_compute(bytes, n) == m->rom_crc32;
    if (m->rom_sha256_count) {
        uint8_t d[32];
        recompui_sha256_compute(bytes, n, d);
        // One match in the list is enough, so a host can accept several dumps of the same game.
        for (uint64_t i = 0; i < m->rom_sha256_count; ++i)
            if (std::memcmp(d, m->rom_sha256[i], 32) == 0) m->rom_sha256_ok = 1;
    }
    uint8_t sha1[20];
    recompui_sha1_compute(bytes, n, sha1);
    // The hex text is written even when the host lists no SHA-1, as it is also kept in the model.
    // The comparison below ignores case, so the host's list may use either.
    recompui_sha1_hex(sha1, m->rom_digest_hex);
    for (uint64_t i = 0; i < m->rom_sha1_count; ++i)
        if (lps_streq_ci(m->rom_digest_hex, m->rom_sha1_hex[i])) m->rom_sha1_ok = 1;
}

// Fills disc_info from the first source available: the host's verifier, then the profile's
// fallback, then fixed placeholder values. The record is wiped first, so details of an earlier
// disc can't survive.
void identify(LauncherModel* m) {
    std::memset(&m->disc_info, 0, sizeof m->disc_info);
    if (m->verify_disc && m->rom_path[0]) {
        RecompLauncherCDiscVerify out{};
        // A verifier that reports failure leaves the zeroed record, and the fallbacks below are
        // not tried. The resulting verdict of 0 is one of the two values that make
        // launcher_model_bios_blocks_play step aside.
        if (m->verify_disc(m->rom_path, &out)) m->disc_info = out;
        return;
    }
    RecompLauncherCDiscVerify out{};
    if (m->profile && m->profile->identity_fallback && m->profile->identity_fallback(m, &out)) {
        m->disc_info = out;
        return;
    }
    // With no disc chosen the record stays zero; the placeholder values are for a chosen disc that
    // nothing could identify.
    if (!m->rom_path[0]) return;
    lm_copy(m->disc_info.serial, sizeof m->disc_info.serial, "UNKNOWN");
    lm_copy(m->disc_info.region, sizeof m->disc_info.region, m->subtitle && *m->subtitle ? m->subtitle : "NTSC-U");
    m->disc_info.iso_found = 1;
    m->disc_info.verdict = 1;
}

// Replaces every "<word><blank?><from>" (word case-insensitive, number not followed by a
// digit) by the same with `to`; false when nothing matched.
bool replace_disc_number(std::string& path, const char* word, bool blank, int from, int to) {
    const std::string num = std::to_string(from);
    std::string key = word;
    if (blank) key += ' ';
    key += num;
    bool any = false;
    // The search runs on a lower-cased copy while the edits go to both strings, which keeps the
    // letter case of the real path. Both must get the same replacement, or the positions found in
    // one would no longer fit the other when the number changes length, as from 9 to 10.
    std::string lower = path;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = 0;
    while ((pos = lower.find(key, pos)) != std::string::npos) {
        const size_t end = pos + key.size();
        // With from = 1 the key "disc 1" also occurs at the start of "disc 12". The digit after it
        // shows that this is another number, so the search moves on.
        if (end < lower.size() && std::isdigit(static_cast<unsigned char>(lower[end]))) {
            pos = end;
            continue;
        }
        const size_t num_at = end - num.size();
        const std::string repl = std::to_string(to);
        path.replace(num_at, num.size(), repl);
        lower.replace(num_at, num.size(), repl);
        // Continues behind the inserted number, so new text isn't matched again. The whole path is
        // covered: "Disc 1/Game (Disc 1).cue" becomes "Disc 2/Game (Disc 2).cue", folder included.
        pos = num_at + repl.size();
        any = true;
    }
    return any;
}

// Commits a BIOS choice. Pending and backup paths are dropped, so lm_bios_revert_uncommitted has
// nothing left to undo. The status is refreshed before the side files are written; an empty path
// stands for OpenBIOS.
void bios_store(LauncherModel* m, const char* path) {
    const std::string full = path && *path ? full_path(path) : std::string();
    lm_copy(m->settings.bios_path, sizeof m->settings.bios_path, full.size() < 512 ? full.c_str() : path);
    m->bios_pending_path[0] = 0;
    m->bios_backup_valid = 0;
    m->bios_backup_path[0] = 0;
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

// An empty value removes the file instead of leaving a blank one, so clearing a choice also clears
// what an earlier run stored.
void write_sidecar(const fs::path& dir, const char* name, const std::string& text) {
    const std::string path = (dir / name).string();
    if (text.empty())
        launcher_remove_file(path);
    else
        launcher_write_file(path, text + "\n");
}

}  // namespace

void launcher_set_exe_dir(const char* dir) { s_exe_dir = dir ? dir : ""; }

// ---- media --------------------------------------------------------------------------------

int launcher_model_set_rom(LauncherModel* m, const char* path) {
    // Everything derived from the previous image, including the patched copy and the check
    // results, is reset before the new file is looked at. A missing or empty file therefore can't
    // inherit a verified state. The profile must already be set, since it decides which kind of
    // identification runs.
    if (!m) return 0;
    if (!path) path = "";
    m->rom_present = path[0] != 0;
    lm_copy(m->rom_path, sizeof m->rom_path, path);
    m->rom_digest_hex[0] = 0;
    m->patched_rom_path[0] = 0;
    m->rom_crc_ok = m->rom_sha256_ok = m->rom_sha1_ok = 0;
    lm_copy(m->rom_display, sizeof m->rom_display, path[0] ? path : "(none)");
    m->rom_size_text[0] = 0;
    const long size = path[0] ? file_size_of(path) : -1;
    if (size > 0) {
        // Megabytes come from dividing by 1048576, megabits from shifting by 17, as 131072 bytes
        // are one Mbit. A file of 4194304 bytes reads "4.00 MB (32 Mbit)".
        std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%.2f MB (%ld Mbit)", double(size) / 1048576.0,
                      (size >> 17) & 0xFFF);
        if (m->profile && !m->profile->uses_disc_identity) check_cartridge(m);
    }
    // The "--" text also serves as a marker: launcher_model_bios_blocks_play compares against it
    // to see that no usable image is loaded.
    if (!m->rom_size_text[0]) lm_copy(m->rom_size_text, sizeof m->rom_size_text, "--");
    // Which disc of the roster this is.
    if (m->disc_count > 0) {
        int match = -1;
        // An exact path match wins over a match by base name, so two roster files with the same
        // name in different folders are still told apart. An empty path matches nothing and leaves
        // the selection alone.
        for (int i = 0; i < m->disc_count && match < 0; ++i)
            if (path[0] && std::strcmp(launcher_model_disc_path(m, i), path) == 0) match = i;
        const std::string key = base_key(path);
        for (int i = 0; i < m->disc_count && match < 0; ++i)
            if (path[0] && base_key(launcher_model_disc_path(m, i)) == key) match = i;
        // A file that belongs to no roster slot replaces the path of the selected slot instead of
        // being refused.
        if (match >= 0)
            m->disc_selected = match;
        else if (path[0] && m->disc_selected >= 0)
            lm_copy(m->disc_paths[m->disc_selected], 512, path);
        // What is stored is the disc number from launcher_model_disc_number, which starts at 1 by
        // default, and not the roster index.
        m->settings.disc_index = launcher_model_disc_number(m, m->disc_selected);
    }
    // Runs for an empty or unreadable path too, because identify is also what wipes the old disc
    // details.
    if (m->profile && m->profile->uses_disc_identity) identify(m);
    return 0;
}

const char* launcher_model_rom_path(const LauncherModel* m) { return m ? m->rom_path : ""; }

const char* launcher_model_effective_rom_path(const LauncherModel* m) {
    if (!m) return "";
    // The patched copy takes precedence while one is set; launcher_model_set_rom clears it, so it
    // can't outlive a change of image.
    return m->patched_rom_path[0] ? m->patched_rom_path : m->rom_path;
}

bool launcher_model_rom_verified(const LauncherModel* m) {
    if (!m || !m->rom_present) return false;
    const bool crc = m->rom_crc32_known, sha256 = m->rom_sha256_count > 0, sha1 = m->rom_sha1_count > 0;
    // With no digest from the host there is nothing to check against, and the image counts as
    // unverified. Otherwise each kind that was supplied must match, and kinds that were not
    // supplied are left out of the decision.
    if (!crc && !sha256 && !sha1) return false;
    return (!crc || m->rom_crc_ok) && (!sha256 || m->rom_sha256_ok) && (!sha1 || m->rom_sha1_ok);
}

int launcher_model_disc_count(const LauncherModel* m) { return m ? m->disc_count : 0; }

int launcher_model_disc_selected(const LauncherModel* m) {
    if (!m || m->disc_count <= 0) return -1;
    // The stored index is brought into range here, so a caller can use the result directly once it
    // has ruled out -1, the answer for an empty roster.
    return m->disc_selected < 0 ? 0 : m->disc_selected >= m->disc_count ? m->disc_count - 1 : m->disc_selected;
}

int launcher_model_disc_number(const LauncherModel* m, int i) {
    if (!m || i < 0 || i >= m->disc_count) return 0;
    // A host entry without a positive number is numbered by position, so index 0 becomes disc 1.
    // The 0 returned above marks an invalid index.
    return m->discs[i].number > 0 ? m->discs[i].number : i + 1;
}

const char* launcher_model_disc_label(LauncherModel* m, int i) {
    if (!m || i < 0 || i >= m->disc_count) return "";
    if (m->discs[i].label && m->discs[i].label[0]) return m->discs[i].label;
    // The text is built in a buffer inside the model, which is why the model isn't const here. The
    // pointer stays usable as long as the model does.
    std::snprintf(m->disc_labels[i], sizeof m->disc_labels[i], "Disc %d", launcher_model_disc_number(m, i));
    return m->disc_labels[i];
}

const char* launcher_model_disc_path(const LauncherModel* m, int i) {
    if (!m || i < 0 || i >= m->disc_count) return "";
    // A path set by the user hides the host's path for that slot. Emptying the user's path brings
    // the host's back.
    if (m->disc_paths[i][0]) return m->disc_paths[i];
    return m->discs[i].path ? m->discs[i].path : "";
}

const char* launcher_model_disc_suggested_name(const LauncherModel* m, int i) {
    if (!m || i < 0 || i >= m->disc_count || !m->discs[i].path) return "";
    const char* p = m->discs[i].path;
    const char* s = std::strrchr(p, '/');
    const char* b = std::strrchr(p, '\\');
    // Either separator may occur, and the later one wins. "discs/Game (Disc 2).cue" gives "Game
    // (Disc 2).cue"; a path without a separator is returned whole.
    if (b && (!s || b > s)) s = b;
    return s ? s + 1 : p;
}

bool launcher_model_disc_ready(const LauncherModel* m, int i) { return lm_file_opens(launcher_model_disc_path(m, i)); }

int launcher_model_discs_ready_count(const LauncherModel* m) {
    int n = 0;
    // Opens each disc file anew, so the count follows the disk and costs one open per slot with a
    // path.
    for (int i = 0; m && i < m->disc_count; ++i) n += launcher_model_disc_ready(m, i);
    return n;
}

void launcher_model_select_disc(LauncherModel* m, int i) {
    if (!m || i < 0 || i >= m->disc_count || i == m->disc_selected) return;
    // The index is set before the path is applied. If the slot has no path, launcher_model_set_rom
    // finds no match and keeps this index, so the selection still changes. The path goes through a
    // local buffer because that call rewrites the model's own strings.
    m->disc_selected = i;
    char path[512];
    lm_copy(path, sizeof path, launcher_model_disc_path(m, i));
    launcher_model_set_rom(m, path);
}

void launcher_model_set_disc_path(LauncherModel* m, int i, const char* path) {
    if (!m || i < 0 || i >= m->disc_count) return;
    lm_copy(m->disc_paths[i], 512, path);
    if (i == m->disc_selected) {
        char p[512];
        // Reads the path back instead of using the argument, so clearing the user's path reloads
        // the host's default for the slot.
        lm_copy(p, sizeof p, launcher_model_disc_path(m, i));
        launcher_model_set_rom(m, p);
    }
}

// Takes the first disc whose file opens as a pattern and derives the others from it by changing
// the disc number. If disc 1 is "Game (Disc 1).cue", the slot for disc 2 is tried as "Game (Disc
// 2).cue". Returns how many slots were filled.
int launcher_model_autofill_sibling_discs(LauncherModel* m) {
    if (!m || m->disc_count < 2) return 0;
    int ref = -1;
    for (int i = 0; i < m->disc_count && ref < 0; ++i)
        if (launcher_model_disc_ready(m, i)) ref = i;
    if (ref < 0) return 0;
    const std::string ref_path = launcher_model_disc_path(m, ref);
    const int ref_num = launcher_model_disc_number(m, ref);
    int filled = 0;
    for (int i = 0; i < m->disc_count; ++i) {
        const int num = launcher_model_disc_number(m, i);
        // Slots that already open are left alone, and so is one sharing the reference's number,
        // whose derived name would be the reference file itself.
        if (i == ref || num == ref_num || launcher_model_disc_ready(m, i)) continue;
        static const struct {
            const char* word;
            bool blank;
        } kForms[] = {{"disc", true}, {"disc", false}, {"cd", true}, {"cd", false}};
        for (const auto& form : kForms) {
            std::string cand = ref_path;
            if (!replace_disc_number(cand, form.word, form.blank, ref_num, num)) continue;
            // A candidate is accepted only if it exists and fits the 512-byte slot with its
            // terminator. Copying a longer one would cut it and store a different path than the
            // one tested.
            if (cand.size() > 511 || !lm_file_opens(cand.c_str())) continue;
            lm_copy(m->disc_paths[i], 512, cand.c_str());
            ++filled;
            if (i == m->disc_selected) launcher_model_set_rom(m, cand.c_str());
            break;
        }
    }
    return filled;
}

// ---- BIOS ---------------------------------------------------------------------------------

void launcher_model_refresh_bios_status(LauncherModel* m) {
    if (!m) return;
    // All results are cleared first, so each early return below leaves a complete state with no
    // flags from the previous choice.
    m->bios_ok = m->bios_crc_mismatch = m->bios_needs_generate = 0;
    m->bios_message[0] = 0;
    if (!m->offers_bios_choice) {
        m->bios_ok = 1;
        return;
    }
    const char* path = m->settings.bios_path;
    if (path[0]) {
        // Without a verifier, being able to open the file is the whole test.
        if (!m->verify_bios) {
            m->bios_ok = lm_file_opens(path);
            if (!m->bios_ok) lm_copy(m->bios_message, sizeof m->bios_message, "BIOS file not found.");
            return;
        }
        RecompLauncherCBiosVerify out{};
        if (!m->verify_bios(path, &out)) {
            lm_copy(m->bios_message, sizeof m->bios_message, "BIOS verification failed.");
            return;
        }
        m->bios_ok = out.ok != 0;
        m->bios_crc_mismatch = out.crc_mismatch != 0;
        m->bios_needs_generate = out.not_in_build != 0;
        lm_copy(m->bios_message, sizeof m->bios_message, out.message);
        return;
    }
    if (!m->verify_bios) {
        m->bios_ok = 1;
        lm_copy(m->bios_message, sizeof m->bios_message, "Using OpenBIOS.");
        return;
    }
    RecompLauncherCBiosVerify out{};
    // An empty path asks the verifier about the built-in choice. The not_in_build answer isn't
    // taken over here, so bios_needs_generate stays 0 for OpenBIOS.
    if (!m->verify_bios("", &out)) {
        lm_copy(m->bios_message, sizeof m->bios_message, "BIOS verification failed.");
        return;
    }
    m->bios_ok = out.ok != 0;
    m->bios_crc_mismatch = out.crc_mismatch != 0;
    lm_copy(m->bios_message, sizeof m->bios_message, out.message);
    if (!m->bios_message[0] && m->bios_ok) lm_copy(m->bios_message, sizeof m->bios_message, "Using OpenBIOS.");
}

void launcher_model_set_bios_path(LauncherModel* m, const char* path) {
    if (m) bios_store(m, path ? path : "");
}

void launcher_model_request_bios_path(LauncherModel* m, const char* path) {
    if (!m) return;
    const std::string wanted = path && *path ? full_path(path) : std::string();
    const char* cur = m->settings.bios_path;
    // Asking for the current choice again does nothing, which avoids another verification and
    // another write of the side files. The stored path is in full form, hence the comparison with
    // the expanded one.
    if ((wanted.empty() && !cur[0]) || (!wanted.empty() && paths_equal_ci(wanted.c_str(), cur))) return;
    if (!m->verify_bios) {
        bios_store(m, wanted.c_str());
        return;
    }
    RecompLauncherCBiosVerify out{};
    if (!m->verify_bios(wanted.c_str(), &out)) {
        lm_copy(m->bios_message, sizeof m->bios_message, "BIOS verification failed.");
        m->bios_ok = 0;
        return;
    }
    if (out.ok) {
        bios_store(m, wanted.c_str());
        return;
    }
    if (out.not_in_build) {
        lm_copy(m->bios_pending_path, sizeof m->bios_pending_path, wanted.c_str());
        const char* msg = out.message[0] ? out.message
                                         : "This retail BIOS is not compiled into the current build. Generate & "
                                           "rebuild to add it (or Use OpenBIOS).";
        // Outside the setup wizard the current choice stays in force; the new path waits in
        // bios_pending_path until the confirmation is accepted or cancelled.
        if (!m->setup_open) {
            lm_copy(m->bios_message, sizeof m->bios_message, msg);
            m->bios_confirm_open = 1;
            return;
        }
        // Inside the wizard the path is applied on trial, without writing the side files. Only the
        // first trial saves a backup, so after picking A and then B a revert returns to the choice
        // before A.
        if (!m->bios_backup_valid) {
            lm_copy(m->bios_backup_path, sizeof m->bios_backup_path, m->settings.bios_path);
            m->bios_backup_valid = 1;
        }
        lm_copy(m->settings.bios_path, sizeof m->settings.bios_path, wanted.c_str());
        launcher_model_refresh_bios_status(m);
        // Must follow the refresh, which writes its own message over the one meant for the user.
        lm_copy(m->bios_message, sizeof m->bios_message, msg);
        return;
    }
    lm_copy(m->bios_message, sizeof m->bios_message, out.message);
}

void launcher_model_bios_confirm_accept(LauncherModel* m) {
    if (!m || m->job_running) return;
    m->bios_confirm_open = 0;
    // The old path is saved before the pending one replaces it, so lm_bios_revert_uncommitted can
    // restore it. The side files aren't written here.
    lm_copy(m->bios_backup_path, sizeof m->bios_backup_path, m->settings.bios_path);
    lm_copy(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_pending_path);
    m->bios_backup_valid = 1;
    launcher_model_refresh_bios_status(m);
    lm_bios_kick_generate(m);
}

void launcher_model_bios_confirm_cancel(LauncherModel* m) {
    if (!m) return;
    m->bios_confirm_open = 0;
    m->bios_play_prompt_open = 0;
    // If the confirmation interrupted a regeneration, cancelling leads back to the setup wizard.
    // The refresh below then replaces the question's text with the status of the current BIOS.
    if (m->bios_regen_pending) {
        m->bios_regen_pending = 0;
        m->setup_open = 1;
    }
    launcher_model_refresh_bios_status(m);
}

// Does nothing without a valid backup, so calling it after bios_store has committed a choice is
// harmless. The side files are rewritten with the restored path.
void lm_bios_revert_uncommitted(LauncherModel* m) {
    if (!m || !m->bios_backup_valid) return;
    lm_copy(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_backup_path);
    m->bios_backup_valid = 0;
    m->bios_backup_path[0] = 0;
    m->bios_pending_path[0] = 0;
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

bool launcher_model_bios_blocks_play(const LauncherModel* m) {
    // Answers whether the BIOS alone stands in the way. A running job, a missing image or a disc
    // verdict of 0 or 3 gives false, leaving those cases to other checks. An empty path means
    // OpenBIOS and doesn't block either.
    if (!m || !m->offers_bios_choice || m->job_running || !m->rom_present) return false;
    if (std::strcmp(m->rom_size_text, "--") == 0) return false;
    if (m->profile && m->profile->uses_disc_identity && (m->disc_info.verdict == 0 || m->disc_info.verdict == 3))
        return false;
    if (!m->settings.bios_path[0]) return false;
    return m->bios_needs_generate || !m->bios_ok;
}

void launcher_model_bios_play_prompt(LauncherModel* m) {
    if (m) m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m) {
    if (!m) return;
    m->bios_play_prompt_open = 0;
    launcher_model_request_bios_path(m, "");
}

void launcher_model_bios_play_generate(LauncherModel* m) {
    if (!m || m->job_running) return;
    lm_bios_kick_generate(m);
}

void launcher_model_bios_play_cancel(LauncherModel* m) {
    if (m) m->bios_play_prompt_open = 0;
}

// ---- memory cards -------------------------------------------------------------------------

int lm_inspect_memcard(LauncherModel* m, int slot) {
    if (!m || slot < 0 || slot > 1) return 0;
    // Results are cleared before the checks, so a slot with no path or a failed inspection shows
    // as not inspected. A card that was read but isn't formatted ends with inspected 1 and valid
    // 0.
    m->memcard_inspected[slot] = 0;
    m->memcard_valid[slot] = 0;
    m->memcard_blocks[slot] = 0;
    const char* path = m->settings.memcard_path[slot];
    if (!m->inspect_memcard || !path[0]) return 0;
    RecompLauncherCMemcard out{};
    if (!m->inspect_memcard(path, &out)) return 0;
    m->memcard_valid[slot] = out.formatted != 0;
    // One bit per block: with blocks 0 and 3 in use the mask is 1 + 8 = 9. Fifteen blocks fit in
    // the 16-bit field.
    for (int k = 0; k < 15; ++k)
        if (out.block_used[k]) m->memcard_blocks[slot] = uint16_t(m->memcard_blocks[slot] | (1u << k));
    m->memcard_inspected[slot] = 1;
    return 1;
}

void launcher_model_set_memcard_path(LauncherModel* m, int slot, const char* path) {
    if (!m || slot < 0 || slot > 1) return;
    lm_copy(m->settings.memcard_path[slot], 512, path);
    // An existing file was chosen, so the mark left by launcher_model_new_memcard is removed.
    m->memcard_created[slot] = 0;
    lm_inspect_memcard(m, slot);
}

void launcher_model_toggle_memcard(LauncherModel* m, int slot) {
    if (!m || slot < 0 || slot > 1) return;
    m->settings.memcard_enabled[slot] = !m->settings.memcard_enabled[slot];
}

int launcher_model_new_memcard(LauncherModel* m, int slot, const char* path) {
    if (!m || slot > 1 || slot < 0) return 1;
    if (!path || !*path) return 0;
    // Formatting comes first; if it fails, the slot keeps its previous path and inspection
    // results.
    if (const int err = recompui_memcard_format_file(path); err != 0) {
        std::fprintf(stderr, "launcher: cannot write memory card %s\n", path);
        return err;
    }
    lm_copy(m->settings.memcard_path[slot], 512, path);
    const int r = lm_inspect_memcard(m, slot);
    m->memcard_created[slot] = 1;
    return r;
}

// ---- side files ---------------------------------------------------------------------------

void lm_persist_setup_sidecars(LauncherModel* m) {
    if (!m) return;
    const std::string image = m->rom_path;
    const std::string bios = m->offers_bios_choice ? m->settings.bios_path : "";
    std::string discs_text = image;
    if (m->disc_count >= 2) {
        std::string joined;
        bool any_opens = false;
        for (int i = 0; i < m->disc_count; ++i) {
            const std::string p = launcher_model_disc_path(m, i);
            const size_t add = p.size() + (joined.empty() ? 0 : 1);
            // Stops at the first path that would exceed the limit rather than skipping it, so the
            // list ends early but keeps its order. The extra 1 counts the line break.
            if (joined.size() + add > 4158) break;
            if (!joined.empty()) joined += '\n';
            joined += p;
            any_opens = any_opens || lm_file_opens(p.c_str());
        }
        // If none of the listed discs opens, disc.cfg gets just the current image path.
        if (any_opens) discs_text = joined;
    }
    std::vector<fs::path> dirs = {fs::path(".")};
    if (!s_exe_dir.empty()) dirs.push_back(s_exe_dir);
    if (m->prepared_path[0]) dirs.push_back(fs::path(m->prepared_path).parent_path());
    std::vector<std::string> done;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        // Folders are compared in canonical form, so the current folder and the executable's
        // folder are written once when they are the same place. An empty parent path, as for a
        // bare file name, counts as the current folder.
        const std::string key = fs::weakly_canonical(dir.empty() ? fs::path(".") : dir, ec).string();
        bool seen = false;
        for (const std::string& d : done) seen = seen || d == key;
        if (seen) continue;
        done.push_back(key);
        write_sidecar(dir, "rom.cfg", image);
        write_sidecar(dir, "disc.cfg", discs_text);
        write_sidecar(dir, "bios.cfg", bios);
    }
    if (m->disc_count >= 2 && m->persist_setup_discs) {
        // Eight entries are enough because copy_roster caps the roster at eight. The strings are
        // owned by this block, so the pointers given to the host are valid just for the duration
        // of the call.
        const char* paths[8];
        std::string copies[8];
        for (int i = 0; i < m->disc_count; ++i) {
            copies[i] = launcher_model_disc_path(m, i);
            paths[i] = copies[i].c_str();
        }
        m->persist_setup_discs(m->codegen_user, paths, m->disc_count, bios.c_str());
    } else if (m->persist_setup) {
        m->persist_setup(m->codegen_user, image.c_str(), bios.c_str());
    }
}
