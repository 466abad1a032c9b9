#include "runtime/disc/disc_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "config/crc32.h"
#include "config/sha256.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_path.h"
#include "runtime/disc/iso_reader.h"

namespace fs = std::filesystem;

namespace KelvarothV4 {

namespace {

constexpr size_t kScanBytes = 16u << 20;
constexpr uint32_t kScanSectors = 8192;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_pvd(const uint8_t* p) { return p[0] == 1 && std::memcmp(p + 1, "CD001", 5) == 0 && p[6] == 1; }

std::string volume_of(const uint8_t* pvd) {
    std::string v(reinterpret_cast<const char*>(pvd + 40), 32);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

// The byte string occurs in the area (only bytes below 0x80 can match).
bool contains_ascii(const std::vector<uint8_t>& area, const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return std::search(area.begin(), area.end(), s.begin(), s.end()) != area.end();
}

void match_serial(DiscIdentity& id, const std::vector<uint8_t>& area, const std::string& expected) {
    const std::string e = upper(expected);
    std::string a = e;
    if (e.size() == 10 && e[4] == '-') a = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    id.serial_matches = contains_ascii(area, e) || contains_ascii(area, a) ||
                        (!id.boot_serial.empty() && id.boot_serial == e);
}

std::string hex_digest(const std::string& text) {
    uint8_t d[32];
    psx_sha256_compute(text.data(), text.size(), d);
    std::string out;
    char b[3];
    for (uint8_t x : d) {
        std::snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

void identify_chd(DiscIdentity& id, const fs::path& mount, const std::string& expected, uint32_t expected_crc,
                  bool check_crc, bool compute_crc) {
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.error = "Could not open or decode the CHD disc image.";
        if (!r.LastError().empty()) id.error += " " + r.LastError();
        return;
    }
    id.opened = true;
    uint8_t pvd[PS1::kUserSectorBytes];
    if (r.ReadSector(16, pvd) && is_pvd(pvd)) id.has_iso_header = true;
    if (!id.has_iso_header) {
        id.error = "No ISO9660 CD001 header was found in the CHD data track.";
        id.region = region_from_serial(expected);
        return;
    }
    id.volume_id = volume_of(pvd);
    const uint32_t n = std::min(r.GetSectorCount(), kScanSectors);
    std::vector<uint8_t> area(size_t(n) * PS1::kUserSectorBytes);
    bool scanned = true;
    for (uint32_t i = 0; i < n && scanned; ++i) scanned = r.ReadSector(i, area.data() + size_t(i) * PS1::kUserSectorBytes);
    if (!scanned) {
        id.error = "The CHD header is present, but its data track could not be scanned.";
    } else {
        id.boot_serial = scan_boot_serial(area.data(), area.size());
        if (id.expected_serial_given) match_serial(id, area, expected);
    }
    id.region = region_from_serial(id.boot_serial.empty() ? expected : id.boot_serial);
    if (compute_crc) {
        uint32_t crc = 0xFFFFFFFFu;
        uint8_t raw[PS1::kRawSectorBytes];
        id.crc_computed = true;
        for (uint32_t i = 0; i < r.GetSectorCount(); ++i) {
            if (!r.ReadRawSector(i, raw)) {
                id.crc_computed = false;
                id.error = "The CHD opened, but a raw sector could not be decoded.";
                if (!r.LastError().empty()) id.error += " " + r.LastError();
                break;
            }
            crc = crc32_update(crc, raw, sizeof raw);
        }
        if (id.crc_computed) {
            id.crc32 = ~crc;
            if (check_crc) id.crc_matches = id.crc32 == expected_crc;
        }
    }
}

}  // namespace

std::string scan_boot_serial(const uint8_t* data, size_t size) {
    for (size_t p = 0; p + 6 < size; ++p) {
        static const char kTag[] = "cdrom:";
        bool hit = true;
        for (int i = 0; i < 6 && hit; ++i) hit = std::tolower(data[p + size_t(i)]) == kTag[i];
        if (!hit) continue;
        size_t q = p + 6;
        while (q < size && (data[q] == '\\' || data[q] == '/')) ++q;
        std::string token;
        while (q < size && token.size() < 33) {
            const uint8_t c = data[q];
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            token += char(c);
            ++q;
        }
        const size_t slash = token.find_last_of("\\/");
        if (slash != std::string::npos) token = token.substr(slash + 1);
        std::string s;
        for (char c : token)
            if (std::isalnum(static_cast<unsigned char>(c))) s += char(std::toupper(static_cast<unsigned char>(c)));
        if (s.size() > 8 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
            std::all_of(s.begin() + 4, s.begin() + 9, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return s.substr(0, 4) + "-" + s.substr(4, 5);
    }
    return {};
}

std::string region_from_serial(const std::string& serial) {
    if (serial.size() < 4) return {};
    const std::string p = upper(serial.substr(0, 4));
    if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
    if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
    if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
    return {};
}

std::string disc_toc_text(int32_t track_count, uint32_t leadout_lba, const uint32_t* start, const uint32_t* pregap,
                          const bool* audio) {
    std::string t = "kelvaroth-toc-v1\ntracks=" + std::to_string(track_count) + "\nleadout=" +
                    std::to_string(leadout_lba) + "\n";
    for (int32_t i = 0; i < track_count; ++i)
        t += "t=" + std::to_string(i + 1) + ",a=" + (audio[i] ? "1" : "0") + ",start=" + std::to_string(start[i]) +
             ",pregap=" + std::to_string(pregap[i]) + "\n";
    return t;
}

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect) {
    id.netplay_ok = true;
    id.netplay_error.clear();
    char buf[160];
    if (!id.toc_available) {
        id.netplay_error = "Disc TOC could not be opened for netplay.";
    } else if (expect.require_cue && !(id.mounts_cue && !id.fell_back)) {
        id.netplay_error = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    } else if (expect.required_tracks >= 1 && expect.required_tracks != id.track_count) {
        std::snprintf(buf, sizeof buf,
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      id.track_count, expect.required_tracks);
        id.netplay_error = buf;
    } else if (expect.has_required_leadout && id.leadout_lba != expect.required_leadout_lba) {
        std::snprintf(buf, sizeof buf, "Disc lead-out LBA %u != required %u.", id.leadout_lba,
                      expect.required_leadout_lba);
        id.netplay_error = buf;
    } else if (!expect.required_disc_fp.empty() && expect.required_disc_fp != id.toc_fingerprint) {
        id.netplay_error = "Disc TOC fingerprint does not match this build's required dump.";
    }
    if (!id.netplay_error.empty()) id.netplay_ok = false;
}

DiscIdentity identify_disc(const fs::path& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool check_crc, bool compute_crc, const NetplayDiscExpect* expect) {
    DiscIdentity id;
    id.expected_serial_given = !expected_serial.empty();
    id.crc_check_requested = check_crc;
    const DiscPathResolution res = resolve_disc_path(path);
    id.mounts_cue = res.mounts_cue;
    id.fell_back = res.fell_back;
    id.cue_found_for_payload = res.cue_found_for_payload;
    {
        PS1::ISOReader r;
        if (r.Open(res.mount_path.string())) {
            id.toc_available = true;
            id.track_count = std::max(1, r.TrackCount());
            id.leadout_lba = r.GetSectorCount();
            std::vector<uint32_t> start(size_t(id.track_count)), pregap(size_t(id.track_count));
            std::unique_ptr<bool[]> audio(new bool[size_t(id.track_count)]);
            for (int32_t i = 0; i < id.track_count; ++i) {
                start[size_t(i)] = r.TrackStartLBA(i + 1);
                pregap[size_t(i)] = r.TrackPregapLBA(i + 1);
                audio[size_t(i)] = r.TrackIsAudio(i + 1);
            }
            id.toc_fingerprint =
                hex_digest(disc_toc_text(id.track_count, id.leadout_lba, start.data(), pregap.data(), audio.get()));
        } else {
            id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
            if (!r.LastError().empty()) id.error += " " + r.LastError();
        }
    }
    std::string ext = res.mount_path.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".chd") {
        identify_chd(id, res.mount_path, expected_serial, expected_crc, check_crc, compute_crc);
        return id;
    }
    // A cue sheet that resolved to no payload is left as the path: its text is no disc data.
    const bool sheet_only = path_has_extension_ci(res.data_path, ".cue");
    std::ifstream in;
    if (!sheet_only) in.open(res.data_path, std::ios::binary | std::ios::ate);
    if (sheet_only || !in) {
        id.error = !res.message.empty() ? res.message : "Could not open the disc image or its CUE-referenced BIN file.";
        if (expect) apply_netplay_disc_expect(id, *expect);
        else if (!id.toc_available) id.netplay_ok = false;
        return id;
    }
    id.opened = true;
    const uint64_t size = uint64_t(std::streamoff(in.tellg()));
    uint8_t pvd[2048];
    auto probe = [&](uint64_t at) {
        in.clear();
        in.seekg(std::streamoff(at));
        in.read(reinterpret_cast<char*>(pvd), sizeof pvd);
        return in.gcount() == std::streamsize(sizeof pvd) && is_pvd(pvd);
    };
    bool found = size >= 39704 && probe(37656);
    if (!found && size >= 34816) found = probe(32768);
    if (!found) {
        id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        id.region = region_from_serial(expected_serial);
        if (expect) apply_netplay_disc_expect(id, *expect);
        return id;
    }
    id.has_iso_header = true;
    id.volume_id = volume_of(pvd);
    std::vector<uint8_t> area(size_t(std::min<uint64_t>(size, kScanBytes)));
    in.clear();
    in.seekg(0);
    in.read(reinterpret_cast<char*>(area.data()), std::streamsize(area.size()));
    if (!in || in.gcount() != std::streamsize(area.size())) {
        id.error = "The ISO header is present, but the image could not be scanned.";
    } else {
        id.boot_serial = scan_boot_serial(area.data(), area.size());
        if (id.expected_serial_given) match_serial(id, area, expected_serial);
    }
    id.region = region_from_serial(id.boot_serial.empty() ? expected_serial : id.boot_serial);
    if (compute_crc) {
        in.clear();
        in.seekg(0);
        std::vector<char> piece(1u << 20);
        uint32_t crc = 0xFFFFFFFFu;
        for (;;) {
            in.read(piece.data(), std::streamsize(piece.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0) break;
            crc = crc32_update(crc, piece.data(), uint64_t(got));
        }
        id.crc32 = ~crc;
        id.crc_computed = true;
        if (check_crc) id.crc_matches = id.crc32 == expected_crc;
    }
    if (expect) apply_netplay_disc_expect(id, *expect);
    return id;
}

}  // namespace KelvarothV4
