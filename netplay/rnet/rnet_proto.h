// The netplay datagram: little-endian, at most 1200 bytes, a common header (magic, type,
// session id), the sender's wire slot at byte 10 (except START and DELAY_SYNC) and an
// FNV-1a-32 trailer over everything before it. Encoders write one datagram; the decoder
// checks and unpacks one received datagram. Stateless; sessions judge session ids.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr uint32_t RNET_MAGIC = 0x524E4554u;
constexpr size_t RNET_MAX_DATAGRAM = 1200;
constexpr int RNET_MAX_INPUT_ENTRIES = 21;
constexpr int RNET_MAX_PAYLOAD = 32;
constexpr uint32_t RNET_CHUNK_MAX = 1120;
constexpr uint32_t RNET_STATE_MAX = 8u * 1024u * 1024u;
constexpr int RNET_SEAL_ROWS_MAX = 24;
constexpr int RNET_MODSET_TEXT_MAX = 1023;
constexpr int RNET_MODSET_ACK_TEXT_MAX = 95;

enum RNetMsgType : uint16_t {
    RNET_MSG_HELLO = 1,
    RNET_MSG_READY = 2,
    RNET_MSG_START = 3,
    RNET_MSG_INPUT = 4,
    RNET_MSG_DELAY_SYNC = 5,
    RNET_MSG_INPUT_CONFIRM = 6,
    RNET_MSG_BYE = 7,
    RNET_MSG_STATE_BEGIN = 8,
    RNET_MSG_STATE_CHUNK = 9,
    RNET_MSG_STATE_ACK = 10,
    RNET_MSG_STATE_PROBE = 11,
    RNET_MSG_STATE_PROBE_REPLY = 12,
    RNET_MSG_SIO_MULTI_XFER = 13,
    RNET_MSG_RB_SYNC = 20,
    RNET_MSG_RB_SEAL_ROWS = 21,
    RNET_MSG_RB_BASELINE = 22,
    RNET_MSG_RB_POST = 23,
    RNET_MSG_RB_FRAME_COMMIT = 24,
    RNET_MSG_RB_RESOLVED = 25,
    RNET_MSG_MODSET = 26,
    RNET_MSG_MODSET_ACK = 27,
};

enum : uint8_t { RB_SYNC_NACK = 0, RB_SYNC_BEGIN = 1, RB_SYNC_ABORT = 2, RB_SYNC_COMMIT = 3 };
enum : uint8_t { RB_SYNC_F_LIGHT = 1, RB_SYNC_F_REREPLAY = 2, RB_SYNC_F_MEDIA_KF = 4 };

// One seat's input of one tick, as the input rings hold it. Only tick, len and the first
// len payload bytes travel.
struct RNetInput {
    uint32_t tick;
    uint16_t len;
    uint8_t payload[RNET_MAX_PAYLOAD];
    uint8_t valid;
};
static_assert(sizeof(RNetInput) == 40);

// One decoded datagram, zero-filled and then filled from the fields its type carries.
struct RNetMessage {
    uint16_t type;
    uint32_t session_id;
    uint8_t slot;  // not carried by START and DELAY_SYNC: left 0

    uint8_t seats;  // HELLO
    uint8_t delay;  // HELLO, DELAY_SYNC
    uint32_t tick;  // START, DELAY_SYNC, INPUT_CONFIRM, RB_FRAME_COMMIT, RB_RESOLVED

    uint16_t generation;  // INPUT, INPUT_CONFIRM
    uint32_t ack_tick;    // INPUT
    uint8_t entry_count;
    RNetInput entries[RNET_MAX_INPUT_ENTRIES];  // valid left 0
    uint32_t hash;                              // INPUT_CONFIRM

    uint8_t op;          // STATE_BEGIN op; STATE_PROBE(_REPLY) mode
    uint8_t value;       // STATE_BEGIN value; STATE_PROBE(_REPLY) probe slot
    uint32_t xfer_id;    // STATE_BEGIN, STATE_CHUNK, STATE_ACK
    uint32_t size;       // STATE_BEGIN total, STATE_PROBE(_REPLY) size
    uint32_t checksum;   // STATE_BEGIN blob checksum; STATE_PROBE(_REPLY) value
    uint32_t offset;     // STATE_CHUNK
    uint16_t chunk_len;  // STATE_CHUNK
    uint8_t chunk[RNET_CHUNK_MAX];
    uint32_t acked;  // STATE_ACK
    uint8_t match;   // STATE_PROBE_REPLY

    uint8_t sio_first;
    uint32_t sio_second;
    uint16_t sio_third, sio_fourth;

    // Rollback messages. `tick` holds the tip of RB_POST and the load tick of RB_BASELINE.
    uint8_t seat, kind, flags, flag;
    uint32_t epoch, mismatch, load, target, base, first_row;
    uint16_t row_count;
    uint8_t rows[RNET_SEAL_ROWS_MAX][8];  // 7 wire bytes and a zero
    uint32_t core, ready, av, ext;

    uint16_t text_len;
    uint8_t code;  // MODSET_ACK
    char modset_text[RNET_MODSET_TEXT_MAX + 1];
    char modset_ack_text[RNET_MODSET_ACK_TEXT_MAX + 1];
};

uint32_t rnet_proto_checksum(const void* bytes, size_t len);
uint32_t rnet_checksum(const void* bytes, size_t len);
const char* rnet_version_string();

// Each encoder writes one datagram into out (capacity cap) and returns its length, or -1 when
// cap is too small or an argument is invalid.
int rnet_proto_encode_hello(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                            uint8_t seats, uint8_t delay);
int rnet_proto_encode_ready(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot);
int rnet_proto_encode_start(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint32_t start_tick);
int rnet_proto_encode_input(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                            uint16_t generation, uint32_t ack_tick, const RNetInput* entries, int count);
int rnet_proto_encode_delay_sync(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t delay,
                                 uint32_t tick);
int rnet_proto_encode_input_confirm(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                    uint16_t generation, uint32_t tick, uint32_t hash);
int rnet_proto_encode_bye(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot);
int rnet_proto_encode_state_begin(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                  uint8_t op, uint8_t value, uint32_t xfer_id, uint32_t size, uint32_t blob_checksum);
int rnet_proto_encode_state_chunk(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                  uint32_t xfer_id, uint32_t offset, const void* data, uint32_t len);
int rnet_proto_encode_state_ack(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                uint32_t xfer_id, uint32_t acked);
int rnet_proto_encode_state_probe(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                  uint8_t mode, uint8_t probe_slot, uint32_t size, uint32_t value);
int rnet_proto_encode_state_probe_reply(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id,
                                        uint8_t slot, uint8_t mode, uint8_t probe_slot, int match, uint32_t size,
                                        uint32_t value);
int rnet_proto_encode_sio_multi_xfer(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                     uint8_t first, uint32_t second, uint16_t third, uint16_t fourth);
int rnet_proto_encode_rb_sync(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                              uint8_t kind, uint8_t flags);
// rows: count rows 8 bytes apart (the 7 wire bytes, then one not sent); a count above 24 sends 24.
int rnet_proto_encode_rb_seal_rows(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                   uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first_row,
                                   const uint8_t* rows, int count);
int rnet_proto_encode_rb_baseline(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                  uint32_t epoch, uint32_t load_tick, uint32_t core, uint32_t ready, uint32_t av,
                                  uint32_t ext);
int rnet_proto_encode_rb_post(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, int flag);
int rnet_proto_encode_rb_frame_commit(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                      uint32_t tick, uint32_t digest);
int rnet_proto_encode_rb_resolved(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                  uint32_t tick);
int rnet_proto_encode_modset(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                             const char* text);
int rnet_proto_encode_modset_ack(uint8_t* out, size_t cap, uint32_t magic, uint32_t session_id, uint8_t slot,
                                 uint8_t code, const char* text);

// 0 when the datagram is whole and valid and *out holds it, -1 otherwise.
int rnet_proto_decode(const uint8_t* bytes, size_t len, uint32_t magic, RNetMessage* out);

}  // extern "C"
