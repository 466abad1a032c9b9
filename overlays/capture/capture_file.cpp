// Reading a capture file ("kelvaroth overlay capture v2"): the windows the capture store wrote,
// checked field by field; the background compiler's child reads it.
#include "overlays/capture/capture_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv::ovl {

namespace {

// A cursor over the text, which must outlive the reader because it is held by reference. The parse
// methods move i forward and return false on a mismatch, with no way back. Only the JSON that the
// capture store writes is understood.
struct CaptureReader {
    const std::string& t;
    size_t i = 0;
    std::string err;

    void ws() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool fail(const char* m) {
        // The first message wins. Inner methods fail first and know the exact spot, so the broader
        // messages their callers add do not replace it.
        if (err.empty()) err = std::string(m) + " at byte " + std::to_string(i);
        return false;
    }
    bool string(std::string& out) {
        if (!eat('"')) return fail("expected a string");
        out.clear();
        while (i < t.size() && t[i] != '"') {
            // Escapes are refused, not decoded, so the text between the quotes can be copied as it
            // stands.
            if (t[i] == '\\' || uint8_t(t[i]) < 0x20) return fail("unexpected character in a string");
            out += t[i++];
        }
        if (i >= t.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    // Reads at most 11 digits, which cannot overflow 64 bits, then checks the range: 4294967295
    // passes and 4294967296 fails. A twelfth digit is left unread and breaks the next token.
    bool number(uint32_t& out) {
        ws();
        uint64_t v = 0;
        size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 11) v = v * 10 + uint64_t(t[i++] - '0');
        if (i == start || v > 0xFFFFFFFFu) return fail("expected a number");
        out = uint32_t(v);
        return true;
    }
    // Accepts exactly ten characters, such as "0x80010000", with digits in either case.
    static bool hex_word(const std::string& s, uint32_t& out) {
        if (s.size() != 10 || s[0] != '0' || s[1] != 'x') return false;
        uint32_t v = 0;
        for (size_t k = 2; k < 10; ++k) {
            const char c = s[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
        }
        out = v;
        return true;
    }
    bool word_list(std::vector<uint32_t>& out) {
        if (!eat('[')) return fail("expected a list");
        if (eat(']')) return true;
        do {
            std::string s;
            uint32_t w;
            if (!string(s)) return false;
            if (!hex_word(s, w)) return fail("expected an address \"0xXXXXXXXX\"");
            // 1 << 19 is 524288, the number of 4-byte words in 2 MiB of RAM.
            if (out.size() >= (1u << 19)) return fail("too many addresses");
            out.push_back(w);
        } while (eat(','));
        return eat(']') || fail("expected ]");
    }
};

// Strict decoding: the length must be a multiple of four and whitespace is refused. Empty input
// gives empty output.
bool base64_decode(const std::string& in, std::vector<uint8_t>& out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4) return false;
    out.clear();
    for (size_t k = 0; k < in.size(); k += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = in[k + j];
            // Padding is valid only in the last two places of the final group. "TQ==" gives 19 and
            // 16 and yields the single byte 77; "TQ=A" fails because nothing may follow a pad.
            if (c == '=' && k + 4 == in.size() && j >= 2) {
                v[j] = 0;
                ++pad;
            } else if (pad || (v[j] = val(c)) < 0) {
                return false;
            }
        }
        const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(uint8_t(w >> 16));
        if (pad < 2) out.push_back(uint8_t(w >> 8));
        if (pad < 1) out.push_back(uint8_t(w));
    }
    return true;
}

}  // namespace

// Windows are appended as they pass their checks, so after a failure `out` may hold the earlier
// ones; use it only when the result is true. Keys may come in any order, which is why the schema
// and sizes are checked after the closing brace.
bool parse_capture_file(const std::string& text, std::vector<CaptureWindow>& out, std::string* err) {
    CaptureReader r{text, 0, {}};
    out.clear();
    auto done = [&](bool ok) {
        if (!ok && err) *err = r.err.empty() ? "not a capture file" : r.err;
        return ok;
    };
    if (!r.eat('[')) return done(r.fail("expected ["));
    if (r.eat(']')) return done(true);
    do {
        if (!r.eat('{')) return done(r.fail("expected {"));
        CaptureWindow w;
        std::string schema, b64;
        uint32_t size = 0;
        bool have_addr = false, have_size = false;
        do {
            std::string key, s;
            if (!r.string(key) || !r.eat(':')) return done(r.fail("expected a key"));
            if (key == "schema") {
                if (!r.string(schema)) return done(false);
            } else if (key == "load_addr") {
                if (!r.string(s) || !CaptureReader::hex_word(s, w.load_addr)) return done(r.fail("bad load_addr"));
                have_addr = true;
            } else if (key == "size") {
                if (!r.number(size)) return done(false);
                have_size = true;
            } else if (key == "guard_bytes") {
                if (!r.number(w.guard_bytes)) return done(false);
            } else if (key == "bytes_b64") {
                if (!r.string(b64)) return done(false);
            } else if (key == "executed_pcs") {
                if (!r.word_list(w.executed)) return done(false);
            } else if (key == "dispatch_entry_pcs") {
                if (!r.word_list(w.dispatch_entries)) return done(false);
            } else if (key == "function_entry_pcs" || key == "seeds") {
                // These lists must be well formed, but their contents are dropped.
                std::vector<uint32_t> ignored;
                if (!r.word_list(ignored)) return done(false);
            } else {
                return done(r.fail("unknown key"));
            }
        } while (r.eat(','));
        if (!r.eat('}')) return done(r.fail("expected }"));
        if (schema != "kelvaroth overlay capture v2") return done(r.fail("unknown schema"));
        if (!have_addr || !have_size || !base64_decode(b64, w.bytes) || w.bytes.size() != size)
            return done(r.fail("window bytes do not match its size"));
        // The mask turns 0x80010000 into RAM offset 0x10000. The offset is tested first, so the
        // subtraction cannot wrap, and comparing size with the remaining space avoids an
        // overflowing sum. Address and size must both be multiples of four.
        if (w.guard_bytes > size || (w.load_addr & 0x1FFFFFFFu) >= 0x200000u ||
            size > 0x200000u - (w.load_addr & 0x1FFFFFFFu) || (w.load_addr & 3u) || (size & 3u))
            return done(r.fail("window outside RAM"));
        // 512 is the number of 4096-byte pages in RAM.
        if (out.size() >= 512) return done(r.fail("too many windows"));
        out.push_back(std::move(w));
    } while (r.eat(','));
    if (!r.eat(']')) return done(r.fail("expected ]"));
    // The store ends its text with a newline, so whitespace after the list is allowed and anything
    // else is an error.
    r.ws();
    if (r.i != text.size()) return done(r.fail("text after the list"));
    return done(true);
}

}  // namespace kv::ovl
