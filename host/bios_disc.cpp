/*
 * Finds the runtime files, the BIOS image and the disc image a run needs, and checks them before
 * launch. Most lookups begin at the executable's folder and climb through its parents, nearest
 * folder first, with an empty path for "not found". A name only proposes a BIOS file:
 * bios_backend_for_file decides by size and CRC32 against the registry, and
 * validate_bios_for_launch then activates the match. Filesystem queries use the error_code forms,
 * so an unreadable folder counts as a miss instead of throwing.
 */
#include "host/bios_disc.h"

#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_path.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <SDL.h>

#include "config/crc32.h"
#include "runtime/core/dispatch.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Folders count as existing too, so a caller that needs a file must check further. Links are
// followed, which makes a dangling link count as missing.
bool exists_any(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Links are not resolved and the result need not exist. On failure the caller gets its own path
// back, not an empty one.
fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

std::string upper(std::string s) {
    // The cast matters where char is signed: toupper is undefined for negative values other than
    // EOF.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Any one of the three entries is enough. This is what stops the climb in find_runtime_file_near.
bool is_project_root(const fs::path& dir) {
    return exists_any(dir / ".git") || exists_any(dir / ".gitignore") || exists_any(dir / "CMakeLists.txt");
}

// The registered back-ends that are present in this program.
template <typename F>
const PsxBiosBackend* first_backend(F&& pred) {
    // Registry order decides between several matches. Entries without an image are skipped, so
    // callers may dereference the image of a non-null result without another check.
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = psx_bios_registry_at(i);
        if (b && b->image && pred(*b->image)) return b;
    }
    return nullptr;
}

bool retail(const PsxBiosImage& img) { return img.builtin == 0; }

}  // namespace

// ---- Executable folder and side-car files -----------------------------------------------

fs::path exe_dir_from_argv(const char* argv0) {
    fs::path exe = platform_exe_path();
    // A path of 1040 or more native characters is treated like an unknown one and falls through to
    // the next source.
    if (!exe.empty() && exe.native().size() < 1040) return exe.parent_path();
    if (const char* app = std::getenv("APPIMAGE"); app && *app) return absolute_or_same(app).parent_path();
    if (argv0 && *argv0) return absolute_or_same(argv0).parent_path();
    return ".";
}

fs::path sidecar_cfg_path(const char* argv0, const char* name) { return exe_dir_from_argv(argv0) / name; }

std::string read_cached_path(const char* argv0, const char* name) {
    // A missing file and an empty first line look the same to the caller: both give an empty
    // string. Binary mode can leave a carriage return at the end of the line, hence the trimming
    // below.
    std::ifstream in(sidecar_cfg_path(argv0, name), std::ios::binary);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

void write_cached_path(const char* argv0, const char* name, const std::string& path) {
    // Replaced whole through a temporary file, so a crash never leaves half a path.
    const fs::path file = sidecar_cfg_path(argv0, name);
    std::string err;
    // The newline is the one getline drops on reading. A failure is only reported, since the
    // choice still holds for this run.
    if (!platform_replace_file(file, path + "\n", &err))
        std::fprintf(stderr, "kelvaroth: the choice is not remembered: %s\n", err.c_str());
}

// ---- Searches ------------------------------------------------------------------------------

fs::path find_upward(const fs::path& start, const fs::path& name) {
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec);
    if (ec) dir = fs::current_path(ec);
    // The start may name a file, or nothing at all; the climb then begins in the folder part.
    if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
    for (;;) {
        if (exists_any(dir / name)) return dir;
        fs::path parent = dir.parent_path();
        // The parent of a root is the root itself, and a single relative name has an empty parent;
        // either one ends the loop. The result is the folder, so callers append the name again.
        if (parent.empty() || parent == dir) return {};
        dir = std::move(parent);
    }
}

fs::path resolve_existing_runtime_path(const fs::path& name, const char* argv0) {
    if (name.empty()) return {};
    // The name as given is tried first, relative to the working folder. An absolute path that does
    // not exist ends the search, because joining it to another folder would only give the same
    // path.
    if (exists_any(name)) return absolute_or_same(name);
    if (name.is_absolute()) return {};
    return find_runtime_file_near(exe_dir_from_argv(argv0), name);
}

fs::path find_runtime_file_near(const fs::path& exe_dir_in, const fs::path& name) {
    if (name.empty()) return {};
    const fs::path exe_dir = absolute_or_same(exe_dir_in);
    // Runtime files may hold commands the program runs, so the search never leaves the
    // executable's folder and the project folders above it (up to the project root).
    std::vector<fs::path> dirs;
    // Stays false when the climb reaches the filesystem root without meeting a project marker.
    bool bounded = false;
    for (fs::path d = exe_dir;;) {
        dirs.push_back(d);
        if (is_project_root(d)) {
            bounded = true;
            break;
        }
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = std::move(parent);
    }
    // Without a project root the collected parents are unrelated folders, so only the executable's
    // own is kept. With /p/.git and the program in /p/build, both /p/build and /p are searched;
    // without the marker only /p/build is. The first entry is pushed before any break, so it
    // exists.
    if (!bounded) dirs.resize(1);
    for (const fs::path& d : dirs)
        if (exists_any(d / name)) return absolute_or_same(d / name);
    return {};
}

namespace KelvarothV4 {

std::string bios_model_token(const fs::path& path) {
    std::string stem = path.stem().string();
    // Only the text after the last dash counts: "SCPH-1001.BIN" gives "1001", while "scph1001.bin"
    // has no dash and gives "SCPH1001". The two are different tokens.
    if (const size_t dash = stem.rfind('-'); dash != std::string::npos) stem = stem.substr(dash + 1);
    return upper(stem);
}

bool bios_name_matches(const fs::path& path, const std::string& token) {
    // A stem that ends in a dash gives an empty token, which would otherwise match every other
    // such name.
    if (token.empty()) return false;
    const std::string ext = lower(path.extension().string());
    if (ext != ".bin" && ext != ".rom") return false;
    return bios_model_token(path) == token;
}

// Gives back the configured path unchanged when no file matches, so callers detect a substitution
// by comparing the result with what they passed in.
fs::path resolve_bios_rom(const fs::path& configured) {
    std::error_code ec;
    if (configured.empty()) return configured;
    if (exists_any(configured) && !fs::is_directory(configured, ec)) return configured;
    const std::string token = bios_model_token(configured);
    auto search = [&](const fs::path& dir) -> fs::path {
        std::error_code e;
        // A missing folder sets the error at once and the loop does not run. Directory order is
        // unspecified, so with several matching files any of them may be returned.
        for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
            std::error_code te;
            if (!it->is_regular_file(te)) continue;
            if (bios_name_matches(it->path(), token)) return it->path();
        }
        return {};
    };
    // A bare name such as "SCPH-1001" has no folder part; the working folder stands in for it.
    const fs::path parent = configured.parent_path().empty() ? fs::path(".") : configured.parent_path();
    if (fs::path f = search(parent); !f.empty()) return f;
    if (fs::path f = search(parent / "bios"); !f.empty()) return f;
    return configured;
}

std::string normalize_launcher_device(const std::string& text) { return lower(trim_copy(text)); }

}  // namespace KelvarothV4

fs::path resolve_bios_path(const std::string& name, const char* argv0) {
    if (name.empty()) return {};
    const fs::path p(name);
    if (exists_any(p)) return absolute_or_same(p);
    // A result that differs from the input is a file found by its model token in the given folder
    // or its "bios" subfolder.
    if (fs::path r = KelvarothV4::resolve_bios_rom(p); r != p) return absolute_or_same(r);
    if (p.is_absolute()) return {};
    const fs::path exe_dir = absolute_or_same(exe_dir_from_argv(argv0));
    // The exact name is tried at every level before any model-name match, so an exact file higher
    // up wins over a similar one beside the program.
    if (fs::path d = find_upward(exe_dir, p); !d.empty()) return d / p;
    for (fs::path d = exe_dir;;) {
        const fs::path cand = d / p;
        // The second pass climbs again, matching by model token in each level's folder and its
        // "bios" subfolder.
        if (fs::path r = KelvarothV4::resolve_bios_rom(cand); r != cand && exists_any(r)) return r;
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = std::move(parent);
    }
    if (fs::path d = find_upward(exe_dir, fs::path("kelvaroth-v4") / p); !d.empty()) return d / "kelvaroth-v4" / p;
    return {};
}

// ---- Matching against the registered images -------------------------------------------------

extern "C" const PsxBiosBackend* bios_backend_for_file(const char* path, uint32_t* out_crc32, uint64_t* out_size) {
    // The outputs are cleared first and filled as far as the check gets: the size once a non-empty
    // file is found, the CRC only after a full read. A file of an unregistered size therefore
    // reports CRC 0.
    if (out_crc32) *out_crc32 = 0;
    if (out_size) *out_size = 0;
    if (!path) return nullptr;
    uint64_t size = 0;
    if (!platform_regular_file_info(path, &size, nullptr) || size == 0) return nullptr;
    if (out_size) *out_size = size;
    // A file no image could match by size is never read.
    if (!first_backend([&](const PsxBiosImage& img) { return img.rom_size == size; })) return nullptr;
    std::string data;
    if (!platform_read_file(path, data, size_t(size)) || data.size() != size) return nullptr;  // short read
    // The all-ones start value and the final inversion are both supplied here; the registry's
    // rom_crc32 must follow the same convention or nothing will match.
    uint32_t crc = crc32_update(0xFFFFFFFFu, data.data(), uint64_t(data.size()));
    crc = ~crc;
    if (out_crc32) *out_crc32 = crc;
    return first_backend([&](const PsxBiosImage& img) { return img.rom_size == size && img.rom_crc32 == crc; });
}

std::string bios_accepted_images() {
    std::string out;
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = psx_bios_registry_at(i);
        if (!b || !b->image || !retail(*b->image)) continue;
        if (!out.empty()) out += ", ";
        out += b->image->label ? b->image->label : "?";
        // Integer division: 524288 bytes print as "512 KB".
        out += " (" + std::to_string(b->image->rom_size / 1024) + " KB)";
    }
    return out.empty() ? std::string("(this build ships its own BIOS)") : out;
}

fs::path discover_retail_bios_near(const char* argv0) { return discover_retail_bios_from(exe_dir_from_argv(argv0)); }

fs::path discover_retail_bios_from(const fs::path& exe_dir) {
    // The empty entry stands for the folder itself. All subfolders of one level are tried before
    // the search moves to the parent.
    static const char* const kSubdirs[] = {"bios", "", "system", "firmware", "kelvaroth/bios", "kelvaroth-v4/bios"};
    // Case variants are listed because a case-sensitive file system finds only the exact spelling.
    static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                         "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
    // Without a registered retail image nothing can be proven to match.
    if (!first_backend(retail)) return {};
    for (fs::path d = absolute_or_same(exe_dir);;) {
        for (const char* sub : kSubdirs) {
            for (const char* name : kNames) {
                const fs::path cand = (*sub ? d / sub : d) / name;
                if (!is_regular(cand)) continue;
                // The contents decide, so a wrong dump or a built-in image under one of these
                // names is passed over and the search goes on.
                const PsxBiosBackend* b = bios_backend_for_file(cand.c_str(), nullptr, nullptr);
                if (!b || !retail(*b->image)) continue;
                std::error_code ec;
                fs::path c = fs::weakly_canonical(cand, ec);
                return ec ? absolute_or_same(cand) : c;
            }
        }
        // Unlike the search for runtime files, this climb does not stop at the project root, since
        // a candidate must match a registered image by contents.
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = std::move(parent);
    }
    return {};
}

namespace {
bool s_boxes_enabled = false;
}

void host_message_boxes_enable(bool on) { s_boxes_enabled = on; }

void host_message_box(const char* caption, const std::string& text, bool info) {
    std::fprintf(stderr, "%s: %s\n", caption, text.c_str());
    std::fflush(stderr);
    // The headless flag is tested at each call, so it overrides boxes that were enabled earlier.
    // The text has already gone to standard error by then.
    if (!s_boxes_enabled || g_headless) return;
    const Uint32 icon = info ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    if (SDL_ShowSimpleMessageBox(icon, caption, text.c_str(), nullptr) != 0)
        std::fprintf(stderr, "kelvaroth: cannot show the message box: %s\n", SDL_GetError());
}

bool validate_bios_for_launch(const fs::path& path) {
    uint32_t crc = 0;
    uint64_t size = 0;
    if (const PsxBiosBackend* b = bios_backend_for_file(path.c_str(), &crc, &size))
        return psx_bios_activate(b) != 0;
    char msg[512];
    // The buffer bounds the whole message, so a long list of accepted images is cut off at its
    // end.
    std::snprintf(msg, sizeof msg,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                  "This build accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
    host_message_box("BIOS Mismatch", msg);
    return false;
}

// False means only that the token is unknown. True with an empty out_path is the normal answer for
// "openbios", and for "scph1001" it means no matching file was found, so the caller must look at
// the path as well.
bool resolve_match_session_bios_path(const std::string& selected, const std::string& configured_name,
                                     const std::string& token, const char* argv0, std::string& out_path) {
    if (token == "openbios") {
        out_path.clear();
        return true;
    }
    if (token != "scph1001") return false;
    auto retail_match = [](const fs::path& p) {
        if (p.empty() || !exists_any(p)) return false;
        const PsxBiosBackend* b = bios_backend_for_file(p.c_str(), nullptr, nullptr);
        return b && retail(*b->image);
    };
    out_path.clear();
    // Order is priority: the user's selection, the configured name, then the remembered path. The
    // folder search runs only when none of them is a registered retail image.
    const fs::path candidates[] = {
        fs::path(selected),
        configured_name.empty() ? fs::path() : resolve_bios_path(configured_name, argv0),
        fs::path(read_cached_path(argv0, "bios.cfg")),
    };
    for (const fs::path& c : candidates)
        if (retail_match(c)) {
            out_path = c.string();
            return true;
        }
    if (fs::path d = discover_retail_bios_near(argv0); !d.empty()) out_path = d.string();
    return true;
}

// ---- Disc image -----------------------------------------------------------------------------

fs::path normalize_disc_path_for_launch(const fs::path& path) {
    const fs::path p = absolute_or_same(path);
    const KelvarothV4::DiscPathResolution r = KelvarothV4::resolve_disc_path(p);
    // With no substitution the absolute form of the input is returned, whether or not it exists.
    if (!r.mounts_cue && !r.fell_back) return p;
    if (!r.message.empty()) std::fprintf(r.fell_back ? stderr : stdout, "kelvaroth: %s\n", r.message.c_str());
    return r.mount_path;
}

DiscCheck validate_disc_image(const fs::path& disc, const std::string& expected_serial) {
    DiscCheck r;
    const KelvarothV4::DiscIdentity id = KelvarothV4::identify_disc(disc, expected_serial, 0, false, false);
    r.identified = id.opened;
    r.header_read = id.has_iso_header;
    // An empty expected serial accepts any disc.
    r.serial_ok = expected_serial.empty() || id.serial_matches;
    r.text = id.error;
    // An error text from the identification is kept; these general messages only fill an empty
    // one.
    if (r.identified && r.header_read && !r.serial_ok && r.text.empty())
        r.text = "The disc header is readable, but it does not contain the expected game ID " + upper(expected_serial) +
                 " in the early disc metadata.";
    if (!r.identified && r.text.empty()) r.text = "The disc image could not be opened.";
    return r;
}

bool validate_disc_for_launch(const fs::path& disc, const std::string& expected_serial) {
    const DiscCheck c = validate_disc_image(disc, expected_serial);
    if (!c.identified) {
        host_message_box("Disc Image Not Found", c.text + "\n\nSelected path:\n" + disc.string());
        return false;
    }
    // Only an image that cannot be opened stops the launch. An unreadable header or another serial
    // gives a warning and still returns true.
    if (!c.header_read || !c.serial_ok)
        host_message_box("Disc Image Warning",
                         c.text + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
    return true;
}

std::string region_label_from_serial(const std::string& serial) {
    // Three characters are enough for the "LSP" test; substr shortens itself when a fourth is
    // missing. Case does not matter: "slus-123" gives "(USA)", and an unlisted prefix gives an
    // empty label.
    if (serial.size() < 3) return {};
    const std::string s = upper(serial);
    const std::string p4 = s.substr(0, 4);
    if (p4 == "SCUS" || p4 == "SLUS" || s.compare(0, 3, "LSP") == 0) return "(USA)";
    if (p4 == "SCES" || p4 == "SLES") return "(Europe)";
    if (p4 == "SCPS" || p4 == "SLPS" || p4 == "SLPM") return "(Japan)";
    return {};
}

// The filter and the output path are unnamed because they are not used; the caller's path stays as
// it was.
bool pick_runtime_file(const std::string& title, const char*, std::string&, const char* option_name) {
    // No file dialog in this program: headless or not, explain how to supply the file.
    std::fprintf(stderr,
                 "kelvaroth: %s \xE2\x80\x94 cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   "
                 "(or set it in game.toml).\n",
                 g_headless ? "headless" : "no file dialog in this program", title.c_str(),
                 option_name ? option_name : "");
    std::fflush(stderr);
    return false;
}

std::string trim_copy(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    // For text that is all blanks the first loop runs b up to e, the second does not run, and the
    // result is empty.
    return text.substr(b, e - b);
}
