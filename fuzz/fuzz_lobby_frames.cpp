// Feeds arbitrary bytes to the lobby client's frame cutter as they would arrive in pieces:
// every frame it cuts lies inside the bytes held, and the holder never grows past 4096.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netplay/lobby/rnet_ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t held[4096];
    size_t len = 0, pos = 0;
    while (pos < size) {
        // The first byte of each piece says how many bytes arrive at once.
        const size_t piece = 1 + data[pos] % 64;
        ++pos;
        const size_t take = piece < size - pos ? piece : size - pos;
        if (len + take >= sizeof held) return 0;  // the client drops a full buffer
        std::memcpy(held + len, data + pos, take);
        len += take;
        pos += take;
        for (;;) {
            RNetWsFrame f{};
            const int r = rnet_ws_cut_frame(held, len, &f);
            if (r < 0) {
                len = 0;
                break;
            }
            if (r == 0) break;
            if (f.frame_len > len || f.payload_off + f.payload_len != f.frame_len) __builtin_trap();
            std::memmove(held, held + f.frame_len, len - f.frame_len);
            len -= f.frame_len;
        }
    }
    char key[25] = "dGhlIHNhbXBsZSBub25jZQ==";
    char text[4097];
    const size_t n = size < 4096 ? size : 4096;
    std::memcpy(text, data, n);
    text[n] = '\0';
    size_t head = 0;
    if (rnet_ws_judge_answer(text, key, &head) != 0 && head > n) __builtin_trap();
    return 0;
}
