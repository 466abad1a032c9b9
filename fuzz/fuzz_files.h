// Scratch files for fuzz targets whose readers take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kv::fuzz {

// One scratch folder per fuzz process (in memory when /dev/shm exists), removed at exit.
inline const std::filesystem::path& work_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string tmpl = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                                                     : std::filesystem::temp_directory_path().string()) +
                               "/kv_fuzz.XXXXXX";
            if (!mkdtemp(tmpl.data())) std::abort();
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

// Writes the input whole; a run that cannot write its input would test nothing, so it stops.
inline std::filesystem::path write_file(const char* name, const uint8_t* data, size_t size) {
    std::filesystem::path p = work_dir() / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return p;
}

}  // namespace kv::fuzz
