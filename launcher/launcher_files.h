// File helpers shared by the launcher's side files and binding stores: whole-file reads and
// replacement through a temporary file and a rename, so a crash or a full disk never leaves a
// half-written file behind. A file that cannot be written is reported on standard error.
#pragma once

#include <string>

// The whole file; false when it cannot be opened (out emptied).
bool launcher_read_file(const std::string& path, std::string& out);
// Replaces the file with `text`; false (after a message naming the file) when it cannot.
bool launcher_write_file(const std::string& path, const std::string& text);
// Removes the file when it exists; false (after a message) when it exists and cannot be removed.
bool launcher_remove_file(const std::string& path);
