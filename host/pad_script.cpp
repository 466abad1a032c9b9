/*
 * Turns test scripts into pad input for two players. Loading reads and parses the file named by
 * each player's switch into a sorted list of frames and button words; a lookup then finds the
 * entry in force at a frame by binary search. The lists are globals without a lock, so loading has
 * to finish before lookups begin.
 */
#include "host/pad_script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/switches.h"
#include "platform/platform.h"

namespace kv::host {

namespace {

PadScript s_scripts[2];
bool s_have[2] = {false, false};

// Takes the leading digits off s and leaves the rest to the caller; without a digit, or above the
// limit, it fails and s is unchanged. In base 16 the text "0xffff" yields 0 and leaves "xffff",
// which the parser then rejects.
bool read_number(std::string_view& s, int base, uint64_t limit, uint64_t* out) {
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        v = v * uint64_t(base) + uint64_t(d);
        // Tested after each digit, so v stays far too small to overflow 64 bits however long the
        // number is.
        if (v > limit) return false;
    }
    if (i == 0) return false;
    s.remove_prefix(i);
    *out = v;
    return true;
}

// Carriage returns count as blanks, so files with CRLF line ends parse as well.
void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
}

}  // namespace

// On failure, out keeps the entries read before the bad line.
bool parse_pad_script(std::string_view text, PadScript& out, std::string& err) {
    out.clear();
    int line_no = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        skip_blanks(line);
        if (line.empty()) continue;
        uint64_t frame = 0, buttons = 0;
        bool ok = read_number(line, 10, 0xFFFFFFFFu, &frame);
        skip_blanks(line);
        ok = ok && read_number(line, 16, 0xFFFF, &buttons);
        skip_blanks(line);
        if (!ok || !line.empty()) {
            err = "line " + std::to_string(line_no) + ": expected FRAME BUTTONS (decimal frame, hexadecimal word)";
            return false;
        }
        // Equal frames are refused too: the lookup's binary search needs a strictly rising list.
        if (!out.empty() && frame <= out.back().first) {
            err = "line " + std::to_string(line_no) + ": frame " + std::to_string(frame) + " does not follow frame " +
                  std::to_string(out.back().first);
            return false;
        }
        out.emplace_back(uint32_t(frame), uint16_t(buttons));
    }
    return true;
}

uint16_t pad_script_buttons(const PadScript& script, uint32_t frame) {
    auto it = std::upper_bound(script.begin(), script.end(), frame,
                               [](uint32_t f, const std::pair<uint32_t, uint16_t>& e) { return f < e.first; });
    // With entries at 10 and 20, frame 15 finds 20 as the first later entry and takes the one
    // before it, 10; frame 9 has none before it, so no button is pressed.
    return it == script.begin() ? 0xFFFF : std::prev(it)->second;
}

bool pad_scripts_load() {
    const kv::Switch which[2] = {kv::Switch::TestPadScript1, kv::Switch::TestPadScript2};
    for (int p = 0; p < 2; ++p) {
        const char* path = kv::switch_text(which[p]);
        if (!path || !path[0]) continue;
        std::string text, err;
        if (!platform_read_file(path, text, 64u << 20, &err)) {
            std::fprintf(stderr, "kelvaroth: %s %s: %s\n", kv::switch_info(which[p]).name, path, err.c_str());
            return false;
        }
        if (!parse_pad_script(text, s_scripts[p], err)) {
            std::fprintf(stderr, "kelvaroth: %s %s: %s\n", kv::switch_info(which[p]).name, path, err.c_str());
            return false;
        }
        // Set after a successful parse, so a script that failed halfway does not feed its player.
        s_have[p] = true;
    }
    return true;
}

int pad_script_at(int player, uint32_t frame, uint16_t* buttons) {
    // A player without a script gets 0 and an untouched buttons value.
    if (player < 0 || player > 1 || !s_have[player]) return 0;
    if (buttons) *buttons = pad_script_buttons(s_scripts[player], frame);
    return 1;
}

bool pad_scripts_active() { return s_have[0] || s_have[1]; }

}  // namespace kv::host
