/*
 * Turns a TOML settings file into a UserSettings and writes one back as text. Loading reads the
 * file, screens the text, parses it, then wraps each known section in a Section and hands it to
 * that section's reader, which fills a field together with its has_ flag. Values that cannot be
 * used go into the problems list while the rest still applies; a file that cannot be read or
 * parsed sets syntax_error instead. Saving runs the other way: settings_text emits flagged fields
 * through Writer, and the result replaces the file.
 */
#include "config/user_settings.h"
#include "config/toml_parse.h"

#include "config/config_helpers.h"
#include "config/runtime_config.h"
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <sstream>
#include <system_error>
#include <toml.hpp>

namespace fs = std::filesystem;

namespace KelvarothV4 {
namespace {

// A hand-edited settings file is a few kilobytes; anything near this is not one.
constexpr size_t kMaxSettingsBytes = 16u << 20;

// Hotkey codes top out at 1000 plus the 21 lowest button bits.
constexpr int64_t kMaxHotkeyCode = 2098151;
// Shared by the per-pad deadzones and the common one, so a common value that is accepted also fits
// each pad.
constexpr int64_t kMaxDeadzone = 32767;

// The words carry their article because they are placed straight after "is" in the problem
// messages. The default branch serves TOML's several date and time types with one wording.
const char* type_words(const toml::value& v) {
    switch (v.type()) {
    case toml::value_t::boolean: return "a boolean";
    case toml::value_t::integer: return "an integer";
    case toml::value_t::floating: return "a floating-point number";
    case toml::value_t::string: return "a string";
    case toml::value_t::array: return "an array";
    case toml::value_t::table: return "a table";
    default: return "a date or time";
    }
}

// Typed look-ups into one section. Each answers nothing when the key is absent or holds
// another TOML type, so the caller leaves field and flag alone; a value that is there but
// cannot be used is named in the problem list, and so is every key nobody asked for.
class Section {
public:
    // Only references and the name pointer are kept, so the table, the name and the problem list
    // must outlive the Section.
    Section(const toml::table& t, const char* name, std::vector<std::string>& problems)
        : t_(t), name_(name), problems_(problems) {}

    // Each look-up also records the key, present or not, and report_unknown depends on that
    // record. A reader that fetched a value by another route would get its key reported as
    // unknown.
    const toml::value* find(const char* key) const {
        asked_.push_back(key);
        auto it = t_.find(key);
        return it == t_.end() ? nullptr : &it->second;
    }
    std::optional<bool> boolean(const char* key) const {
        // On a wrong type, typed has already added the problem, so a null here needs no further
        // message.
        const toml::value* v = typed(key, toml::value_t::boolean, "true or false");
        if (!v) return std::nullopt;
        return v->as_boolean();
    }
    std::optional<int64_t> integer(const char* key) const {
        const toml::value* v = typed(key, toml::value_t::integer, "an integer");
        if (!v) return std::nullopt;
        // The full 64 bits are kept so that callers can check a range before narrowing.
        return int64_t(v->as_integer());
    }
    // The low 32 bits of an integer, as a signed value.
    std::optional<int32_t> integer32(const char* key) const {
        auto v = integer(key);
        if (!v) return std::nullopt;
        // Going through unsigned types makes the cut plain modulo 2^32: 4294967298 gives 2, and -1
        // stays -1.
        return int32_t(uint32_t(uint64_t(*v)));
    }
    // A whole number is taken as a number too: "strength = 1" means 1.0.
    std::optional<double> floating(const char* key) const {
        const toml::value* v = find(key);
        if (v && v->is_integer()) return double(v->as_integer());
        // This covers both an absent key and a wrong type; wrong stays silent when v is null, so
        // an absent key causes no message.
        if (!v || !v->is_floating()) return wrong(key, v, "a number");
        return double(v->as_floating());
    }
    std::optional<std::string> string(const char* key) const {
        const toml::value* v = typed(key, toml::value_t::string, "a string");
        if (!v) return std::nullopt;
        return v->as_string().str;
    }
    // An empty string counts as not set and adds no problem, so the caller keeps its default.
    std::optional<std::string> nonempty_string(const char* key) const {
        auto s = string(key);
        if (!s || s->empty()) return std::nullopt;
        return s;
    }
    // A value of the right type that is not one the setting accepts.
    void rejected(const char* key, const std::string& accepted) const {
        // The value is fetched again so that the message can quote it as the library prints it.
        // With window_width = 100 the result is "[video] window_width = 100 not used: expected an
        // integer from 640 to 3840".
        const toml::value* v = find(key);
        std::string shown;
        if (v) {
            std::ostringstream os;
            os << *v;
            shown = os.str();
        }
        problems_.push_back(fmt::format("[{}] {} = {} not used: expected {}", name_, key, shown, accepted));
    }
    // Keys of the section that no reader asked for (a misspelt name, or one this program
    // does not know).
    void report_unknown() const {
        // Call this after the section's reader has run; before that asked_ is empty and every key
        // in the table would be reported.
        for (const auto& [key, value] : t_)
            if (std::find(asked_.begin(), asked_.end(), key) == asked_.end())
                problems_.push_back(fmt::format("[{}] {}: unknown key, not used", name_, key));
    }

private:
    const toml::value* typed(const char* key, toml::value_t type, const char* expected) const {
        const toml::value* v = find(key);
        // The comma expression records the problem through wrong, drops its nullopt and returns
        // nullptr, so callers see a wrong type and an absent key alike.
        if (v && v->type() != type) return wrong(key, v, expected), nullptr;
        return v;
    }
    std::nullopt_t wrong(const char* key, const toml::value* v, const char* expected) const {
        if (v)
            problems_.push_back(
                fmt::format("[{}] {} is {}, not used: expected {}", name_, key, type_words(*v), expected));
        return std::nullopt;
    }

    const toml::table& t_;
    const char* name_;
    std::vector<std::string>& problems_;
    // Mutable because look-ups are const for the readers, which receive a const Section, yet still
    // have to note the key.
    mutable std::vector<std::string> asked_;
};

// Field and flag change together or not at all, so an absent or mistyped key leaves the default in
// place. The other take_ helpers keep the same rule.
void take_bool(const Section& s, const char* key, bool& has, bool& field) {
    if (auto v = s.boolean(key)) {
        field = *v;
        has = true;
    }
}

void take_int_range(const Section& s, const char* key, int64_t lo, int64_t hi, bool& has,
                    int32_t& field) {
    auto v = s.integer(key);
    if (!v) return;
    // Both bounds are inclusive and are tested before narrowing to 32 bits. Otherwise 4294967936,
    // which is 2^32 + 640, would turn into a valid window width of 640.
    if (*v < lo || *v > hi) return s.rejected(key, fmt::format("an integer from {} to {}", lo, hi));
    field = int32_t(*v);
    has = true;
}

// An empty path is treated as not given, so the flag stays clear and no problem is listed.
void take_path(const Section& s, const char* key, bool& has, fs::path& field) {
    if (auto v = s.nonempty_string(key)) {
        field = fs::path(*v);
        has = true;
    }
}

// "a", "b" or "c", for the accepted words of a message.
template <size_t N>
std::string one_of(const std::array<const char*, N>& words) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        // Only the last word is preceded by "or": three words give "software", "opengl" or
        // "vulkan", and two give just the "or" between them.
        if (i) out += i + 1 == N ? " or " : ", ";
        out += fmt::format("\"{}\"", words[i]);
    }
    return out;
}

// Index of `word` in `words`, or -1.
template <size_t N>
int word_index(const std::string& word, const std::array<const char*, N>& words) {
    // The comparison is exact and case-sensitive; a reader that accepts other letter cases has to
    // fold the word first, as read_timing does.
    for (size_t i = 0; i < N; ++i)
        if (word == words[i]) return int(i);
    return -1;
}

// The stored number is the word's position in the array, so the order of the array is part of the
// setting's meaning. Reordering or inserting words means changing the matching choice in
// settings_text as well.
template <size_t N>
void take_word(const Section& s, const char* key, const std::array<const char*, N>& words,
               bool& has, int32_t& field) {
    if (auto v = s.string(key)) {
        const int i = word_index(*v, words);
        if (i < 0) return s.rejected(key, one_of(words));
        field = i;
        has = true;
    }
}

// The nearest of `steps` (ascending); the smaller one on a tie.
template <size_t N>
int32_t nearest_step(int32_t v, const std::array<int32_t, N>& steps) {
    int32_t best = steps[0];
    // The distance is taken in 64 bits because subtracting a step from a large negative int32_t
    // could overflow.
    int64_t best_d = std::llabs(int64_t(v) - steps[0]);
    for (size_t i = 1; i < N; ++i) {
        int64_t d = std::llabs(int64_t(v) - steps[i]);
        // The strict comparison settles ties: for 75 both 50 and 100 are 25 away, and 50 stays
        // because it was seen first.
        if (d < best_d) {
            best = steps[i];
            best_d = d;
        }
    }
    return best;
}

void read_video(const Section& s, UserSettings& u) {
    // The positions become 0 for software, 1 for opengl and 2 for vulkan, the numbers that
    // settings_text turns back into words.
    take_word(s, "renderer", std::array<const char*, 3>{"software", "opengl", "vulkan"}, u.has_renderer,
              u.renderer);
    take_int_range(s, "supersampling", 1, 4, u.has_supersampling, u.supersampling);
    take_int_range(s, "window_width", 640, 3840, u.has_window_width, u.window_width);
    take_bool(s, "antialiasing", u.has_antialiasing, u.antialiasing);
    take_word(s, "texture_filtering", std::array<const char*, 2>{"nearest", "bilinear"},
              u.has_texture_filtering, u.texture_filtering);
    take_word(s, "fmv_filter", std::array<const char*, 4>{"nearest", "bilinear", "sharp", "bicubic"}, u.has_fmv_filter,
              u.fmv_filter);
    take_bool(s, "geometry_correction", u.has_geometry_correction, u.geometry_correction);
    take_bool(s, "perspective_texturing", u.has_perspective_texturing, u.perspective_texturing);
    // Here "raw" is 0, and it is also the word settings_text falls back to for a number it has no
    // other name for.
    take_word(s, "crt_filter", std::array<const char*, 4>{"raw", "crt", "composite", "trinitron"}, u.has_crt_filter,
              u.crt_filter);
    take_bool(s, "scanlines", u.has_scanlines, u.scanlines);
    // NaN has no place in 0..1 and would not clamp, so it is skipped like a bad value.
    if (auto v = s.floating("scanline_strength"); v && std::isnan(*v)) {
        s.rejected("scanline_strength", "a number from 0.0 to 1.0");
    } else if (v) {
        // Numbers outside the range are clamped rather than rejected: 1.5 becomes 1.0 and still
        // counts as set, without a problem entry.
        u.scanline_strength = std::clamp(*v, 0.0, 1.0);
        u.has_scanline_strength = true;
    }
    take_bool(s, "auto_skip_fmv", u.has_auto_skip_fmv, u.auto_skip_fmv);
    take_bool(s, "turbo_loads", u.has_turbo_loads, u.turbo_loads);
    take_bool(s, "fast_boot", u.has_fast_boot, u.fast_boot);
    take_bool(s, "bios_hle", u.has_bios_hle, u.bios_hle);
    if (auto v = s.integer32("fullscreen")) {
        // A number outside 0 to 2 becomes 0 and still sets the flag, so fullscreen = 7 acts as an
        // explicit 0 instead of leaving the setting open.
        u.fullscreen = (*v >= 0 && *v <= 2) ? *v : 0;
        u.has_fullscreen = true;
    }
    take_bool(s, "low_latency_input", u.has_low_latency_input, u.low_latency_input);
    if (auto v = s.string("vsync")) {
        // Several words share one mode: on and vsync give 1, off and immediate give 0, adaptive
        // gives -1. An empty optional marks an unknown word, since all three numbers are real
        // modes.
        std::optional<int32_t> mode;
        if (*v == "on" || *v == "vsync") mode = 1;
        else if (*v == "off" || *v == "immediate") mode = 0;
        else if (*v == "adaptive") mode = -1;
        if (mode) {
            u.vsync = *mode;
            u.has_vsync = true;
        } else {
            s.rejected("vsync", "\"on\", \"off\", \"immediate\", \"vsync\" or \"adaptive\"");
        }
    }
    take_bool(s, "frame_interpolation", u.has_frame_interpolation, u.frame_interpolation);
    // Zero is accepted next to rates from 90 up, so 60 lands in the branch below and is reported.
    // The variable v stays in scope there, which separates a refused value from an absent key.
    if (auto v = s.integer32("frame_interpolation_fps"); v && (*v == 0 || *v >= 90)) {
        u.frame_interpolation_fps = *v;
        u.has_frame_interpolation_fps = true;
    } else if (v) {
        s.rejected("frame_interpolation_fps", "0 or a rate of at least 90");
    }
    if (auto v = s.string("aspect_ratio")) {
        // Parsing goes into locals so that a failed attempt cannot leave half a ratio in the
        // settings.
        int32_t w = 0, h = 0;
        if (parse_aspect_ratio(*v, &w, &h)) {
            u.aspect_num = w;
            u.aspect_den = h;
            u.has_aspect_ratio = true;
        } else {
            s.rejected("aspect_ratio", "\"W:H\" such as \"4:3\"");
        }
    }
    take_bool(s, "adaptive_view", u.has_adaptive_view, u.adaptive_view);
    take_bool(s, "rewind", u.has_rewind, u.rewind);
    if (auto v = s.integer32("rewind_depth")) {
        // Any integer is accepted and moved to a step: 120 becomes 100 and 1000 becomes 200.
        u.rewind_depth = nearest_step(*v, std::array<int32_t, 4>{50, 100, 150, 200});
        u.has_rewind_depth = true;
    }
    if (auto v = s.integer32("rewind_interval")) {
        // The steps are uneven, so ties depend on the pair: 10 lies midway between 8 and 12 and
        // becomes 8, while 14 is nearer to 15.
        u.rewind_interval = nearest_step(*v, std::array<int32_t, 5>{1, 4, 8, 12, 15});
        u.has_rewind_interval = true;
    }
}

void read_audio(const Section& s, UserSettings& u) {
    // The list is compared in 64 bits, so the cast below only sees one of the four listed rates.
    if (auto v = s.integer("frequency");
        v && (*v == 32000 || *v == 32040 || *v == 44100 || *v == 48000)) {
        u.frequency = int32_t(*v);
        u.has_frequency = true;
    } else if (v) {
        s.rejected("frequency", "32000, 32040, 44100 or 48000");
    }
    take_bool(s, "spu_hq", u.has_spu_hq, u.spu_hq);
}

// The four hotkeys share one range that includes 0. A code beyond the limit is reported and leaves
// its flag clear.
void read_hotkeys(const Section& s, UserSettings& u) {
    take_int_range(s, "rewind_pad", 0, kMaxHotkeyCode, u.has_rewind_pad, u.rewind_pad);
    take_int_range(s, "save_state_menu_pad", 0, kMaxHotkeyCode, u.has_save_state_menu_pad,
                   u.save_state_menu_pad);
    take_int_range(s, "fast_forward_pad", 0, kMaxHotkeyCode, u.has_fast_forward_pad,
                   u.fast_forward_pad);
    take_int_range(s, "fast_forward_toggle_pad", 0, kMaxHotkeyCode,
                   u.has_fast_forward_toggle_pad, u.fast_forward_toggle_pad);
}

// Empty strings are skipped here and settings_text leaves them out too, so an empty name or
// address is not carried through a load and save.
void read_netplay(const Section& s, UserSettings& u) {
    if (auto v = s.nonempty_string("player_name")) {
        u.player_name = *v;
        u.has_player_name = true;
    }
    if (auto v = s.nonempty_string("lobby_url")) {
        u.lobby_url = *v;
        u.has_lobby_url = true;
    }
}

void read_disc(const Section& s, UserSettings& u) {
    take_path(s, "path", u.has_disc_path, u.disc_path);
    if (auto v = s.integer32("selected")) {
        // The lowest selection is 1: zero and negative numbers are raised to it without a problem
        // entry, and there is no upper bound at this point.
        u.selected = *v < 2 ? 1 : *v;
        u.has_selected = true;
    }
}

// The directory, the two card paths and the two enable switches are independent; setting one does
// not imply another.
void read_memcard(const Section& s, UserSettings& u) {
    take_path(s, "dir", u.has_memcard_dir, u.memcard_dir);
    take_path(s, "card1", u.has_card1, u.card1);
    take_path(s, "card2", u.has_card2, u.card2);
    take_bool(s, "enable1", u.has_enable1, u.enable1);
    take_bool(s, "enable2", u.has_enable2, u.enable2);
}

void read_timing(const Section& s, UserSettings& u) {
    if (auto v = s.string("mode")) {
        std::string m = *v;
        // Only ASCII letters are folded, independent of the locale, so "Stock" matches "stock".
        // The folded copy is what gets stored and later written.
        for (char& c : m)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        constexpr std::array<const char*, 6> kModes{"off", "easy", "stock", "medium", "custom", "permissive"};
        if (word_index(m, kModes) >= 0) {
            u.tovrane_timing_mode = m;
            u.has_tovrane_timing_mode = true;
        } else {
            s.rejected("mode", one_of(kModes));
        }
    }
    take_int_range(s, "extra_early", 0, 60, u.has_tovrane_extra_early, u.tovrane_extra_early);
    take_int_range(s, "extra_late", 0, 60, u.has_tovrane_extra_late, u.tovrane_extra_late);
}

void read_controller(const Section& s, UserSettings& u) {
    // Index i selects the same pad in the four key tables and in the settings arrays, so those
    // tables must agree in order and hold at least five entries.
    for (size_t i = 0; i < 5; ++i) {
        if (auto v = s.nonempty_string(kDevKeys[i])) {
            u.device[i] = *v;
            u.has_device[i] = true;
        }
        // The boolean key is read before the mode key so that the mode key, when both are present,
        // overwrites it.
        if (auto v = s.boolean(kAnalogKeys[i])) {
            u.pad_mode[i] = *v ? kPadModeAnalog : kPadModeDigital;
            u.has_pad_mode[i] = true;
        }
        if (auto v = s.string(kModeKeys[i])) {
            u.pad_mode[i] = pad_mode_from_settings_string(*v, kPadModeAnalog);
            u.has_pad_mode[i] = true;
        }
        take_int_range(s, kDzKeys[i], 0, kMaxDeadzone, u.has_pad_deadzone[i], u.pad_deadzone[i]);
    }
    take_bool(s, "multitap", u.has_multitap, u.multitap);
    take_bool(s, "multitap_analog", u.has_multitap_analog, u.multitap_analog);
    if (auto v = s.integer("deadzone"); v && *v >= 0 && *v <= kMaxDeadzone) {
        u.deadzone = int32_t(*v);
        u.has_deadzone = true;
        // The common deadzone has to come after the per-pad loop because it fills only the pads
        // still without a value. With deadzone = 8000 and a valid 4000 on one pad, that pad keeps
        // 4000 and the other four get 8000. A pad whose own value was refused is filled as well.
        for (size_t i = 0; i < 5; ++i) {
            if (!u.has_pad_deadzone[i]) {
                u.pad_deadzone[i] = u.deadzone;
                u.has_pad_deadzone[i] = true;
            }
        }
    }
}

// ---- writing ----

// Appends `text` as a TOML basic string. Bytes that are not valid UTF-8 cannot be written
// in TOML at all; each becomes U+FFFD so the file always parses again.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Quotes and backslashes would end or distort the string and raw control characters
            // are not allowed in it, so they are written as escapes.
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", unsigned(c));
                else out += char(c);
            }
            ++i;
            continue;
        }
        const size_t len = utf8_sequence_length(text, i);
        const bool ok = len != 0;
        if (ok) {
            // A well-formed sequence is copied whole, since TOML strings may hold non-ASCII text
            // directly.
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte lets the scan pick up again at once: C3 followed by "A" gives
            // one replacement character and then a normal "A".
            ++i;
        }
    }
    out += '"';
}

std::string path_text(const fs::path& p) {
    std::string s = p.string();
    // Forward slashes work as separators on Windows too and need no escaping in a TOML string, so
    // saves\card is written as saves/card.
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Shortest form with at most six significant digits, always readable back as a float.
std::string float_text(double v) {
    // TOML spells these values nan, inf and -inf, and the ".0" step below must not touch them.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{:.6g}", v);
    if (s.find('.') == std::string::npos) {
        size_t e = s.find_first_of("eE");
        // Without a point TOML would read "1" as an integer, so it becomes "1.0". With an exponent
        // the point goes in front of it: "1e-07" becomes "1.0e-07".
        s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
}

// Collects the file text in one string. Prefixes are complete, including the key, its padding and
// the equals sign, and are added as they stand; quoted is the one method that escapes its value,
// so free text should go through it.
class Writer {
public:
    void line(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }
    // fmt prints a bool as true or false, which is exactly how TOML spells it.
    void boolean(std::string_view prefix, bool v) { line(fmt::format("{}{}", prefix, v)); }
    void integer(std::string_view prefix, int64_t v) { line(fmt::format("{}{}", prefix, v)); }
    void quoted(std::string_view prefix, std::string_view v) {
        out_ += prefix;
        append_quoted(out_, v);
        out_ += '\n';
    }
    void section(std::string_view name) {
        // The empty line separates a section from the one before it.
        line("");
        line(name);
    }
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

// Builds the text from the settings alone, so comments and unknown keys of an earlier file do not
// survive a save. A field is written only when its has_ flag is set, which keeps untouched
// settings open to the bundled defaults. The [video] and [audio] headers appear even when they
// have no keys.
std::string settings_text(const UserSettings& u) {
    Writer w;
    w.line("# kelvaroth user settings - written by the launcher. Safe to hand-edit.");
    w.line("# Overrides the bundled game.toml; the command line overrides this file.");
    w.line("");
    w.line("[video]");
    if (u.has_renderer)
        w.quoted("renderer          = ",
                 u.renderer == 2 ? "vulkan" : u.renderer == 1 ? "opengl" : "software");
    if (u.has_supersampling) w.integer("supersampling     = ", u.supersampling);
    if (u.has_window_width) w.integer("window_width      = ", u.window_width);
    if (u.has_antialiasing) w.boolean("antialiasing      = ", u.antialiasing);
    if (u.has_texture_filtering)
        w.quoted("texture_filtering = ", u.texture_filtering == 0 ? "nearest" : "bilinear");
    if (u.has_fmv_filter)
        w.quoted("fmv_filter        = ", u.fmv_filter == 0   ? "nearest"
                                         : u.fmv_filter == 1 ? "bilinear"
                                         : u.fmv_filter == 2 ? "sharp"
                                                             : "bicubic");
    if (u.has_geometry_correction) w.boolean("geometry_correction   = ", u.geometry_correction);
    if (u.has_perspective_texturing)
        w.boolean("perspective_texturing = ", u.perspective_texturing);
    if (u.has_crt_filter)
        w.quoted("crt_filter        = ", u.crt_filter == 1   ? "crt"
                                         : u.crt_filter == 2 ? "composite"
                                         : u.crt_filter == 3 ? "trinitron"
                                                             : "raw");
    if (u.has_scanlines) w.boolean("scanlines         = ", u.scanlines);
    if (u.has_scanline_strength)
        w.line(fmt::format("scanline_strength = {}", float_text(u.scanline_strength)));
    if (u.has_auto_skip_fmv) w.boolean("auto_skip_fmv     = ", u.auto_skip_fmv);
    if (u.has_fast_boot) w.boolean("fast_boot         = ", u.fast_boot);
    if (u.has_bios_hle) w.boolean("bios_hle          = ", u.bios_hle);
    if (u.has_fullscreen) w.integer("fullscreen        = ", u.fullscreen);
    if (u.has_low_latency_input) w.boolean("low_latency_input = ", u.low_latency_input);
    // Only the sign matters. Both off and immediate load as 0, so a file that said "off" is saved
    // with "immediate".
    if (u.has_vsync)
        w.quoted("vsync             = ", u.vsync < 0 ? "adaptive" : u.vsync > 0 ? "on" : "immediate");
    if (u.has_frame_interpolation) w.boolean("frame_interpolation = ", u.frame_interpolation);
    if (u.has_frame_interpolation_fps)
        w.integer("frame_interpolation_fps = ", u.frame_interpolation_fps);
    // Numerator and denominator are joined back into the W:H form that the reader expects, such as
    // 4:3.
    if (u.has_aspect_ratio)
        w.quoted("aspect_ratio      = ", fmt::format("{}:{}", u.aspect_num, u.aspect_den));
    if (u.has_adaptive_view) w.boolean("adaptive_view     = ", u.adaptive_view);
    if (u.has_rewind) w.boolean("rewind            = ", u.rewind);
    if (u.has_rewind_depth) w.integer("rewind_depth      = ", u.rewind_depth);
    if (u.has_rewind_interval) w.integer("rewind_interval   = ", u.rewind_interval);

    w.section("[audio]");
    if (u.has_frequency) w.integer("frequency = ", u.frequency);
    if (u.has_spu_hq) w.boolean("spu_hq = ", u.spu_hq);

    // The header depends on the same flags as the keys below it, so a new hotkey has to be added
    // to this condition too or it could end up under the previous section.
    if (u.has_rewind_pad || u.has_save_state_menu_pad || u.has_fast_forward_pad ||
        u.has_fast_forward_toggle_pad) {
        w.section("[hotkeys]");
        if (u.has_rewind_pad) w.integer("rewind_pad = ", u.rewind_pad);
        if (u.has_save_state_menu_pad) w.integer("save_state_menu_pad = ", u.save_state_menu_pad);
        if (u.has_fast_forward_pad) w.integer("fast_forward_pad = ", u.fast_forward_pad);
        if (u.has_fast_forward_toggle_pad)
            w.integer("fast_forward_toggle_pad = ", u.fast_forward_toggle_pad);
    }

    if (u.has_skip_launcher) {
        w.section("[launcher]");
        w.boolean("skip_launcher = ", u.skip_launcher);
    }

    // Emptiness is tested along with the flag because the reader ignores empty strings; the header
    // follows the same two results.
    const bool name = u.has_player_name && !u.player_name.empty();
    const bool lobby = u.has_lobby_url && !u.lobby_url.empty();
    if (name || lobby) {
        w.section("[netplay]");
        if (name) w.quoted("player_name = ", u.player_name);
        if (lobby) w.quoted("lobby_url = ", u.lobby_url);
    }

    if (u.has_bios_path) {
        w.section("[bios]");
        // Paths pass through path_text first and are then escaped by quoted, so quotes and control
        // characters in a name are still handled.
        w.quoted("path = ", path_text(u.bios_path));
    }

    if (u.has_disc_path || u.has_selected) {
        w.section("[disc]");
        if (u.has_disc_path) w.quoted("path = ", path_text(u.disc_path));
        if (u.has_selected) w.integer("selected = ", u.selected);
    }

    if (u.has_memcard_dir || u.has_card1 || u.has_card2 || u.has_enable1 || u.has_enable2) {
        w.section("[memcard]");
        if (u.has_memcard_dir) w.quoted("dir     = ", path_text(u.memcard_dir));
        if (u.has_card1) w.quoted("card1   = ", path_text(u.card1));
        if (u.has_card2) w.quoted("card2   = ", path_text(u.card2));
        if (u.has_enable1) w.boolean("enable1 = ", u.enable1);
        if (u.has_enable2) w.boolean("enable2 = ", u.enable2);
    }

    // One flagged field on any of the five pads is enough to require the section header.
    bool any_player = false;
    for (size_t i = 0; i < 5; ++i)
        any_player = any_player || u.has_device[i] || u.has_pad_mode[i] || u.has_pad_deadzone[i];
    if (any_player || u.has_deadzone || u.has_multitap || u.has_multitap_analog) {
        w.section("[controller]");
        for (size_t i = 0; i < 5; ++i) {
            if (u.has_device[i]) w.quoted(fmt::format("{} = ", kDevKeys[i]), u.device[i]);
            // The mode is saved under the mode key even if it was loaded from the boolean analog
            // key, so a saved file uses one form.
            if (u.has_pad_mode[i])
                w.quoted(fmt::format("{}   = ", kModeKeys[i]), pad_mode_to_string(u.pad_mode[i]));
            if (u.has_pad_deadzone[i])
                w.integer(fmt::format("{} = ", kDzKeys[i]), u.pad_deadzone[i]);
        }
        if (u.has_multitap) w.boolean("multitap  = ", u.multitap);
        if (u.has_multitap_analog) w.boolean("multitap_analog = ", u.multitap_analog);
        if (u.has_deadzone || u.has_pad_deadzone[0])
            w.integer("deadzone  = ", u.has_pad_deadzone[0] ? u.pad_deadzone[0] : u.deadzone);
    }

    if (u.has_language) {
        w.section("[localization]");
        w.quoted("language = ", u.language);
    }

    // The header is written once if any of the three is set, and each key still depends on its own
    // flag.
    if (u.has_tovrane_timing_mode || u.has_tovrane_extra_early || u.has_tovrane_extra_late) {
        w.section("[tovrane_timing]");
        if (u.has_tovrane_timing_mode) w.quoted("mode = ", u.tovrane_timing_mode);
        if (u.has_tovrane_extra_early) w.integer("extra_early = ", u.tovrane_extra_early);
        if (u.has_tovrane_extra_late) w.integer("extra_late = ", u.tovrane_extra_late);
    }
    return w.text();
}

}  // namespace

UserSettings load_user_settings(const fs::path& path) {
    UserSettings u;
    // An empty path yields the defaults with no flag set and no error.
    if (path.empty()) return u;

    std::string text;
    bool missing = false;
    // A missing file is a normal start and returns the defaults; any other read failure sets
    // syntax_error so the caller can tell the two apart.
    if (!platform_read_file(path, text, kMaxSettingsBytes, nullptr, &missing)) {
        if (!missing) u.syntax_error = true;  // there, but unreadable: the caller sets it aside
        return u;
    }

    // This must come before parse_toml, since the parser cannot be relied on to fail cleanly on
    // the texts refused here.
    if (!toml_text_is_safe(text)) {
        u.syntax_error = true;
        return u;
    }
    toml::value root;
    try {
        // The text is moved into the stream and must not be used after this point.
        std::istringstream in(std::move(text));
        root = KelvarothV4::parse_toml(in, path.string());
    } catch (const std::exception&) {
        u.syntax_error = true;
        return u;
    }
    if (!root.is_table()) return u;
    const toml::table& top = root.as_table();

    // A section name holding something other than a table is ignored; the rest still applies.
    std::vector<std::string> known;
    auto visit = [&](const char* name, auto&& read) {
        // The name is noted even if the section is absent or is not a table, so the final loop
        // does not report it a second time as unknown.
        known.push_back(name);
        auto it = top.find(name);
        if (it == top.end()) return;
        if (!it->second.is_table()) {
            u.problems.push_back(fmt::format("{} is {}, not used: expected a section", name, type_words(it->second)));
            return;
        }
        // The Section refers to a table inside root and to u.problems, both of which live until
        // the load returns.
        const Section section(it->second.as_table(), name, u.problems);
        read(section, u);
        // Runs after read because only then has each key the reader handles been looked up.
        section.report_unknown();
    };
    visit("video", read_video);
    visit("audio", read_audio);
    visit("hotkeys", read_hotkeys);
    visit("launcher", [](const Section& s, UserSettings& v) {
        take_bool(s, "skip_launcher", v.has_skip_launcher, v.skip_launcher);
    });
    visit("netplay", read_netplay);
    visit("bios", [](const Section& s, UserSettings& v) {
        take_path(s, "path", v.has_bios_path, v.bios_path);
    });
    visit("disc", read_disc);
    visit("memcard", read_memcard);
    visit("localization", [](const Section& s, UserSettings& v) {
        if (auto l = s.nonempty_string("language")) {
            v.language = *l;
            v.has_language = true;
        }
    });
    visit("tovrane_timing", read_timing);
    visit("controller", read_controller);
    // This also catches loose keys written above the first section: a top-level volume = 3 is
    // reported as the unknown section [volume].
    for (const auto& [name, value] : top)
        if (std::find(known.begin(), known.end(), name) == known.end())
            u.problems.push_back(fmt::format("[{}]: unknown section, not used", name));
    return u;
}

bool save_user_settings(const fs::path& path, const UserSettings& settings) {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);  // a failure shows up in the write
    }
    // The whole text is built before the file is touched, and the result of the replacement is
    // passed on to the caller.
    return platform_replace_file(path, settings_text(settings));
}

}  // namespace KelvarothV4
