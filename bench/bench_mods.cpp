// Mod packages: unpacking one archive entry, and resolving a plan of many byte patches.
#include <benchmark/benchmark.h>

#include "mods/mod_store.h"
#include "mods/mod_zip.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace KelvarothV4;

// A stored-in-memory archive of one deflated entry of `n` bytes of text-like data.
ModBytes one_entry_archive(size_t n, ZipEntry& entry) {
    std::string data(n, ' ');
    // A fixed seed gives the same data on each run. The top four bits of x pick one of 16 letters:
    // 0x00000000 gives 'a' and 0xF0000000 gives 'p'. Only half of each byte varies, so deflate has
    // something to shrink.
    uint32_t x = 1;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = char('a' + (x >> 28));
    }
    z_stream zs{};
    // Negative window bits ask zlib for a raw deflate stream, without zlib's own header and
    // checksum, which is the form that ZIP method 8 stores.
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings just made, and room for the worst case lets the single
    // Z_FINISH call below complete the stream.
    std::string packed(deflateBound(&zs, uLong(n)), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = uInt(n);
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = uInt(packed.size());
    deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    // A local header without name or extra field, then the data.
    ModBytes archive(30 + packed.size(), 0);
    archive[0] = 0x50, archive[1] = 0x4B, archive[2] = 0x03, archive[3] = 0x04;
    std::copy(packed.begin(), packed.end(), archive.begin() + 30);
    entry.method = 8;
    // A ZIP checksum covers the unpacked bytes, so this runs over data and not over packed.
    entry.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(n)));
    entry.compressed_size = uint32_t(packed.size());
    entry.uncompressed_size = uint32_t(n);
    entry.name = "data.bin";
    return archive;
}

void BM_ZipInflateEntry(benchmark::State& state) {
    ZipEntry entry;
    const ModBytes archive = one_entry_archive(8u << 20, entry);
    ModBytes out;
    for (auto _ : state) {
        if (!zip_entry_data(archive, entry, out, nullptr)) state.SkipWithError("entry refused");
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts unpacked bytes: 8 MiB per iteration, whatever size the entry deflated to.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(entry.uncompressed_size));
}
BENCHMARK(BM_ZipInflateEntry)->Unit(benchmark::kMillisecond);

// One feature-style package with `range(0)` guarded patches at distinct guest addresses.
void BM_ResolvePatches(benchmark::State& state) {
    char tmpl[] = "/tmp/kv_bench_mods.XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary folder");
    const std::filesystem::path root = tmpl;
    std::string text = "format_version = 6\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
                       "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
    // Addresses lie 16 bytes apart and each patch covers four, so no two overlap. They are written
    // in decimal: i = 1 gives 0x80010010, or 2147549200.
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = " + std::to_string(0x80010000 + 16 * i) +
                "\nexpected = \"00000000\"\nreplace = \"01020304\"\n";
    std::filesystem::create_directories(root / "installed/p/1.0.0");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // manifest before scan() looks for it.
    std::ofstream(root / "installed/p/1.0.0/manifest.toml") << text;
    ModPackageManager store(root);
    if (!store.scan(nullptr)) state.SkipWithError("scan failed");
    for (auto _ : state) {
        const ModResolution r = store.resolve("g", "", "");
        if (!r.ok) state.SkipWithError("plan refused");
        benchmark::DoNotOptimize(r.fingerprint.data());
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ResolvePatches)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
