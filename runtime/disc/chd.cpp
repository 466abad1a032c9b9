/*
 * Opens version 5 CHD disc images and hands out their hunks and metadata. chd_open parses the
 * header and builds the hunk map in memory; chd_read looks a hunk up there and, in a compressed
 * image, unpacks it with the codec its entry names and checks its CRC. A chd_file owns the stream,
 * the decoders and the work buffers, which are reused from hunk to hunk, so two reads on one
 * handle must not overlap. Failures leave a message for chd_last_error, in the handle or, when
 * opening fails, in a string shared by the whole file.
 */
#include "runtime/disc/chd.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/disc/cd_ecc.h"

namespace {

// Compression types of a v5 compressed map entry.
enum : uint8_t {
    kCompType0 = 0,  // codecs 0..3
    kCompType3 = 3,
    kCompNone = 4,
    // For this type the entry's offset field holds the number of another hunk, not a file
    // position.
    kCompSelf = 5,
    kCompParent = 6,
    // The two run types occur in the packed map alone: pass 1 of read_compressed_map replaces them
    // with the type they repeat.
    kCompRleSmall = 7,
    kCompRleLarge = 8,
    // The types from here on are shorthands of the packed map. Pass 2 stores 9 and 10 as kCompSelf
    // and 11 to 13 as kCompParent, so read_hunk does not meet them.
    kCompSelf0 = 9,
    kCompSelf1 = 10,
    kCompParentSelf = 11,
    kCompParent0 = 12,
    kCompParent1 = 13,
};

constexpr uint32_t kMapEntryBytes = 12;  // type, 24-bit length, 48-bit offset, 16-bit CRC

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
// The casts keep the shifts unsigned; p[0] << 24 on a plain int would reach the sign bit for bytes
// from 0x80 up.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be48(const uint8_t* p) { return uint64_t(be16(p)) << 32 | be32(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF, no reflection) of the hunk map and
// of every decompressed hunk.
uint16_t crc16(const uint8_t* data, size_t n) {
    static const auto table = [] {
        std::vector<uint16_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
            t[i] = uint16_t(c);
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    // crc is cut back to 16 bits on each round, so crc >> 8 is one byte and the table index stays
    // below 256.
    for (size_t i = 0; i < n; ++i) crc = uint16_t(crc << 8) ^ table[(crc >> 8) ^ data[i]];
    return crc;
}

// The first character is the top byte: 0x63647A6C gives "cdzl". Bytes outside printable ASCII
// become '?', since the value may come from a damaged file and goes into messages.
std::string fourcc(uint32_t v) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) {
        const char c = char(v >> sh);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Most significant bit first.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(uint64_t(bytes) * 8) {}
    // Looks at the next count bits, at most 32, without moving. Bits past the end read as zero, so
    // MapHuffman can look at a full 8-bit window even when the last code is shorter and ends the
    // data.
    uint32_t peek(int count) const {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            const uint64_t at = pos_ + uint64_t(i);
            const uint32_t bit = at < bits_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1u : 0u;
            v = v << 1 | bit;
        }
        return v;
    }
    void skip(int count) { pos_ += uint64_t(count); }
    // Takes up to 64 bits in pieces of at most 32, the width of peek: 40 bits are read as 32 and
    // then 8.
    uint64_t read(int count) {
        uint64_t v = 0;
        while (count > 0) {
            const int n = std::min(count, 32);
            v = (v << n) | peek(n);
            skip(n);
            count -= n;
        }
        return v;
    }
    // The position moves on past the end, so one test after a series of reads tells whether any of
    // them ran out of data.
    bool overflowed() const { return pos_ > bits_; }

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint64_t pos_ = 0;
};

// Canonical Huffman decoder of the compressed map: 16 symbols, codes of at most 8 bits.
class MapHuffman {
public:
    static constexpr int kCodes = 16;
    static constexpr int kMaxBits = 8;

    // The code lengths, run-length coded; false for a table that is not a valid prefix code.
    bool import_tree(BitReader& in) {
        const int width = 4;  // field width for codes of at most 8 bits
        int node = 0;
        while (node < kCodes) {
            int bits = int(in.read(width));
            // A field of 1 is an escape. A second 1 after it means a real length of 1; another
            // value is a length to repeat, with a count field to which 3 is added. The fields 1,
            // 0, 5 thus give eight symbols the length 0.
            if (bits != 1) {
                lengths_[node++] = bits;
                continue;
            }
            bits = int(in.read(width));
            if (bits == 1) {
                lengths_[node++] = 1;
                continue;
            }
            int repeat = int(in.read(width)) + 3;
            if (node + repeat > kCodes) return false;
            while (repeat--) lengths_[node++] = bits;
        }
        if (in.overflowed()) return false;
        return build();
    }
    // Symbol of the next code.
    int decode(BitReader& in) const {
        // An entry packs the symbol above a 5-bit code length: symbol 4 with a 2-bit code is 4 <<
        // 5 | 2 = 130. The eight bits peeked may run into the next code, so the position moves by
        // the code's own length.
        const uint16_t e = lookup_[in.peek(kMaxBits)];
        in.skip(e & 0x1F);
        return e >> 5;
    }

private:
    // Turns the lengths into codes and fills lookup_. histo first counts the codes of a length and
    // is then overwritten with the first code of that length. With one code of length 1 and two of
    // length 2, the long ones get 00 and 01, start becomes 1, and the short one gets 1.
    bool build() {
        uint32_t histo[33] = {};
        for (int i = 0; i < kCodes; ++i) {
            if (lengths_[i] > kMaxBits) return false;
            ++histo[lengths_[i]];
        }
        // Codes are handed out from the longest length up.
        uint32_t start = 0;
        for (int len = 32; len > 0; --len) {
            const uint32_t next = (start + histo[len]) >> 1;
            // The codes of a length, together with the prefixes taken by longer ones, must pair up
            // into whole prefixes one bit shorter; an odd total would leave a prefix half used.
            // Length 1 is exempt, which admits a table with a single one-bit code.
            if (len != 1 && next * 2 != start + histo[len]) return false;
            histo[len] = start;
            start = next;
        }
        uint32_t codes[kCodes] = {};
        for (int i = 0; i < kCodes; ++i)
            if (lengths_[i] > 0) codes[i] = histo[lengths_[i]]++;
        std::fill(std::begin(lookup_), std::end(lookup_), uint16_t(0));
        bool any = false;
        for (int i = 0; i < kCodes; ++i) {
            const int len = lengths_[i];
            if (len == 0) continue;
            // Too many codes of one length run past its range: three codes of length 1 would be 0,
            // 1 and 2, and the 2 is refused. The test also keeps the fill below inside the 256
            // entries.
            if (codes[i] >= (1u << len)) return false;
            any = true;
            const int shift = kMaxBits - len;
            // Each 8-bit window that begins with the code gets its entry: the one-bit code 1 has
            // shift 7 and fills entries 128 to 255.
            const uint32_t first = codes[i] << shift;
            for (uint32_t k = 0; k < (1u << shift); ++k) lookup_[first + k] = uint16_t(i << 5 | len);
        }
        return any;
    }

    int lengths_[kCodes] = {};
    uint16_t lookup_[1 << kMaxBits] = {};
};

}  // namespace

// The state of one open image. The three decoders are created when a hunk first needs them and
// live until the destructor, which also closes the stream, so a failed chd_open and chd_close
// release everything the same way.
struct chd_file {
    std::FILE* fp = nullptr;
    std::string name;  // file name for messages
    uint64_t file_size = 0;
    chd_header header{};
    bool compressed = false;
    std::vector<uint8_t> map;  // 12 bytes per hunk (compressed) or 4 (uncompressed)
    std::vector<uint8_t> packed;   // compressed bytes of one hunk
    std::vector<uint8_t> scratch;  // sector and subcode planes of one hunk
    z_stream inflater{};
    bool inflater_ready = false;
    ZSTD_DCtx* zstd = nullptr;
    FLAC__StreamDecoder* flac = nullptr;
    std::string error;

    ~chd_file() {
        if (inflater_ready) inflateEnd(&inflater);
        if (zstd) ZSTD_freeDCtx(zstd);
        if (flac) FLAC__stream_decoder_delete(flac);
        if (fp) std::fclose(fp);
    }
    // Returns the code it is given, so a caller can record the message and fail in one statement.
    // The text stays until the next failure; a later success does not clear it.
    chd_error fail(chd_error e, const std::string& what) {
        error = name + ": " + what;
        return e;
    }
    // The bounds are tested by subtraction because offset + n could wrap for a damaged 64-bit
    // offset. A short read counts as a failure.
    bool read_at(uint64_t offset, void* out, size_t n) {
        if (offset > file_size || n > file_size - offset) return false;
        if (std::fseek(fp, long(offset), SEEK_SET) != 0) return false;
        return std::fread(out, 1, n, fp) == n;
    }
};

namespace {

// A failed chd_open leaves no chd_file to carry its message, so the text is kept here. The next
// chd_open clears it.
std::string s_open_error;

// Raw deflate data of exactly `out_len` bytes.
bool inflate_exact(chd_file* f, const uint8_t* src, size_t src_len, uint8_t* out, size_t out_len) {
    // The negative window size selects raw deflate, without zlib header or checksum. Later calls
    // reset the same stream instead of allocating it again.
    if (!f->inflater_ready) {
        if (inflateInit2(&f->inflater, -MAX_WBITS) != Z_OK) return false;
        f->inflater_ready = true;
    } else if (inflateReset(&f->inflater) != Z_OK) {
        return false;
    }
    z_stream& z = f->inflater;
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = uInt(src_len);
    z.next_out = out;
    z.avail_out = uInt(out_len);
    const int rc = inflate(&z, Z_FINISH);
    // Success means a full output buffer. Z_FINISH gives Z_BUF_ERROR when the output fills before
    // the end marker is seen, so that code is accepted too; a stream that ends early leaves
    // avail_out above zero and fails.
    return (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0;
}

// Raw LZMA data (lc 3, lp 0, pb 2, no header) of exactly `out_len` bytes.
bool unlzma_exact(const uint8_t* src, size_t src_len, uint8_t* out, size_t out_len) {
    lzma_options_lzma opt{};
    // Unlike the liblzma calls that return an lzma_ret, this one returns true on failure. It fills
    // the remaining options, and the fields that matter to the decoder are then set by hand.
    if (lzma_lzma_preset(&opt, 9)) return false;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    // A dictionary as large as the output lets a match reach back to the first byte of the plane.
    opt.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(out_len));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return false;
    s.next_in = src;
    s.avail_in = src_len;
    s.next_out = out;
    s.avail_out = out_len;
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK && s.avail_out > 0) {
        const size_t before = s.avail_out;
        rc = lzma_code(&s, LZMA_RUN);
        // lzma_code may report LZMA_OK once without progress when its input is used up. This turns
        // that into an error, while input still left gives the decoder another round.
        if (rc == LZMA_OK && s.avail_out == before && s.avail_in == 0) rc = LZMA_DATA_ERROR;  // starved
    }
    const bool ok = (rc == LZMA_OK || rc == LZMA_STREAM_END) && s.avail_out == 0;
    lzma_end(&s);
    return ok;
}

bool unzstd_exact(chd_file* f, const uint8_t* src, size_t src_len, uint8_t* out, size_t out_len) {
    // The context is kept in the handle for later hunks; a failed creation leaves it null, so the
    // next call tries again.
    if (!f->zstd && !(f->zstd = ZSTD_createDCtx())) return false;
    const size_t n = ZSTD_decompressDCtx(f->zstd, out, out_len, src, src_len);
    return !ZSTD_isError(n) && n == out_len;
}

// The FLAC part of a cdfl hunk: frames without the stream marker and STREAMINFO, which are
// put in front of them here. Samples are 16-bit stereo, written big-endian.
struct FlacFeed {
    uint8_t header[42];
    const uint8_t* data;
    size_t data_len;
    size_t pos = 0;  // over header + data
    uint8_t* out;
    uint32_t samples_wanted;
    uint32_t samples_done = 0;
    bool bad = false;
};

// Serves the made-up header and the frame data as one continuous stream, with pos counting over
// both. Position 41 is the last header byte and position 42 is data[0].
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* cd) {
    auto* f = static_cast<FlacFeed*>(cd);
    const size_t total = sizeof f->header + f->data_len;
    size_t n = 0;
    while (n < *bytes && f->pos < total) {
        buffer[n++] = f->pos < sizeof f->header ? f->header[f->pos] : f->data[f->pos - sizeof f->header];
        ++f->pos;
    }
    *bytes = n;
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// libFLAC needs this callback for FLAC__stream_decoder_get_decode_position: it takes the position
// told here and subtracts the input it has buffered but not yet decoded.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* cd) {
    *at = static_cast<FlacFeed*>(cd)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* cd) {
    auto* f = static_cast<FlacFeed*>(cd);
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
        f->bad = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Stops at samples_wanted even inside a block, so a last block longer than the plane cannot
    // write beyond out. One sample here is a left and right pair of four bytes.
    for (uint32_t i = 0; i < frame->header.blocksize && f->samples_done < f->samples_wanted; ++i) {
        uint8_t* o = f->out + size_t(f->samples_done) * 4;
        const int32_t l = buffer[0][i], r = buffer[1][i];
        o[0] = uint8_t(l >> 8);
        o[1] = uint8_t(l);
        o[2] = uint8_t(r >> 8);
        o[3] = uint8_t(r);
        ++f->samples_done;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* cd) {
    static_cast<FlacFeed*>(cd)->bad = true;
}

// Decodes `bytes` of sector data; `consumed` receives the length of the FLAC part.
bool unflac_exact(chd_file* f, const uint8_t* src, size_t src_len, uint8_t* out, uint32_t bytes, size_t& consumed) {
    if (!f->flac && !(f->flac = FLAC__stream_decoder_new())) return false;
    // Block size: a quarter of the bytes in samples, halved until it is at most one sector.
    uint32_t block = bytes / 4;
    while (block > CHD_CD_SECTOR_BYTES) block /= 2;
    FlacFeed feed{};
    static const uint8_t kStreamInfo[42] = {
        'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22,  // marker; last block, STREAMINFO, 34 bytes
        0, 0, 0, 0,                                  // minimum and maximum block size
        0, 0, 0, 0, 0, 0,                            // frame sizes unknown
        0x0A, 0xC4, 0x42, 0xF0, 0, 0, 0, 0,          // 44,100 Hz, 2 channels, 16 bits, length unknown
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no MD5
    std::memcpy(feed.header, kStreamInfo, sizeof kStreamInfo);
    // Minimum and maximum block size get the same value. For a hunk of 8 frames, 18816 sector
    // bytes are 4704 samples, halved once to 2352, which is stored as 0x09, 0x30.
    feed.header[8] = feed.header[10] = uint8_t(block >> 8);
    feed.header[9] = feed.header[11] = uint8_t(block);
    feed.data = src;
    feed.data_len = src_len;
    feed.out = out;
    feed.samples_wanted = bytes / 4;
    FLAC__StreamDecoder* d = f->flac;
    if (FLAC__stream_decoder_init_stream(d, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write, nullptr,
                                         flac_error, &feed) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(d);
    // Decodes a frame at a time and stops as soon as the plane is full, because the subcode data
    // follows the last frame and is not FLAC.
    while (ok && !feed.bad && feed.samples_done < feed.samples_wanted) {
        if (!FLAC__stream_decoder_process_single(d)) {
            ok = false;
            break;
        }
        const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(d);
        // An early end leaves the loop with too few samples, which the count check after it
        // reports as failure.
        if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
    }
    FLAC__uint64 position = 0;
    if (ok && !FLAC__stream_decoder_get_decode_position(d, &position)) ok = false;
    // Closes the stream but keeps the decoder object, which can then be initialised again for the
    // next hunk. The position has to be asked for before this call.
    FLAC__stream_decoder_finish(d);
    if (!ok || feed.bad || feed.samples_done != feed.samples_wanted || position < sizeof feed.header ||
        position - sizeof feed.header > src_len)
        return false;
    // The position includes the 42 header bytes that are not in the file; a position of 1042 means
    // that 1000 bytes of src were used. The check above keeps the result within src_len.
    consumed = size_t(position - sizeof feed.header);
    return true;
}

// A hunk of a CD codec: sector plane and subcode plane decompressed separately, then
// interleaved into frames; flagged sectors get their sync and ECC back.
chd_error decode_cd_hunk(chd_file* f, uint32_t hunk, uint32_t codec, const uint8_t* src, uint32_t len, uint8_t* out) {
    const uint32_t hunk_bytes = f->header.hunkbytes;
    const uint32_t frames = hunk_bytes / CHD_CD_FRAME_BYTES;
    // A hunk of 8 frames (19584 bytes) splits into a sector plane of 18816 bytes and a subcode
    // plane of 768, both held in scratch.
    const uint32_t sector_plane = frames * CHD_CD_SECTOR_BYTES;
    const uint32_t sub_plane = frames * CHD_CD_SUBCODE_BYTES;
    f->scratch.resize(size_t(sector_plane) + sub_plane);
    uint8_t* sectors = f->scratch.data();
    uint8_t* subcode = sectors + sector_plane;
    auto bad = [&](const char* what) {
        return f->fail(CHDERR_DECOMPRESSION_ERROR,
                       "hunk " + std::to_string(hunk) + " (" + fourcc(codec) + ") " + what);
    };
    const uint8_t* ecc_flags = nullptr;
    if (codec == CHD_CODEC_CD_FLAC) {
        size_t used = 0;
        if (!unflac_exact(f, src, len, sectors, sector_plane, used)) return bad("has damaged FLAC data");
        // The FLAC form stores no length for its first part, so the subcode starts where the
        // decoder stopped. It has no ECC flags either, and its sectors are copied as decoded.
        if (!inflate_exact(f, src + used, len - used, subcode, sub_plane)) return bad("has damaged subcode data");
    } else {
        // The other codecs begin with one ECC flag bit per frame, rounded up to bytes, and the
        // length of the packed sector data. For 8 frames in 19584 bytes that is 1 + 2 = 3 bytes.
        const uint32_t len_bytes = hunk_bytes < 65536 ? 2 : 3;
        const uint32_t ecc_bytes = (frames + 7) / 8;
        const uint32_t head = ecc_bytes + len_bytes;
        if (len < head) return bad("is shorter than its header");
        const uint32_t base_len = len_bytes == 2 ? be16(src + ecc_bytes) : be24(src + ecc_bytes);
        // len is at least head here, so the subtraction cannot wrap, and rest_len below cannot
        // either.
        if (base_len > len - head) return bad("names more sector data than it holds");
        const uint8_t* base = src + head;
        const uint8_t* rest = base + base_len;
        const size_t rest_len = len - head - base_len;
        bool ok = false;
        if (codec == CHD_CODEC_CD_LZMA) ok = unlzma_exact(base, base_len, sectors, sector_plane);
        else if (codec == CHD_CODEC_CD_ZLIB) ok = inflate_exact(f, base, base_len, sectors, sector_plane);
        else ok = unzstd_exact(f, base, base_len, sectors, sector_plane);
        if (!ok) return bad("has damaged sector data");
        // Zstandard packs both planes; with the LZMA and zlib codecs the subcode is raw deflate.
        if (codec == CHD_CODEC_CD_ZSTD) ok = unzstd_exact(f, rest, rest_len, subcode, sub_plane);
        else ok = inflate_exact(f, rest, rest_len, subcode, sub_plane);
        if (!ok) return bad("has damaged subcode data");
        ecc_flags = src;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t* frame = out + size_t(i) * CHD_CD_FRAME_BYTES;
        std::memcpy(frame, sectors + size_t(i) * CHD_CD_SECTOR_BYTES, CHD_CD_SECTOR_BYTES);
        std::memcpy(frame + CHD_CD_SECTOR_BYTES, subcode + size_t(i) * CHD_CD_SUBCODE_BYTES, CHD_CD_SUBCODE_BYTES);
        // Flags run from the lowest bit up: frame 10 is bit 2 of byte 1. The sector must be copied
        // first, since the parity is computed from its bytes 12 to 2075.
        if (ecc_flags && (ecc_flags[i / 8] >> (i % 8)) & 1u) {
            std::memcpy(frame, kv_cd_sync_pattern, sizeof kv_cd_sync_pattern);
            kv_cd_ecc_generate(frame);
        }
    }
    return CHDERR_NONE;
}

chd_error parse_header(chd_file* f) {
    uint8_t raw[CHD_V5_HEADER_BYTES];
    // Tag, length and version are read before the rest, so an image of another version that is
    // shorter than this header is still reported by its version.
    if (f->file_size < 16 || !f->read_at(0, raw, 16))
        return f->fail(CHDERR_INVALID_FILE, "is too short to be a CHD image");
    if (std::memcmp(raw, "MComprHD", 8) != 0) return f->fail(CHDERR_INVALID_FILE, "is not a CHD image (no MComprHD tag)");
    chd_header& h = f->header;
    h.length = be32(raw + 8);
    h.version = be32(raw + 12);
    if (h.version != 5)
        return f->fail(CHDERR_UNSUPPORTED_VERSION,
                       "is a version " + std::to_string(h.version) + " CHD; only version 5 can be read");
    if (h.length != CHD_V5_HEADER_BYTES)
        return f->fail(CHDERR_INVALID_FILE, "has a header length of " + std::to_string(h.length) + " bytes, not 124");
    if (!f->read_at(0, raw, sizeof raw)) return f->fail(CHDERR_INVALID_FILE, "is truncated inside its header");
    for (int i = 0; i < 4; ++i) h.compression[i] = be32(raw + 16 + 4 * i);
    h.logicalbytes = be64(raw + 32);
    h.mapoffset = be64(raw + 40);
    h.metaoffset = be64(raw + 48);
    h.hunkbytes = be32(raw + 56);
    h.unitbytes = be32(raw + 60);
    std::memcpy(h.rawsha1, raw + 64, 20);
    std::memcpy(h.sha1, raw + 84, 20);
    std::memcpy(h.parentsha1, raw + 104, 20);
    if (std::any_of(h.parentsha1, h.parentsha1 + 20, [](uint8_t b) { return b != 0; }))
        return f->fail(CHDERR_REQUIRES_PARENT,
                       "is a difference image that needs a parent CHD; parent images are not supported, convert it "
                       "to a standalone CHD");
    if (h.hunkbytes == 0 || h.hunkbytes > (1u << 24)) return f->fail(CHDERR_INVALID_FILE, "has an invalid hunk size");
    if (h.unitbytes == 0 || h.hunkbytes % h.unitbytes != 0)
        return f->fail(CHDERR_INVALID_FILE, "has an invalid unit size");
    // Rounds up, so a partial last hunk counts: 20000 bytes in hunks of 19584 make 2 hunks.
    const uint64_t hunks = (h.logicalbytes + h.hunkbytes - 1) / h.hunkbytes;
    // No CD comes near 4 million hunks (10 GB at one frame a hunk).
    if (h.logicalbytes == 0 || hunks > (1u << 22)) return f->fail(CHDERR_INVALID_FILE, "has an invalid length");
    h.hunkcount = uint32_t(hunks);
    h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
    // The first codec slot decides the layout of the map: 12-byte entries with type, offset and
    // CRC if it is in use, plain 4-byte block numbers if not.
    f->compressed = h.compression[0] != CHD_CODEC_NONE;
    // The four slots are checked here, so decode_cd_hunk can treat a codec that is not FLAC, LZMA
    // or zlib as Zstandard. An empty slot passes and fails in read_hunk if an entry names it.
    for (uint32_t c : h.compression) {
        if (c == CHD_CODEC_NONE || c == CHD_CODEC_CD_ZLIB || c == CHD_CODEC_CD_LZMA || c == CHD_CODEC_CD_FLAC ||
            c == CHD_CODEC_CD_ZSTD)
            continue;
        return f->fail(CHDERR_UNSUPPORTED_VERSION, "uses the codec '" + fourcc(c) + "', which is not a CD codec");
    }
    // decode_cd_hunk fills whole frames; a remainder would leave the tail of the caller's buffer
    // unwritten.
    if (f->compressed && h.hunkbytes % CHD_CD_FRAME_BYTES != 0)
        return f->fail(CHDERR_INVALID_FILE, "has a hunk size that is not whole CD frames");
    return CHDERR_NONE;
}

chd_error read_uncompressed_map(chd_file* f) {
    const uint64_t bytes = uint64_t(f->header.hunkcount) * 4;
    // The size is tested against the file before the map is allocated.
    if (f->header.mapoffset > f->file_size || bytes > f->file_size - f->header.mapoffset)
        return f->fail(CHDERR_INVALID_FILE, "is truncated inside its hunk map");
    f->map.resize(size_t(bytes));
    if (!f->read_at(f->header.mapoffset, f->map.data(), f->map.size()))
        return f->fail(CHDERR_READ_ERROR, "could not read its hunk map");
    return CHDERR_NONE;
}

chd_error read_compressed_map(chd_file* f) {
    const chd_header& h = f->header;
    // The header holds the packed size (bytes 0 to 3), the file offset of the first stored hunk (4
    // to 9), the CRC of the unpacked map (10 and 11) and the bit widths of the length, self and
    // parent fields (12 to 14).
    uint8_t head[16];
    if (!f->read_at(h.mapoffset, head, sizeof head)) return f->fail(CHDERR_INVALID_FILE, "is truncated inside its hunk map");
    const uint32_t map_bytes = be32(head);
    const uint64_t first_offset = be48(head + 4);
    const uint16_t map_crc = uint16_t(be16(head + 10));
    const int length_bits = head[12], self_bits = head[13], parent_bits = head[14];
    if (length_bits > 32 || self_bits > 32 || parent_bits > 64)
        return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map header");
    if (h.mapoffset + 16 > f->file_size || map_bytes > f->file_size - h.mapoffset - 16)
        return f->fail(CHDERR_INVALID_FILE, "is truncated inside its hunk map");
    // map_bytes is known to fit in the file by now, so a damaged size cannot ask for more memory
    // than the image is long.
    std::vector<uint8_t> packed(map_bytes);
    if (!f->read_at(h.mapoffset + 16, packed.data(), packed.size()))
        return f->fail(CHDERR_READ_ERROR, "could not read its hunk map");
    BitReader in(packed.data(), packed.size());
    MapHuffman huff;
    if (!huff.import_tree(in)) return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map (bad code table)");
    f->map.assign(size_t(h.hunkcount) * kMapEntryBytes, 0);
    // Pass 1: compression types, with runs of the previous type.
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < h.hunkcount; ++i) {
        uint8_t& type = f->map[size_t(i) * kMapEntryBytes];
        if (repeat > 0) {
            type = last;
            --repeat;
            continue;
        }
        const int v = huff.decode(in);
        // The current entry takes the previous type as well, so a following symbol of 0 makes a
        // run of three: this entry and two more. A run that goes on past the last hunk is cut off
        // there.
        if (v == kCompRleSmall) {
            type = last;
            repeat = 2 + uint32_t(huff.decode(in));
        } else if (v == kCompRleLarge) {
            type = last;
            // Two symbols give the high and low four bits of the count: 1 and 2 make 18 + 16 + 2 =
            // 36 further entries. The high one must be decoded first.
            repeat = 2 + 16 + (uint32_t(huff.decode(in)) << 4);
            repeat += uint32_t(huff.decode(in));
        } else {
            type = last = uint8_t(v);
        }
    }
    // Pass 2: lengths, offsets and CRCs.
    uint64_t cur = first_offset;
    // Stored hunks lie one after another, so their offsets are not in the map but summed up in
    // cur. These two remember the last references for the shorthand types.
    uint64_t last_self = 0, last_parent = 0;
    for (uint32_t i = 0; i < h.hunkcount; ++i) {
        uint8_t* e = &f->map[size_t(i) * kMapEntryBytes];
        uint64_t offset = cur, length = 0;
        uint32_t crc = 0;
        switch (e[0]) {
        case 0: case 1: case 2: case 3:
            length = in.read(length_bits);
            offset = cur;
            cur += length;
            crc = uint32_t(in.read(16));
            break;
        case kCompNone:
            length = h.hunkbytes;
            offset = cur;
            cur += length;
            crc = uint32_t(in.read(16));
            break;
        case kCompSelf:
            last_self = offset = in.read(self_bits);
            break;
        case kCompParent:
            last_parent = offset = in.read(parent_bits);
            break;
        case kCompSelf1:
            ++last_self;
            [[fallthrough]];
        case kCompSelf0:
            // The plain type is written back because both the CRC below and read_hunk work on the
            // unpacked form of the entry.
            e[0] = kCompSelf;
            offset = last_self;
            break;
        case kCompParentSelf:
            e[0] = kCompParent;
            // Parent offsets count units, not hunks: with 19584-byte hunks and 2448-byte units,
            // entry 3 refers to unit 24.
            last_parent = offset = uint64_t(i) * h.hunkbytes / h.unitbytes;
            break;
        case kCompParent1:
            last_parent += h.hunkbytes / h.unitbytes;
            [[fallthrough]];
        case kCompParent0:
            e[0] = kCompParent;
            offset = last_parent;
            break;
        default:
            // Types 14 and 15 end up here; 7 and 8 cannot, as pass 1 has replaced them.
            return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map (unknown entry type)");
        }
        // The entry has 24 bits for the length and 48 for the offset; larger values would be cut
        // off when stored.
        if (length > 0xFFFFFF || offset > 0xFFFFFFFFFFFFull)
            return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map (entry out of range)");
        e[1] = uint8_t(length >> 16);
        e[2] = uint8_t(length >> 8);
        e[3] = uint8_t(length);
        for (int b = 0; b < 6; ++b) e[4 + b] = uint8_t(offset >> (40 - 8 * b));
        e[10] = uint8_t(crc >> 8);
        e[11] = uint8_t(crc);
    }
    // One test is enough for both passes: reads past the end give zero bits, and the loops are
    // bounded by the hunk count.
    if (in.overflowed()) return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map (it ends early)");
    // The CRC covers the unpacked 12-byte entries, so it can be checked only after both passes,
    // and their byte layout must stay as it is.
    if (crc16(f->map.data(), f->map.size()) != map_crc)
        return f->fail(CHDERR_INVALID_FILE, "has a damaged hunk map (its CRC does not match)");
    return CHDERR_NONE;
}

// Puts one hunk of hunkbytes into out. depth counts the kCompSelf references followed so far and
// starts at 0. After a failure out may hold partial or damaged data.
chd_error read_hunk(chd_file* f, uint32_t hunk, uint8_t* out, int depth) {
    const chd_header& h = f->header;
    if (hunk >= h.hunkcount) return f->fail(CHDERR_HUNK_OUT_OF_RANGE, "has no hunk " + std::to_string(hunk));
    const std::string which = "hunk " + std::to_string(hunk);
    if (!f->compressed) {
        // The map gives the position in units of hunks: block 3 starts at 3 * hunkbytes. Block 0,
        // where the file header lies, marks a hunk that is not stored and reads as zeros. This
        // form has no CRC to check.
        const uint64_t block = be32(&f->map[size_t(hunk) * 4]);
        if (block == 0) {
            std::memset(out, 0, h.hunkbytes);
            return CHDERR_NONE;
        }
        if (!f->read_at(block * h.hunkbytes, out, h.hunkbytes))
            return f->fail(CHDERR_READ_ERROR, which + " lies beyond the end of the file (truncated image?)");
        return CHDERR_NONE;
    }
    const uint8_t* e = &f->map[size_t(hunk) * kMapEntryBytes];
    const uint32_t length = be24(e + 1);
    const uint64_t offset = be48(e + 4);
    const uint16_t crc = uint16_t(be16(e + 10));
    switch (e[0]) {
    case 0: case 1: case 2: case 3: {
        const uint32_t codec = h.compression[e[0]];
        // Slots may be empty in a valid header, so an entry that names one is caught here, before
        // anything is read.
        if (codec == CHD_CODEC_NONE) return f->fail(CHDERR_INVALID_DATA, which + " names an unused codec slot");
        f->packed.resize(length);
        if (!f->read_at(offset, f->packed.data(), length))
            return f->fail(CHDERR_READ_ERROR, which + " lies beyond the end of the file (truncated image?)");
        if (const chd_error err = decode_cd_hunk(f, hunk, codec, f->packed.data(), length, out)) return err;
        break;
    }
    case kCompNone:
        if (!f->read_at(offset, out, h.hunkbytes))
            return f->fail(CHDERR_READ_ERROR, which + " lies beyond the end of the file (truncated image?)");
        break;
    case kCompSelf:
        // A copy of an earlier hunk; anything else could loop.
        if (offset >= hunk || depth > 8) return f->fail(CHDERR_INVALID_DATA, which + " refers to an invalid hunk");
        // The target number is smaller at each step, so the chain must end; nine references are
        // followed and a tenth is refused. The CRC check below is skipped because the stored hunk
        // at the end of the chain has had its own.
        return read_hunk(f, uint32_t(offset), out, depth + 1);
    case kCompParent:
        return f->fail(CHDERR_REQUIRES_PARENT, which + " is stored in a parent image, which is not supported");
    default:
        return f->fail(CHDERR_INVALID_DATA, which + " has an unknown storage type");
    }
    // Runs over the finished frames, after sync and ECC have been put back, and so also catches a
    // wrong rebuild.
    if (crc16(out, h.hunkbytes) != crc)
        return f->fail(CHDERR_DECOMPRESSION_ERROR, which + " fails its CRC check (the image is damaged)");
    return CHDERR_NONE;
}

}  // namespace

extern "C" {

// On success the caller owns the handle and gives it back through chd_close; on failure *chd stays
// null and the message is found with chd_last_error(nullptr).
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd) {
    if (chd) *chd = nullptr;
    s_open_error.clear();
    if (!filename || !chd || mode != CHD_OPEN_READ) {
        s_open_error = "chd_open: invalid arguments";
        return CHDERR_INVALID_PARAMETER;
    }
    const std::string name = std::filesystem::path(filename).filename().string();
    if (parent) {
        s_open_error = name + ": parent images are not supported";
        return CHDERR_INVALID_PARENT;
    }
    auto f = std::make_unique<chd_file>();
    f->name = name;
    f->fp = std::fopen(filename, "rb");
    if (!f->fp) {
        s_open_error = name + ": cannot be opened";
        return CHDERR_FILE_NOT_FOUND;
    }
    if (std::fseek(f->fp, 0, SEEK_END) != 0 || std::ftell(f->fp) < 0) {
        s_open_error = name + ": cannot be read";
        return CHDERR_READ_ERROR;
    }
    f->file_size = uint64_t(std::ftell(f->fp));
    chd_error err = parse_header(f.get());
    // The header comes first because the map readers need its offset, hunk count and sizes.
    if (!err) err = f->compressed ? read_compressed_map(f.get()) : read_uncompressed_map(f.get());
    if (err) {
        // The message is copied out before f goes out of scope and takes its own text with it.
        s_open_error = f->error;
        return err;
    }
    *chd = f.release();
    return CHDERR_NONE;
}

const chd_header* chd_get_header(chd_file* chd) { return chd ? &chd->header : nullptr; }

// Finds the entry number searchindex, from 0, among those whose tag matches; the wildcard counts
// them all. The output and result pointers may be null.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags) {
    if (!chd) return CHDERR_INVALID_PARAMETER;
    uint64_t at = chd->header.metaoffset;
    // Entries form a chain; a damaged chain must not loop.
    for (uint32_t seen = 0; at != 0; ++seen) {
        if (seen > 100000) return chd->fail(CHDERR_INVALID_FILE, "has a looping metadata chain");
        uint8_t raw[16];
        if (!chd->read_at(at, raw, sizeof raw))
            return chd->fail(CHDERR_INVALID_FILE, "is truncated inside its metadata");
        // An entry starts with 16 bytes: tag (4), flags (1), length (3) and the file offset of the
        // next entry (8), where 0 ends the chain. The data follows directly.
        const uint32_t tag = be32(raw);
        const uint32_t len = be24(raw + 5);
        const uint8_t flags = raw[4];
        const uint64_t next = be64(raw + 8);
        if (searchtag == CHD_METATAG_WILDCARD || tag == searchtag) {
            if (searchindex == 0) {
                if (at + 16 > chd->file_size || len > chd->file_size - at - 16)
                    return chd->fail(CHDERR_INVALID_FILE, "is truncated inside its metadata");
                // A short buffer gets the beginning of the data, while resultlen reports the full
                // length: 100 bytes into a buffer of 64 copies 64 and reports 100.
                const uint32_t n = std::min(len, outputlen);
                if (n && output && !chd->read_at(at + 16, output, n))
                    return chd->fail(CHDERR_READ_ERROR, "could not read its metadata");
                if (resultlen) *resultlen = len;
                if (resulttag) *resulttag = tag;
                if (resultflags) *resultflags = flags;
                return CHDERR_NONE;
            }
            --searchindex;
        }
        // Offsets must rise along the chain, so a link back to an earlier entry or to itself is
        // refused.
        if (next != 0 && next <= at) return chd->fail(CHDERR_INVALID_FILE, "has a looping metadata chain");
        at = next;
    }
    // This result sets no message, so chd_last_error would still give the text of an earlier
    // failure.
    return CHDERR_METADATA_NOT_FOUND;
}

// buffer must have room for hunkbytes bytes, as the header gives them, also for the last hunk.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer) {
    if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
    return read_hunk(chd, hunknum, static_cast<uint8_t*>(buffer), 0);
}

// Deleting a null handle does nothing, so the caller need not test for it.
void chd_close(chd_file* chd) { delete chd; }

}  // extern "C"

// A null handle asks for the message of the last chd_open; an open one gives its own latest
// failure, or an empty string if it has had none.
std::string chd_last_error(const chd_file* chd) { return chd ? chd->error : s_open_error; }
