/*
 * Lays out a CD image in memory and writes it out with its cue sheet. A first pass checks the
 * sorted files, gives each a start sector and builds the directory, path tables and descriptors; a
 * second wraps the blocks in raw sectors at those places. Both passes take a file's length from
 * the same lambda, so directory and sectors agree. Audio tracks are placed after the data, and
 * their positions go into a TrackLayout from which the cue sheet is made.
 */
#include "tools/mkdisc/iso_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tools/mkdisc/sector.h"

namespace kv::disc {

namespace {

// Fixed places, one sector each: descriptor 16, terminator 17, path tables 18 and 19, root
// directory 20, first file 21. A longer directory or path table would have to move everything
// behind it.
constexpr uint32_t kPvdLba = kSystemAreaSectors;
constexpr uint32_t kTerminatorLba = kPvdLba + 1;
constexpr uint32_t kPathTableL = kPvdLba + 2;
constexpr uint32_t kPathTableM = kPvdLba + 3;
constexpr uint32_t kRootLba = kPvdLba + 4;
constexpr uint32_t kFirstFileLba = kRootLba + 1;

using Block = std::vector<uint8_t>;  // 2048 bytes of user data

void le16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void be16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// ISO9660 stores many numbers twice, little-endian then big-endian: 4 bytes here, 8 in both32.
void both16(uint8_t* p, uint32_t v) {
    le16(p, v);
    be16(p + 2, v);
}
void both32(uint8_t* p, uint32_t v) {
    le32(p, v);
    be32(p + 4, v);
}
// A space-padded text field.
void text_field(uint8_t* p, size_t width, const std::string& text) {
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}
// An unspecified volume date: sixteen "0" digits and a zero offset.
void no_date(uint8_t* p) {
    std::memset(p, '0', 16);
    p[16] = 0;
}

uint32_t sectors_for(size_t bytes) { return uint32_t((bytes + kUserBytes - 1) / kUserBytes); }

// XA attributes of a directory record: read and execute for everyone, plus the kind.
constexpr uint16_t kXaPermissions = 0x0555;
constexpr uint16_t kXaForm1 = 0x0800;
constexpr uint16_t kXaForm2 = 0x1000;
constexpr uint16_t kXaInterleaved = 0x2000;
constexpr uint16_t kXaDirectory = 0x8000;

// Records must have even length: 33 bytes plus an odd-length name already do, an even-length name
// needs a pad byte. "SYSTEM.CNF;1" has 12 characters, so 33 + 12 + 1 = 46, or 60 with the XA
// field.
size_t record_length(const std::string& id, bool with_xa) {
    return 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0) + (with_xa ? 14 : 0);
}

// One directory record, with the XA system-use field unless xa_attr is 0; returns its length
// (even).
size_t dir_record(uint8_t* p, uint32_t lba, uint32_t size, bool directory, const std::string& id,
                  uint16_t xa_attr, uint8_t xa_file) {
    const size_t len = record_length(id, xa_attr != 0);
    // The pad byte, the recording date and the unset XA bytes are not written below and rely on
    // this clearing.
    std::memset(p, 0, len);
    p[0] = uint8_t(len);
    both32(p + 2, lba);
    both32(p + 10, size);
    p[25] = directory ? 0x02 : 0x00;
    both16(p + 28, 1);
    p[32] = uint8_t(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    if (xa_attr == 0) return len;
    uint8_t* xa = p + len - 14;
    be16(xa + 4, xa_attr);
    xa[6] = 'X';
    xa[7] = 'A';
    xa[8] = xa_file;
    return len;
}

}  // namespace

std::string system_cnf_text(const std::string& boot_name, uint32_t tcbs, uint32_t events, uint32_t stack) {
    char buf[160];
    // The numbers are hexadecimal without a prefix, so 16 events print as "EVENT = 10".
    std::snprintf(buf, sizeof buf, "BOOT = cdrom:\\%s;1\r\nTCB = %X\r\nEVENT = %X\r\nSTACK = %08X\r\n",
                  boot_name.c_str(), tcbs, events, stack);
    return buf;
}

bool valid_file_name(const std::string& name) {
    if (name.empty() || name.size() > 12) return false;
    // Only the first dot splits the name; a second one falls into the extension and fails the
    // character test. "README." passes with an empty extension, ".TXT" fails for its empty base.
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    auto d_chars = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    };
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 && d_chars(base) && d_chars(ext);
}

// The checks that can fail all come before `image` and `*tracks` are written, so on failure the
// caller's values there are unchanged and only `error` is set.
bool build_disc_image(const std::vector<DiscFile>& files, const DiscLayout& layout, std::string& image,
                      std::string& error, TrackLayout* tracks) {
    std::vector<DiscFile> sorted = files;
    // Sorting gives the ascending order ISO9660 asks of directory records, and puts equal names
    // side by side for the duplicate check below.
    std::sort(sorted.begin(), sorted.end(), [](const DiscFile& a, const DiscFile& b) { return a.name < b.name; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (!valid_file_name(sorted[i].name)) {
            error = "not a valid disc file name: \"" + sorted[i].name + "\"";
            return false;
        }
        if (i > 0 && sorted[i].name == sorted[i - 1].name) {
            error = "file listed twice: " + sorted[i].name;
            return false;
        }
        // Zero channels must be refused because the sector loop takes a remainder by this count.
        if (sorted[i].form2 && (sorted[i].data.empty() || sorted[i].data.size() % kForm2UserBytes != 0 ||
                                sorted[i].channels == 0 || sorted[i].channels > 32)) {
            error = "Form 2 file " + sorted[i].name + " is not whole 2324-byte sectors on 1 to 32 channels";
            return false;
        }
    }
    // An empty file still takes one sector, so it has a start of its own, while its directory
    // record says size 0.
    auto sectors_of = [](const DiscFile& f) {
        return f.form2 ? uint32_t(f.data.size() / kForm2UserBytes) : std::max<uint32_t>(1, sectors_for(f.data.size()));
    };

    // Root directory: ".", "..", then the files in name order.
    Block root(kUserBytes, 0);
    std::vector<uint32_t> file_lba;
    uint32_t next = kFirstFileLba;
    size_t at = 0;
    const uint16_t dir_attr = kXaPermissions | kXaForm1 | kXaDirectory;
    // The one-byte names 0 and 1 stand for "." and ".."; both point at the root, which is its own
    // parent. They are built by count because a literal "\0" would give an empty string.
    at += dir_record(root.data() + at, kRootLba, kUserBytes, true, std::string(1, '\0'), dir_attr, 0);
    at += dir_record(root.data() + at, kRootLba, kUserBytes, true, std::string(1, '\1'), dir_attr, 0);
    for (const DiscFile& f : sorted) {
        const std::string id = f.name + ";1";
        // Tested before writing, so a record cannot run past the block. The two entries above take
        // 48 bytes each and a 12-character name takes 62, so 31 such files fit.
        if (at + record_length(id, true) > kUserBytes) {
            error = "too many files for a one-sector root directory";
            return false;
        }
        file_lba.push_back(next);
        // Three Form 2 sectors hold 3 x 2324 = 6972 bytes of data but are recorded as 6144.
        const uint32_t n = sectors_of(f);
        // A Form 2 file's size counts 2048 bytes per sector, like every file's.
        const uint32_t size = f.form2 ? n * uint32_t(kUserBytes) : uint32_t(f.data.size());
        const uint16_t attr =
            kXaPermissions | (f.form2 ? uint16_t(kXaForm2 | (f.channels > 1 ? kXaInterleaved : 0)) : kXaForm1);
        // The XA file number 1 recorded for Form 2 files matches the 1 given to make_form2_sector
        // below.
        at += dir_record(root.data() + at, next, size, false, id, attr, f.form2 ? 1 : 0);
        next += n;
    }
    const uint32_t total = next;

    // Path tables: the root alone.
    Block path_l(kUserBytes, 0), path_m(kUserBytes, 0);
    path_l[0] = path_m[0] = 1;
    le32(&path_l[2], kRootLba);
    be32(&path_m[2], kRootLba);
    le16(&path_l[6], 1);
    be16(&path_m[6], 1);
    // Eight fixed bytes, the one-byte root name and its pad byte.
    constexpr uint32_t kPathTableBytes = 10;

    Block pvd(kUserBytes, 0);
    pvd[0] = 1;
    std::memcpy(&pvd[1], "CD001", 5);
    pvd[6] = 1;
    text_field(&pvd[8], 32, layout.system_id);
    text_field(&pvd[40], 32, layout.volume_id);
    // The volume size covers the data track only, not the audio tracks behind it.
    both32(&pvd[80], total);
    both16(&pvd[120], 1);
    both16(&pvd[124], 1);
    both16(&pvd[128], kUserBytes);
    both32(&pvd[132], kPathTableBytes);
    le32(&pvd[140], kPathTableL);
    be32(&pvd[148], kPathTableM);
    // The root record in the descriptor is the plain 34-byte form.
    dir_record(&pvd[156], kRootLba, kUserBytes, true, std::string(1, '\0'), 0, 0);
    // These fields follow one another without gaps: the 34-byte root record ends at 190, four
    // texts of 128 reach 702, three of 37 reach 813 and four 17-byte dates reach 881.
    for (size_t off : {size_t(190), size_t(318), size_t(446), size_t(574)}) text_field(&pvd[off], 128, "");
    for (size_t off : {size_t(702), size_t(739), size_t(776)}) text_field(&pvd[off], 37, "");
    for (size_t off : {size_t(813), size_t(830), size_t(847), size_t(864)}) no_date(&pvd[off]);
    pvd[881] = 1;
    std::memcpy(&pvd[1024], "CD-XA001", 8);

    Block term(kUserBytes, 0);
    term[0] = 255;
    std::memcpy(&term[1], "CD001", 5);
    term[6] = 1;

    // CD-DA tracks follow the data track, each behind its pregap.
    TrackLayout t;
    t.data_sectors = total;
    uint32_t end = total;
    for (const std::string& pcm : layout.audio_tracks) {
        // Records the pregap's start, not the first sample's. With 100 data sectors and 2353 bytes
        // of samples, the pregap starts at 100, the samples at 250, and the two sectors they need
        // end the image at 252.
        t.audio_pregap.push_back(end);
        end += kPregapFrames + std::max<uint32_t>(1, uint32_t((pcm.size() + kRawSectorBytes - 1) / kRawSectorBytes));
    }
    t.total_sectors = end;

    // The zero fill also supplies the silence of the pregaps and of the unfilled end of each
    // track, which are not written again.
    image.assign(size_t(end) * kRawSectorBytes, '\0');
    auto put = [&](uint32_t lba, uint8_t submode, const uint8_t* user) {
        make_form1_sector(reinterpret_cast<uint8_t*>(&image[size_t(lba) * kRawSectorBytes]), lba, submode, user);
    };
    const Block zero(kUserBytes, 0);
    for (uint32_t lba = 0; lba < kPvdLba; ++lba) put(lba, kSubData, zero.data());
    put(kPvdLba, kSubData, pvd.data());
    put(kTerminatorLba, kSubData | kSubEndOfRecord | kSubEndOfFile, term.data());
    put(kPathTableL, kSubData, path_l.data());
    put(kPathTableM, kSubData, path_m.data());
    put(kRootLba, kSubData | kSubEndOfRecord | kSubEndOfFile, root.data());
    for (size_t i = 0; i < sorted.size(); ++i) {
        const DiscFile& f = sorted[i];
        const std::string& d = f.data;
        const uint32_t n = sectors_of(f);
        for (uint32_t s = 0; s < n; ++s) {
            const bool last = s + 1 == n;
            const uint32_t lba = file_lba[i] + s;
            if (f.form2) {
                const uint8_t sub = uint8_t(kSubAudio | kSubRealTime | (last ? kSubEndOfFile | kSubEndOfRecord : 0));
                make_form2_sector(reinterpret_cast<uint8_t*>(&image[size_t(lba) * kRawSectorBytes]), lba, 1,
                                  uint8_t(s % f.channels), sub, f.coding,
                                  reinterpret_cast<const uint8_t*>(d.data()) + size_t(s) * kForm2UserBytes);
                continue;
            }
            Block blk(kUserBytes, 0);
            const size_t off = size_t(s) * kUserBytes;
            // The guard covers the empty file, whose single sector stays zero. For 2049 bytes the
            // second sector gets one byte and zeros after it.
            if (off < d.size()) std::memcpy(blk.data(), d.data() + off, std::min(kUserBytes, d.size() - off));
            put(lba, uint8_t(kSubData | (last ? kSubEndOfRecord | kSubEndOfFile : 0)), blk.data());
        }
    }
    for (size_t i = 0; i < layout.audio_tracks.size(); ++i) {
        const std::string& pcm = layout.audio_tracks[i];
        std::memcpy(&image[size_t(t.audio_pregap[i] + kPregapFrames) * kRawSectorBytes], pcm.data(), pcm.size());
    }
    if (tracks) *tracks = t;
    return true;
}

std::string cue_text(const std::string& bin_name, const TrackLayout& tracks) {
    // Minutes, seconds and frames at 75 sectors a second, counted from the start of the image:
    // sector 4650 is 01:02:00.
    auto msf = [](uint32_t sectors) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", sectors / (75 * 60), (sectors / 75) % 60, sectors % 75);
        return std::string(buf);
    };
    std::string cue = "FILE \"" + bin_name + "\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n";
    for (size_t i = 0; i < tracks.audio_pregap.size(); ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "  TRACK %02u AUDIO\r\n", unsigned(i + 2));
        cue += head;
        // The pregap is stored in the image, so INDEX 00 marks its start and INDEX 01 the first
        // sample.
        cue += "    INDEX 00 " + msf(tracks.audio_pregap[i]) + "\r\n";
        cue += "    INDEX 01 " + msf(tracks.audio_pregap[i] + kPregapFrames) + "\r\n";
    }
    return cue;
}

bool write_disc(const std::filesystem::path& stem, const std::vector<DiscFile>& files, const DiscLayout& layout,
                std::string& error) {
    std::string image;
    TrackLayout tracks;
    if (!build_disc_image(files, layout, image, error, &tracks)) return false;
    std::filesystem::path bin = stem, cue = stem;
    // Appending, rather than replacing an extension, keeps a stem such as "disc.v1" whole.
    bin += ".bin";
    cue += ".cue";
    std::string why;
    // The image goes first, and the cue sheet is tried only if that succeeded; if the cue sheet
    // then fails, the new image stays. The cue names the image without its directory, so the pair
    // can be moved together.
    if (!platform_replace_file(bin, image, &why) ||
        !platform_replace_file(cue, cue_text(bin.filename().string(), tracks), &why)) {
        error = why;
        return false;
    }
    return true;
}

}  // namespace kv::disc
