// Scripted pads for tests (KV_TEST_PAD_SCRIPT_1 and _2): a text file per player of
// "FRAME BUTTONS" lines read in place of the keyboard. FRAME is the guest frame from which the
// pad holds (decimal, ascending), BUTTONS the active-low button word in hexadecimal (ffff: none
// pressed); the pad is digital and holds its last line. "#" starts a comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::host {

using PadScript = std::vector<std::pair<uint32_t, uint16_t>>;

// Reads a script's text; false with the line and what is wrong in `err`.
bool parse_pad_script(std::string_view text, PadScript& out, std::string& err);
// The buttons at a frame (0xFFFF before the first line).
uint16_t pad_script_buttons(const PadScript& script, uint32_t frame);

// The scripts the test switches name, read once; false (after a message naming the file) when
// one cannot be read.
bool pad_scripts_load();
// 1 with the buttons of `player` (0 or 1) at `frame` when a script feeds that player.
int pad_script_at(int player, uint32_t frame, uint16_t* buttons);
bool pad_scripts_active();

}  // namespace kv::host
