// Feeds arbitrary lines to the lobby chat filter: the result is never longer than the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netplay/rnet/rnet_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> src(data, data + size);
    src.push_back('\0');
    const size_t cap = size + 1;
    std::vector<char> dst(cap);
    const int n = rnet_chat_filter_copy(src.data(), dst.data(), cap);
    if (n < 0 || std::strlen(dst.data()) > std::strlen(src.data())) __builtin_trap();
    return 0;
}
