// The user's disc image as one run of CD sectors addressed by LBA, with its track table:
// cue sheets of BINARY files, CHD images, and single raw (2,352-byte) or plain (2,048-byte)
// image files; and the ISO9660 file system on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/disc/chd.h"

namespace PS1 {

constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kUserSectorBytes = 2048;

struct CDTrack {
    int32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;   // INDEX 01
    uint32_t pregap_lba = 0;  // INDEX 00, or start_lba without a pregap
};

struct BinSegment {
    std::string path;
    std::FILE* stream = nullptr;
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;  // 2352-byte sectors; else 2048
};

enum class CHDTrackMode : uint32_t {
    MODE1 = 0,
    MODE1_RAW = 1,
    MODE2 = 2,
    MODE2_FORM1 = 3,
    MODE2_FORM2 = 4,
    MODE2_FORM_MIX = 5,
    MODE2_RAW = 6,
    AUDIO = 7,
};

struct CHDSpan {
    uint32_t first_lba = 0;
    uint32_t frame_count = 0;
    uint64_t chd_frame = 0;
    CHDTrackMode mode = CHDTrackMode::MODE1;
    bool has_data = false;  // false: a pregap the image does not store, read as zeros
};

struct CHDState {
    chd_file* chd = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;
    uint32_t total_frames = 0;
    std::vector<uint8_t> hunk_buffer;
    std::vector<CHDSpan> spans;
    std::string error;  // why the last read failed
    ~CHDState() {
        if (chd) chd_close(chd);
    }
};

struct ISOFileEntry {
    std::string name;  // without the ";1" version
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

struct ISODirectoryExtent {
    uint32_t lba = 0;
    uint32_t size = 0;
};

// The raw 2,352-byte sector at lba (audio turned little-endian). Cooked tracks get their sync
// and header back, Mode 1 its EDC and ECC too; a Mode 2 Form 1 or Form 2 track stored without
// its subheader has no raw form and is refused.
bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* out, CHDTrackMode* mode_out = nullptr);

class ISOReader {
public:
    ISOReader() = default;
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return is_open; }

    bool ReadSector(uint32_t lba, uint8_t* out);     // 2048 bytes of user data
    bool ReadRawSector(uint32_t lba, uint8_t* out);  // 2352 bytes
    uint32_t GetSectorCount() const;
    int TrackCount() const { return int(tracks.size()); }
    uint32_t TrackStartLBA(int track) const;
    uint32_t TrackPregapLBA(int track) const;
    bool TrackIsAudio(int track) const;
    const BinSegment* SegmentForLBA(uint32_t lba) const;
    std::string GetBinPath() const { return bin_path; }
    bool IsCHD() const { return chd != nullptr; }

    // ISO9660.
    bool ParseVolumeDescriptor();
    std::string GetVolumeID() const { return volume_id; }
    ISODirectoryExtent GetRootDirectory() const { return root_directory; }
    static uint32_t Read733(const uint8_t* p);
    static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry);
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
    std::vector<ISOFileEntry> ListFiles(const std::string& path);
    bool FindFile(const std::string& path, ISOFileEntry& entry);
    uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t max);
    uint32_t GetFileSize(const std::string& path);

    // One sentence naming the image and what went wrong in the last failed call; empty when
    // nothing failed since the last Open.
    const std::string& LastError() const { return last_error; }

private:
    bool OpenCHD(const std::string& path);
    bool OpenPayloads(const std::string& path);
    bool Fail(const std::string& what);
    bool FailCHD();

    bool is_open = false;
    std::string volume_id;
    std::string bin_path;
    ISODirectoryExtent root_directory;
    std::vector<CDTrack> tracks;
    std::vector<BinSegment> segments;
    std::unique_ptr<CHDState> chd;
    std::string image_name;  // file name for messages
    std::string last_error;
};

}  // namespace PS1
