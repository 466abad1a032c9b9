// settings.toml reader: any bytes load without a crash or an exception, and whatever loads
// is written and read back to the same values.
#include "config/user_settings.h"
#include "fuzz/fuzz_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using KelvarothV4::UserSettings;

namespace {


// What a save and a reload are expected to change.
UserSettings as_rewritten(UserSettings u) {
    u.problems.clear();  // named at load, never written back
    u.has_turbo_loads = false;
    u.turbo_loads = false;
    for (fs::path* p : {&u.bios_path, &u.disc_path, &u.memcard_dir, &u.card1, &u.card2}) {
        std::string s = p->string();
        std::replace(s.begin(), s.end(), '\\', '/');
        *p = s;
    }
    u.scanline_strength = std::strtod(fmt::format("{:.6g}", u.scanline_strength).c_str(), nullptr);
    if (u.has_deadzone || u.has_pad_deadzone[0]) {
        u.deadzone = u.has_pad_deadzone[0] ? u.pad_deadzone[0] : u.deadzone;
        u.has_deadzone = true;
        for (size_t i = 0; i < 5; ++i) {
            if (!u.has_pad_deadzone[i]) {
                u.pad_deadzone[i] = u.deadzone;
                u.has_pad_deadzone[i] = true;
            }
        }
    }
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path in = kv::fuzz::write_file("settings.toml", data, size);
    const UserSettings first = KelvarothV4::load_user_settings(in);
    if (first.syntax_error) return 0;

    const fs::path out = kv::fuzz::work_dir() / "again.toml";
    if (!KelvarothV4::save_user_settings(out, first)) std::abort();
    const UserSettings second = KelvarothV4::load_user_settings(out);
    if (second.syntax_error || !(second == as_rewritten(first))) std::abort();
    return 0;
}
