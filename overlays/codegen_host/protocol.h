// The texts the code-generation host reads from outside: the generator's progress lines (flat
// JSON objects searched as text, not parsed) and the game table's disc list of the
// configuration file (scanned, not parsed as TOML).
#pragma once

#include <string>
#include <vector>

namespace kv::cg {

struct ProgressLine {
    bool json = false;        // the line begins with "{"
    std::string event;        // at most 63 characters
    std::string message;      // at most 239
    std::string phase;        // at most 63
    std::string toolchain_bin;  // at most 1399
    float pct = -1.0f;        // -1 when absent or not a number
};
ProgressLine parse_progress_line(const std::string& line);

// What the generator printed last, and its last error line (each at most 479 characters).
struct TailNotes {
    std::string last, last_error;
};
void cli_tail_note(const std::string& line, TailNotes& notes);

// The paths of the "discs" array of the "[game]" table, at most eight of at most 1023
// characters; a relative path is joined to `root` when the result still fits.
std::vector<std::string> read_disc_list(const std::string& text, const std::string& root);

}  // namespace kv::cg
