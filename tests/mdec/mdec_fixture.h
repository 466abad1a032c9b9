// A powered-on decoder and helpers that talk to it the way guest code does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/mdec/mdec.h"
#include "tools/mdec/mdec_encoder.h"

namespace mdec_test {

constexpr uint32_t kData = 0x1F801820, kCtrl = 0x1F801824;
// Command words.
constexpr uint32_t kDecode = 1u << 29, kSetQuant = 2u << 29, kSetScale = 3u << 29;
constexpr uint32_t kBit15 = 1u << 25, kSigned = 1u << 26;
inline uint32_t depth(uint32_t d) { return d << 27; }

void power_on();
inline uint32_t status() { return mdec_read(kCtrl); }
void send(const std::vector<uint32_t>& words);
// Quant tables (64 bytes each; chroma may be null for the one-table form) and a scale table.
void set_quant(const uint8_t* luma, const uint8_t* chroma);
void set_scale(const std::vector<int16_t>& table);
void set_standard_scale();
// Reads the data register until the output is empty.
std::vector<uint8_t> drain();
// A decode command with its halfwords; returns the output.
std::vector<uint8_t> decode(uint32_t flags, const std::vector<uint16_t>& halfwords);
std::vector<uint8_t> section();
MdecDebugState debug_state();

// A quant table whose first entry is `dc` and the others `ac`.
std::vector<uint8_t> flat_quant(uint8_t dc, uint8_t ac);

}  // namespace mdec_test
