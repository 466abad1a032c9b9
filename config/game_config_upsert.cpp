#include "config/game_config_upsert.h"

#include "platform/platform.h"

#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

namespace {

// A game.toml is a few kilobytes; refuse to load anything absurd into memory.
constexpr size_t kMaxFileBytes = 16u << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    return s.substr(i);
}

std::string_view trim_blanks(std::string_view s) {
    s = skip_blanks(s);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A bare or quoted TOML key naming `name`.
bool names_key(std::string_view text, std::string_view name) {
    if (text == name) return true;
    if (text.size() == name.size() + 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        return text.substr(1, name.size()) == name;
    return false;
}

bool starts_table(std::string_view line) {
    std::string_view t = skip_blanks(line);
    return !t.empty() && t.front() == '[';
}

// "[controller]", also written with blanks or quotes inside the brackets; never "[[...]]".
bool is_controller_header(std::string_view line) {
    std::string_view t = skip_blanks(line);
    if (t.empty() || t.front() != '[') return false;
    size_t close = t.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    return names_key(trim_blanks(t.substr(1, close - 1)), "controller");
}

// A line that sets `key`, with any blanks before the "=".
bool sets_key(std::string_view line, std::string_view key) {
    std::string_view t = skip_blanks(line);
    if (!t.empty() && t.front() == '#') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    return names_key(trim_blanks(t.substr(0, eq)), key);
}

bool has_content(std::string_view line) { return !skip_blanks(line).empty(); }

// A root-level "controller.<rest> = ..." line; `rest` receives the key text after the dot.
bool sets_dotted_controller(std::string_view line, std::string_view* rest) {
    std::string_view t = skip_blanks(line);
    if (t.empty() || t.front() == '#' || t.front() == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view k = trim_blanks(t.substr(0, eq));
    for (std::string_view head : {std::string_view("controller"), std::string_view("\"controller\""),
                                  std::string_view("'controller'")}) {
        if (k.substr(0, head.size()) != head) continue;
        std::string_view after = skip_blanks(k.substr(head.size()));
        if (after.empty() || after.front() != '.') continue;
        *rest = trim_blanks(after.substr(1));
        return true;
    }
    return false;
}

}  // namespace

bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value) {
    if (key == nullptr || key[0] == '\0') return false;
    std::string text;
    bool missing = false;
    if (!platform_read_file(path, text, kMaxFileBytes, nullptr, &missing)) {
        if (!missing) return false;  // never overwrite a file we could not read
        text.clear();
    }
    const std::string new_line = std::string(key) + " = " + (value ? "true" : "false");

    std::vector<std::string> lines;
    const bool ended_with_lf = !text.empty() && text.back() == '\n';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }

    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (is_controller_header(lines[i])) {
            header = i;
            break;
        }
    }

    // No [controller] header but a controller table made of root-level dotted keys: extend it
    // with one more dotted key, since a second definition of the table would break the file.
    if (header == lines.size()) {
        bool found = false, replaced = false;
        size_t insert_at = 0;
        for (size_t i = 0; i < lines.size() && !starts_table(lines[i]); ++i) {
            std::string_view rest;
            if (!sets_dotted_controller(lines[i], &rest)) continue;
            found = true;
            insert_at = i + 1;
            if (names_key(rest, key)) {
                lines[i] = "controller." + new_line;
                replaced = true;
                break;
            }
        }
        if (found) {
            if (!replaced) lines.insert(lines.begin() + std::ptrdiff_t(insert_at), "controller." + new_line);
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) {
                joined += lines[i];
                if (i + 1 < lines.size() || ended_with_lf) joined += '\n';
            }
            return platform_replace_file(path, joined);
        }
    }

    std::string out;
    if (header == lines.size()) {
        out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += "\n[controller]\n" + new_line + "\n";
    } else {
        size_t body_end = header + 1;
        while (body_end < lines.size() && !starts_table(lines[body_end])) ++body_end;
        bool replaced = false;
        size_t insert_at = header + 1;
        for (size_t i = header + 1; i < body_end; ++i) {
            if (sets_key(lines[i], key)) {
                lines[i] = new_line;
                replaced = true;
                break;
            }
            if (has_content(lines[i])) insert_at = i + 1;
        }
        if (!replaced) {
            for (size_t i = header + 1; i < body_end; ++i)
                if (has_content(lines[i])) insert_at = i + 1;
            lines.insert(lines.begin() + std::ptrdiff_t(insert_at), new_line);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size() || ended_with_lf) out += '\n';
        }
    }
    return platform_replace_file(path, out);
}

}  // namespace KelvarothV4
