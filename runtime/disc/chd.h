// Our own reader of CHD version 5 CD images: the header, the compressed and uncompressed
// hunk maps, the metadata chain and the CD codecs (cdlz, cdzl, cdfl, cdzs), with the sync
// and ECC of flagged sectors rebuilt. Parent (child-difference) images are refused.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

enum chd_error {
    CHDERR_NONE = 0,
    CHDERR_NO_INTERFACE = 1,
    CHDERR_OUT_OF_MEMORY = 2,
    CHDERR_INVALID_FILE = 3,
    CHDERR_INVALID_PARAMETER = 4,
    CHDERR_INVALID_DATA = 5,
    CHDERR_FILE_NOT_FOUND = 6,
    CHDERR_REQUIRES_PARENT = 7,
    CHDERR_FILE_NOT_WRITEABLE = 8,
    CHDERR_READ_ERROR = 9,
    CHDERR_WRITE_ERROR = 10,
    CHDERR_CODEC_ERROR = 11,
    CHDERR_INVALID_PARENT = 12,
    CHDERR_HUNK_OUT_OF_RANGE = 13,
    CHDERR_DECOMPRESSION_ERROR = 14,
    CHDERR_COMPRESSION_ERROR = 15,
    CHDERR_CANT_CREATE_FILE = 16,
    CHDERR_CANT_VERIFY = 17,
    CHDERR_NOT_SUPPORTED = 18,
    CHDERR_METADATA_NOT_FOUND = 19,
    CHDERR_INVALID_METADATA_SIZE = 20,
    CHDERR_UNSUPPORTED_VERSION = 21,
};

constexpr int CHD_OPEN_READ = 1;

// Codec identifiers: four characters, big-endian.
constexpr uint32_t CHD_CODEC_NONE = 0;
constexpr uint32_t CHD_CODEC_CD_ZLIB = 0x63647a6c;  // cdzl
constexpr uint32_t CHD_CODEC_CD_LZMA = 0x63646c7a;  // cdlz
constexpr uint32_t CHD_CODEC_CD_FLAC = 0x6364666c;  // cdfl
constexpr uint32_t CHD_CODEC_CD_ZSTD = 0x63647a73;  // cdzs

constexpr uint32_t CDROM_TRACK_METADATA_TAG = 0x43485452;   // CHTR
constexpr uint32_t CDROM_TRACK_METADATA2_TAG = 0x43485432;  // CHT2
constexpr uint32_t CHD_METATAG_WILDCARD = 0;

constexpr uint32_t CHD_V5_HEADER_BYTES = 124;
constexpr uint32_t CHD_CD_FRAME_BYTES = 2448;  // 2352 sector bytes and 96 subcode bytes
constexpr uint32_t CHD_CD_SECTOR_BYTES = 2352;
constexpr uint32_t CHD_CD_SUBCODE_BYTES = 96;

struct chd_header {
    uint32_t length;          // header bytes (124)
    uint32_t version;         // 5
    uint32_t compression[4];  // codecs by compression type 0..3; 0 = none
    uint64_t logicalbytes;    // uncompressed size of the whole image
    uint64_t mapoffset;
    uint64_t metaoffset;
    uint32_t hunkbytes;
    uint32_t unitbytes;
    uint32_t hunkcount;
    uint64_t unitcount;
    uint8_t rawsha1[20];
    uint8_t sha1[20];
    uint8_t parentsha1[20];
};

struct chd_file;

// Opens a CHD for reading. `parent` must be null: images that need a parent are refused with
// CHDERR_REQUIRES_PARENT.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd);
const chd_header* chd_get_header(chd_file* chd);
// The `searchindex`-th metadata entry with `searchtag` (any tag for CHD_METATAG_WILDCARD);
// at most `outputlen` bytes are copied.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags);
// Decompresses hunk `hunknum` into `buffer` (hunkbytes bytes), checking its CRC.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);
void chd_close(chd_file* chd);

}  // extern "C"

// One English sentence on what went wrong in the last failed call on this file (or in the
// last failed chd_open, for a null handle), naming the file.
std::string chd_last_error(const chd_file* chd);
