// Feeds arbitrary request lines to the debug server's readers, as the I/O thread hands them
// over: at most 8,191 bytes, cut at the first line feed or NUL. Every reader must stay inside
// the line, and a command name or text value must fit the buffer it is read into.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "debug/server/request.h"
#include "fuzz/core_support.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kDebugRequestMax) size = kDebugRequestMax;
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));

    const kv::debug::RequestHead h = kv::debug::request_head(line.c_str());
    require(std::strlen(h.cmd) <= kDebugCommandMax, "a command name longer than its buffer");

    char out[32];
    for (const char* key : {"cmd", "id", "addr", "path", "count", ""}) {
        if (json_get_str(line.c_str(), key, out, sizeof out))
            require(std::strlen(out) < sizeof out, "a value longer than its buffer");
        int v = 0;
        json_get_int(line.c_str(), key, &v);
    }
    uint64_t slo, shi;
    uint32_t alo, ahi;
    int count = 0;
    fn_dump_parse(line.c_str(), &slo, &shi, &alo, &ahi, &count);
    require(count >= 1 && count <= 2048, "a count outside 1 to 2,048");

    TraceRange r[4];
    const int n = psx_debug_parse_trace_ranges(line.c_str(), r, 4);
    require(n >= -2 && n <= 4, "a range count outside its limits");
    for (int i = 0; i < n; ++i) require(r[i].lo < r[i].hi && r[i].hi <= 0x1FFFFFFFu, "a range that is not physical");

    if (kv::debug::debug_path_ok(line.c_str()))
        require(line[0] != '/' && line[0] != '\\' && line != "..", "an absolute or climbing file name passed");
    return 0;
}
