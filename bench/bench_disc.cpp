// Disc image reading: sequential raw-sector reads from a raw image, a 2,048-byte ISO (user
// data) and CHD images of each codec (bytes per second; the aim is 50 times the drive's
// double speed, about 17.6 MB/s, for every codec), and the time to identify a disc.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/disc/disc_identity.h"
#include "runtime/disc/iso_reader.h"
#include "tests/disc/chd_writer.h"
#include "tests/disc/disc_fixture.h"
#include "tools/mkdisc/iso_image.h"

namespace fs = std::filesystem;

namespace {

// A 24 MB disc: a data track of text-like and noisy files, and a CD-DA track.
struct BenchDisc {
    fs::path dir;
    std::vector<std::pair<std::string, fs::path>> chd;  // codec, image
    uint32_t data_sectors = 0;
    BenchDisc() {
        dir = fs::temp_directory_path() / ("kv_bench_disc." + std::to_string(getpid()));
        fs::create_directories(dir);
        std::vector<kv::disc::DiscFile> files;
        std::string text, noise(4u << 20, '\0');
        while (text.size() < (8u << 20)) text += "the quick brown fox " + std::to_string(text.size()) + "\n";
        uint32_t x = 1;
        for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
        files.push_back({"TEXT.DAT", text});
        files.push_back({"NOISE.DAT", noise});
        files.push_back({"SYSTEM.CNF", kv::disc::system_cnf_text("TEXT.DAT", 4, 16, 0x801FFF00u)});
        kv::disc::DiscLayout layout;
        std::string pcm(size_t(75 * 60) * 2352, '\0');
        for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
            const int16_t v = int16_t(8000.0 * __builtin_sin(double(i) * 0.001));
            pcm[i] = pcm[i + 2] = char(v);
            pcm[i + 1] = pcm[i + 3] = char(v >> 8);
        }
        layout.audio_tracks.push_back(pcm);
        std::string err;
        if (!kv::disc::write_disc(dir / "disc", files, layout, err)) std::abort();
        PS1::ISOReader r;
        if (!r.Open((dir / "disc.cue").string())) std::abort();
        data_sectors = r.TrackPregapLBA(2);
        const uint32_t total = r.GetSectorCount();
        std::string iso;
        uint8_t user[2048];
        for (uint32_t lba = 0; lba < data_sectors; ++lba) {
            r.ReadSector(lba, user);
            iso.append(reinterpret_cast<char*>(user), sizeof user);
        }
        disc_test::write_all(dir / "disc.iso", iso);
        const std::string chdman = disc_test::chdman_path();
        if (!chdman.empty())
            for (const char* c : {"none", "cdlz", "cdzl", "cdfl"}) {
                const fs::path out = dir / (std::string(c) + ".chd");
                if (disc_test::run_command({chdman, "createcd", "-f", "-c", c, "-i", (dir / "disc.cue").string(),
                                               "-o", out.string()}) == 0)
                    chd.push_back({c, out});
            }
        disc_test::write_cdzs_chd(dir / "cdzs.chd", disc_test::read_all(dir / "disc.bin"),
                                     {{"MODE2_RAW", data_sectors, 0}, {"AUDIO", total - data_sectors, 150}}, 8);
        chd.push_back({"cdzs", dir / "cdzs.chd"});
    }
    ~BenchDisc() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

BenchDisc& disc() {
    static BenchDisc d;
    return d;
}

void read_all_sectors(benchmark::State& state, const fs::path& image, bool raw) {
    PS1::ISOReader r;
    if (!r.Open(image.string())) {
        state.SkipWithError(r.LastError().c_str());
        return;
    }
    std::vector<uint8_t> buf(2352);
    const uint32_t n = r.GetSectorCount();
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < n; ++lba) {
            const bool ok = raw ? r.ReadRawSector(lba, buf.data()) : r.ReadSector(lba, buf.data());
            if (!ok) {
                state.SkipWithError(r.LastError().c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * (raw ? 2352 : 2048));
}

void BM_ReadRawBin(benchmark::State& state) { read_all_sectors(state, disc().dir / "disc.bin", true); }
void BM_ReadUserIso(benchmark::State& state) { read_all_sectors(state, disc().dir / "disc.iso", false); }
void BM_ReadRawChd(benchmark::State& state) {
    const auto& c = disc().chd;
    if (size_t(state.range(0)) >= c.size()) {
        state.SkipWithError("chdman is not installed");
        return;
    }
    state.SetLabel(c[size_t(state.range(0))].first);
    read_all_sectors(state, c[size_t(state.range(0))].second, true);
}
void BM_IdentifyDisc(benchmark::State& state) {
    for (auto _ : state) {
        const KelvarothV4::DiscIdentity id = KelvarothV4::identify_disc(disc().dir / "disc.cue", "", 0, false, false);
        benchmark::DoNotOptimize(id.toc_fingerprint.data());
    }
}
void BM_IdentifyDiscWithCrc(benchmark::State& state) {
    for (auto _ : state) {
        const KelvarothV4::DiscIdentity id = KelvarothV4::identify_disc(disc().dir / "disc.cue", "", 0, false, true);
        benchmark::DoNotOptimize(id.crc32);
    }
}

}  // namespace

BENCHMARK(BM_ReadRawBin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUserIso)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRawChd)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifyDisc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifyDiscWithCrc)->Unit(benchmark::kMillisecond);
