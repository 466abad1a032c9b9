/*
 * Forwards to the library's stream parser; its exceptions reach the caller.
 */
#include "config/toml_parse.h"

namespace KelvarothV4 {

toml::value parse_toml(std::istream& in, const std::string& name) { return toml::parse(in, name); }

}  // namespace KelvarothV4
