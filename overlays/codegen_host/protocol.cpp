// The generator's progress lines and the configuration's disc list, read as text.
#include "overlays/codegen_host/protocol.h"

#include <cctype>
#include <cstdlib>

namespace kv::cg {

namespace {

// "key":"value" with no blanks between; a backslash takes the next character as it is.
std::string json_text(const std::string& line, const char* key, size_t max_chars) {
    const std::string pat = std::string("\"") + key + "\":\"";
    // The first match counts, wherever it stands in the line. With the key message,
    // {"event":"log","message":"a\"b"} gives a"b.
    const size_t at = line.find(pat);
    if (at == std::string::npos) return {};
    std::string out;
    for (size_t i = at + pat.size(); i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < line.size()) c = line[++i];
        // The limit counts characters after unescaping. The scan still runs to the closing quote,
        // but the surplus is dropped.
        if (out.size() < max_chars) out += c;
    }
    return out;
}

float json_pct(const std::string& line) {
    const size_t at = line.find("\"pct\":");
    if (at == std::string::npos) return -1.0f;
    // Six is the length of the key with its quotes and colon. From "pct":0.42, the text 0.42 is
    // cut out, as the comma ends the number.
    size_t i = at + 6;
    while (i < line.size() && line[i] == ' ') ++i;
    // Only a plain decimal number: no hexadecimal, infinity or NaN spellings.
    size_t j = i;
    if (j < line.size() && (line[j] == '-' || line[j] == '+')) ++j;
    const size_t digits = j;
    while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == '.')) ++j;
    // A lone sign has no digits and counts as absent, as does a number longer than 32 characters.
    if (j == digits || j - i > 32) return -1.0f;
    return std::strtof(line.substr(i, j - i).c_str(), nullptr);
}

bool looks_like_error(const std::string& t) {
    // Leaving out the first letter lets one entry match both spellings, such as Error and error.
    for (const char* w : {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"})
        if (t.find(w) != std::string::npos) return true;
    return false;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

ProgressLine parse_progress_line(const std::string& line) {
    ProgressLine p;
    // The brace must be the very first character; an indented object counts as plain output and
    // keeps the defaults.
    if (line.empty() || line[0] != '{') return p;
    p.json = true;
    p.event = json_text(line, "event", 63);
    p.message = json_text(line, "message", 239);
    p.phase = json_text(line, "phase", 63);
    p.toolchain_bin = json_text(line, "toolchain_bin", 1399);
    p.pct = json_pct(line);
    return p;
}

void cli_tail_note(const std::string& line, TailNotes& notes) {
    // A JSON line without a message changes nothing, so the last useful text stays. last_error is
    // kept until a newer error replaces it, however many ordinary lines follow.
    if (!line.empty() && line[0] == '{') {
        const std::string msg = json_text(line, "message", 479);
        if (msg.empty()) return;
        notes.last = msg;
        if (line.find("\"event\":\"error\"") != std::string::npos || looks_like_error(msg)) notes.last_error = msg;
        return;
    }
    if (line.empty()) return;
    notes.last = line.substr(0, 479);
    if (looks_like_error(line)) notes.last_error = notes.last;
}

std::vector<std::string> read_disc_list(const std::string& text, const std::string& root) {
    std::vector<std::string> discs;
    // in_array stays set from line to line, so the list may be spread over several. Table headers
    // are not looked for meanwhile.
    bool in_game = false, in_array = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        // A line longer than 1599 characters goes on as the next one.
        const size_t end = std::min(nl, pos + 1599);
        const std::string line = text.substr(pos, end - pos);
        pos = end == nl ? nl + 1 : end;
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (!in_array) {
            if (i >= line.size() || line[i] == '#' || line[i] == '\r') continue;
            if (line[i] == '[') {
                in_game = line.compare(i, 6, "[game]") == 0;
                continue;
            }
            // Five letters also match longer keys; the test for = after the blanks sorts out names
            // such as discs_old.
            if (!in_game || line.compare(i, 5, "discs") != 0) continue;
            size_t j = i + 5;
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
            if (j >= line.size() || line[j] != '=') continue;
            in_array = true;
            i = j + 1;
        }
        while (i < line.size()) {
            const char c = line[i];
            // Reached only outside quotes, since a quoted path is taken whole below. A # inside a
            // path therefore starts no comment.
            if (c == '#') break;
            if (c == ']') return discs;
            if (c != '"') {
                ++i;
                continue;
            }
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) break;
            std::string p = line.substr(i + 1, close - i - 1);
            i = close + 1;
            // Surplus and overlong entries are passed over, while the scan goes on to the closing
            // bracket.
            if (discs.size() >= 8 || p.size() > 1023) continue;
            const bool absolute = (!p.empty() && is_sep(p[0])) ||
                                  (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':');
            if (!absolute && !root.empty()) {
                // With root /game, a.cue becomes /game/a.cue. If the joined path would pass 1023
                // characters, the relative one is stored.
                const std::string joined = is_sep(root.back()) ? root + p : root + "/" + p;
                if (joined.size() <= 1023) p = joined;
            }
            discs.push_back(p);
        }
    }
    return discs;
}

}  // namespace kv::cg
