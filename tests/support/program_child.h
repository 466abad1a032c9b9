// The child side of a test that starts a real program in a folder of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// In a forked child: `dir` as working folder, its output in stdout.txt and stderr.txt there, no
// sound device, `env` set, then `argv` (null-terminated) in place of the child.
[[noreturn]] inline void exec_in_dir(const std::filesystem::path& dir, const std::vector<char*>& argv,
        const std::vector<std::pair<std::string, std::string>>& env) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(121);
}
