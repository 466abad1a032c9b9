// The lobby protocol's small JSON reader and string writer: members are found by the first
// occurrence of their quoted key, objects by brace counting.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/lobby/lobby_internal.h"

namespace kv::lobby {

namespace {

// The first character after the ":" that follows the quoted key, or null. An occurrence of
// the quoted text that is not followed by a ":" is a string value, not the key.
const char* find_value(const char* text, const char* key, bool* key_found) {
    // key_found tells an absent key from a present one; json_get_str treats the two differently.
    if (key_found) *key_found = false;
    const char* colon = json_find_key(text, key);
    if (!colon) return nullptr;
    if (key_found) *key_found = true;
    const char* v = colon + 1;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    return v;
}

// The end (one past the closing character) of the balanced run starting at `p`, or null.
const char* match_close(const char* p, char open, char close) {
    int depth = 0;
    for (; *p; ++p) {
        if (*p == open) ++depth;
        if (*p == close && --depth == 0) return p + 1;
    }
    return nullptr;
}

}  // namespace

// Returns the ":" after the key, so json_each_object can search onward from it. The search is flat
// and ignores nesting: in {"a":{"name":"x"},"name":"y"} a lookup of "name" stops at the inner
// member.
const char* json_find_key(const char* text, const char* key) {
    if (!text || !key) return nullptr;
    char quoted[80];
    const size_t kl = std::strlen(key);
    // The two quotes and the terminator take 3 bytes, so a key longer than 77 characters counts as
    // not found.
    if (kl + 3 > sizeof quoted) return nullptr;
    quoted[0] = '"';
    std::memcpy(quoted + 1, key, kl);
    quoted[kl + 1] = '"';
    quoted[kl + 2] = '\0';
    for (const char* at = std::strstr(text, quoted); at; at = std::strstr(at + 1, quoted)) {
        const char* p = at + kl + 2;
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == ':') return p;
    }
    return nullptr;
}

// Cuts src to cap - 1 bytes and terminates the result; a null src gives an empty string. The
// memcpy requires that src and dst do not overlap.
void copy_text(char* dst, size_t cap, const char* src) {
    if (!dst || cap == 0) return;
    if (!src) src = "";
    size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// limit counts output bytes without the terminator and is lowered to cap - 1. Control characters
// other than tab, newline and carriage return are dropped.
void json_escape(const char* src, char* dst, size_t cap, size_t limit) {
    size_t o = 0;
    if (!dst || cap == 0) return;
    if (limit > cap - 1) limit = cap - 1;
    for (const char* p = src ? src : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char pair = 0;
        if (c == '"') pair = '"';
        else if (c == '\\') pair = '\\';
        else if (c == '\t') pair = 't';
        else if (c == '\n') pair = 'n';
        else if (c == '\r') pair = 'r';
        else if (c < 0x20) continue;
        if (pair) {
            // A pair is written whole or not at all: with limit 4, abc" ends as abc, because 3 + 2
            // exceeds 4. A lone backslash at the end would escape the caller's closing quote.
            if (o + 2 > limit) break;
            dst[o++] = '\\';
            dst[o++] = pair;
        } else {
            if (o + 1 > limit) break;
            dst[o++] = char(c);
        }
    }
    dst[o] = '\0';
}

bool json_has_key(const char* text, const char* key) {
    bool found = false;
    find_value(text, key, &found);
    return found;
}

// Checks structure only: one outermost object, closed, with nothing but white space after it.
// Keys, commas and values are not validated.
bool json_object_complete(const char* text) {
    if (!text) return false;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text != '{') return false;
    // Braces inside strings do not count.
    int depth = 0;
    bool in_str = false;
    const char* p = text;
    for (; *p; ++p) {
        if (in_str) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string.
            if (*p == '\\' && p[1]) ++p;
            else if (*p == '"') in_str = false;
            continue;
        }
        if (*p == '"') in_str = true;
        else if (*p == '{' || *p == '[') ++depth;
        else if ((*p == '}' || *p == ']') && --depth == 0) break;
    }
    if (!*p) return false;
    for (++p; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// An absent key empties dst, while a present key whose value is not a string leaves dst as it was.
// Longer strings are cut to cap - 1 bytes.
void json_get_str(const char* text, const char* key, char* dst, size_t cap) {
    if (!dst || cap == 0) return;
    bool found = false;
    const char* v = find_value(text, key, &found);
    if (!found) {
        dst[0] = '\0';
        return;
    }
    if (!v || *v != '"') return;
    ++v;
    size_t o = 0;
    while (*v && *v != '"' && o < cap - 1) {
        if (*v == '\\') {
            if (!v[1]) {
                dst[o++] = '\\';
                break;
            }
            const char e = v[1];
            dst[o++] = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            v += 2;
            continue;
        }
        dst[o++] = *v++;
    }
    dst[o] = '\0';
}

// A quoted "true", a number or null matches neither word and gives dflt.
int json_get_bool(const char* text, const char* key, int dflt) {
    const char* v = find_value(text, key, nullptr);
    if (!v) return dflt;
    if (std::strncmp(v, "true", 4) == 0) return 1;
    if (std::strncmp(v, "false", 5) == 0) return 0;
    return dflt;
}

// dflt covers an absent key only. strtol stops at the first character that is not part of the
// number, so 12, reads as 12, and a value such as null reads as 0.
long json_get_int(const char* text, const char* key, long dflt) {
    const char* v = find_value(text, key, nullptr);
    if (!v) return dflt;
    return std::strtol(v, nullptr, 10);
}

// All or nothing: returns 1 with the whole object, braces included, or 0 with dst empty when it is
// absent, unclosed or too long.
int json_extract_object(const char* text, const char* key, char* dst, size_t cap) {
    if (!dst || cap == 0) return 0;
    dst[0] = '\0';
    const char* v = find_value(text, key, nullptr);
    if (!v || *v != '{') return 0;
    const char* end = match_close(v, '{', '}');
    if (!end || size_t(end - v) > cap - 1) return 0;
    std::memcpy(dst, v, size_t(end - v));
    dst[end - v] = '\0';
    return 1;
}

// Calls fn with a terminated copy of one object at a time until fn returns false. The copy is
// reused and then freed, so fn must not keep the pointer. obj_cap must be at least 1.
int json_each_object(const char* text, const char* key, size_t obj_cap, ObjectFn fn, void* user) {
    const char* colon = json_find_key(text, key);
    const char* p = colon ? std::strchr(colon, '[') : nullptr;
    if (!p) return 0;
    char* obj = static_cast<char*>(std::malloc(obj_cap));
    if (!obj) return 0;
    int closed = 0;
    for (++p; *p;) {
        // Reaching the "]" is what makes the result 1; a walk that fn stopped returns 0, even
        // after the last object.
        if (*p == ']') {
            closed = 1;
            break;
        }
        if (*p != '{') {
            ++p;
            continue;
        }
        const char* end = match_close(p, '{', '}');
        // An unclosed object is still handed over, up to the end of the text, and then ends the
        // walk.
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        const size_t n = len < obj_cap - 1 ? len : obj_cap - 1;
        std::memcpy(obj, p, n);
        obj[n] = '\0';
        if (!fn(obj, user)) break;
        if (!end) break;
        p = end;
    }
    std::free(obj);
    return closed;
}

}  // namespace kv::lobby
