// kv_codegen overlay-compile: turns the windows of a capture file into compiled overlay
// modules in the cache, speaking the background compiler's line protocol on standard output.
// A module is built under a temporary name and published with link(), which never replaces a
// file: a module that is already loaded elsewhere is never overwritten, and the name (region,
// CRC of the code, CRC of the entry list) fixes its content.
#include "tools/codegen/overlay_compile.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/codegen_hash.h"
#include "config/crc32.h"
#include "config/game_config.h"
#include "overlays/capture/capture_file.h"
#include "overlays/loader/overlay_module.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tools/codegen/overlay_emit.h"

namespace fs = std::filesystem;

namespace kv::codegen {

namespace {

// The status 2 sets a bad command line apart from the 1 of a run that failed.
int usage() {
    std::fprintf(stderr,
                 "usage: kv_codegen overlay-compile --captures FILE --game-toml FILE --out-dir DIR --compiler gcc|tcc\n"
                 "                                  [--tcc PATH] [--cps] [--cc-timeout-ms N]\n");
    return 2;
}

// The fixed width of eight digits lets entry addresses be joined without a separator and still
// give distinct lists distinct text.
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

bool write_file(const fs::path& p, const std::string& text) {
    std::string err;
    if (platform_replace_file(p, text, &err)) return true;
    std::fprintf(stderr, "kv_codegen: %s: %s\n", p.c_str(), err.c_str());
    return false;
}

}  // namespace

// Options start at argv[2], and when one is repeated its last value wins. The result is 2 for a
// bad command line, 1 when the setup or at least one window fails, and 0 otherwise. Windows are
// independent: a failed one is counted and the loop goes on to the next.
int run_overlay_compile(int argc, char** argv) {
    std::string captures, game_toml, out_dir, compiler, tcc;
    uint64_t timeout_ms = 120000;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // This test comes before the check for a value because the switch takes none and may be
        // the last argument. It changes nothing here.
        if (a == "--cps") continue;
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--captures") captures = v;
        else if (a == "--game-toml") game_toml = v;
        else if (a == "--out-dir") out_dir = v;
        else if (a == "--compiler") compiler = v;
        else if (a == "--tcc") tcc = v;
        else if (a == "--cc-timeout-ms") timeout_ms = std::strtoull(v.c_str(), nullptr, 10);
        else return usage();
    }
    // The environment only fills in what the command line left empty. The game file has no such
    // fallback.
    if (captures.empty()) {
        const char* e = std::getenv("PSX_OVERLAY_CAPTURES");
        if (e) captures = e;
    }
    if (out_dir.empty()) {
        const char* e = std::getenv("PSX_OVERLAY_CACHE_DIR");
        if (e) out_dir = e;
    }
    if (captures.empty() || game_toml.empty() || out_dir.empty() || (compiler != "gcc" && compiler != "tcc"))
        return usage();

    std::string text, err;
    if (!platform_read_file(captures, text, 256u << 20, &err)) {
        std::fprintf(stderr, "kv_codegen: %s: %s\n", captures.c_str(), err.c_str());
        return 1;
    }
    std::vector<kv::ovl::CaptureWindow> windows;
    if (!kv::ovl::parse_capture_file(text, windows, &err)) {
        std::fprintf(stderr, "kv_codegen: %s: %s\n", captures.c_str(), err.c_str());
        return 1;
    }
    std::string game_id;
    uint32_t hash = 0;
    try {
        const KelvarothV4::GameConfig g = KelvarothV4::load_game_config(game_toml);
        game_id = g.id;
        hash = KelvarothV4::overlay_codegen_config_hash(g);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kv_codegen: %s: %s\n", game_toml.c_str(), e.what());
        return 1;
    }
    const std::string cc = compiler == "tcc" ? (tcc.empty() ? platform_which("tcc") : platform_which(tcc.c_str()))
                                             : platform_which("gcc");
    if (cc.empty()) {
        std::fprintf(stderr, "kv_codegen: no %s compiler found\n", compiler.c_str());
        // The result line is still printed here, with every parsed window counted as failed. The
        // setup errors above return without one.
        std::printf("PSX_SHARD_RESULT ok=0 failed=%zu skipped=0\n", windows.size());
        return 1;
    }
    char dir_text[1024];
    // The path is made absolute and normalised first, so the paths printed later do not depend on
    // the reader's working directory. The configuration hash is part of the folder choice.
    if (!psx_overlay_cache_subdir(dir_text, sizeof dir_text, fs::absolute(out_dir).lexically_normal().c_str(),
                                  game_id.c_str(), compiler.c_str(), hash)) {
        std::fprintf(stderr, "kv_codegen: cache folder name too long under %s\n", out_dir.c_str());
        return 1;
    }
    const fs::path dir = dir_text;
    // The work folder sits inside the cache folder because link() cannot cross file systems. The
    // process id keeps concurrent runs out of each other's files.
    const fs::path work = dir / (".build-" + std::to_string(getpid()));
    std::error_code ec;
    // Work folders of runs that were killed (their process is gone) are removed.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".build-", 0) != 0) continue;
        // The offset 7 skips the prefix ".build-". Text that is not a number gives 0, which the
        // next test rejects, since kill() with pid 0 would address the whole process group.
        const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
        // Signal 0 only asks whether the process exists. An error other than ESRCH, such as EPERM,
        // means it may still be running, so its folder stays.
        if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    fs::create_directories(work, ec);
    if (ec) {
        std::fprintf(stderr, "kv_codegen: cannot create %s: %s\n", work.c_str(), ec.message().c_str());
        return 1;
    }

    // Each window adds to exactly one of these three counters before the loop moves on.
    unsigned ok = 0, failed = 0, skipped = 0;
    for (const kv::ovl::CaptureWindow& w : windows) {
        // All address aliases are folded into one form: 0x00080000 and 0xA0080000 both become
        // 0x80080000. Entries get the same treatment below, so the two can be compared.
        const uint32_t load = (w.load_addr & 0x1FFFFFFFu) | 0x80000000u;
        const uint32_t size = uint32_t(w.bytes.size()) - w.guard_bytes;
        // The kernel's low 64 KiB belongs to the BIOS: it is never compiled as an overlay.
        if ((load & 0x1FFFFFFFu) < 0x10000u || size < 4) {
            ++skipped;
            continue;
        }
        OverlayModuleSpec spec;
        spec.base = load;
        // Trailing zero words are the rest of the page, not code: one is kept (the delay slot
        // of the last jump may be a nop).
        uint32_t used = size;
        // The loop looks at the last two words and drops one while both are zero. Sixteen bytes
        // holding X, 0, 0, 0 shrink to 12 and then 8, leaving X and one zero word. A window of
        // nothing but zeros stops at 4 bytes.
        while (used >= 8 && std::all_of(w.bytes.begin() + used - 8, w.bytes.begin() + used, [](uint8_t b) { return b == 0; }))
            used -= 4;
        spec.bytes.assign(w.bytes.begin(), w.bytes.begin() + used);
        // Entries are checked against the trimmed size. With load 0x80010000 and 8 bytes used,
        // 0x00010004 is kept as 0x80010004, while 0x80010008 is dropped. Testing k >= load first
        // keeps the subtraction from wrapping.
        for (uint32_t e : w.dispatch_entries) {
            const uint32_t k = (e & 0x1FFFFFFFu) | 0x80000000u;
            if (k >= load && k - load < used && (k & 3u) == 0) spec.entries.push_back(k);
        }
        // This must be caught here, because emit_overlay_module() takes an empty list to mean one
        // entry at the base.
        if (spec.entries.empty()) {
            ++skipped;
            continue;
        }
        OverlayModule mod;
        if (!emit_overlay_module(spec, mod, &err)) {
            std::fprintf(stderr, "kv_codegen: window 0x%08X: %s\n", load, err.c_str());
            ++failed;
            continue;
        }
        // The entries decide where the code is split into functions, so the same bytes with other
        // entries give a different module and need a different name.
        std::string entry_list;
        for (uint32_t e : spec.entries) entry_list += hex8(e);
        const std::string stem = mod.file_stem + "_" + hex8(crc32_compute(entry_list.data(), entry_list.size()));
        const fs::path final_dll = dir / (stem + ".dll");
        // This check saves a compiler run. Another process may still publish the name afterwards,
        // which link() reports below as EEXIST.
        if (fs::exists(final_dll, ec)) {
            ++skipped;  // the same code with the same entries is published already
            continue;
        }
        const fs::path c_file = work / (stem + ".c");
        const fs::path so = work / (stem + ".so");
        if (!write_file(c_file, mod.c_text)) {
            ++failed;
            continue;
        }
        // Modules export the same helper names, so -Bsymbolic binds a module's references to its
        // own definitions instead of those of a module loaded earlier.
        std::vector<std::string> args;
        if (compiler == "gcc")
            args = {cc, "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-Wl,-Bsymbolic", "-o", so.string(), c_file.string()};
        else
            args = {cc, "-shared", "-o", so.string(), c_file.string()};
        std::fflush(stdout);
        const PlatformRunResult r = platform_run_program(args, timeout_ms);
        // A failed start is reported first, since the exit fields say nothing about a program that
        // did not run.
        if (!r.started || r.timed_out || !r.exited || r.exit_code != 0) {
            if (!r.started) std::fprintf(stderr, "kv_codegen: %s could not start: %s\n", cc.c_str(), std::strerror(r.start_error));
            else if (r.timed_out) std::fprintf(stderr, "kv_codegen: %s timed out after %llu ms on %s\n", cc.c_str(),
                                               (unsigned long long)timeout_ms, c_file.c_str());
            else std::fprintf(stderr, "kv_codegen: %s failed on %s (exit %d, signal %d)\n", cc.c_str(), c_file.c_str(),
                              r.exit_code, r.signal);
            ++failed;
            continue;
        }
        // The manifest first, then the module under its final name: a reader that finds the
        // module finds its manifest beside it.
        if (!write_file(dir / (stem + ".ranges"), mod.ranges_text)) {
            ++failed;
            continue;
        }
        // The final name becomes a second hard link to the finished file, so it appears complete
        // or not at all. EEXIST counts as skipped because the same module is already there.
        if (link(so.c_str(), final_dll.c_str()) != 0) {
            if (errno == EEXIST) {
                ++skipped;
            } else {
                std::fprintf(stderr, "kv_codegen: cannot publish %s: %s\n", final_dll.c_str(), std::strerror(errno));
                ++failed;
            }
            continue;
        }
        // The folder is synced before the path is announced, so a reader is told of the module
        // only after that step.
        platform_sync_folder(dir.c_str());
        std::printf("PSX_SHARD_PUBLISHED %s\n", final_dll.c_str());
        std::fflush(stdout);
        ++ok;
    }
    // Removing the work folder drops only the temporary names; published modules keep their data
    // through their own link.
    fs::remove_all(work, ec);
    std::printf("PSX_SHARD_RESULT ok=%u failed=%u skipped=%u\n", ok, failed, skipped);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace kv::codegen
