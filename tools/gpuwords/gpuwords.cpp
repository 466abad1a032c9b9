#include "tools/gpuwords/gpuwords.h"

namespace kv::gpuwords {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line without its newline: 1 a word, 0 nothing to do, -1 unreadable.
int parse_line(std::string_view line, Word& word, std::string& reason) {
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    size_t end = line.size();
    while (end > i && is_space(line[end - 1])) --end;
    line = line.substr(i, end - i);
    if (line.empty()) return 0;

    if (line.size() < 3 || (line[0] != 'g' && line[0] != 'G') || (line[1] != 'p' && line[1] != 'P') ||
        (line[2] != '0' && line[2] != '1')) {
        reason = "expected \"gp0 WORD\" or \"gp1 WORD\"";
        return -1;
    }
    word.port = line[2] - '0';
    size_t p = 3;
    if (p >= line.size() || !is_space(line[p])) {
        reason = "expected \"gp0 WORD\" or \"gp1 WORD\"";
        return -1;
    }
    while (p < line.size() && is_space(line[p])) ++p;
    if (line.size() - p > 2 && line[p] == '0' && (line[p + 1] == 'x' || line[p + 1] == 'X')) p += 2;
    const std::string_view digits = line.substr(p);
    if (digits.empty() || digits.size() > 8) {
        reason = "the word must be 1 to 8 hex digits";
        return -1;
    }
    uint32_t v = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) {
            reason = "the word must be 1 to 8 hex digits";
            return -1;
        }
        v = v << 4 | uint32_t(d);
    }
    word.value = v;
    return 1;
}

}  // namespace

bool parse(std::string_view text, std::vector<Word>& out, int* bad_line, std::string* reason) {
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        ++number;
        Word w{};
        std::string why;
        const int r = parse_line(text.substr(pos, nl - pos), w, why);
        if (r < 0) {
            if (bad_line) *bad_line = number;
            if (reason) *reason = why;
            return false;
        }
        if (r > 0) out.push_back(w);
        pos = nl + 1;
    }
    return true;
}

}  // namespace kv::gpuwords
