// Files that debug commands write on request. They all go into one folder, "debug_dumps" in
// the working folder, so that a request can never reach the program's own files (memory
// cards, BIOS image, game description); an existing file is never replaced and no symbolic
// link is followed on the way.
#pragma once

#include <cstdio>
#include <string>

namespace kv::debug {

inline constexpr const char kDumpFolder[] = "debug_dumps";

// Opens a new file named `name` (a relative path from a request) inside the dump folder for
// binary writing, creating the folders on the way. On success `*shown` is the path as seen
// from the working folder ("debug_dumps/<name>"). Null when the name is refused, the file
// already exists or cannot be created; `*why` then says which, and the cause goes to
// standard error.
std::FILE* dump_open(const char* name, std::string* shown, std::string* why);

// Creates the folder `name` (and its parents) inside the dump folder without following links;
// its path from the working folder in `*shown`. False when refused or not creatable.
bool dump_make_folder(const char* name, std::string* shown);

}  // namespace kv::debug
