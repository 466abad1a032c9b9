#include "runtime/disc/iso_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/disc/cd_ecc.h"
#include "runtime/disc/cue_sheet.h"

namespace fs = std::filesystem;

namespace PS1 {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

struct ModeWord {
    const char* word;
    CHDTrackMode mode;
};
constexpr ModeWord kChdModes[] = {
    {"MODE1", CHDTrackMode::MODE1},
    {"MODE1_RAW", CHDTrackMode::MODE1_RAW},
    {"MODE2", CHDTrackMode::MODE2},
    {"MODE2_FORM1", CHDTrackMode::MODE2_FORM1},
    {"MODE2_FORM2", CHDTrackMode::MODE2_FORM2},
    {"MODE2_FORM_MIX", CHDTrackMode::MODE2_FORM_MIX},
    {"MODE2_RAW", CHDTrackMode::MODE2_RAW},
    {"AUDIO", CHDTrackMode::AUDIO},
};

}  // namespace

namespace {

// Where a track type keeps the 2,048 user bytes in what it stores of a frame: raw tracks store
// the whole 2,352-byte sector, cooked ones only what follows the header (Mode 1 and Mode 2
// Form 1: the user data; Mode 2 Form 2: its 2,324 bytes; Mode 2: subheader and data).
uint32_t chd_user_offset(CHDTrackMode mode) {
    switch (mode) {
        case CHDTrackMode::MODE1:
        case CHDTrackMode::MODE2_FORM1:
        case CHDTrackMode::MODE2_FORM2: return 0;
        case CHDTrackMode::MODE2:
        case CHDTrackMode::MODE2_FORM_MIX: return 8;
        case CHDTrackMode::MODE1_RAW: return 16;
        case CHDTrackMode::MODE2_RAW:
        case CHDTrackMode::AUDIO: break;
    }
    return 24;
}

uint8_t bcd(uint32_t v) { return uint8_t((v / 10 % 10) << 4 | v % 10); }

// Sync and header of the sector at lba, in front of `cooked` bytes moved to byte 16.
void put_sync_header(uint8_t* out, uint32_t lba, uint8_t mode, uint32_t cooked) {
    std::memmove(out + 16, out, cooked);
    std::memcpy(out, kv_cd_sync_pattern, sizeof kv_cd_sync_pattern);
    const uint32_t f = lba + 150;
    out[12] = bcd(f / 4500);
    out[13] = bcd(f / 75 % 60);
    out[14] = bcd(f % 75);
    out[15] = mode;
}

// The bytes the image stores for the frame at lba (2,352, audio turned little-endian; zeros for
// a gap it does not store), and the span that holds it.
bool read_chd_stored(CHDState& state, uint32_t lba, uint8_t* out, const CHDSpan** span_out) {
    const CHDSpan* span = nullptr;
    for (const CHDSpan& s : state.spans)
        if (s.first_lba <= lba && lba - s.first_lba < s.frame_count) {
            span = &s;
            break;
        }
    if (!span) {
        state.error = "sector " + std::to_string(lba) + " lies beyond the end of the disc";
        return false;
    }
    *span_out = span;
    if (!span->has_data) {
        std::memset(out, 0, kRawSectorBytes);
        return true;
    }
    const uint64_t frame = span->chd_frame + (lba - span->first_lba);
    const uint64_t hunk = frame / state.frames_per_hunk;
    const uint64_t offset = (frame % state.frames_per_hunk) * CHD_CD_FRAME_BYTES;
    if (hunk > 0x7FFFFFFFull || state.hunk_buffer.size() < offset + kRawSectorBytes) {
        state.error = "sector " + std::to_string(lba) + " lies outside the image";
        return false;
    }
    if (int32_t(hunk) != state.cached_hunk) {
        if (chd_read(state.chd, uint32_t(hunk), state.hunk_buffer.data()) != CHDERR_NONE) {
            state.cached_hunk = -1;
            state.error = chd_last_error(state.chd);
            return false;
        }
        state.cached_hunk = int32_t(hunk);
    }
    const uint8_t* src = state.hunk_buffer.data() + offset;
    if (span->mode == CHDTrackMode::AUDIO) {
        // Audio frames are stored big-endian.
        for (uint32_t i = 0; i < kRawSectorBytes; i += 2) {
            out[i] = src[i + 1];
            out[i + 1] = src[i];
        }
    } else {
        std::memcpy(out, src, kRawSectorBytes);
    }
    return true;
}

}  // namespace

bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* out, CHDTrackMode* mode_out) {
    const CHDSpan* span = nullptr;
    if (!read_chd_stored(state, lba, out, &span)) return false;
    if (mode_out) *mode_out = span->mode;
    if (!span->has_data) return true;
    // A cooked track lost the sector's sync and header (and a Mode 1 track its EDC and ECC),
    // all of which follow from the address and the data; a Mode 2 Form 1 or Form 2 track lost
    // its subheader as well, which nothing restores.
    switch (span->mode) {
        case CHDTrackMode::MODE1: {
            put_sync_header(out, lba, 1, kUserSectorBytes);
            const uint32_t edc = kv_cd_edc_compute(out, 2064);
            for (int i = 0; i < 4; ++i) out[2064 + i] = uint8_t(edc >> (8 * i));
            std::memset(out + 2068, 0, 8);
            kv_cd_ecc_generate(out);
            return true;
        }
        case CHDTrackMode::MODE2:
        case CHDTrackMode::MODE2_FORM_MIX: put_sync_header(out, lba, 2, 2336); return true;
        case CHDTrackMode::MODE2_FORM1:
        case CHDTrackMode::MODE2_FORM2:
            state.error = "sector " + std::to_string(lba) +
                          " lies in a track stored as Mode 2 user data without its subheader; it has no raw form";
            return false;
        case CHDTrackMode::MODE1_RAW:
        case CHDTrackMode::MODE2_RAW:
        case CHDTrackMode::AUDIO: break;
    }
    return true;
}

ISOReader::~ISOReader() { Close(); }

bool ISOReader::Fail(const std::string& what) {
    last_error = image_name + ": " + what;
    return false;
}

bool ISOReader::FailCHD() {
    // The CHD reader's messages name the file already.
    last_error = chd->error.rfind(image_name + ": ", 0) == 0 ? chd->error : image_name + ": " + chd->error;
    return false;
}

void ISOReader::Close() {
    chd.reset();
    for (BinSegment& s : segments)
        if (s.stream) std::fclose(s.stream);
    segments.clear();
    tracks.clear();
    volume_id.clear();
    bin_path.clear();
    root_directory = {};
    is_open = false;
}

bool ISOReader::Open(const std::string& path) {
    Close();
    last_error.clear();
    image_name = file_name(path);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return Fail("the file does not exist");
    bool ok = false;
    if (KelvarothV4::path_has_extension_ci(path, ".chd")) ok = OpenCHD(path);
    else ok = OpenPayloads(path);
    if (!ok) {
        const std::string why = last_error;
        Close();
        last_error = why;
        return false;
    }
    is_open = true;
    if (!ParseVolumeDescriptor()) {
        volume_id.clear();
        root_directory = {};
    }
    return true;
}

bool ISOReader::OpenPayloads(const std::string& path) {
    std::vector<std::string> payloads;
    KelvarothV4::CueSheet sheet;
    const bool cue = KelvarothV4::path_has_extension_ci(path, ".cue");
    if (cue) {
        sheet = KelvarothV4::parse_cue_sheet(path);
        if (!sheet.ok) return Fail("the cue sheet cannot be read");
        if (sheet.files.empty()) return Fail("the cue sheet names no FILE");
        for (const KelvarothV4::CueFileRef& f : sheet.files)
            if (!f.binary) return Fail("FILE \"" + f.name + "\" is not BINARY; WAVE and MP3 tracks cannot be mounted");
        for (const KelvarothV4::CueTrackRef& t : sheet.tracks)
            if (!KelvarothV4::cue_track_mode_readable(t.mode))
                return Fail("track " + std::to_string(t.number) + " has the mode " + t.mode +
                            ", which cannot be read (known: AUDIO, MODE1/2048, MODE1/2352, MODE2/2352, CDI/2352)");
        for (const KelvarothV4::CueFileRef& f : sheet.files) payloads.push_back(f.path.string());
    } else {
        payloads.push_back(path);
    }
    uint32_t next_lba = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const std::string& p = payloads[i];
        const std::string shown = cue ? "FILE \"" + sheet.files[i].name + "\"" : "the image";
        BinSegment seg;
        seg.path = p;
        seg.stream = std::fopen(p.c_str(), "rb");
        if (!seg.stream) return Fail(shown + " cannot be opened (missing or unreadable)");
        segments.push_back(seg);
        BinSegment& s = segments.back();
        long length = -1;
        if (std::fseek(s.stream, 0, SEEK_END) == 0) length = std::ftell(s.stream);
        if (length < 1) return Fail(shown + " is empty or unreadable");
        s.raw = uint64_t(length) % kRawSectorBytes == 0;
        const uint64_t count = uint64_t(length) / (s.raw ? kRawSectorBytes : kUserSectorBytes);
        if (count == 0) return Fail(shown + " holds less than one sector");
        if (count + next_lba > 0xFFFFFFFFull) return Fail("the disc is too large");
        s.sector_count = uint32_t(count);
        s.first_lba = next_lba;
        next_lba += s.sector_count;
    }
    for (const KelvarothV4::CueTrackRef& t : sheet.tracks) {
        if (t.file_index >= segments.size()) continue;
        const uint32_t base = segments[t.file_index].first_lba;
        CDTrack track;
        track.number = t.number;
        track.audio = t.audio;
        track.start_lba = base + uint32_t(t.index01);
        track.pregap_lba = base + uint32_t(t.has_index00 ? t.index00 : t.index01);
        tracks.push_back(track);
    }
    if (tracks.empty()) tracks.push_back(CDTrack{1, false, 0, 0});
    bin_path = segments.front().path;
    return true;
}

bool ISOReader::OpenCHD(const std::string& path) {
    auto state = std::make_unique<CHDState>();
    if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &state->chd) != CHDERR_NONE) {
        last_error = chd_last_error(nullptr);
        return false;
    }
    const chd_header* h = chd_get_header(state->chd);
    if (!h || h->hunkbytes == 0 || h->hunkbytes % CHD_CD_FRAME_BYTES != 0)
        return Fail("the CHD's hunk size is not whole CD frames (not a CD image?)");
    state->hunk_bytes = h->hunkbytes;
    state->frames_per_hunk = h->hunkbytes / CHD_CD_FRAME_BYTES;
    state->hunk_buffer.assign(h->hunkbytes, 0);
    uint64_t lba = 0, frame = 0;
    for (uint32_t m = 0;; ++m) {
        char meta[256] = {};
        int number = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        chd_error err = chd_get_metadata(state->chd, CDROM_TRACK_METADATA2_TAG, m, meta, 255, nullptr, nullptr, nullptr);
        if (err == CHDERR_NONE) {
            if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                            &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
                return Fail("CD track metadata " + std::to_string(m + 1) + " is malformed");
        } else {
            if (err != CHDERR_METADATA_NOT_FOUND) {
                last_error = chd_last_error(state->chd);
                return false;
            }
            std::memset(meta, 0, sizeof meta);
            err = chd_get_metadata(state->chd, CDROM_TRACK_METADATA_TAG, m, meta, 255, nullptr, nullptr, nullptr);
            if (err == CHDERR_METADATA_NOT_FOUND) break;
            if (err != CHDERR_NONE) {
                last_error = chd_last_error(state->chd);
                return false;
            }
            if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype, &frames) != 4)
                return Fail("CD track metadata " + std::to_string(m + 1) + " is malformed");
            pregap = 0;
        }
        if (number != int(m + 1)) return Fail("CD track metadata " + std::to_string(m + 1) + " names track " +
                                              std::to_string(number) + " (tracks must be numbered in order)");
        if (frames < 1) return Fail("CD track " + std::to_string(number) + " has no frames");
        const ModeWord* mode = nullptr;
        for (const ModeWord& w : kChdModes)
            if (std::strcmp(type, w.word) == 0) mode = &w;
        if (!mode) return Fail("CD track " + std::to_string(number) + " has the unknown type " + type);
        const bool audio = mode->mode == CHDTrackMode::AUDIO;
        uint64_t data_start = lba, pregap_inside = 0;
        if (pregap >= 1) {
            if (pgtype[0] == 'V' || pgtype[0] == 'v') {
                pregap_inside = uint64_t(std::min(pregap, frames));
            } else {
                state->spans.push_back(CHDSpan{uint32_t(lba), uint32_t(pregap), 0, mode->mode, false});
                data_start = lba + uint64_t(pregap);
            }
        }
        if (data_start + uint64_t(frames) > 0xFFFFFFFFull) return Fail("the CHD's tracks are too long");
        state->spans.push_back(CHDSpan{uint32_t(data_start), uint32_t(frames), frame, mode->mode, true});
        tracks.push_back(CDTrack{number, audio, uint32_t(data_start + pregap_inside), uint32_t(lba)});
        lba = data_start + uint64_t(frames);
        frame = (frame + uint64_t(frames) + 3) & ~uint64_t(3);
        if (number >= 99) break;
    }
    if (tracks.empty()) return Fail("the CHD holds no CD track metadata (not a CD image?)");
    state->total_frames = uint32_t(lba);
    bin_path = path;
    chd = std::move(state);
    return true;
}

uint32_t ISOReader::GetSectorCount() const {
    if (!is_open) return 0;
    if (chd) return chd->total_frames;
    if (segments.empty()) return 0;
    return segments.back().first_lba + segments.back().sector_count;
}

uint32_t ISOReader::TrackStartLBA(int track) const {
    for (const CDTrack& t : tracks)
        if (t.number == track) return t.start_lba;
    return 0;
}

uint32_t ISOReader::TrackPregapLBA(int track) const {
    for (const CDTrack& t : tracks)
        if (t.number == track) return t.pregap_lba;
    return 0;
}

bool ISOReader::TrackIsAudio(int track) const {
    for (const CDTrack& t : tracks)
        if (t.number == track) return t.audio;
    return false;
}

const BinSegment* ISOReader::SegmentForLBA(uint32_t lba) const {
    for (const BinSegment& s : segments)
        if (s.first_lba <= lba && lba - s.first_lba < s.sector_count) return &s;
    return nullptr;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* out) {
    if (!out || !is_open) return false;
    if (chd) {
        uint8_t stored[kRawSectorBytes];
        const CHDSpan* span = nullptr;
        if (!read_chd_stored(*chd, lba, stored, &span)) return FailCHD();
        std::memcpy(out, stored + chd_user_offset(span->mode), kUserSectorBytes);
        return true;
    }
    const BinSegment* s = SegmentForLBA(lba);
    if (!s) return Fail("sector " + std::to_string(lba) + " lies beyond the end of the disc");
    const uint64_t rel = lba - s->first_lba;
    const uint64_t at = s->raw ? rel * kRawSectorBytes + 24 : rel * kUserSectorBytes;
    std::clearerr(s->stream);
    if (std::fseek(s->stream, long(at), SEEK_SET) != 0) {
        std::clearerr(s->stream);
        return Fail("cannot seek to sector " + std::to_string(lba));
    }
    const size_t n = std::fread(out, 1, kUserSectorBytes, s->stream);
    std::clearerr(s->stream);
    if (n != kUserSectorBytes) return Fail("sector " + std::to_string(lba) + " cannot be read");
    return true;
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out) {
    if (!out || !is_open) return false;
    if (chd) return read_chd_raw(*chd, lba, out) || FailCHD();
    const BinSegment* s = SegmentForLBA(lba);
    if (!s) return Fail("sector " + std::to_string(lba) + " lies beyond the end of the disc");
    if (!s->raw) return Fail("the image holds only 2,048-byte user data, no raw sectors");
    std::clearerr(s->stream);
    if (std::fseek(s->stream, long(uint64_t(lba - s->first_lba) * kRawSectorBytes), SEEK_SET) != 0) {
        std::clearerr(s->stream);
        return Fail("cannot seek to sector " + std::to_string(lba));
    }
    const size_t n = std::fread(out, 1, kRawSectorBytes, s->stream);
    std::clearerr(s->stream);
    if (n != kRawSectorBytes) return Fail("sector " + std::to_string(lba) + " cannot be read");
    return true;
}

// ---- ISO9660 ------------------------------------------------------------------------------

uint32_t ISOReader::Read733(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool ISOReader::ParseVolumeDescriptor() {
    uint8_t pvd[kUserSectorBytes];
    if (!ReadSector(16, pvd)) return false;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return Fail("no ISO9660 primary volume descriptor at sector 16");
    volume_id.clear();
    for (int i = 0; i < 32; ++i)
        if (pvd[40 + i] != 0 && pvd[40 + i] != ' ') volume_id += char(pvd[40 + i]);
    root_directory = {Read733(pvd + 158), Read733(pvd + 166)};
    return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) {
    if (record[0] <= 32) return false;
    entry.lba = Read733(record + 2);
    entry.size = Read733(record + 10);
    entry.is_directory = (record[25] & 0x02) != 0;
    const uint32_t n = record[32];
    const uint32_t room = record[0] - 33u;  // identifier bytes inside the record
    if (n == 0 || room == 0) return false;
    if (n == 1 && record[33] == 0) {
        entry.name = ".";
    } else if (n == 1 && record[33] == 1) {
        entry.name = "..";
    } else {
        const char* id = reinterpret_cast<const char*>(record + 33);
        // The identifier never runs past its record.
        const uint32_t len = std::min<uint32_t>(n, room);
        entry.name.assign(id, std::find(id, id + len, ';'));
    }
    return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size) {
    std::vector<ISOFileEntry> out;
    if (size == 0 || lba == 0 || !is_open) return out;
    const uint32_t sectors = uint32_t((uint64_t(size) + kUserSectorBytes - 1) / kUserSectorBytes);
    // A directory is a handful of sectors; a size beyond the disc is damage.
    if (sectors > GetSectorCount()) {
        Fail("the directory at sector " + std::to_string(lba) + " claims " + std::to_string(size) +
             " bytes, more than the disc holds");
        return out;
    }
    std::vector<uint8_t> buf(size_t(sectors) * kUserSectorBytes, 0);
    for (uint32_t i = 0; i < sectors; ++i)
        if (!ReadSector(lba + i, buf.data() + size_t(i) * kUserSectorBytes)) {
            Fail("the directory at sector " + std::to_string(lba) + " cannot be read");
            return {};
        }
    size_t c = 0;
    while (c < size) {
        const uint32_t len = buf[c];
        if (len == 0) {
            if (c % kUserSectorBytes == 0) break;
            c = (c / kUserSectorBytes + 1) * kUserSectorBytes;
            continue;
        }
        if (c + len > buf.size()) {
            Fail("the directory at sector " + std::to_string(lba) + " is damaged (a record runs past its end)");
            break;
        }
        ISOFileEntry e;
        if (ParseDirectoryRecord(&buf[c], e) && e.name != "." && e.name != "..") out.push_back(std::move(e));
        c += len;
    }
    return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& path) {
    if (!is_open) return {};
    if (path.empty()) return ListFilesByLBA(root_directory.lba, root_directory.size);
    const std::string want = upper(path);
    for (const ISOFileEntry& e : ListFilesByLBA(root_directory.lba, root_directory.size))
        if (e.is_directory && upper(e.name) == want) return ListFilesByLBA(e.lba, e.size ? e.size : kUserSectorBytes);
    return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
    if (!is_open) return false;
    last_error.clear();
    size_t sep = path.find('/');
    if (sep == std::string::npos) sep = path.find('\\');
    std::vector<ISOFileEntry> list;
    std::string leaf;
    if (sep == std::string::npos) {
        list = ListFilesByLBA(root_directory.lba, root_directory.size);
        leaf = path;
    } else {
        list = ListFiles(path.substr(0, sep));
        leaf = path.substr(sep + 1);
    }
    const std::string want = upper(leaf);
    for (const ISOFileEntry& e : list)
        if (upper(e.name) == want) {
            entry = e;
            return true;
        }
    // A damaged directory has already said why.
    return last_error.empty() ? Fail("no file " + path + " on the disc") : false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t max) {
    if (!buffer) return 0;
    ISOFileEntry e;
    if (!FindFile(path, e)) return 0;
    const uint64_t n = std::min<uint64_t>(max, e.size);
    uint64_t done = 0;
    uint8_t sec[kUserSectorBytes];
    for (uint64_t k = 0; done < n; ++k) {
        if (uint64_t(e.lba) + k > 0xFFFFFFFFull || !ReadSector(uint32_t(e.lba + k), sec)) break;
        const uint64_t take = std::min<uint64_t>(kUserSectorBytes, n - done);
        std::memcpy(buffer + done, sec, size_t(take));
        done += take;
    }
    return done;
}

uint32_t ISOReader::GetFileSize(const std::string& path) {
    ISOFileEntry e;
    return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1
