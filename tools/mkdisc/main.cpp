// kv_mkdisc: writes a one-track disc image (STEM.bin of raw sectors and STEM.cue).
//   kv_mkdisc --out STEM [--volume ID] [--boot NAME [--tcb N] [--event N] [--stack ADDR]]
//             --file NAME=PATH... [--xa NAME=PATH... [--xa-channels N] [--xa-coding N]]
//             [--xa-tone NAME=SECTORS] [--audio PCM...] [--audio-tone FRAMES]
// With --boot, SYSTEM.CNF is generated to boot NAME (which must be one of the files). --xa
// files are whole 2324-byte Form 2 sector payloads; --audio files (44.1 kHz 16-bit stereo
// samples) become CD-DA tracks 2, 3, ... in order; --audio-tone adds one of a generated tone.
// --xa-tone adds a Form 2 file of XA-ADPCM sectors (4-bit, 8 sound units a group) holding a
// square wave of 56 samples a period.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv_mkdisc --out STEM [--volume ID] [--boot NAME [--tcb N] [--event N] [--stack ADDR]]\n"
                 "                 --file NAME=PATH... [--xa NAME=PATH... [--xa-channels N] [--xa-coding N]]\n"
                 "                 [--xa-tone NAME=SECTORS] [--audio PCM...] [--audio-tone FRAMES]\n");
    return 2;
}

bool read_input(const std::string& path, std::string& out) {
    std::string err;
    if (platform_read_file(path, out, 1024u << 20, &err)) return true;
    std::fprintf(stderr, "kv_mkdisc: %s: %s\n", path.c_str(), err.c_str());
    return false;
}

// XA-ADPCM sectors of a square wave: every sound unit is 28 samples of one level (filter 0,
// shift 2), the units alternating high and low.
std::string xa_square_wave(uint32_t sectors) {
    std::string out(size_t(sectors) * kv::disc::kForm2UserBytes, '\0');
    for (uint32_t s = 0; s < sectors; ++s) {
        char* sector = &out[size_t(s) * kv::disc::kForm2UserBytes];
        for (int g = 0; g < 18; ++g) {
            uint8_t* group = reinterpret_cast<uint8_t*>(sector + g * 128);
            for (int i = 0; i < 16; ++i) group[i] = 0x02;  // filter 0, shift 2, for all eight units
            for (int w = 0; w < 28; ++w)
                for (int b = 0; b < 4; ++b) group[16 + w * 4 + b] = 0x87;  // unit 2b at +7, unit 2b + 1 at -8
        }
    }
    return out;
}

bool parse_u32(const char* s, uint32_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (!*s || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, boot;
    kv::disc::DiscLayout layout;
    uint32_t tcbs = 4, events = 16, stack = 0x801FFF00u, xa_channels = 1, xa_coding = 0;
    std::vector<kv::disc::DiscFile> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--out") {
            out = v;
        } else if (a == "--volume") {
            layout.volume_id = v;
        } else if (a == "--boot") {
            boot = v;
        } else if (a == "--tcb" || a == "--event" || a == "--stack" || a == "--xa-channels" || a == "--xa-coding") {
            uint32_t n = 0;
            if (!parse_u32(v, n)) return usage();
            (a == "--tcb"           ? tcbs
             : a == "--event"       ? events
             : a == "--stack"       ? stack
             : a == "--xa-channels" ? xa_channels
                                    : xa_coding) = n;
        } else if (a == "--file" || a == "--xa") {
            const std::string spec = v;
            const size_t eq = spec.find('=');
            if (eq == std::string::npos) return usage();
            kv::disc::DiscFile f;
            f.name = spec.substr(0, eq);
            f.form2 = a == "--xa";
            if (!read_input(spec.substr(eq + 1), f.data)) return 1;
            files.push_back(std::move(f));
        } else if (a == "--xa-tone") {
            const std::string spec = v;
            const size_t eq = spec.find('=');
            uint32_t sectors = 0;
            if (eq == std::string::npos || !parse_u32(spec.c_str() + eq + 1, sectors) || sectors == 0 ||
                sectors > 75 * 60 * 10)
                return usage();
            kv::disc::DiscFile f;
            f.name = spec.substr(0, eq);
            f.form2 = true;
            f.data = xa_square_wave(sectors);
            files.push_back(std::move(f));
        } else if (a == "--audio-tone") {
            uint32_t frames = 0;
            if (!parse_u32(v, frames) || frames == 0 || frames > 75 * 60 * 10) return usage();
            // A rising saw on the left, a falling one on the right: no two bytes of a sample alike.
            std::string pcm(size_t(frames) * 2352, '\0');
            for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
                const uint16_t l = uint16_t(i * 37 + 0x1234), r = uint16_t(0xFEDC - i * 53);
                pcm[i] = char(l), pcm[i + 1] = char(l >> 8), pcm[i + 2] = char(r), pcm[i + 3] = char(r >> 8);
            }
            layout.audio_tracks.push_back(std::move(pcm));
        } else if (a == "--audio") {
            std::string pcm;
            if (!read_input(v, pcm)) return 1;
            layout.audio_tracks.push_back(std::move(pcm));
        } else {
            return usage();
        }
    }
    if (out.empty() || files.empty() || xa_channels == 0 || xa_channels > 32 || xa_coding > 0xFF) return usage();
    for (kv::disc::DiscFile& f : files) {
        f.channels = uint8_t(xa_channels);
        f.coding = uint8_t(xa_coding);
    }
    if (!boot.empty()) {
        bool found = false;
        for (const kv::disc::DiscFile& f : files) found = found || f.name == boot;
        if (!found) {
            std::fprintf(stderr, "kv_mkdisc: the boot file %s is not among the files\n", boot.c_str());
            return 1;
        }
        files.push_back({"SYSTEM.CNF", kv::disc::system_cnf_text(boot, tcbs, events, stack)});
    }
    std::string err;
    if (!kv::disc::write_disc(out, files, layout, err)) {
        std::fprintf(stderr, "kv_mkdisc: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
