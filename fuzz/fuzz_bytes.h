// Fields read from a fuzz input.
#pragma once

#include <cstdint>
#include <cstring>

namespace kv::fuzz {

inline uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace kv::fuzz
