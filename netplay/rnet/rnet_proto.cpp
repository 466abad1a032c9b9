/*
 * Packs netplay messages into datagrams and unpacks them again. Each datagram holds a magic number
 * at byte 0, a type at 4, a session id at 6, a body from byte 10 and a four-byte checksum at the
 * end, with all numbers little-endian. Encoders go through begin, the body writes and seal, and
 * return the length or -1. The decoder checks magic, minimum length and checksum before it reads
 * the body. No state is kept between calls, but an encoder's offsets, min_length and the matching
 * decode case must change together.
 */
#include "netplay/rnet/rnet_proto.h"

#include <cstring>

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Writes the low byte first, one byte at a time, so the result depends on neither the host's byte
// order nor alignment: 0x11223344 becomes 44 33 22 11. Some fields do sit at odd offsets.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to uint32_t before the shift; a plain int shifted by 24 could run into the
// sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Writes the header and zeroes the body; false when the datagram does not fit.
bool begin(uint8_t* out, size_t cap, size_t len, uint32_t magic, uint16_t type, uint32_t session_id) {
    if (!out || cap < len || len > RNET_MAX_DATAGRAM) return false;
    // Bytes that an encoder skips, such as 11 to 13 of a state ack, therefore go out as 0 and not
    // as leftovers of the caller's buffer.
    std::memset(out, 0, len);
    put32(out, magic);
    put16(out + 4, type);
    put32(out + 6, session_id);
    return true;
}

// Must come last, since a later write to the body would make the checksum wrong. In an 18-byte
// message it covers bytes 0 to 13 and is stored at 14.
int seal(uint8_t* out, size_t len) {
    put32(out + len - 4, rnet_proto_checksum(out, len - 4));
    return int(len);
}

// The fixed-size types with a slot at byte 10: header, slot, body writer, checksum.
template <class Body>
int fixed(uint8_t* out, size_t cap, size_t len, uint32_t magic, uint16_t type, uint32_t sid, uint8_t slot, Body body) {
    // begin clears the buffer, so it has to run before the slot and body are written. The body
    // writer runs only when len fits, so the lambdas need no bounds checks but must stay below len
    // - 4.
    if (!begin(out, cap, len, magic, type, sid)) return -1;
    out[10] = slot;
    body(out);
    return seal(out, len);
}

// Gives the length of each type with its variable part empty, checksum included. INPUT's 22, for
// example, is 18 bytes of fixed fields plus 4. The decoder relies on it to read fixed fields
// without further checks, and treats 0 as an unknown type.
size_t min_length(uint16_t type) {
    switch (type) {
    case RNET_MSG_HELLO:
    case RNET_MSG_READY:
    case RNET_MSG_START:
    case RNET_MSG_BYE:
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: return 18;
    case RNET_MSG_RB_RESOLVED: return 20;
    case RNET_MSG_INPUT:
    case RNET_MSG_DELAY_SYNC: return 22;
    case RNET_MSG_SIO_MULTI_XFER:
    case RNET_MSG_RB_FRAME_COMMIT: return 24;
    case RNET_MSG_INPUT_CONFIRM:
    case RNET_MSG_STATE_ACK:
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_STATE_PROBE_REPLY: return 26;
    case RNET_MSG_STATE_BEGIN:
    case RNET_MSG_STATE_CHUNK: return 30;
    case RNET_MSG_RB_POST: return 32;
    case RNET_MSG_RB_SYNC:
    case RNET_MSG_RB_SEAL_ROWS: return 34;
    case RNET_MSG_RB_BASELINE: return 40;
    default: return 0;
    }
}

// Stops at max without reading further, so longer text is cut short silently. Null counts as empty
// text.
size_t text_len(const char* text, size_t max) {
    if (!text) return 0;
    size_t n = 0;
    while (n < max && text[n] != '\0') ++n;
    return n;
}

// Shared by both modset messages. The text starts at byte 14 with its length at 12 and no
// terminator: "abc" takes 21 bytes, with the text at 14 to 16 and the checksum at 17.
int encode_text(uint8_t* out, size_t cap, uint32_t magic, uint16_t type, uint32_t sid, uint8_t slot, uint8_t code,
                const char* text, size_t max) {
    const size_t n = text_len(text, max);
    if (!begin(out, cap, 18 + n, magic, type, sid)) return -1;
    out[10] = slot;
    out[11] = code;
    put16(out + 12, uint16_t(n));
    if (n) std::memcpy(out + 14, text, n);
    return seal(out, 18 + n);
}

}  // namespace

extern "C" {

// 32-bit FNV-1a: each byte is XORed in before the multiplication, which relies on unsigned
// wrap-around. Empty input returns the starting value. Changing it would make the decoder reject
// messages from a peer that still uses the old one.
uint32_t rnet_proto_checksum(const void* bytes, size_t len) {
    uint32_t h = 0x811C9DC5u;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

uint32_t rnet_checksum(const void* bytes, size_t len) { return rnet_proto_checksum(bytes, len); }

const char* rnet_version_string() { return "0.1.0"; }

int rnet_proto_encode_hello(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint8_t seats,
                            uint8_t delay) {
    return fixed(out, cap, 18, magic, RNET_MSG_HELLO, sid, slot, [&](uint8_t* p) {
        p[11] = seats;
        p[12] = delay;
    });
}

// Carries nothing beyond the slot, so bytes 11 to 13 stay zero.
int rnet_proto_encode_ready(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot) {
    return fixed(out, cap, 18, magic, RNET_MSG_READY, sid, slot, [](uint8_t*) {});
}

int rnet_proto_encode_bye(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot) {
    return fixed(out, cap, 18, magic, RNET_MSG_BYE, sid, slot, [](uint8_t*) {});
}

// Has no slot: the tick occupies bytes 10 to 13. That is why it bypasses fixed and why the decoder
// leaves slot at 0 for this type.
int rnet_proto_encode_start(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint32_t start_tick) {
    if (!begin(out, cap, 18, magic, RNET_MSG_START, sid)) return -1;
    put32(out + 10, start_tick);
    return seal(out, 18);
}

// Sizes and validates the entries before writing, so a bad entry leaves out untouched. Each entry
// takes a tick, a length and its payload: two entries of 4 bytes make 22 + 2 * (6 + 4) = 42 bytes.
// A total above RNET_MAX_DATAGRAM is refused by begin.
int rnet_proto_encode_input(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                            uint16_t generation, uint32_t ack_tick, const RNetInput* entries, int count) {
    if (!entries || count < 1 || count > RNET_MAX_INPUT_ENTRIES) return -1;
    size_t len = 22;
    for (int i = 0; i < count; ++i) {
        if (entries[i].len > RNET_MAX_PAYLOAD) return -1;
        len += 6 + entries[i].len;
    }
    if (!begin(out, cap, len, magic, RNET_MSG_INPUT, sid)) return -1;
    out[10] = slot;
    out[11] = uint8_t(count);
    put16(out + 12, generation);
    put32(out + 14, ack_tick);
    uint8_t* p = out + 18;
    for (int i = 0; i < count; ++i) {
        put32(p, entries[i].tick);
        put16(p + 4, entries[i].len);
        std::memcpy(p + 6, entries[i].payload, entries[i].len);
        // After the last entry p stands at len - 4, exactly where seal puts the checksum.
        p += 6 + entries[i].len;
    }
    return seal(out, len);
}

// The delay takes byte 10, where most types keep the slot, so the decoder must not read a slot
// here. Bytes 11 to 13 stay zero.
int rnet_proto_encode_delay_sync(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t delay,
                                 uint32_t tick) {
    if (!begin(out, cap, 22, magic, RNET_MSG_DELAY_SYNC, sid)) return -1;
    out[10] = delay;
    put32(out + 14, tick);
    return seal(out, 22);
}

// The generation sits at bytes 11 and 12, unlike INPUT, which has it at 12 and 13; the decoder
// reads each from its own place.
int rnet_proto_encode_input_confirm(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                    uint16_t generation, uint32_t tick, uint32_t hash) {
    return fixed(out, cap, 26, magic, RNET_MSG_INPUT_CONFIRM, sid, slot, [&](uint8_t* p) {
        put16(p + 11, generation);
        put32(p + 14, tick);
        put32(p + 18, hash);
    });
}

int rnet_proto_encode_state_begin(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint8_t op,
                                  uint8_t value, uint32_t xfer_id, uint32_t size, uint32_t blob_checksum) {
    return fixed(out, cap, 30, magic, RNET_MSG_STATE_BEGIN, sid, slot, [&](uint8_t* p) {
        p[11] = op;
        p[12] = value;
        put32(p + 14, xfer_id);
        put32(p + 18, size);
        put32(p + 22, blob_checksum);
    });
}

// An empty chunk is refused here because the decoder rejects a zero length too. The data starts at
// byte 26, so 100 bytes of data make a 130-byte datagram.
int rnet_proto_encode_state_chunk(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                  uint32_t xfer_id, uint32_t offset, const void* data, uint32_t len) {
    if (!data || len < 1 || len > RNET_CHUNK_MAX) return -1;
    return fixed(out, cap, 30 + len, magic, RNET_MSG_STATE_CHUNK, sid, slot, [&](uint8_t* p) {
        put32(p + 14, xfer_id);
        put32(p + 18, offset);
        put16(p + 22, uint16_t(len));
        std::memcpy(p + 26, data, len);
    });
}

int rnet_proto_encode_state_ack(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                uint32_t xfer_id, uint32_t acked) {
    return fixed(out, cap, 26, magic, RNET_MSG_STATE_ACK, sid, slot, [&](uint8_t* p) {
        put32(p + 14, xfer_id);
        put32(p + 18, acked);
    });
}

namespace {
// One layout serves both the probe and its reply. The decoder returns probe_slot in the message's
// value field, and value in its checksum field.
int encode_probe(uint8_t* out, size_t cap, uint32_t magic, uint16_t type, uint32_t sid, uint8_t slot, uint8_t mode,
                 uint8_t probe_slot, uint8_t match, uint32_t size, uint32_t value) {
    return fixed(out, cap, 26, magic, type, sid, slot, [&](uint8_t* p) {
        p[11] = mode;
        p[12] = probe_slot;
        p[13] = match;
        put32(p + 14, size);
        put32(p + 18, value);
    });
}
}  // namespace

// A request has no match result to report, so it sends 0 in that byte.
int rnet_proto_encode_state_probe(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint8_t mode,
                                  uint8_t probe_slot, uint32_t size, uint32_t value) {
    return encode_probe(out, cap, magic, RNET_MSG_STATE_PROBE, sid, slot, mode, probe_slot, 0, size, value);
}

int rnet_proto_encode_state_probe_reply(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                        uint8_t mode, uint8_t probe_slot, int match, uint32_t size, uint32_t value) {
    return encode_probe(out, cap, magic, RNET_MSG_STATE_PROBE_REPLY, sid, slot, mode, probe_slot, match ? 1 : 0, size,
                        value);
}

int rnet_proto_encode_sio_multi_xfer(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                     uint8_t first, uint32_t second, uint16_t third, uint16_t fourth) {
    return fixed(out, cap, 24, magic, RNET_MSG_SIO_MULTI_XFER, sid, slot, [&](uint8_t* p) {
        p[11] = first;
        put32(p + 12, second);
        put16(p + 16, third);
        put16(p + 18, fourth);
    });
}

// The wire order differs from the parameter order: seat, kind and flags fill bytes 11 to 13, ahead
// of the four 32-bit fields.
int rnet_proto_encode_rb_sync(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint32_t epoch,
                              uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat, uint8_t kind,
                              uint8_t flags) {
    return fixed(out, cap, 34, magic, RNET_MSG_RB_SYNC, sid, slot, [&](uint8_t* p) {
        p[11] = seat;
        p[12] = kind;
        p[13] = flags;
        put32(p + 14, epoch);
        put32(p + 18, mismatch);
        put32(p + 22, load);
        put32(p + 26, target);
    });
}

// A count above RNET_SEAL_ROWS_MAX is cut to that limit, not refused, so the caller must limit
// count itself or the remaining rows are not sent. Zero rows are allowed, even with a null
// pointer.
int rnet_proto_encode_rb_seal_rows(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                   uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first_row,
                                   const uint8_t* rows, int count) {
    if (count < 0 || (count > 0 && !rows)) return -1;
    if (count > RNET_SEAL_ROWS_MAX) count = RNET_SEAL_ROWS_MAX;
    return fixed(out, cap, 34 + 7 * size_t(count), magic, RNET_MSG_RB_SEAL_ROWS, sid, slot, [&](uint8_t* p) {
        p[11] = seat;
        put16(p + 12, uint16_t(count));
        put32(p + 14, epoch);
        put32(p + 18, base);
        put32(p + 22, target);
        put32(p + 26, first_row);
        // Source rows are 8 bytes apart but only the first 7 of each are sent. With 3 rows the
        // datagram is 55 bytes: row 2 is read from rows + 16 and written at bytes 44 to 50, just
        // before the checksum at 51.
        for (int i = 0; i < count; ++i) std::memcpy(p + 30 + 7 * i, rows + 8 * i, 7);
    });
}

// Byte 11 stays zero and the six 32-bit fields fill bytes 12 to 35, which leaves exactly the last
// four of the 40 for the checksum.
int rnet_proto_encode_rb_baseline(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                  uint32_t epoch, uint32_t load_tick, uint32_t core, uint32_t ready, uint32_t av,
                                  uint32_t ext) {
    return fixed(out, cap, 40, magic, RNET_MSG_RB_BASELINE, sid, slot, [&](uint8_t* p) {
        put32(p + 12, epoch);
        put32(p + 16, load_tick);
        put32(p + 20, core);
        put32(p + 24, ready);
        put32(p + 28, av);
        put32(p + 32, ext);
    });
}

// The tip comes back from the decoder in the message's tick field, and any nonzero flag is sent as
// 1.
int rnet_proto_encode_rb_post(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint32_t epoch,
                              uint32_t tip, uint32_t core, uint32_t av, int flag) {
    return fixed(out, cap, 32, magic, RNET_MSG_RB_POST, sid, slot, [&](uint8_t* p) {
        p[11] = flag ? 1 : 0;
        put32(p + 12, epoch);
        put32(p + 16, tip);
        put32(p + 20, core);
        put32(p + 24, av);
    });
}

// The decoder returns the digest in the message's core field.
int rnet_proto_encode_rb_frame_commit(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                      uint32_t tick, uint32_t digest) {
    return fixed(out, cap, 24, magic, RNET_MSG_RB_FRAME_COMMIT, sid, slot, [&](uint8_t* p) {
        put32(p + 12, tick);
        put32(p + 16, digest);
    });
}

int rnet_proto_encode_rb_resolved(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot,
                                  uint32_t tick) {
    return fixed(out, cap, 20, magic, RNET_MSG_RB_RESOLVED, sid, slot, [&](uint8_t* p) { put32(p + 12, tick); });
}

// Passes code 0, so both modset types share one layout; text beyond RNET_MODSET_TEXT_MAX bytes is
// cut off.
int rnet_proto_encode_modset(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, const char* text) {
    return encode_text(out, cap, magic, RNET_MSG_MODSET, sid, slot, 0, text, RNET_MODSET_TEXT_MAX);
}

int rnet_proto_encode_modset_ack(uint8_t* out, size_t cap, uint32_t magic, uint32_t sid, uint8_t slot, uint8_t code,
                                 const char* text) {
    return encode_text(out, cap, magic, RNET_MSG_MODSET_ACK, sid, slot, code, text, RNET_MODSET_ACK_TEXT_MAX);
}

// Returns 0 for a valid message and -1 otherwise. A failure can come after some fields have been
// filled, so m may be used only when the result is 0. A datagram longer than its type's minimum is
// allowed.
int rnet_proto_decode(const uint8_t* b, size_t len, uint32_t magic, RNetMessage* m) {
    if (!b || !m || len < 10) return -1;
    // Fields that the received type does not carry therefore read as 0, not as remains of an
    // earlier message.
    std::memset(m, 0, sizeof *m);
    if (get32(b) != magic) return -1;
    m->type = get16(b + 4);
    m->session_id = get32(b + 6);
    const size_t need = min_length(m->type);
    // The trailer needs four bytes of its own; every type's minimum already holds them.
    if (need == 0 || len < need) return -1;
    // The checksum is found from the end of the datagram, so len must be the exact received length
    // and not the size of the buffer.
    const size_t body_end = len - 4;
    if (get32(b + body_end) != rnet_proto_checksum(b, body_end)) return -1;

    // START and DELAY_SYNC use byte 10 for the tick and the delay.
    if (m->type != RNET_MSG_START && m->type != RNET_MSG_DELAY_SYNC) m->slot = b[10];
    switch (m->type) {
    case RNET_MSG_HELLO:
        m->seats = b[11];
        m->delay = b[12];
        break;
    case RNET_MSG_READY:
    case RNET_MSG_BYE: break;
    case RNET_MSG_START: m->tick = get32(b + 10); break;
    case RNET_MSG_INPUT: {
        m->entry_count = b[11];
        m->generation = get16(b + 12);
        m->ack_tick = get32(b + 14);
        if (m->entry_count < 1 || m->entry_count > RNET_MAX_INPUT_ENTRIES) return -1;
        size_t p = 18;
        for (int i = 0; i < m->entry_count; ++i) {
            // The subtraction cannot wrap: the 22-byte minimum puts body_end at 18 or more, and p
            // advances only past bytes already checked. Comparing what remains also keeps an entry
            // from reaching into the checksum.
            if (body_end - p < 6) return -1;
            RNetInput& e = m->entries[i];
            e.tick = get32(b + p);
            e.len = get16(b + p + 4);
            p += 6;
            // The length comes from the datagram, so it is checked against both the payload array
            // and the remaining body before the copy.
            if (e.len > RNET_MAX_PAYLOAD || body_end - p < e.len) return -1;
            std::memcpy(e.payload, b + p, e.len);
            p += e.len;
        }
        break;
    }
    case RNET_MSG_DELAY_SYNC:
        m->delay = b[10];
        m->tick = get32(b + 14);
        break;
    case RNET_MSG_INPUT_CONFIRM:
        m->generation = get16(b + 11);
        m->tick = get32(b + 14);
        m->hash = get32(b + 18);
        break;
    case RNET_MSG_STATE_BEGIN:
        m->op = b[11];
        m->value = b[12];
        m->xfer_id = get32(b + 14);
        m->size = get32(b + 18);
        m->checksum = get32(b + 22);
        break;
    case RNET_MSG_STATE_CHUNK:
        m->xfer_id = get32(b + 14);
        m->offset = get32(b + 18);
        m->chunk_len = get16(b + 22);
        // The 30 is the 26 bytes before the data plus the 4 of the checksum. Both limits must hold
        // before the copy: the first protects m->chunk, the second the input.
        if (m->chunk_len < 1 || m->chunk_len > RNET_CHUNK_MAX || len < 30 + size_t(m->chunk_len)) return -1;
        std::memcpy(m->chunk, b + 26, m->chunk_len);
        break;
    case RNET_MSG_STATE_ACK:
        m->xfer_id = get32(b + 14);
        m->acked = get32(b + 18);
        break;
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_STATE_PROBE_REPLY:
        m->op = b[11];
        m->value = b[12];
        m->match = b[13];
        m->size = get32(b + 14);
        m->checksum = get32(b + 18);
        break;
    case RNET_MSG_SIO_MULTI_XFER:
        m->sio_first = b[11];
        m->sio_second = get32(b + 12);
        m->sio_third = get16(b + 16);
        m->sio_fourth = get16(b + 18);
        break;
    case RNET_MSG_RB_SYNC:
        m->seat = b[11];
        m->kind = b[12];
        m->flags = b[13];
        m->epoch = get32(b + 14);
        m->mismatch = get32(b + 18);
        m->load = get32(b + 22);
        m->target = get32(b + 26);
        break;
    case RNET_MSG_RB_SEAL_ROWS:
        m->seat = b[11];
        m->row_count = get16(b + 12);
        m->epoch = get32(b + 14);
        m->base = get32(b + 18);
        m->target = get32(b + 22);
        m->first_row = get32(b + 26);
        // The count is checked before the loop because it bounds both the writes into m->rows and
        // the reads from b: 3 rows need at least 34 + 21 = 55 bytes.
        if (m->row_count > RNET_SEAL_ROWS_MAX || len < 34 + 7 * size_t(m->row_count)) return -1;
        for (int i = 0; i < m->row_count; ++i) std::memcpy(m->rows[i], b + 30 + 7 * i, 7);
        break;
    case RNET_MSG_RB_BASELINE:
        m->epoch = get32(b + 12);
        m->tick = get32(b + 16);
        m->core = get32(b + 20);
        m->ready = get32(b + 24);
        m->av = get32(b + 28);
        m->ext = get32(b + 32);
        break;
    case RNET_MSG_RB_POST:
        m->flag = b[11];
        m->epoch = get32(b + 12);
        m->tick = get32(b + 16);
        m->core = get32(b + 20);
        m->av = get32(b + 24);
        break;
    case RNET_MSG_RB_FRAME_COMMIT:
        m->tick = get32(b + 12);
        m->core = get32(b + 16);
        break;
    case RNET_MSG_RB_RESOLVED: m->tick = get32(b + 12); break;
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: {
        const bool ack = m->type == RNET_MSG_MODSET_ACK;
        const size_t max = ack ? RNET_MODSET_ACK_TEXT_MAX : RNET_MODSET_TEXT_MAX;
        m->code = ack ? b[11] : 0;
        m->text_len = get16(b + 12);
        // A length equal to max passes, so each text array must hold max + 1 bytes to leave room
        // for the terminator added below.
        if (m->text_len > max || len < 18 + size_t(m->text_len)) return -1;
        char* dst = ack ? m->modset_ack_text : m->modset_text;
        std::memcpy(dst, b + 14, m->text_len);
        dst[m->text_len] = '\0';
        break;
    }
    // min_length has already turned away types it does not list, so this catches a type that was
    // added there without a case here.
    default: return -1;
    }
    return 0;
}

}  // extern "C"
