// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `text` to `name` inside the folder and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view text) const;
    // Reads a whole file (empty when missing).
    static std::string read(const std::filesystem::path& p);

private:
    std::filesystem::path path_;
};
