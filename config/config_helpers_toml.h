// Reading conventions shared by the game.toml tables (not part of the public interface).
#pragma once

#include "config/config_helpers.h"

#include <toml.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4::config_detail {

// Looking into a value that is not a table raises the TOML library's type error.
inline bool has_key(const toml::value& table, const std::string& key) {
    return table.contains(key);
}

inline std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A hexadecimal string key.
inline uint32_t read_hex(const toml::value& table, const std::string& key, std::string_view label) {
    return parse_hex(toml::find<std::string>(table, key), label);
}

// An array of hexadecimal strings, kept in file order with duplicates.
inline std::vector<uint32_t> read_hex_list(const toml::value& table, const std::string& key,
                                           std::string_view label) {
    std::vector<uint32_t> out;
    for (const std::string& s : toml::find<std::vector<std::string>>(table, key))
        out.push_back(parse_hex(s, label));
    return out;
}

}  // namespace KelvarothV4::config_detail
