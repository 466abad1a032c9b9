#include "mods/runtime/mod_derived_disc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <system_error>

#include <unistd.h>

#include "config/sha256.h"
#include "config/switches.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace KelvarothV4 {

namespace {

bool regular_file_of_size(const fs::path& p, uint64_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const uintmax_t n = fs::file_size(p, ec);
    return !ec && n == size;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// What was verified of the cache file is kept beside it: the output digest, the size, the
// modification time and a digest of samples spread over the file. A cache file whose record
// still matches in all four is reused after reading only the samples; any other file (an
// interrupted publish, a file changed or replaced since, another build's leftovers) is hashed
// whole before it is mounted, and built again unless it holds the declared output.
fs::path digest_beside(const fs::path& cache) { return fs::path(cache.string() + ".sha256"); }

constexpr uint64_t kSampleBytes = 4096;
constexpr uint64_t kSamples = 64;

// SHA-256 over kSamples blocks at evenly spread offsets (the first and the last included).
bool sample_digest(const fs::path& file, uint64_t size, std::string& out) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> block(kSampleBytes);
    const uint64_t span = size > kSampleBytes ? size - kSampleBytes : 0;
    bool ok = true;
    for (uint64_t i = 0; i < kSamples && ok; ++i) {
        const uint64_t at = span * i / (kSamples - 1);
        const size_t want = size_t(std::min<uint64_t>(kSampleBytes, size - std::min(size, at)));
        ok = fseeko(f, off_t(at), SEEK_SET) == 0 && std::fread(block.data(), 1, want, f) == want;
        if (ok) psx_sha256_update(&ctx, block.data(), want);
    }
    std::fclose(f);
    if (!ok) return false;
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    out.assign(64, '0');
    for (int i = 0; i < 32; ++i) {
        out[size_t(i) * 2] = kHex[digest[i] >> 4];
        out[size_t(i) * 2 + 1] = kHex[digest[i] & 15];
    }
    return true;
}

int64_t mtime_ns(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    return ec ? -1 : int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string cache_record(const fs::path& cache, const ModResolution::DerivedDisc& d) {
    std::string sample;
    if (!sample_digest(cache, d.output_size, sample)) return {};
    return d.output_sha256 + " " + std::to_string(d.output_size) + " " + std::to_string(mtime_ns(cache)) + " " +
           sample + "\n";
}

void keep_record(const fs::path& cache, const ModResolution::DerivedDisc& d) {
    std::string why;
    const std::string record = cache_record(cache, d);
    if (record.empty() || !platform_replace_file(digest_beside(cache), record, &why))
        std::fprintf(stderr, "kelvaroth: derived disc %s will be checked whole again next time: %s\n", cache.c_str(),
                     record.empty() ? "its samples cannot be read" : why.c_str());
}

bool valid_cached_disc(const fs::path& cache, const ModResolution::DerivedDisc& d) {
    if (!regular_file_of_size(cache, d.output_size)) return false;
    std::string kept;
    if (platform_read_file(digest_beside(cache), kept, 512) && kept == cache_record(cache, d)) return true;
    // No record, or one that no longer fits the file: the contents decide.
    std::string digest;
    if (!sha256_file(cache, digest, nullptr) || digest != d.output_sha256) {
        std::fprintf(stderr, "kelvaroth: derived disc %s does not hold the declared output; building it again\n",
                     cache.c_str());
        return false;
    }
    keep_record(cache, d);
    return true;
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output,
                       uint64_t limit_ms, std::string& err) {
    // Overwrite the output, skip the decoder's own checksum, decode with this source.
    const PlatformRunResult r = platform_run_program(
        {decoder.string(), "-f", "-n", "-d", "-s", source.string(), patch.string(), output.string()}, limit_ms);
    if (!r.started) {
        err = "cannot start trusted xdelta3 decoder (error " + std::to_string(r.start_error) + ": " +
              std::strerror(r.start_error) + ")";
        return false;
    }
    if (r.timed_out) {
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

fs::path derived_disc_decoder(const fs::path& mods_dir) {
    if (const char* v = kv::switch_text(kv::Switch::Xdelta3); v && *v) return fs::path(v);
    fs::path mods = mods_dir;
    if (!mods.has_filename()) mods = mods.parent_path();
    const fs::path beside = mods.parent_path() / "xdelta3.exe";
    std::error_code ec;
    // This system's own decoder package stands in when none ships beside the program.
    if (!fs::exists(beside, ec) && fs::is_regular_file("/usr/bin/xdelta3", ec)) return "/usr/bin/xdelta3";
    return beside;
}

bool derived_disc_build(const ModDerivedDiscRequest& request, fs::path& image, std::string& error) {
    return derived_disc_build_within(request, kDerivedDiscDecodeLimitMs, image, error);
}

bool derived_disc_build_within(const ModDerivedDiscRequest& request, uint64_t decode_limit_ms, fs::path& out,
                               std::string& err) {
    const ModResolution::DerivedDisc& d = request.disc;
    const fs::path& mods_dir = request.mods_root;
    const std::string& fingerprint = request.fingerprint;
    out.clear();
    std::string digest;
    if (!sha256_file(d.patch, digest, nullptr) || digest != d.patch_sha256) {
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
    const fs::path source = raw_image_path(request.stock_disc, &err);
    if (source.empty()) return false;
    const fs::path tmp = dir / (fingerprint + ".tmp." + std::to_string(getpid()));
    remove_quietly(tmp);
    std::printf("kelvaroth: building derived disc for %s...\n", d.package_id.c_str());
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, d.patch, tmp, decode_limit_ms, err)) {
        remove_quietly(tmp);
        return false;
    }
    if (!regular_file_of_size(tmp, d.output_size)) {
        remove_quietly(tmp);
        err = d.package_id + ": derived disc has the wrong output size";
        return false;
    }
    if (!sha256_file(tmp, digest, nullptr) || digest != d.output_sha256) {
        remove_quietly(tmp);
        err = d.package_id + ": derived disc checksum failed";
        return false;
    }
    // The digest of the old file goes first: a crash from here on leaves a cache file that
    // will be built again.
    remove_quietly(digest_beside(cache));
    fs::rename(tmp, cache, ec);
    if (ec) {
        remove_quietly(cache);
        ec.clear();
        fs::rename(tmp, cache, ec);
    }
    if (ec) {
        remove_quietly(tmp);
        err = "cannot publish derived-disc cache: " + ec.message();
        return false;
    }
    keep_record(cache, d);
    std::printf("kelvaroth: cached derived disc %s\n", cache.c_str());
    std::fflush(stdout);
    out = cache;
    return true;
}

}  // namespace KelvarothV4
