// Text files of GP0/GP1 words: one command a line ("gp0 XXXXXXXX" or "gp1 XXXXXXXX", hex),
// '#' comments and blank lines ignored. The parser is separate from the GPU so that tests
// and the fuzz target can drive it on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::gpuwords {

struct Word {
    int port;  // 0: GP0, 1: GP1
    uint32_t value;
};

// Parses text; on a line it cannot read, returns false with `bad_line` (1-based) and a short
// reason, leaving `out` with the words of the lines before it.
bool parse(std::string_view text, std::vector<Word>& out, int* bad_line, std::string* reason);

// Writes the words to the GPU's ports in order.
void feed(const std::vector<Word>& words);

// VRAM as 1024 x 512 RGB8 pixels, each 5-bit channel widened to 8 bits.
std::vector<uint8_t> vram_rgb();

// The display area as the GPU scans it out (15-bit or 24-bit), RGB8; sets width and height
// (0 when the display area is empty).
std::vector<uint8_t> display_rgb(int* width, int* height);

}  // namespace kv::gpuwords
