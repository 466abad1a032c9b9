// The lobby's WebSocket client pieces (plain ws:// over TCP): the address rules, the opening
// request and the judgement of its answer, the text-frame writer, the cutter that takes frames
// off the front of a receive buffer, a blocking one-frame reader, the accept key and SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr int RNET_WS_DEFAULT_PORT = 8765;
constexpr size_t RNET_WS_BUFFER = 4096;

struct RNetWsAddress {
    char host[128];
    int port;
    char path[128];
};

// 0 with host, port and path filled; -1 for a "wss://" address (secure sockets are not
// offered) or a null argument.
int rnet_ws_parse_url(const char* url, RNetWsAddress* out);

// A fresh Sec-WebSocket-Key: 24 characters of base64 and a NUL.
void rnet_ws_make_key(char out[25]);
// The opening request for the address and key; its length, or -1 when it does not fit.
int rnet_ws_format_request(const RNetWsAddress* addr, const char* key, char* out, size_t cap);
// For a NUL-terminated answer text: 0 while the blank line has not arrived, 1 when it has and
// the answer accepts the key (status 101, the matching Sec-WebSocket-Accept), -1 when it has
// and refuses. `*head_len` receives the bytes up to and including the blank line.
int rnet_ws_judge_answer(const char* text, const char* key, size_t* head_len);

// Writes one final frame with `opcode` (1 text, 10 pong...); `mask` masks as a client must.
int rnet_ws_write_frame(int sock, int opcode, const uint8_t* payload, size_t len, int mask);
int rnet_ws_write_text(int sock, const char* text, int mask);
int rnet_ws_read_text(int sock, char* buf, size_t cap, int* closed);

// One frame at the front of `buf`: 1 with its opcode, payload place and whole length; 0 when
// more bytes are needed; -1 when the frame is one a server must not send (masked, or with a
// 64-bit length), and the holder should drop everything it has.
struct RNetWsFrame {
    int opcode;
    size_t payload_off, payload_len, frame_len;
};
int rnet_ws_cut_frame(const uint8_t* buf, size_t len, RNetWsFrame* out);

int rnet_ws_accept_key(const char* key, char* out);
void rnet_sha1(const uint8_t* data, size_t len, uint8_t out[20]);
// Standard base64 of `len` bytes with padding; the text's length.
size_t rnet_base64(const uint8_t* data, size_t len, char* out);

}  // extern "C"
