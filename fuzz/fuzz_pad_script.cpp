// Feeds arbitrary text to the scripted pad reader. An accepted script holds frames in rising
// order and gives back the same lines when written out and read again; a refusal names a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/core_support.h"
#include "host/pad_script.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::host::PadScript script;
    std::string err;
    if (!kv::host::parse_pad_script(text, script, err)) {
        require(err.rfind("line ", 0) == 0, "a refusal without its line");
        return 0;
    }
    std::string again;
    char buf[32];
    for (size_t i = 0; i < script.size(); ++i) {
        require(i == 0 || script[i].first > script[i - 1].first, "frames out of order");
        require(kv::host::pad_script_buttons(script, script[i].first) == script[i].second, "lookup misses its line");
        std::snprintf(buf, sizeof buf, "%u %04x\n", script[i].first, script[i].second);
        again += buf;
    }
    kv::host::PadScript back;
    require(kv::host::parse_pad_script(again, back, err) && back == script, "written-out script reads differently");
    return 0;
}
