/*
 * Turns the player's mod selection into the plan the runtime works from, and owns the single
 * shared state behind it. Initialization resets that state, loads the store and fingerprints the
 * game executable. A commit fingerprints the disc, resolves the selection, checks stock bytes,
 * builds a derived disc if one is needed, and only then replaces the committed plan and its sector
 * maps; a refused commit leaves them as they were but does update the preview once it has
 * resolved. The booted executable has to be supplied after initialization, which clears it, and
 * before the commit, whose expected-byte guard compares against it.
 */
#include "mods/runtime/mod_runtime_state.h"

#include "config/sha256.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_path.h"
#include "runtime/disc/iso_reader.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace KelvarothV4 {

namespace {

ModGuestAccess s_guest{};
// Null means this build cannot make derived discs, and a commit whose plan needs one is refused.
ModDerivedDiscBuilder s_derived_disc_builder = nullptr;

// Writes the high half of each byte first, so 0xA7 becomes "a7". The letters are lower case, which
// matters because a commit compares this text directly with an overlay's expected_sha256.
std::string hex_digest(const uint8_t digest[32]) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        text[size_t(i) * 2] = kHex[digest[i] >> 4];
        text[size_t(i) * 2 + 1] = kHex[digest[i] & 15];
    }
    return text;
}

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the message.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// SHA-256 of the stock bytes [offset, offset + length) of one overlay's target space.
bool hash_stock_range(const fs::path& disc, const ModResolution::Overlay& overlay, std::string& digest,
                      std::string& error) {
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    const uint64_t length = overlay.bytes.size();
    const uint64_t end = overlay.offset + length;
    if (path_has_extension_ci(disc, ".chd")) {
        PS1::ISOReader reader;
        if (!reader.Open(disc.string())) return fail(&error, "cannot open stock CHD range: " + disc.string());
        const bool raw = overlay.target == ModPatchTarget::disc_raw;
        // Offsets count in the overlay's own space, whole raw sectors or user data only, so the
        // sector number depends on the target.
        const uint64_t unit = raw ? kModRawSectorBytes : kModUserSectorBytes;
        std::vector<uint8_t> sector(kModRawSectorBytes);
        for (uint64_t pos = overlay.offset; pos < end;) {
            const uint64_t lba = pos / unit;
            // Compared in 64 bits before the casts below, so a huge offset cannot wrap round to a
            // valid sector.
            if (lba >= reader.GetSectorCount()) return fail(&error, "overlay expected range exceeds stock CHD");
            const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector.data())
                                : reader.ReadSector(uint32_t(lba), sector.data());
            if (!ok) return fail(&error, "cannot decode stock CHD overlay range");
            const uint64_t from = pos % unit;
            // Stops at the end of the sector or of the range, whichever is nearer. With 2048-byte
            // sectors, offset 3000 and length 2000 give 1096 bytes from sector 1 and 904 from
            // sector 2.
            const uint64_t take = std::min(unit - from, end - pos);
            psx_sha256_update(&ctx, sector.data() + from, take);
            pos += take;
        }
    } else {
        const fs::path image = raw_image_path(disc, &error);
        if (image.empty()) return false;
        std::ifstream in(image, std::ios::binary);
        if (!in) return fail(&error, "cannot open stock image range: " + image.string());
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < 0) return fail(&error, "cannot size stock image: " + image.string());
        // The image kind is judged by size alone: a non-empty file that is a whole number of raw
        // sectors is taken as raw.
        const bool raw_image = size != 0 && uint64_t(size) % kModRawSectorBytes == 0;
        // Only user-space offsets on a raw image need converting; otherwise the offset is already
        // the file position.
        const bool map_user = overlay.target == ModPatchTarget::disc_user && raw_image;
        std::vector<char> piece(kModUserSectorBytes);
        for (uint64_t pos = overlay.offset; pos < end;) {
            uint64_t file_pos = pos;
            uint64_t take = std::min<uint64_t>(kModUserSectorBytes, end - pos);
            if (map_user) {
                const uint64_t within = pos % kModUserSectorBytes;
                // User data starts 24 bytes into a raw mode 2 sector, after sync, header and
                // subheader. With sectors of 2048 and 2352 bytes, offset 5000 is byte 904 of
                // sector 2, at file position 2 * 2352 + 24 + 904 = 5632.
                file_pos = (pos / kModUserSectorBytes) * kModRawSectorBytes + 24 + within;
                // The next user byte after a sector's end is not adjacent in a raw file, so a read
                // must not cross it.
                take = std::min(take, kModUserSectorBytes - within);
            }
            if (file_pos + take > uint64_t(size)) return fail(&error, "overlay expected range exceeds stock image");
            in.clear();
            in.seekg(std::streamoff(file_pos));
            in.read(piece.data(), std::streamsize(take));
            if (!in || uint64_t(in.gcount()) != take) return fail(&error, "cannot read stock image overlay range");
            psx_sha256_update(&ctx, piece.data(), take);
            pos += take;
        }
    }
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    digest = hex_digest(out);
    return true;
}

// Indexes the committed plan by sector. The maps hold positions in plan.writes and plan.overlays,
// so they must be rebuilt whenever the plan is replaced, and within a sector they keep plan order.
// Writes to the main executable enter no map.
void map_sectors(RuntimeMods& s) {
    s.raw_write_sectors.clear();
    s.user_write_sectors.clear();
    s.raw_overlay_sectors.clear();
    s.user_overlay_sectors.clear();
    const ModResolution& plan = s.committed_plan;
    for (uint64_t i = 0; i < plan.writes.size(); ++i) {
        const ModResolution::Write& w = plan.writes[i];
        if (w.target == ModPatchTarget::disc_raw)
            s.raw_write_sectors[uint32_t(w.address / kModRawSectorBytes)].push_back(i);
        else if (w.target == ModPatchTarget::disc_user)
            s.user_write_sectors[uint32_t(w.address / kModUserSectorBytes)].push_back(i);
    }
    for (uint64_t i = 0; i < plan.overlays.size(); ++i) {
        const ModResolution::Overlay& o = plan.overlays[i];
        // An empty overlay has no last byte; at offset 0 the "- 1" below would wrap to a huge
        // number and the loop would run far past the disc.
        if (o.bytes.empty()) continue;
        const bool raw = o.target == ModPatchTarget::disc_raw;
        const uint64_t unit = raw ? kModRawSectorBytes : kModUserSectorBytes;
        ModSectorMap& map = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
        // An overlay is listed under every sector it touches: 100 bytes at offset 2000 with
        // 2048-byte sectors end at byte 2099 and so appear under sectors 0 and 1.
        for (uint64_t sec = o.offset / unit; sec <= (o.offset + o.bytes.size() - 1) / unit; ++sec)
            map[uint32_t(sec)].push_back(i);
    }
}

// Reads a little-endian word. The step through uint8_t keeps a signed char from spreading its sign
// into the upper bits. The caller guarantees four bytes at the position.
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The first main-executable byte of the plan that differs from the booted executable's code
// (bytes outside the file's code, such as zeroed data, cannot be told and pass).
bool exe_guard_failure(const std::string& exe, const ModResolution& plan, uint32_t& where) {
    // With no booted executable, or one hardly longer than its header, there is nothing to compare
    // and the plan passes.
    if (exe.size() < 2048 + 4) return false;
    // The word at 0x18 of a PS-X EXE header is the load address. The mask drops the segment bits,
    // so 0x80010000 and 0xA0010000 both become 0x00010000 and compare equal.
    const uint32_t text = le32(exe, 0x18) & 0x1FFFFFFFu;
    const uint64_t code = exe.size() - 2048;
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe) continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t a = uint32_t(w.address) + uint32_t(i);
            const uint32_t phys = a & 0x1FFFFFFFu;
            // The first test must come before the subtraction, which is unsigned and would wrap
            // for addresses below the code.
            if (phys < text || phys - text >= code) continue;
            // The code follows the 2048-byte header: loaded at 0x10000, address 0x80010010 is
            // checked against file byte 2048 + 16 = 2064.
            if (uint8_t(exe[2048 + (phys - text)]) != w.expected[i]) {
                where = a;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void mod_runtime_notice(const char* text) {
    // The hook is optional, and without one the notice is dropped.
    if (mod_guest().notice) mod_guest().notice(text);
}

void mod_runtime_set_booted_executable(const std::string& exe) {
    RuntimeMods& s = mod_runtime_state();
    s.booted_exe = exe;
    // A hash taken from the game file at initialization has precedence. A hash from an earlier
    // boot may be replaced, and exe_from_boot tells the two apart. The bytes are stored above in
    // either case, since the guard needs them.
    if (!s.exe_sha256.empty() && !s.exe_from_boot) return;
    s.exe_from_boot = true;
    s.exe_sha256.clear();
    if (exe.empty()) return;
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, exe.data(), exe.size());
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    s.exe_sha256 = hex_digest(out);
}

// Clears what was derived from a selection, but keeps the store, the hashes and the disc path;
// initialization resets those itself. The sector maps go together with the plan they index.
void mod_runtime_drop_plans(RuntimeMods& s) {
    s.committed_plan = ModResolution{};
    s.preview_plan = ModResolution{};
    s.raw_write_sectors.clear();
    s.user_write_sectors.clear();
    s.raw_overlay_sectors.clear();
    s.user_overlay_sectors.clear();
    s.derived_disc_path.clear();
    s.entry_state = ModEntryState::pending;
    s.disc_patches_enabled = false;
    s.disc_guard_failed = false;
    s.plan_refused = false;
    s.last_error.clear();
}

// Constructed on the first call, so it can be used whatever order the program's other static
// objects start in.
RuntimeMods& mod_runtime_state() {
    static RuntimeMods state;
    return state;
}

const ModGuestAccess& mod_guest() { return s_guest; }

// The table is copied, so the caller's object need not outlive the call; null returns to an empty
// table.
void mod_runtime_set_guest_access(const ModGuestAccess* access) { s_guest = access ? *access : ModGuestAccess{}; }

void mod_runtime_set_derived_disc_builder(ModDerivedDiscBuilder builder) { s_derived_disc_builder = builder; }

// Anything but a CUE sheet is its own image. For a sheet, the first usable FILE entry wins and
// later ones are not read; an empty path means failure.
fs::path raw_image_path(const fs::path& disc, std::string* error) {
    if (!path_has_extension_ci(disc, ".cue")) return disc;
    std::ifstream in(disc, std::ios::binary);
    if (!in) {
        fail(error, "cannot open disc CUE: " + disc.string());
        return {};
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        // More than four characters must remain from the first word on, which makes the look at
        // line[i + 4] below valid.
        if (i == std::string::npos || line.size() - i <= 4) continue;
        std::string word = line.substr(i, 4);
        for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
        // The first token must be FILE itself ("FILENAME" or a "PROFILE" in a comment starts nothing).
        if (word != "FILE" || (line[i + 4] != ' ' && line[i + 4] != '\t')) continue;
        i = line.find_first_not_of(" \t", i + 4);
        if (i == std::string::npos) continue;
        std::string name;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            // A line with an unclosed quote is passed over and the search goes on.
            if (close == std::string::npos) continue;
            name = line.substr(i + 1, close - i - 1);
        } else {
            const size_t stop = line.find_first_of(" \t", i);
            name = line.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
        }
        if (name.empty()) continue;
        // Names are relative to the sheet's folder: "../game.bin" in /games/disc/game.cue gives
        // /games/game.bin.
        return (disc.parent_path() / name).lexically_normal();
    }
    fail(error, "disc CUE has no source file: " + disc.string());
    return {};
}

bool sha256_file(const fs::path& image, std::string& digest, std::string* error) {
    digest.clear();
    // No image is not an error: the call succeeds with an empty digest.
    if (image.empty()) return true;
    const DiscPathResolution where = resolve_disc_path(image);
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    // A CHD is hashed as its decoded raw sectors, so the digest depends on the disc's content and
    // not on how the container compressed it.
    if (path_has_extension_ci(where.mount_path, ".chd")) {
        PS1::ISOReader reader;
        if (!reader.Open(where.mount_path.string()))
            return fail(error, "cannot decode image fingerprint: " + image.string());
        std::vector<uint8_t> sector(kModRawSectorBytes);
        const uint32_t count = reader.GetSectorCount();
        for (uint32_t lba = 0; lba < count; ++lba) {
            if (!reader.ReadRawSector(lba, sector.data()))
                return fail(error, "cannot finish decoding image fingerprint: " + image.string());
            psx_sha256_update(&ctx, sector.data(), sector.size());
        }
    } else {
        const fs::path& data = where.data_path.empty() ? image : where.data_path;
        std::ifstream in(data, std::ios::binary);
        if (!in) return fail(error, "cannot fingerprint image: " + data.string());
        std::vector<char> chunk(1u << 20);
        while (in) {
            in.read(chunk.data(), std::streamsize(chunk.size()));
            // The last, short read already puts the stream in a failed state, yet its bytes still
            // count; they must be hashed before the loop condition is tested again.
            if (in.gcount() > 0) psx_sha256_update(&ctx, chunk.data(), uint64_t(in.gcount()));
        }
        // Tells a normal end of file from a read error, which would otherwise yield the digest of
        // a truncated image.
        if (!in.eof()) return fail(error, "cannot finish fingerprinting image: " + data.string());
    }
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    digest = hex_digest(out);
    return true;
}

bool mod_runtime_initialize(const fs::path& mods_dir, const std::string& game_id, uint32_t entry_point,
                            const fs::path& game_exe, std::string* error) {
    RuntimeMods& s = mod_runtime_state();
    // Everything old is dropped before anything is loaded, so a failed initialization does not
    // leave the previous game's plan in force.
    s.manager.set_root(fs::path());
    mod_runtime_drop_plans(s);
    s.game_id.clear();
    s.exe_sha256.clear();
    s.disc_sha256.clear();
    s.disc_path.clear();
    s.entry_pc = 0;
    s.initialized = false;
    s.current_plugin = nullptr;
    s.booted_exe.clear();
    s.exe_from_boot = false;

    s.manager.set_root(mods_dir);
    s.game_id = game_id;
    s.entry_pc = entry_point & 0x1FFFFFFFu;
    // The state is loaded only after a successful scan. On failure initialized stays false, and
    // later commits then succeed without doing anything.
    if (!s.manager.scan(&s.last_error) || !s.manager.load_state(&s.last_error)) {
        if (error) *error = s.last_error;
        return false;
    }
    // A rejected manifest is logged and does not stop the other mods.
    for (const std::string& why : s.manager.diagnostics())
        std::fprintf(stderr, "kelvaroth: mod manifest ignored: %s\n", why.c_str());
    // An unreadable executable is not fatal: the hash stays empty, and
    // mod_runtime_set_booted_executable can supply it at boot.
    if (!sha256_file(game_exe, s.exe_sha256, &s.last_error)) {
        s.exe_sha256.clear();
        s.last_error.clear();
    }
    s.initialized = true;
    return true;
}

bool mod_runtime_commit(const fs::path& disc_path, std::string* error, bool local_session) {
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized) return true;
    auto failed = [&]() {
        if (error) *error = s.last_error;
        return false;
    };
    // Hashing reads the whole image, so the digest is kept for as long as the path stays the same.
    // If it fails, the resolver gets an empty hash.
    if (disc_path != s.disc_path) {
        if (!sha256_file(disc_path, s.disc_sha256, nullptr)) s.disc_sha256.clear();
        s.disc_path = disc_path;
    }
    ModResolution result = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
    // Stored before any check, so the launcher can show the diagnostics of a plan that is then
    // refused.
    s.preview_plan = result;
    if (!result.ok) {
        s.last_error.clear();
        for (size_t i = 0; i < result.errors.size(); ++i) s.last_error += (i ? "\n" : "") + result.errors[i];
        return failed();
    }
    // A session that is not local refuses plans with resources.
    if (!local_session && !result.resources.empty()) {
        s.last_error = "resource-backed mods are not supported in online netplay yet";
        return failed();
    }
    for (const ModResolution::Overlay& overlay : result.overlays) {
        // Overlays without an expected checksum are not compared with the stock disc.
        if (overlay.expected_sha256.empty()) continue;
        std::string digest;
        if (!hash_stock_range(s.disc_path, overlay, digest, s.last_error)) return failed();
        if (digest != overlay.expected_sha256) {
            s.last_error = overlay.package_id + "/" + overlay.file + ": stock overlay range checksum failed";
            return failed();
        }
    }
    fs::path derived;
    if (!result.derived_discs.empty()) {
        if (!s_derived_disc_builder) {
            s.last_error = result.derived_discs.front().package_id + ": derived discs are not supported in this build";
            return failed();
        }
        const ModDerivedDiscRequest request{result.derived_discs.front(), s.manager.root(), s.disc_path,
                                            result.fingerprint};
        if (!s_derived_disc_builder(request, derived, s.last_error)) return failed();
    }
    // Saved only after the checks above, so a refused commit does not touch the stored selection,
    // and a commit that is not local never writes it. The guard below comes later, so the player's
    // choice is kept even when this boot goes unmodified.
    if (local_session && !s.manager.save_state(&s.last_error)) return failed();
    uint32_t where = 0;
    if (exe_guard_failure(s.booted_exe, result, where)) {
        // Booting unmodified means nothing of the plan: no memory writes, no disc patches, no
        // plug-ins.
        std::fprintf(stderr,
                     "kelvaroth: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     result.fingerprint.c_str(), where);
        mod_runtime_notice("Mods off: the game is not the one they were made for");
        result = ModResolution{};
        derived.clear();
    }
    // The move must come before map_sectors, which reads the plan from the shared state.
    s.committed_plan = std::move(result);
    map_sectors(s);
    s.derived_disc_path = derived;
    s.entry_state = ModEntryState::pending;
    s.plan_refused = false;
    s.last_error.clear();
    return true;
}

// Installs a ready plan without resolving, checking or saving it; the preview and the derived disc
// path stay as they are.
void mod_runtime_adopt_plan_for_tests(ModResolution plan) {
    RuntimeMods& s = mod_runtime_state();
    s.initialized = true;
    s.committed_plan = std::move(plan);
    map_sectors(s);
    s.entry_state = ModEntryState::pending;
}

// These accessors return references into the shared state, so what they show changes with the next
// commit or initialization. The disc path is empty when the plan has no derived disc.
const std::string& mod_runtime_fingerprint() { return mod_runtime_state().committed_plan.fingerprint; }
const fs::path& mod_runtime_effective_disc_path() { return mod_runtime_state().derived_disc_path; }
const ModResolution& mod_runtime_preview_plan() { return mod_runtime_state().preview_plan; }
const std::string& mod_runtime_last_error() { return mod_runtime_state().last_error; }

}  // namespace KelvarothV4
