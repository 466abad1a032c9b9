/*
 * Builds a mod's disc image by running an external xdelta3 decoder on the stock image, and keeps
 * the result in a cache folder. derived_disc_build drives it: it hashes the patch, returns a
 * cached image if its size and digest note match, and otherwise finds the decoder and the raw
 * image behind the disc path. The decoder writes to a temporary file, which is renamed into the
 * cache after its size and hash match the plan. The digest note is written last, so its presence
 * vouches for the image beside it.
 */
#include "mods/derived_disc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "config/sha256.h"
#include "config/switches.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace KelvarothV4 {

namespace {

// Equal lengths are required first, which keeps b[i] in bounds. The casts matter because tolower
// is undefined for negative char values.
bool same_ascii_nocase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool regular_file_of_size(const fs::path& p, uint64_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    // On error file_size returns the largest uintmax_t and sets ec, so ec is tested before the
    // size counts.
    const uintmax_t n = fs::file_size(p, ec);
    return !ec && n == size;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The verified output digest is kept beside the cache file: a cache file is reused only with
// it, so that a file of the right size but not checked (an interrupted publish, another
// build's leftovers) is built again.
fs::path digest_beside(const fs::path& cache) { return fs::path(cache.string() + ".sha256"); }

// Compares the size and the kept note; the image itself is not hashed again. A plan with another
// output digest therefore misses the cache even when the size agrees.
bool valid_cached_disc(const fs::path& cache, const ModResolution::DerivedDisc& d) {
    if (!regular_file_of_size(cache, d.output_size)) return false;
    std::string kept;
    if (!platform_read_file(digest_beside(cache), kept, 256)) return false;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
    return kept == d.output_sha256;
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output,
                       uint64_t limit_ms, std::string& err) {
    // Overwrite the output, skip the decoder's own checksum, decode with this source.
    const PlatformRunResult r = platform_run_program(
        {decoder.string(), "-f", "-n", "-d", "-s", source.string(), patch.string(), output.string()}, limit_ms);
    // The outcomes are tested from the earliest stage on, since an exit code means something just
    // when the program started and exited by itself.
    if (!r.started) {
        err = "cannot start trusted xdelta3 decoder (error " + std::to_string(r.start_error) + ": " +
              std::strerror(r.start_error) + ")";
        return false;
    }
    if (r.timed_out) {
        // Rounds up to whole seconds: a limit of 1500 ms is reported as 2 s.
        err = "trusted xdelta3 decoder did not finish in time (limit " + std::to_string((limit_ms + 999) / 1000) + " s)";
        return false;
    }
    if (!r.exited) {
        err = "trusted xdelta3 decoder was ended by signal " + std::to_string(r.signal);
        return false;
    }
    if (r.exit_code != 0) {
        err = "trusted xdelta3 decoder failed with exit code " + std::to_string(r.exit_code);
        return false;
    }
    return true;
}

}  // namespace

fs::path raw_image_path(const fs::path& disc, std::string* err) {
    if (!same_ascii_nocase(disc.extension().string(), ".cue")) return disc;
    std::ifstream in(disc);
    if (!in) {
        if (err) *err = "cannot open disc CUE: " + disc.string();
        return {};
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline strips the line feed but leaves the carriage return of a CRLF sheet, which would
        // otherwise end up in an unquoted name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        // The first token must be FILE itself (a "PROFILE" in a comment starts nothing).
        if (i == std::string::npos || line.size() < i + 5 || !same_ascii_nocase(line.substr(i, 4), "FILE") ||
            (line[i + 4] != ' ' && line[i + 4] != '\t'))
            continue;
        i = line.find_first_not_of(" \t", i + 4);
        if (i == std::string::npos) continue;
        std::string name;
        // Quotes let a name contain blanks. A line without the closing quote is skipped and the
        // search goes on.
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) continue;
            name = line.substr(i + 1, close - i - 1);
        } else {
            // With no blank after the name, find_first_of gives npos and substr takes the rest of
            // the line.
            name = line.substr(i, line.find_first_of(" \t", i) - i);
        }
        if (name.empty()) continue;
        // A sheet at /discs/game.cue naming "game.bin" gives /discs/game.bin; an absolute name
        // replaces the folder.
        return (disc.parent_path() / name).lexically_normal();
    }
    if (err) *err = "disc CUE has no source file: " + disc.string();
    return {};
}

bool sha256_of_file(const fs::path& path, std::string& hex, std::string* err) {
    hex.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (err) *err = "cannot fingerprint image: " + path.string();
        return false;
    }
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    std::vector<unsigned char> buf(size_t(1) << 20);
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) psx_sha256_update(&ctx, buf.data(), n);
    // fread returns 0 both at the end and on a read error, so ferror must be asked before the file
    // is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        if (err) *err = "cannot finish fingerprinting image: " + path.string();
        return false;
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    for (const uint8_t b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return true;
}

fs::path derived_disc_decoder(const fs::path& mods_dir) {
    if (const char* v = kv::switch_text(kv::Switch::Xdelta3); v && *v) return fs::path(v);
    fs::path mods = mods_dir;
    // A trailing slash leaves no file name: "/app/mods/" first becomes "/app/mods", so that the
    // parent taken next is "/app" and not "/app/mods".
    if (!mods.has_filename()) mods = mods.parent_path();
    const fs::path beside = mods.parent_path() / "xdelta3.exe";
    std::error_code ec;
    // This system's own decoder package stands in when none ships beside the program.
    if (!fs::exists(beside, ec) && fs::is_regular_file("/usr/bin/xdelta3", ec)) return "/usr/bin/xdelta3";
    // This path may not exist; derived_disc_build tests it and names it in its message.
    return beside;
}

bool derived_disc_build(const ModResolution::DerivedDisc& d, const std::string& fingerprint, const fs::path& mods_dir,
                        const fs::path& disc_path, fs::path& out, std::string& err, uint64_t decode_limit_ms) {
    out.clear();
    std::string digest;
    // Runs before the cache lookup, so a changed or missing patch fails even when a finished image
    // exists.
    if (!sha256_of_file(d.patch, digest, nullptr) || digest != d.patch_sha256) {
        err = d.package_id + ": derived-disc patch checksum failed";
        return false;
    }
    const fs::path dir = mods_dir / "cache";
    const fs::path cache = dir / (fingerprint + ".bin");
    if (valid_cached_disc(cache, d)) {
        out = cache;
        return true;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        err = "cannot create derived-disc cache: " + ec.message();
        return false;
    }
    const fs::path decoder = derived_disc_decoder(mods_dir);
    if (!fs::is_regular_file(decoder, ec)) {
        err = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
        return false;
    }
    const fs::path source = raw_image_path(disc_path, &err);
    if (source.empty()) return false;
    // The process id keeps two running programs from writing the same file, and sharing the cache
    // folder lets the later rename stay within one directory.
    const fs::path tmp = dir / (fingerprint + ".tmp." + std::to_string(getpid()));
    remove_quietly(tmp);
    std::printf("kelvaroth: building derived disc for %s...\n", d.package_id.c_str());
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, d.patch, tmp, decode_limit_ms, err)) {
        remove_quietly(tmp);
        return false;
    }
    // The size test is cheap and spares hashing a whole image that is plainly wrong.
    if (!regular_file_of_size(tmp, d.output_size)) {
        remove_quietly(tmp);
        err = d.package_id + ": derived disc has the wrong output size";
        return false;
    }
    if (!sha256_of_file(tmp, digest, nullptr) || digest != d.output_sha256) {
        remove_quietly(tmp);
        err = d.package_id + ": derived disc checksum failed";
        return false;
    }
    // The digest of the old file goes first: a crash from here on leaves a cache file that
    // will be built again.
    remove_quietly(digest_beside(cache));
    fs::rename(tmp, cache, ec);
    if (ec) {
        // Where renaming over an existing file is refused, the old image is removed and the rename
        // tried once more.
        remove_quietly(cache);
        ec.clear();
        fs::rename(tmp, cache, ec);
    }
    if (ec) {
        remove_quietly(tmp);
        err = "cannot publish derived-disc cache: " + ec.message();
        return false;
    }
    std::string why;
    // Failing to write the note is a warning and not an error: the image has been verified and can
    // be used now, but the next call will not accept it from the cache.
    if (!platform_replace_file(digest_beside(cache), d.output_sha256 + "\n", &why))
        std::fprintf(stderr, "kelvaroth: derived disc %s will be built again next time: %s\n", cache.c_str(), why.c_str());
    std::printf("kelvaroth: cached derived disc %s\n", cache.c_str());
    std::fflush(stdout);
    out = cache;
    return true;
}

}  // namespace KelvarothV4
