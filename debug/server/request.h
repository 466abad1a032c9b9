// Reading a debug request line. A request is one JSON object on one line ({"cmd":..., "id":...,
// arguments}) or a bare command name. The object is walked as JSON (strings with their escapes,
// nested values skipped as a whole), so a key is found only as a key of the object itself,
// never inside another member's value. Every reader is bounded by the line it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest request line the server reads, without its line feed.
inline constexpr size_t kDebugRequestMax = 8191;
// Longest command name.
inline constexpr size_t kDebugCommandMax = 63;

struct TraceRange {
    uint32_t lo;
    uint32_t hi;
};

extern "C" {

// The value of `key` as text in `out` (cut to size - 1 characters), or null when the request
// has no such member. A quoted value comes back unescaped; a bare all-digit value comes back
// as "0x" hexadecimal of its decimal value, so that address readers take a bare number as
// decimal and a quoted one as hexadecimal; any other bare value comes back as written.
char* json_get_str(const char* request, const char* key, char* out, unsigned size);

// The value of `key` read as the request's id is: a quoted or bare value that starts with a
// minus sign or a digit, parsed as a signed number with base detection (0x hexadecimal,
// leading 0 octal) and held to the 32-bit range. False, with `*out` untouched, otherwise.
bool json_get_int(const char* request, const char* key, int* out);

// The common filter of the function-trace dumps: seq_lo, seq_hi (base detection), addr_lo,
// addr_hi (hexadecimal) and count (1 to 2,048, default 256).
void fn_dump_parse(const char* request, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                   int* count);

// "lo,hi;lo,hi..." into physical [lo, hi) ranges. Result: the ranges stored, 0 for a blank
// text, -1 for a syntax error (or a null text, a negative max), -2 when more than `max`.
int psx_debug_parse_trace_ranges(const char* text, TraceRange* ranges, int max);

}  // extern "C"

namespace kv::debug {

// What the server takes from a request line before it runs it.
struct RequestHead {
    bool well_formed = true;  // false: the line opens an object that is not valid JSON
    int id = 0;
    char cmd[kDebugCommandMax + 1] = {};
};

// Parses the line's command name and id. A line that does not open an object is a bare
// command name (its first 63 bytes, trailing blanks removed) with id 0.
RequestHead request_head(const char* line);

// An address argument: the text of json_get_str (31 characters), an optional "0x" dropped,
// read as hexadecimal as far as it goes. False when the key is absent.
bool request_addr(const char* request, const char* key, uint32_t* out);

// An unsigned 64-bit argument with base detection, from the text of json_get_str.
bool request_u64(const char* request, const char* key, uint64_t* out);

// A count argument read like the id: absent keeps `def`; below 2 becomes 1; above `max`
// becomes `max`.
int request_count(const char* request, const char* key, int def, int max);

// True when a file name from a request stays inside the working directory: relative, no
// drive letter, no ".." component, not empty, no NUL.
bool debug_path_ok(const char* path);

}  // namespace kv::debug
