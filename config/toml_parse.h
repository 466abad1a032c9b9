// The TOML parser's templates are most of a reader's compile time: they are instantiated once,
// here, and every reader calls this.
#pragma once

#include <toml.hpp>

#include <istream>
#include <string>

namespace KelvarothV4 {

// toml::parse on a stream; `name` names the text in the library's error messages.
toml::value parse_toml(std::istream& in, const std::string& name);

}  // namespace KelvarothV4
