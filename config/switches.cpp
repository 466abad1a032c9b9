// The switch table, the one reading of each rule, and the values read from the environment.
#include "config/switches.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace kv {
namespace {

constexpr size_t kCount = size_t(Switch::kCount);

// Built from the KV_SWITCHES list. A switch's enumerator value is used directly as the row index
// here and in s_values, so the row order must match the enum.
constexpr SwitchInfo kTable[kCount] = {
#define KV_SWITCH_INFO(id, name, rule, dflt, help) {name, SwitchRule::rule, dflt, help},
    KV_SWITCHES(KV_SWITCH_INFO)
#undef KV_SWITCH_INFO
};

struct Value {
    bool set = false;
    std::string text;
};

// Filled from the environment on first use, guarded by s_loaded. Readers reach it through value(),
// while store() writes it directly.
std::array<Value, kCount> s_values;
std::once_flag s_loaded;

// For these two rules a variable set to nothing still counts as set; for the others it is treated
// as unset.
bool empty_is_a_value(SwitchRule r) { return r == SwitchRule::kYesLetter || r == SwitchRule::kPresent; }

// Depends on the on/off rules standing first in SwitchRule, with kPresent as the last of them.
bool is_bool_rule(SwitchRule r) { return r <= SwitchRule::kPresent; }

std::string lower_trimmed(const char* v) {
    std::string s(v);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    s.erase(0, b);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The rules can differ on the same text: "01" is off for kFlag and kFirstIsOne but on for
// kNotExactZero.
bool read_bool(SwitchRule r, const char* v) {
    switch (r) {
    case SwitchRule::kFlag: return v[0] != '\0' && v[0] != '0';
    case SwitchRule::kFirstIsOne: return v[0] == '1';
    case SwitchRule::kNotExactZero: return std::strcmp(v, "0") != 0;
    // The empty test is needed because strchr also finds the terminating zero. "off" begins with o
    // and so reads as on here, which check() reports.
    case SwitchRule::kYesLetter: return v[0] != '\0' && std::strchr("1OoTtYy", v[0]) != nullptr;
    case SwitchRule::kWord: {
        const std::string s = lower_trimmed(v);
        return s == "1" || s == "on" || s == "yes" || s == "true";
    }
    case SwitchRule::kPresent: return true;
    default: return false;
    }
}

// What the value plainly says: 1 on, 0 off, -1 neither (not a number nor an on/off word).
int plain_meaning(const char* v) {
    const std::string s = lower_trimmed(v);
    if (s == "on" || s == "yes" || s == "true") return 1;
    if (s == "off" || s == "no" || s == "false") return 0;
    // strtoll would stop at once on an empty string and pass the end test below as 0.
    if (s.empty()) return -1;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0') return -1;
    return n != 0 ? 1 : 0;
}

const char* rule_words(SwitchRule r) {
    switch (r) {
    case SwitchRule::kFlag: return "off only for a value beginning with \"0\"";
    case SwitchRule::kFirstIsOne: return "on only for a value beginning with \"1\"";
    case SwitchRule::kNotExactZero: return "off only for exactly \"0\"";
    case SwitchRule::kYesLetter: return "on for a value beginning with 1, O, T or Y";
    case SwitchRule::kWord: return "on for 1, on, yes or true";
    default: return "on when set";
    }
}

// *out is written even on failure: "12abc" under kInt gives 12 and false, and switch_int_or()
// still uses the 12. kNumber accepts base prefixes, so "0x10" is 16, where kInt stops at the x
// with 0 and fails. An out-of-range number fails through errno.
bool read_int(SwitchRule r, const char* v, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    if (r == SwitchRule::kNumber)
        *out = int64_t(std::strtoull(v, &end, 0));
    else
        *out = std::strtoll(v, &end, 10);
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return end != v && *end == '\0' && errno == 0;
}

// Trailing text makes the whole value fail, and switch_real_or() then takes its fallback instead
// of the leading number.
bool read_real(const char* v, double* out) {
    char* end = nullptr;
    *out = std::strtod(v, &end);
    return end != v && *end == '\0';
}

// Names on standard error a value that the switch's rule reads other than it plainly says.
void check(const SwitchInfo& info, const char* v) {
    const SwitchRule r = info.rule;
    if (is_bool_rule(r)) {
        if (r == SwitchRule::kPresent) return;
        const bool on = read_bool(r, v);
        const int plain = plain_meaning(v);
        // An empty value under kYesLetter lands here too and is reported as off.
        if (plain < 0)
            std::fprintf(stderr, "kelvaroth: WARNING: %s='%s' is not an on/off value; read as %s (%s)\n", info.name,
                         v, on ? "on" : "off", rule_words(r));
        else if (plain != int(on))
            std::fprintf(stderr, "kelvaroth: WARNING: %s='%s' reads as %s (%s)\n", info.name, v, on ? "on" : "off",
                         rule_words(r));
        return;
    }
    if (r == SwitchRule::kInt || r == SwitchRule::kNumber) {
        int64_t n = 0;
        if (!read_int(r, v, &n))
            std::fprintf(stderr, "kelvaroth: WARNING: %s='%s' is not a whole number; read as %lld\n", info.name, v,
                         (long long)n);
    } else if (r == SwitchRule::kReal) {
        double d = 0;
        if (!read_real(v, &d)) std::fprintf(stderr, "kelvaroth: WARNING: %s='%s' is not a number; ignored\n", info.name, v);
    }
}

void store(size_t i, const char* v) {
    Value& val = s_values[i];
    // Null puts the switch back to unset, so its default or the caller's fallback applies again.
    val.set = v != nullptr && (v[0] != '\0' || empty_is_a_value(kTable[i].rule));
    val.text = val.set ? v : "";
    if (val.set) check(kTable[i], v);
}

void load_environment() {
    for (size_t i = 0; i < kCount; ++i) store(i, std::getenv(kTable[i].name));
}

// The lazy load lets a switch be read without any set-up call. Code run by load_environment() must
// not call this, as it would re-enter call_once on the same flag.
const Value& value(Switch s) {
    std::call_once(s_loaded, load_environment);
    return s_values[size_t(s)];
}

// A default in parentheses is the owner's; kPresent switches are off when unset.
bool plain_default(const SwitchInfo& info) {
    return info.dflt[0] != '(' && info.dflt[0] != '\0' && info.rule != SwitchRule::kPresent;
}

}  // namespace

const SwitchInfo& switch_info(Switch s) { return kTable[size_t(s)]; }

bool switch_by_name(std::string_view name, Switch* out) {
    for (size_t i = 0; i < kCount; ++i)
        if (name == kTable[i].name) {
            if (out) *out = Switch(i);
            return true;
        }
    return false;
}

// The first load goes through the once flag; later calls read everything again and replace values
// given by switch_set(). The local flag stops the call that did the first load from loading twice
// and repeating its warnings.
void switches_read_environment() {
    bool first = false;
    std::call_once(s_loaded, [&] {
        first = true;
        load_environment();
    });
    if (!first) load_environment();
}

void switch_set(Switch s, const char* value_text) {
    // Loads first; otherwise the next read would load the environment over the value just set.
    std::call_once(s_loaded, load_environment);
    store(size_t(s), value_text);
}

bool switch_is_set(Switch s) { return value(s).set; }

// The pointer refers to the stored text, so it must not be kept across a switch_set() of this
// switch or a re-read of the environment.
const char* switch_text(Switch s) {
    const Value& v = value(s);
    return v.set ? v.text.c_str() : nullptr;
}

bool switch_on_or(Switch s, bool fallback) {
    const Value& v = value(s);
    return v.set ? read_bool(kTable[size_t(s)].rule, v.text.c_str()) : fallback;
}

bool switch_on(Switch s) {
    const SwitchInfo& info = kTable[size_t(s)];
    // The default goes through the same rule as a set value. An empty default or one in
    // parentheses gives false, so a caller with its own default uses switch_on_or().
    return switch_on_or(s, plain_default(info) && read_bool(info.rule, info.dflt));
}

int64_t switch_int_or(Switch s, int64_t fallback) {
    const Value& v = value(s);
    if (!v.set) return fallback;
    int64_t n = 0;
    read_int(kTable[size_t(s)].rule, v.text.c_str(), &n);
    return n;
}

int64_t switch_int(Switch s) {
    const SwitchInfo& info = kTable[size_t(s)];
    int64_t d = 0;
    // d stays 0 when the default is not a plain value.
    if (plain_default(info)) read_int(info.rule, info.dflt, &d);
    return switch_int_or(s, d);
}

double switch_real_or(Switch s, double fallback) {
    const Value& v = value(s);
    double d = 0;
    return v.set && read_real(v.text.c_str(), &d) ? d : fallback;
}

void switches_print_help(std::FILE* out) {
    std::fprintf(out, "Environment switches (name, default, what it does; on/off switches are %s\n"
                      "unless marked):\n",
                 rule_words(SwitchRule::kFlag));
    // On/off defaults are shown by meaning, so "1" under kFlag prints as on; texts in parentheses
    // print as they stand.
    auto shown_default = [](const SwitchInfo& info) -> std::string {
        if (is_bool_rule(info.rule) && plain_default(info)) return read_bool(info.rule, info.dflt) ? "on" : "off";
        return info.dflt[0] ? info.dflt : "none";
    };
    // Widths are taken over the whole table before printing, so both lists line up.
    int name_w = 0, dflt_w = 0;
    for (const SwitchInfo& info : kTable) {
        name_w = std::max(name_w, int(std::strlen(info.name)));
        dflt_w = std::max(dflt_w, int(shown_default(info).size()));
    }
    // The scripted launcher runs (LNG_*) are test facilities as well.
    auto is_test = [](const SwitchInfo& info) {
        return std::strncmp(info.name, "KV_TEST_", 8) == 0 || std::strncmp(info.name, "LNG_", 4) == 0;
    };
    for (const bool tests : {false, true}) {
        if (tests) std::fprintf(out, "Test switches (for the project's tests, not for play):\n");
        for (const SwitchInfo& info : kTable) {
            if (is_test(info) != tests) continue;
            std::string help = info.help;
            // kFlag needs no note, as the heading already states its rule.
            if (is_bool_rule(info.rule) && info.rule != SwitchRule::kFlag)
                help += std::string(" [") + rule_words(info.rule) + "]";
            std::fprintf(out, "  %-*s %-*s %s\n", name_w, info.name, dflt_w, shown_default(info).c_str(),
                         help.c_str());
        }
    }
}

}  // namespace kv
