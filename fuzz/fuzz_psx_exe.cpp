// Feeds arbitrary bytes to the PS-X EXE reader, both as a buffer and as a file, and to the
// analysis bound of whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/psx_exe.h"

namespace {

std::filesystem::path temp_file()
{
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("fuzz_psx_exe." + std::to_string(getpid()) + ".exe");
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Kelvaroth;
    const std::vector<uint8_t> bytes(data, data + size);
    std::string msg;
    auto exe = PS1ExeParser::parse_buffer(bytes, msg);
    if (exe) {
        std::string m2;
        if (!exe->validate(m2))
            __builtin_trap();  // a parsed image must validate
        // The last word picks the analysis bound to try.
        uint32_t bound = size >= 4 ? uint32_t(data[size - 4]) << 12 | data[size - 1] : 0;
        apply_static_analysis_bound(*exe, bound, m2);
        decode_analysis_guard_bytes(exe->header, bound);
        if (exe->payload.size() != exe->header.text_size)
            __builtin_trap();
    } else if (msg.empty()) {
        __builtin_trap();  // every refusal names its reason
    }

    const auto path = temp_file();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
        std::string fmsg;
        auto from_file = PS1ExeParser::parse_file(path, fmsg);
        if (bool(from_file) != bool(exe) || (!exe && fmsg != msg && size >= 2052))
            __builtin_trap();  // file and buffer readers must agree
        std::remove(path.c_str());
    }
    return 0;
}
