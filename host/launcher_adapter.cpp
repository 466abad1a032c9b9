/*
 * Answers the launcher's questions about a BIOS image, a disc and a memory card by filling C
 * records, and keeps the facts those answers rest on in globals. launcher_adapter_set_game has to
 * run first, because the disc check compares against the serial, CRC and netplay expectation it
 * stores. Each disc check that gets a path and a record also overwrites the session fingerprint
 * and netplay flag. report_launcher_checks goes through the same three functions, so its text
 * report and the launcher agree.
 */
#include "host/launcher_adapter.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

#include "config/crc32.h"
#include "host/bios_disc.h"
#include "host/host_services.h"
#include "host/startup_config.h"
#include "runtime/core/dispatch.h"
#include "runtime/sio/memcard.h"

namespace fs = std::filesystem;

namespace {

// CRC-32 of the validated retail image (SCPH1001), used when no retail image is registered.
constexpr uint32_t kValidatedRetailCrc = 0x37157331u;
// 512 * 1024, the exact size a BIOS file must have.
constexpr uint64_t kBiosBytes = 524288;

// Kept as a pointer, not a copy, so the text passed in must outlive the checks.
const char* g_lnch_argv0 = "";
std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
int g_lnch_game_players = 1;
bool g_lnch_netplay_available = false;
KelvarothV4::NetplayDiscExpect g_lnch_netplay_expect;
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
char g_lnch_session_bios[16];
std::string g_rui_keybinds_path;
std::string g_rui_config_ini_path;

template <size_t N>
void put(char (&dst)[N], const std::string& src) {
    // Keeps at most N - 1 bytes so the terminator fits: a 20-character text in a 16-byte field
    // keeps 15.
    const size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Takes the CRC of the first registered image that is not the bundled one and has the full BIOS
// size; the constant serves only when there is none.
uint32_t validated_retail_crc() {
    const PsxBiosBackend* bundled = psx_bios_bundled();
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = psx_bios_registry_at(i);
        if (b && b != bundled && b->image && b->image->rom_size == kBiosBytes) return b->image->rom_crc32;
    }
    return kValidatedRetailCrc;
}

void bios_check(const char* path, RecompLauncherCBiosVerify* out) {
    fs::path file = resolve_bios_path(path, g_lnch_argv0);
    // If the resolver finds nothing, the path is tried as given, and a bad one ends as "not found"
    // below.
    if (file.empty()) file = path;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        put(out->message, "BIOS file not found.");
        return;
    }
    in.seekg(0, std::ios::end);
    // A failed seek gives -1 here, which the size test turns away too.
    const long long size = static_cast<long long>(in.tellg());
    if (size != static_cast<long long>(kBiosBytes)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "BIOS must be exactly 512 KiB (got %lld). Use SCPH1001.BIN.", size);
        put(out->message, msg);
        return;
    }
    in.seekg(0);
    std::vector<char> data(kBiosBytes);
    if (!in.read(data.data(), std::streamsize(data.size())) || in.gcount() != std::streamsize(kBiosBytes)) {
        put(out->message, "Failed to read BIOS file.");
        return;
    }
    const uint32_t crc = crc32_compute(data.data(), data.size());
    const uint32_t want = validated_retail_crc();
    if (crc == want) {
        put(out->message, "SCPH1001.BIN (CRC OK).");
    } else {
        // A wrong CRC is noted but does not refuse the image. The registry checks below decide ok,
        // and their message may replace this one.
        out->crc_mismatch = 1;
        char msg[160];
        std::snprintf(msg, sizeof msg, "CRC32 %08X (validated dump is SCPH1001 CRC32 %08X).", crc, want);
        put(out->message, msg);
    }
    // With no image registered there is nothing to match against, so a readable file of the right
    // size is accepted.
    if (psx_bios_registry_count() == 0) {
        out->ok = 1;
        return;
    }
    if (bios_backend_for_file(file.string().c_str(), nullptr, nullptr)) {
        out->ok = 1;
    } else {
        out->not_in_build = 1;
        put(out->message,
            "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    }
}

// The serial this build expects for the file: the per-file entry when the description maps
// disc files to serials, else the declared one.
std::string expected_serial_for_disc(const char* path) {
    // Once the map has entries, a disc it does not list gets an empty serial instead of the
    // declared one, and qe_disc_verify then cannot fault its serial.
    if (g_disc_serials.empty()) return g_lnch_expected_serial;
    const auto it = g_disc_serials.find(kv::host::disc_stem_key(path));
    return it != g_disc_serials.end() ? it->second : std::string();
}

KelvarothV4::NetplayDiscExpect netplay_expect_for_disc(const char* path) {
    KelvarothV4::NetplayDiscExpect e = g_lnch_netplay_expect;
    if (!g_disc_netplay_fps.empty()) {
        // A disc missing from a filled table gets an empty required fingerprint, so the game-wide
        // one is not applied to it.
        const auto it = g_disc_netplay_fps.find(kv::host::disc_stem_key(path));
        e.required_disc_fp = it != g_disc_netplay_fps.end() ? it->second : std::string();
    }
    return e;
}

}  // namespace

namespace kv::host {

void launcher_adapter_set_game(const LauncherGameFacts& facts) {
    g_lnch_argv0 = facts.argv0 ? facts.argv0 : "";
    g_lnch_expected_serial = facts.expected_serial;
    g_lnch_has_crc = facts.has_crc;
    g_lnch_expected_crc = facts.expected_crc;
    g_lnch_game_players = facts.players;
    // Exactly two players: a game for 1 or 4 has no netplay, and qe_disc_verify then skips the
    // netplay fields and comparison.
    g_lnch_netplay_available = facts.players == 2;
    g_lnch_netplay_expect = facts.netplay_expect;
}

const std::string& launcher_adapter_session_disc_fp() { return g_session_disc_fp; }
bool launcher_adapter_session_netplay_disc_ok() { return g_session_netplay_disc_ok; }
const char* launcher_adapter_session_bios() { return g_lnch_session_bios; }
const std::string& launcher_adapter_keybinds_path() { return g_rui_keybinds_path; }
const std::string& launcher_adapter_config_ini_path() { return g_rui_config_ini_path; }

void report_launcher_checks(const std::string& bios, const fs::path& disc, const StartupState& st) {
    RecompLauncherCBiosVerify b{};
    qe_bios_verify(bios.c_str(), &b);
    std::fprintf(b.ok ? stdout : stderr, "kelvaroth: launcher check: BIOS %s: %s\n", bios.empty() ? "(bundled)" : bios.c_str(),
                 b.message);
    RecompLauncherCDiscVerify d{};
    // An empty disc path returns 0, so a run without a disc prints no disc line.
    if (qe_disc_verify(disc.string().c_str(), &d)) {
        static const char* const kVerdict[4] = {"unknown", "good", "usable with a warning", "not usable"};
        std::fprintf(d.verdict == 3 ? stderr : stdout, "kelvaroth: launcher check: disc %s: %s %s, %s\n",
                     disc.c_str(), d.serial[0] ? d.serial : "(no serial)", d.region, kVerdict[d.verdict & 3]);
    }
    // A card without a path of its own is looked for under its default name in the memory-card
    // folder.
    const fs::path cards[2] = {st.card1.empty() ? st.memcard_dir / "card1.mcd" : st.card1,
                               st.card2.empty() ? st.memcard_dir / "card2.mcd" : st.card2};
    for (int i = 0; i < 2; ++i) {
        RecompLauncherCMemcard c{};
        if (!qe_memcard_inspect(cards[i].string().c_str(), &c)) continue;
        if (c.formatted)
            std::printf("kelvaroth: launcher check: memory card %d %s: %d of 15 blocks used\n", i + 1, cards[i].c_str(),
                        c.used_blocks);
        else
            std::printf("kelvaroth: launcher check: memory card %d %s: missing or not formatted\n", i + 1,
                        cards[i].c_str());
    }
}

}  // namespace kv::host

// Returns 0 only for a null record; otherwise 1, with the verdict in out->ok and the reason in
// out->message. An empty path asks whether the run can do without a retail image. Exceptions from
// the file check end here, because they must not reach a C caller.
extern "C" int qe_bios_verify(const char* path, RecompLauncherCBiosVerify* out) {
    if (!out) return 0;
    // A zeroed record already means refusal, so the early returns in bios_check only set a
    // message.
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        if (s_openbios_allowed && psx_bios_bundled()) {
            out->ok = 1;
            put(out->message, "Using bundled OpenBIOS.");
        } else if (s_openbios_allowed && psx_bios_registry_count() == 0) {
            out->ok = 1;
            put(out->message,
                "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses build-release/ "
                "after rebuild.");
        } else {
            put(out->message, "PlayStation BIOS required (SCPH1001.BIN).");
        }
        return 1;
    }
    try {
        bios_check(path, out);
    } catch (const std::exception& e) {
        char msg[160];
        if (e.what() && *e.what())
            std::snprintf(msg, sizeof msg, "BIOS check failed: %s", e.what());
        else
            std::snprintf(msg, sizeof msg, "BIOS check failed.");
        put(out->message, msg);
    } catch (...) {
        put(out->message, "BIOS check failed.");
    }
    return 1;
}

extern "C" int qe_disc_verify(const char* path, RecompLauncherCDiscVerify* out) {
    if (!path || !*path || !out) return 0;
    std::memset(out, 0, sizeof *out);
    const std::string expected = expected_serial_for_disc(path);
    KelvarothV4::NetplayDiscExpect expect = netplay_expect_for_disc(path);
    KelvarothV4::DiscIdentity id;
    try {
        id = KelvarothV4::identify_disc(path, expected, g_lnch_expected_crc, g_lnch_has_crc, g_lnch_has_crc,
                                        g_lnch_netplay_available ? &expect : nullptr);
    } catch (...) {
        // A failed identification becomes a default identity, and the record is filled from it in
        // the same way.
        id = KelvarothV4::DiscIdentity{};
    }
    put(out->serial, id.boot_serial.empty() ? expected : id.boot_serial);
    put(out->region, id.region);
    out->iso_found = id.has_iso_header;
    if (g_lnch_netplay_available) {
        out->track_count = id.track_count;
        out->netplay_disc_ok = id.netplay_ok;
        put(out->fingerprint, id.toc_fingerprint);
        put(out->netplay_message, id.netplay_error);
        g_session_disc_fp = id.toc_fingerprint;
        // The session flag needs a fingerprint as well as the passed check, since peers are
        // compared by it.
        g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
    } else {
        // Without netplay the record reports no netplay problem, while the session flag stays
        // false.
        out->netplay_disc_ok = 1;
        g_session_disc_fp.clear();
        g_session_netplay_disc_ok = false;
    }
    // The harshest finding wins. An unopened disc, a missing ISO header or a wrong serial gives 3;
    // a CRC that was requested, computed and differs, or a failed netplay check, gives 2;
    // otherwise 1.
    const bool serial_bad = !expected.empty() && id.expected_serial_given && !id.serial_matches;
    if (!id.opened || !id.has_iso_header || serial_bad)
        out->verdict = 3;
    else if ((id.crc_check_requested && id.crc_computed && !id.crc_matches) ||
             (g_lnch_netplay_available && !id.netplay_ok))
        out->verdict = 2;
    else
        out->verdict = 1;
    return 1;
}

extern "C" int qe_memcard_inspect(const char* path, RecompLauncherCMemcard* out) {
    if (!path || !*path || !out) return 0;
    std::memset(out, 0, sizeof *out);
    // Starts zeroed. The function returns 1 for an unformatted card too; the formatted field
    // carries that result.
    MemcardSummary sum{};
    memcard_summary_path(path, &sum);
    out->formatted = sum.valid != 0;
    out->used_blocks = sum.used_blocks;
    for (int k = 0; k < 15; ++k) out->block_used[k] = sum.used[k] ? 1 : 0;
    return 1;
}

extern "C" void qe_rui_set_sidecar_paths(const char* argv0) {
    const fs::path dir = exe_dir_from_argv(argv0 ? argv0 : "");
    g_rui_keybinds_path = (dir / "keybinds.ini").string();
    g_rui_config_ini_path = (dir / "config.ini").string();
}

extern "C" void qe_np_set_session_bios_token(const char* token) {
    // Cleared first, so null or an unknown token leaves an empty string and not the previous
    // match's choice.
    g_lnch_session_bios[0] = 0;
    if (token && (std::strcmp(token, "openbios") == 0 || std::strcmp(token, "scph1001") == 0))
        put(g_lnch_session_bios, token);
}
