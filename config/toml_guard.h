// Checks made on a text before it is handed to the TOML library. The library reads outside
// its buffer on malformed UTF-8 inside literal strings and recurses once per nested array,
// inline table or dotted-key part, so such texts never reach it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace KelvarothV4 {

// Length of the well-formed UTF-8 sequence that starts at `i` (1 for ASCII), or 0 when the
// bytes there are not UTF-8.
size_t utf8_sequence_length(std::string_view text, size_t i);

bool is_valid_utf8(std::string_view text);

// Arrays and inline tables open at once, and parts of one dotted key, allowed in a file.
constexpr int kTomlMaxNesting = 64;
constexpr int kTomlMaxKeyParts = 64;

// Why the text may not be parsed ("not valid UTF-8", "nesting deeper than 64 levels",
// "a dotted key of more than 64 parts"); empty when it may.
std::string toml_text_problem(std::string_view text);

inline bool toml_text_is_safe(std::string_view text) { return toml_text_problem(text).empty(); }

}  // namespace KelvarothV4
