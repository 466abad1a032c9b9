// The portable toolchain pack: reading, checking, installing and updating packs. Outside
// programs (curl, tar, the pack's own cmake and clang) run from argument vectors with bounded
// time; nothing is unpacked before the download's digest and every archive entry are checked,
// and only folders this program installed (marked ".kelvaroth-installed") are ever deleted.
#include "overlays/compile/toolchain.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/sha256.h"
#include "config/switches.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace kv::ovl {

namespace {

// Written into the root of each pack the install routine publishes; installed_by_us looks for this
// file, and removal of a published pack folder depends on it.
constexpr const char* kMarker = ".kelvaroth-installed";
constexpr const char* kPointerFile = ".kelvaroth-bin";
constexpr uint64_t kToolTimeoutMs = 120000;

// A readiness check starts by clearing both strings. Activation sets the bin path, also after an
// install, so it can change without a new check.
std::string s_repair_note;
std::string s_active_bin;

void report(ToolchainProgressFn progress, void* user, float f, const char* msg) {
    if (progress) progress(user, f, msg);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Runs a program and keeps what it prints (at most 16 MiB); its exit code, or -1 when it could
// not start.
int run_capture(const std::vector<std::string>& argv, std::string& out) {
    std::vector<std::string> a = argv;
    a[0] = platform_which(a[0].c_str());
    if (a[0].empty()) return -1;
    int fd = -1, err = 0;
    const int pid = platform_spawn_piped(a, {}, "", &fd, &err);
    if (pid < 0) return -1;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt read before the pipe is at its end, so only that error retries;
        // end of file and other errors leave the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the cap and drops the surplus, because a child writing to a full
        // pipe would block and never exit. The size is tested before the append, so the last block
        // may overshoot by up to 4095 bytes.
        if (out.size() < (16u << 20)) out.append(buf, size_t(n));
    }
    close(fd);
    return platform_wait_child(pid);
}

bool run_ok(const std::vector<std::string>& argv) {
    std::string out;
    return run_capture(argv, out) == 0;
}

// A path inside the archive stays inside the folder it is unpacked into.
bool stays_inside(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    // Depth counts the folders entered so far. For a/../../b it goes 1, 0, -1 and the path is
    // refused, while a/../b goes 1, 0, 1 and passes; the test runs at each step, so a later folder
    // cannot make up for an early climb.
    int depth = 0;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        const std::string part = name.substr(i, j - i);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        i = j + 1;
    }
    return true;
}

// Every entry of a tar archive (names, and the targets of its links) stays inside the
// extraction folder; the first one that does not is named in `bad`.
bool archive_entries_safe(const std::string& archive, std::string& bad) {
    // Two listings are needed: the plain one gives bare names, the verbose one gives the entry
    // type and link target.
    std::string names, verbose;
    // The names as they stand in the archive (tar would otherwise strip and warn).
    if (run_capture({"tar", "-tzf", archive, "--absolute-names"}, names) != 0 ||
        run_capture({"tar", "-tvzf", archive, "--absolute-names"}, verbose) != 0) {
        bad = "(the archive cannot be read)";
        return false;
    }
    size_t i = 0;
    while (i < names.size()) {
        size_t j = names.find('\n', i);
        if (j == std::string::npos) j = names.size();
        const std::string name = names.substr(i, j - i);
        if (!name.empty() && !stays_inside(name)) {
            bad = name;
            return false;
        }
        i = j + 1;
    }
    i = 0;
    while (i < verbose.size()) {
        size_t j = verbose.find('\n', i);
        if (j == std::string::npos) j = verbose.size();
        const std::string line = verbose.substr(i, j - i);
        i = j + 1;
        if (line.empty() || (line[0] != 'l' && line[0] != 'h')) continue;
        const char* sep = line[0] == 'l' ? " -> " : " link to ";
        const size_t at = line.rfind(sep);
        if (at == std::string::npos) {
            bad = line;
            return false;
        }
        std::string target = line.substr(at + std::strlen(sep));
        if (target.empty() || target[0] == '/') {
            bad = line;
            return false;
        }
        // A symbolic link's target is relative to its own folder; a hard link names an entry.
        if (line[0] == 'l') {
            // The link's own name follows the mode, owner, size, date and time.
            size_t p = 0;
            for (int field = 0; field < 5 && p < at; ++field) {
                while (p < at && line[p] != ' ') ++p;
                while (p < at && line[p] == ' ') ++p;
            }
            const std::string name = line.substr(p, at - p);
            const size_t slash = name.rfind('/');
            // The link's folder is put before the target so that both are measured from the
            // extraction root: a link x/y to ../z becomes x/../z and passes, one to ../../z
            // becomes x/../../z and is refused.
            target = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + target;
        }
        if (!stays_inside(target)) {
            bad = line;
            return false;
        }
    }
    return true;
}

// Turns a version into a folder name under the shared base: v1.0/2 becomes v1.0_2. Bytes from 0x80
// up are replaced too, whatever the locale's isalnum says.
std::string sanitize_tag(const std::string& version) {
    std::string tag;
    for (char c : version) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        tag += keep && static_cast<unsigned char>(c) < 0x80 ? c : '_';
    }
    if (tag.size() > 79) tag.resize(79);
    // The link beside the packs is called latest and the dot names are folders already, so none of
    // them may name a pack; a missing version ends here as well.
    if (tag.empty() || tag == "latest" || tag == "." || tag == "..") tag = "offline";
    return tag;
}

bool sha256_file(const std::string& path, std::string& hex) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) psx_sha256_update(&ctx, buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    uint8_t d[32];
    psx_sha256_final(&ctx, d);
    char h[65];
    for (int i = 0; i < 32; ++i) std::snprintf(h + 2 * i, 3, "%02x", d[i]);
    hex = h;
    return ok;
}

// Points `link` at `target` (a relative name beside it) with one rename.
bool relink(const fs::path& link, const std::string& target) {
    const fs::path tmp = link.parent_path() / (".link-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::create_directory_symlink(target, tmp, ec);
    if (ec) return false;
    // rename replaces an existing link in one step, so a reader finds the old target or the new
    // one. If a real folder has that name the call fails, and the temporary link is cleared away.
    if (std::rename(tmp.c_str(), link.c_str()) == 0) return true;
    fs::remove(tmp, ec);
    return false;
}

bool installed_by_us(const fs::path& dir) { return is_file(dir / kMarker); }

void remove_staging(const fs::path& staging) {
    std::error_code ec;
    fs::remove_all(staging, ec);
}

// Accepts a pack for use: finds its root, checks the version and tries the tools, then records the
// bin path and ties the project to it. Nothing is recorded or linked when a check fails; failure
// to write the project's pointer only prints a message.
bool activate(const ToolchainSettings& s, const fs::path& dir) {
    std::string root;
    if (!unwrap_toolchain_pack_root(dir.string(), root)) return false;
    const std::string bin = root + "/bin";
    if (!pack_meets_min_version(root) || !toolchain_bin_is_healthy(bin)) return false;
    s_active_bin = bin;
    if (!s.project_root.empty()) {
        // The project's toolchain folder links the pack unless it holds one of its own.
        const fs::path proj = fs::path(s.project_root) / "toolchain";
        std::string have;
        std::error_code ec;
        // exists follows links and is false for a dangling one, so is_symlink is asked too. A real
        // folder without a pack is left as it is; only an absent path or a link that leads to no
        // pack is replaced.
        if (!unwrap_toolchain_pack_root(proj.string(), have) && (!fs::exists(proj, ec) || fs::is_symlink(proj, ec))) {
            fs::remove(proj, ec);
            fs::create_directory_symlink(root, proj, ec);
        }
        // The pointer file names the bin of the pack last activated: the bin search reads it
        // before looking anywhere else.
        fs::create_directories(proj, ec);
        std::string why;
        if (!platform_replace_file(proj / kPointerFile, bin + "\n", &why))
            std::fprintf(stderr, "kelvaroth-codegen: cannot write %s: %s\n", (proj / kPointerFile).c_str(), why.c_str());
    }
    return true;
}

// A repair forgets the pack the project pointed at, so that the next search starts over.
void forget_project_pointer(const ToolchainSettings& s) {
    if (s.project_root.empty()) return;
    std::error_code ec;
    fs::remove(fs::path(s.project_root) / "toolchain" / kPointerFile, ec);
}

}  // namespace

ToolchainSettings toolchain_settings_for(const std::string& program_dir, const std::string& project_root) {
    ToolchainSettings s;
    s.program_dir = program_dir;
    s.project_root = project_root;
    // switch_text may give null, which std::string must not be built from; an unset switch
    // therefore becomes an empty string, which the download and update code read as not
    // configured.
    auto text = [](kv::Switch w) {
        const char* v = kv::switch_text(w);
        return std::string(v ? v : "");
    };
    s.api_base = text(kv::Switch::ToolchainApiBase);
    s.site_base = text(kv::Switch::ToolchainSiteBase);
    s.repository = text(kv::Switch::ToolchainRepo);
    return s;
}

std::string shared_toolchain_base(const ToolchainSettings& s) {
    return (fs::path(s.program_dir) / "toolchains" / "cmake-clang-v1").string();
}

// A small text search, not a JSON parser: it takes the first "version" key in the first 4095 bytes
// and the next quoted string after it. Escapes are not decoded, and out is empty on failure.
bool read_pack_version(const std::string& pack_root, std::string& out) {
    out.clear();
    std::string text;
    if (!platform_read_file(fs::path(pack_root) / "velloch-toolchain.json", text, 1u << 20)) return false;
    text.resize(std::min<size_t>(text.size(), 4095));
    const size_t key = text.find("\"version\"");
    if (key == std::string::npos) return false;
    const size_t q1 = text.find('"', key + 9);
    if (q1 == std::string::npos) return false;
    const size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos) return false;
    out = text.substr(q1 + 1, q2 - q1 - 1);
    return !out.empty();
}

// Returns -1, 0 or 1 by comparing numeric parts, so 1.0.14 is above 1.0.9. Reading stops at the
// first character that is neither a digit nor a dot between parts: v1.0.14-rc1 equals 1.0.14. Null
// or non-numeric text has no parts and sorts below a version that has some.
int toolchain_version_compare(const char* a, const char* b) {
    auto parts = [](const char* v) {
        std::vector<unsigned long long> out;
        if ((*v == 'v' || *v == 'V') && std::isdigit(static_cast<unsigned char>(v[1]))) ++v;
        while (std::isdigit(static_cast<unsigned char>(*v))) {
            unsigned long long n = 0;
            while (std::isdigit(static_cast<unsigned char>(*v))) n = n * 10 + unsigned(*v++ - '0');
            out.push_back(n);
            if (*v == '.') ++v;
        }
        return out;
    };
    const auto x = parts(a ? a : ""), y = parts(b ? b : "");
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    // With equal shared parts the longer version wins, so 1.0 sorts below 1.0.0.
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

// An unset or empty switch means 1.0.14. With 0, off or none the pack's version is not read at
// all; otherwise a pack without a readable version is refused.
bool pack_meets_min_version(const std::string& pack_root) {
    const char* v = kv::switch_text(kv::Switch::ToolchainMinVersion);
    std::string min = v && *v ? v : "1.0.14";
    std::string lower;
    for (char c : min) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "0" || lower == "off" || lower == "none") return true;
    std::string have;
    if (!read_pack_version(pack_root, have)) return false;
    return toolchain_version_compare(have.c_str(), min.c_str()) >= 0;
}

bool pack_root_has_cmake_direct(const std::string& dir) { return is_file(fs::path(dir) / "bin" / "cmake"); }

// An archive may hold bin/cmake at its top or one folder down; the folder itself is tried first,
// then its direct subfolders, hidden ones excluded, in whatever order the directory lists them.
// root_out is written only on success.
bool unwrap_toolchain_pack_root(const std::string& dir, std::string& root_out) {
    if (!is_dir(dir)) return false;
    if (pack_root_has_cmake_direct(dir)) {
        root_out = dir;
        return true;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || !is_dir(e.path())) continue;
        if (pack_root_has_cmake_direct(e.path().string())) {
            root_out = e.path().string();
            return true;
        }
    }
    return false;
}

// File checks and version runs come first, then a real compile and link of a one-line program. The
// result follows clang's exit code; the built program itself is not run.
bool toolchain_bin_is_healthy(const std::string& bin) {
    const fs::path b(bin);
    if (!is_file(b / "cmake") || !run_ok({(b / "cmake").string(), "--version"})) return false;
    if (!is_file(b / "clang") || !(is_file(b / "ld.lld") || is_file(b / "lld"))) return false;
    if (!run_ok({(b / "clang").string(), "--version"})) return false;
    const fs::path dir = fs::temp_directory_path() / ("kelvaroth-tc-probe-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path src = dir / "probe.c", exe = dir / "probe";
    std::ofstream(src) << "int main(void){return 0;}\n";
    // -B makes clang look in the pack's bin for the programs it calls, such as the linker.
    const bool ok = run_ok({(b / "clang").string(), "-B", bin, src.string(), "-o", exe.string()});
    fs::remove_all(dir, ec);
    return ok;
}

// The pointer refers to the static string, so it holds only until the next readiness check clears
// or rewrites the note.
const char* host_toolchain_repair_note(void) { return s_repair_note.empty() ? nullptr : s_repair_note.c_str(); }
std::string toolchain_active_bin(void) { return s_active_bin; }

// Tries the shared pack behind latest, then the project's toolchain folder. This query has side
// effects: a failing shared pack may be removed, and success rewrites the project's pointer. A
// repair note may stand even when the project's own pack then makes the result 1.
int host_toolchain_is_ready(const ToolchainSettings& s) {
    s_repair_note.clear();
    s_active_bin.clear();
    const fs::path base = shared_toolchain_base(s);
    const fs::path latest = base / "latest";
    std::error_code ec;
    // A dangling link does not exist to fs::exists, yet it must be found here so that the repair
    // below can remove it.
    if (fs::exists(latest, ec) || fs::is_symlink(latest, ec)) {
        if (activate(s, latest)) return 1;
        // A broken current pack: the link goes, and the pack too when this program installed it.
        std::string root;
        // The real folder is resolved before the link goes, because afterwards nothing would lead
        // to it. For a dangling link canonical fails and returns an empty path, which the test
        // below keeps away from remove_all.
        const fs::path target = fs::is_symlink(latest, ec) ? fs::canonical(latest, ec) : latest;
        if (fs::is_symlink(latest, ec)) {
            fs::remove(latest, ec);
            if (!target.empty() && installed_by_us(target)) fs::remove_all(target, ec);
            s_repair_note =
                "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest "
                "pack to continue.";
            forget_project_pointer(s);
        } else if (installed_by_us(latest)) {
            fs::remove_all(latest, ec);
            s_repair_note =
                "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest "
                "pack to continue.";
            forget_project_pointer(s);
        } else {
            std::fprintf(stderr, "kelvaroth-codegen: %s fails its check and was not installed by this program; left in place\n",
                         latest.c_str());
            s_repair_note = "Portable toolchain is installed but cannot compile/link (path or library error). Redownload "
                            "the latest pack.";
            forget_project_pointer(s);
        }
    }
    if (!s.project_root.empty() && activate(s, fs::path(s.project_root) / "toolchain")) return 1;
    return 0;
}

int host_install_toolchain_from_archive(const ToolchainSettings& s, const char* archive, ToolchainProgressFn progress,
                                        void* user, char* err, size_t err_size) {
    const fs::path base = shared_toolchain_base(s);
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) {
        fail_into(err, err_size, "Cannot create the shared toolchain folder %s.", base.c_str());
        return 0;
    }
    // Staging lies under the shared base so that the later rename stays within one file system,
    // and its leading dot keeps the clean-up loop away from it.
    const fs::path staging = base / ".staging-host";
    report(progress, user, 0.45f, "Extracting portable cmake/clang…");
    if (!archive || !is_file(archive)) {
        fail_into(err, err_size, "Toolchain archive not found: %s", archive ? archive : "");
        return 0;
    }
    std::string bad;
    if (!archive_entries_safe(archive, bad)) {
        fail_into(err, err_size, "Toolchain archive refused: an entry leaves the staging folder: %s", bad.c_str());
        return 0;
    }
    remove_staging(staging);
    fs::create_directories(staging, ec);
    if (ec) {
        fail_into(err, err_size, "Bad extract destination.");
        return 0;
    }
    std::string out;
    const int code = run_capture({"tar", "-xzf", archive, "-C", staging.string(), "--no-same-owner"}, out);
    if (code != 0) {
        fail_into(err, err_size, "Failed to extract toolchain archive (tar exit %d).", code);
        remove_staging(staging);
        return 0;
    }
    std::string root;
    if (!unwrap_toolchain_pack_root(staging.string(), root)) {
        fail_into(err, err_size, "Toolchain archive missing bin/cmake.");
        remove_staging(staging);
        return 0;
    }
    std::string version;
    // The result is not checked: a pack without a version leaves the string empty and gets the tag
    // offline.
    read_pack_version(root, version);
    const std::string tag = sanitize_tag(version.substr(0, 63));
    const fs::path dest = base / tag;
    // The marker is written while the pack is still in staging, so the folder already carries it
    // when it appears under its final name.
    std::ofstream(fs::path(root) / kMarker) << "installed by kelvaroth\n";
    report(progress, user, 0.70f, "Installing into shared toolchain cache…");
    // Publication: an older folder of the same version moves aside, the new one takes its name.
    fs::path aside;
    if (fs::exists(dest, ec)) {
        if (!installed_by_us(dest)) {
            fail_into(err, err_size, "%s exists and was not installed by this program; nothing installed.", dest.c_str());
            remove_staging(staging);
            return 0;
        }
        aside = base / (".old-" + tag + "-" + std::to_string(getpid()));
        fs::remove_all(aside, ec);
        // The old pack is renamed, not deleted, because rename cannot replace a non-empty folder
        // and the old one must stay recoverable until the new one is in place.
        if (std::rename(dest.c_str(), aside.c_str()) != 0) {
            fail_into(err, err_size, "Cannot replace %s: %s", dest.c_str(), std::strerror(errno));
            remove_staging(staging);
            return 0;
        }
    }
    if (std::rename(root.c_str(), dest.c_str()) != 0) {
        fail_into(err, err_size, "Cannot publish %s: %s", dest.c_str(), std::strerror(errno));
        // Gives the old pack its name back, so that a link to it still leads somewhere.
        if (!aside.empty()) std::rename(aside.c_str(), dest.c_str());
        remove_staging(staging);
        return 0;
    }
    platform_sync_folder(base.c_str());
    if (!aside.empty()) fs::remove_all(aside, ec);
    remove_staging(staging);
    // The link gets the bare tag as a relative target, 1.0.14 for example, so it does not depend
    // on where the shared folder lies.
    if (!relink(base / "latest", tag)) {
        fail_into(err, err_size, "Cannot point %s at %s.", (base / "latest").c_str(), tag.c_str());
        return 0;
    }
    report(progress, user, 0.85f, "Activating toolchain…");
    if (!activate(s, dest)) {
        fail_into(err, err_size, "Extracted toolchain but cmake is missing or will not run (bin/cmake --version failed)%s.",
             pack_meets_min_version(dest.string()) ? "" : " (or is below VELLOCH_TOOLCHAIN_MIN_VERSION)");
        return 0;
    }
    report(progress, user, 0.92f, "Removing older toolchain installs…");
    for (const auto& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        // Kept are dot entries, the latest link, the pack just activated and plain files; other
        // folders go only if marked. The loop comes after activation, so a pack that fails its
        // check does not cost the user the other versions.
        if (name.empty() || name[0] == '.' || name == "latest" || e.path() == dest || !is_dir(e.path())) continue;
        if (installed_by_us(e.path())) fs::remove_all(e.path(), ec);
        else std::fprintf(stderr, "kelvaroth-codegen: left %s in place (not installed by this program)\n", e.path().c_str());
    }
    report(progress, user, 1.0f, "Toolchain installed");
    return 1;
}

int host_download_and_install_toolchain(const ToolchainSettings& s, ToolchainProgressFn progress, void* user,
                                        char* err, size_t err_size) {
    if (s.site_base.empty() || s.repository.empty()) {
        fail_into(err, err_size, "No toolchain download address is configured (PSX_TOOLCHAIN_SITE_BASE, PSX_TOOLCHAIN_REPO).");
        return 0;
    }
    const std::string url = s.site_base + "/" + s.repository + "/releases/latest/download/" + s.asset;
    const fs::path dir = fs::temp_directory_path() / ("kelvaroth-tc-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path pack = dir / s.asset, sum = dir / (s.asset + ".sha256");
    report(progress, user, 0.10f, "Downloading portable cmake/clang…");
    // The outer limit is 120000 * 6 = 720000 ms, longer than the 600 seconds curl allows one
    // transfer, so it mainly bounds the retries and the waits between them.
    const PlatformRunResult r =
        platform_run_program({platform_which("curl"), "-fsSL", "--retry", "3", "--retry-delay", "2", "--max-time", "600",
                              "-o", pack.string(), url},
                             kToolTimeoutMs * 6);
    if (!r.started || !r.exited || r.exit_code != 0) {
        fail_into(err, err_size, "Toolchain download failed (curl exit %d). Check network / curl.",
             r.started && r.exited ? r.exit_code : 1);
        fs::remove_all(dir, ec);
        return 0;
    }
    // Nothing is unpacked before the download matches the digest the release publishes.
    const PlatformRunResult d = platform_run_program(
        {platform_which("curl"), "-fsSL", "--max-time", "60", "-o", sum.string(), url + ".sha256"}, kToolTimeoutMs);
    std::string published, have;
    platform_read_file(sum, published, 4096);
    // Keeps the leading hex digits only, since digest files commonly carry the file name after
    // them. An empty or short digest fails the test for 64 digits.
    size_t n = 0;
    while (n < published.size() && std::isxdigit(static_cast<unsigned char>(published[n]))) ++n;
    published = published.substr(0, n);
    for (char& c : published) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!d.started || !d.exited || d.exit_code != 0 || published.size() != 64) {
        fail_into(err, err_size, "Toolchain download refused: no SHA-256 digest published at %s.sha256", url.c_str());
        fs::remove_all(dir, ec);
        return 0;
    }
    if (!sha256_file(pack.string(), have) || have != published) {
        fail_into(err, err_size, "Toolchain download refused: its SHA-256 %s does not match the published %s.", have.c_str(),
             published.c_str());
        fs::remove_all(dir, ec);
        return 0;
    }
    const int ok = host_install_toolchain_from_archive(s, pack.c_str(), progress, user, err, err_size);
    fs::remove_all(dir, ec);
    return ok;
}

// Order of sources: an installed pack that passes, then a given archive, then the download. Mode 2
// skips the first step, since a working pack would otherwise end the update at once; mode 0 stops
// before the download, though a given archive is still installed.
int host_ensure_toolchain_with_progress(const ToolchainSettings& s, int mode, const char* archive, char* err,
                                        size_t err_size, ToolchainProgressFn progress, void* user) {
    if (mode != 2) {
        report(progress, user, 0.02f, "Checking for an existing portable toolchain…");
        if (host_toolchain_is_ready(s)) return 1;
    }
    if (archive && *archive) {
        report(progress, user, 0.05f, "Installing toolchain from archive…");
        return host_install_toolchain_from_archive(s, archive, progress, user, err, err_size);
    }
    if (mode == 0) {
        fail_into(err, err_size,
             "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 archive, or set "
             "VELLOCH_TOOLCHAIN_DIR.");
        return 0;
    }
    report(progress, user, 0.05f, mode == 2 ? "Downloading toolchain update…" : "Downloading latest portable cmake/clang…");
    return host_download_and_install_toolchain(s, progress, user, err, err_size);
}

// Returns 1 only when both versions were read and the published one is higher. Offline,
// unconfigured or skipped all give 0, the same as up to date. The installed version is read only
// if the caller passes a buffer for current, so without one the result is 0.
int host_toolchain_update_available(const ToolchainSettings& s, char* current, size_t current_size, char* latest,
                                    size_t latest_size) {
    if (current && current_size) current[0] = 0;
    if (latest && latest_size) latest[0] = 0;
    if (kv::switch_on(kv::Switch::ToolchainSkipUpdate)) return 0;
    std::string have;
    if (current && current_size) {
        std::string root;
        const fs::path base = shared_toolchain_base(s);
        if (unwrap_toolchain_pack_root((base / "latest").string(), root) && read_pack_version(root, have))
            std::snprintf(current, current_size, "%s", have.c_str());
    }
    if (!latest || latest_size <= 1) return 0;
    std::string doc;
    int code = -1;
    if (!s.api_base.empty() && !s.repository.empty())
        code = run_capture({"curl", "-fsSL", "--connect-timeout", "5", "--max-time", "15", "-A", "kelvaroth-codegen", "-H",
                            "Accept: application/json", s.api_base + "/repos/" + s.repository + "/releases/latest"},
                           doc);
    std::string tag;
    // The web API is asked first; code stays -1 when it is not configured, which leads to the page
    // lookup below just like a failed request or an answer without the key.
    const size_t key = code == 0 ? doc.find("\"tag_name\"") : std::string::npos;
    if (key != std::string::npos) {
        const size_t q1 = doc.find('"', key + 10), q2 = q1 == std::string::npos ? q1 : doc.find('"', q1 + 1);
        if (q2 == std::string::npos) return 0;
        tag = doc.substr(q1 + 1, q2 - q1 - 1);
    } else {
        if (s.site_base.empty() || s.repository.empty()) return 0;
        doc.clear();
        // -I and -L follow the redirects with header requests only, and -w prints the final
        // address, whose part after /releases/tag/ is the tag.
        if (run_capture({"curl", "-fsSIL", "--connect-timeout", "5", "--max-time", "15", "-A", "kelvaroth-codegen", "-o",
                         "/dev/null", "-w", "%{url_effective}", s.site_base + "/" + s.repository + "/releases/latest"},
                        doc) != 0)
            return 0;
        const size_t at = doc.find("/releases/tag/");
        if (at == std::string::npos) return 0;
        tag = doc.substr(at + 14);
        const size_t end = tag.find_first_of("\n\r \"#'?");
        if (end != std::string::npos) tag.resize(end);
    }
    std::snprintf(latest, latest_size, "%s", tag.c_str());
    if (have.empty() || tag.empty()) return 0;
    return toolchain_version_compare(tag.c_str(), have.c_str()) > 0 ? 1 : 0;
}

void fail_into(char* err, size_t size, const char* fmt, ...) {
    // Callers may pass no buffer at all; longer messages are cut to size with the terminator kept.
    if (!err || !size) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

}  // namespace kv::ovl
