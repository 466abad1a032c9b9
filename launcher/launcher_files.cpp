/*
 * Thin wrappers over the platform layer's whole-file read and replace and the C library's remove.
 * Each reduces the outcome to a bool; failed writes and removals also name the path and the
 * reason.
 */
#include "launcher/launcher_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {
// Binding and side files are small; anything larger is not one of ours.
constexpr size_t kMaxFile = 16u << 20;
}  // namespace

bool launcher_read_file(const std::string& path, std::string& out) {
    out.clear();
    return platform_read_file(path, out, kMaxFile);
}

bool launcher_write_file(const std::string& path, const std::string& text) {
    std::string err;
    if (platform_replace_file(path, text, &err)) return true;
    std::fprintf(stderr, "launcher: cannot write %s: %s\n", path.c_str(), err.c_str());
    return false;
}

bool launcher_remove_file(const std::string& path) {
    // ENOENT counts as success, so removing the same path twice returns true both times.
    if (std::remove(path.c_str()) == 0 || errno == ENOENT) return true;
    std::fprintf(stderr, "launcher: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}
