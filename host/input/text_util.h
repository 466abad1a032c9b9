// Small text helpers of the binding-file readers.
#pragma once

#include <cctype>
#include <string>

namespace kv::input {

inline std::string trim(const std::string& s) {
    // An all-blank string leaves b equal to e, so the result is empty.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

inline std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for negative char values.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace kv::input
