// input.ini: the gamepad side of the bindings. One global mapping of the layout's inputs to
// gamepad sources and one profile per pad GUID (name, custom-name flag, deadzone, mapping).
// The store is generic over a layout; the PlayStation layout uses the rui_psx_pad_binds_
// wrappers. Lines outside the regenerated sections belong to the user or the runtime and are
// kept, in their order, on every rewrite.
#include <SDL_gamecontroller.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_files.h"

namespace {

// Capacity of the binding tables, whatever layout is bound. A layout with fewer inputs leaves the
// tail rows empty; one with more is cut by spec_count, so its extra inputs can be neither parsed,
// set nor written.
constexpr int kMaxInputs = 24;
// Profiles held per store. Once all 16 slots are in use, alloc_map returns null for a new GUID and
// the setters then leave memory and file as they were.
constexpr int kMaxMaps = 16;
// A store is taken per distinct spec pointer and given back by the test reset alone, so this
// bounds how many layouts one process can use.
constexpr int RUI_PAD_MAX_STORES = 4;

// One pad's profile. Slots are cleared with memset, so the members must stay plain data; a
// std::string here would be corrupted by the clearing.
struct RuiPadMap {
    // Lookup key. SDL's GUID text is 32 hex digits, so it fits with its terminator. load
    // lowercases GUIDs and find_map compares case, so callers must pass the lower-case form to
    // meet an entry read from the file.
    char guid[40];
    char name[64];
    // Set by rename or by the caller of save_profile, and kept in the file. While it is set,
    // remember does not replace a non-empty name.
    bool name_custom;
    int deadzone;
    // Source text per input, indexed like the spec's keys. An empty string means unbound and is
    // written as none.
    char binding[kMaxInputs][48];
    bool in_use;
};

struct RuiPadStore {
    // Null marks a free slot. Stores are matched by address, so two equal specs at different
    // addresses would take two stores.
    const RuiPadSpec* spec;
    char global[kMaxInputs][48];
    RuiPadMap maps[kMaxMaps];
    bool loaded;
    // Path of the file now in memory; store_for compares it with the requested path to decide
    // whether to reload.
    char path[1024];
};

// Shared by the public calls with no locking here, so calls must not overlap between threads.
// Static storage starts zeroed, which is what makes the slots free at first.
RuiPadStore s_stores[RUI_PAD_MAX_STORES];

// The position in this table is the input number the public calls take, and kPsxPadDefaults must
// keep the same order. The d-pad directions come first because heal_cardinals looks at the leading
// entries of a layout.
const char* const kPsxPadKeyName[24] = {"up",     "down",    "left",    "right",    "triangle", "circle",
                                        "cross",  "square",  "l1",      "l2",       "r1",       "r2",
                                        "l3",     "r3",      "start",   "select",   "ls_up",    "ls_down",
                                        "ls_left", "ls_right", "rs_up", "rs_down",  "rs_left",  "rs_right"};
// Sources are SDL game controller names, with a trailing sign for the direction of a stick axis.
// ls_up, at index 16, is lefty- because SDL's Y axes grow downwards.
const char* const kPsxPadDefaults[24] = {"dpup",    "dpdown",   "dpleft",        "dpright",       "y",
                                         "b",       "a",        "x",             "leftshoulder",  "lefttrigger",
                                         "rightshoulder", "righttrigger", "leftstick", "rightstick", "start",
                                         "back",    "lefty-",   "lefty+",        "leftx-",        "leftx+",
                                         "righty-", "righty+",  "rightx-",       "rightx+"};
// Line prefixes showing that a file already holds the stick inputs; load rewrites a file that has
// none of them. The null entry ends the scan.
const char* const kPsxSignatures[] = {"ls_", "rs_", nullptr};

int spec_count(const RuiPadSpec* spec) { return spec->count < kMaxInputs ? spec->count : kMaxInputs; }

// Cuts text longer than cap - 1 bytes and terminates the result. cap must be at least 1, since cap
// - 1 would wrap around at 0; the public calls test caller-supplied sizes first.
void copy(char* dst, size_t cap, const std::string& src) {
    const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

std::string lower(std::string s) {
    // tolower accepts unsigned char values and EOF; the cast keeps bytes above 127 from arriving
    // as negative numbers.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string rtrim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string ltrim(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Fills the whole table, clearing the rows past the layout's end. The spec's default strings must
// not be null, since each is turned into a std::string.
void set_defaults(const RuiPadSpec* spec, char (*binding)[48]) {
    for (int i = 0; i < kMaxInputs; ++i) copy(binding[i], 48, i < spec_count(spec) ? spec->defaults[i] : "");
}

RuiPadMap* find_map(RuiPadStore& st, const char* guid) {
    // An empty GUID matches nothing, so a label can be requested without a pad and then comes from
    // the global mapping.
    if (!guid || !*guid) return nullptr;
    for (RuiPadMap& m : st.maps)
        if (m.in_use && std::strcmp(m.guid, guid) == 0) return &m;
    return nullptr;
}

// Returns the existing profile if there is one, so repeated sections or name lines extend the same
// entry. Otherwise it takes the first free slot; null means an empty GUID or a full table.
RuiPadMap* alloc_map(RuiPadStore& st, const char* guid) {
    if (!guid || !*guid) return nullptr;
    if (RuiPadMap* m = find_map(st, guid)) return m;
    for (RuiPadMap& m : st.maps) {
        if (m.in_use) continue;
        std::memset(&m, 0, sizeof m);
        m.in_use = true;
        copy(m.guid, sizeof m.guid, guid);
        m.deadzone = st.spec->default_deadzone;
        set_defaults(st.spec, m.binding);
        // A new profile starts from the layout defaults overlaid with the global bindings as they
        // stand at this moment. An input that is empty in the global mapping keeps its default.
        for (int i = 0; i < spec_count(st.spec); ++i)
            if (st.global[i][0]) copy(m.binding[i], 48, st.global[i]);
        return &m;
    }
    return nullptr;
}

// A d-pad direction that took another direction's source goes back to its own default.
bool heal_cardinals(const RuiPadSpec* spec, char (*b)[48]) {
    bool changed = false;
    const int n = spec->cardinals < spec_count(spec) ? spec->cardinals : spec_count(spec);
    for (int i = 0; i < n; ++i) {
        if (!b[i][0] || std::strcmp(b[i], spec->defaults[i]) == 0) continue;
        for (int j = 0; j < n; ++j) {
            // The other direction must still hold its own default to count as robbed. With up and
            // left both on dpup, left returns to dpleft. With up on dpdown and down on dpup,
            // neither is at its default, so the swap survives.
            if (j == i || std::strcmp(b[j], spec->defaults[j]) != 0) continue;
            if (std::strcmp(b[i], spec->defaults[j]) == 0) {
                // Repairs take effect within the same pass. With up and down on dpdown and left on
                // dpup, up is repaired first; left then duplicates up's restored default and is
                // repaired in its turn.
                copy(b[i], 48, spec->defaults[i]);
                changed = true;
                break;
            }
        }
    }
    return changed;
}

// Returns false when the key is no input of the layout, which lets load report the line. The
// spec's keys must be lower case and at most 31 characters, because the file's key is brought to
// that form before the comparison.
bool parse_mapping_line(const RuiPadSpec* spec, const std::string& key, const std::string& value, char (*b)[48]) {
    std::string k = lower(key);
    if (k.size() > 31) k.resize(31);
    for (int i = 0; i < spec_count(spec); ++i) {
        if (k != spec->keys[i]) continue;
        std::string v = value.size() > 47 ? value.substr(0, 47) : value;
        // Keeps the first source of a comma list: "A , b" becomes a. Trimming follows the cut, so
        // the space before the comma goes too.
        const size_t comma = v.find(',');
        if (comma != std::string::npos) v.resize(comma);
        v = lower(rtrim(ltrim(v)));
        // Both words become the empty string, the store's form of unbound.
        if (v == "none" || v == "disabled") v.clear();
        copy(b[i], 48, v);
        return true;
    }
    return false;
}

// Sections the store writes itself: [gamepads], [mapping] and [mapping.<guid>].
bool regenerated_section(const std::string& line) {
    const std::string t = ltrim(line);
    if (t.empty() || t[0] != '[') return false;
    const size_t close = t.find(']');
    // A header without its closing bracket is read to the end of the line, the same rule load
    // uses.
    const std::string name = lower(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return name == "gamepads" || name == "mapping" || name.compare(0, 8, "mapping.") == 0;
}

// Rebuilds the whole file: the lines to keep are read from disk again, then the store's sections
// are appended from memory. Foreign lines added since the load therefore survive, while outside
// edits inside the store's own sections are replaced.
void write_ini(RuiPadStore& st) {
    const RuiPadSpec* spec = st.spec;
    int width = spec->key_width;
    // A spec without a width gets its longest key, but at least 11, the length of name_custom, so
    // that line aligns as well. The PlayStation names alone would give 8.
    if (width <= 0) {
        width = 11;
        for (int i = 0; i < spec_count(spec); ++i) width = std::max<int>(width, int(std::strlen(spec->keys[i])));
    }
    std::string old;
    launcher_read_file(st.path, old);
    std::string out;
    bool inside = false;
    size_t pos = 0;
    while (pos < old.size()) {
        size_t nl = old.find('\n', pos);
        if (nl == std::string::npos) nl = old.size();
        std::string line = old.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string t = ltrim(line);
        // The state changes at header lines alone, so a comment under a regenerated section goes
        // away with it, while lines ahead of the first header are kept.
        if (!t.empty() && t[0] == '[') inside = regenerated_section(line);
        if (inside) continue;
        out += line;
        out += '\n';
    }
    // Nothing is left to keep when, for example, the file is missing or holds regenerated sections
    // alone; the layout's opening text then starts the new file.
    if (out.empty()) out = spec->header ? spec->header : "";
    char buf[256];
    bool any_named = false;
    for (const RuiPadMap& m : st.maps) any_named = any_named || (m.in_use && m.name[0]);
    if (any_named) {
        out += "[gamepads]\n";
        for (const RuiPadMap& m : st.maps)
            if (m.in_use && m.name[0]) {
                // Fits the buffer: 39 bytes of GUID, 3 of separator, 63 of name and the newline
                // make 106.
                std::snprintf(buf, sizeof buf, "%s = %s\n", m.guid, m.name);
                out += buf;
            }
        out += "\n";
    }
    auto mapping = [&](const char (*b)[48]) {
        for (int i = 0; i < spec_count(spec); ++i) {
            std::snprintf(buf, sizeof buf, "%-*s = %s\n", width, spec->keys[i], b[i][0] ? b[i] : "none");
            out += buf;
        }
    };
    out += "[mapping]\n";
    // Written ahead of the profiles because alloc_map seeds a profile from the global bindings
    // read so far.
    mapping(st.global);
    out += "\n";
    for (const RuiPadMap& m : st.maps) {
        if (!m.in_use) continue;
        std::snprintf(buf, sizeof buf, "[mapping.%s]\n", m.guid);
        out += buf;
        std::snprintf(buf, sizeof buf, "%-*s = %d\n", width, "deadzone", clampi(m.deadzone, 0, 100));
        out += buf;
        std::snprintf(buf, sizeof buf, "%-*s = %d\n", width, "name_custom", m.name_custom ? 1 : 0);
        out += buf;
        mapping(m.binding);
        out += "\n";
    }
    launcher_write_file(st.path, out);
}

// Replaces everything the store holds with the contents of path. A missing file leaves the
// defaults in place and is then created by the closing write_ini.
void load(RuiPadStore& st, const char* path) {
    const RuiPadSpec* spec = st.spec;
    copy(st.path, sizeof st.path, path);
    set_defaults(spec, st.global);
    for (RuiPadMap& m : st.maps) std::memset(&m, 0, sizeof m);
    std::string text;
    const bool exists = launcher_read_file(st.path, text);
    bool signed_file = false;
    enum { kNone, kGamepads, kMapping, kProfile } section = kNone;
    RuiPadMap* profile = nullptr;
    int line_no = 0;
    size_t pos = 0;
    while (exists && pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string whole = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        // A text line ends at a NUL byte, as it does for the runtime's reader.
        if (const size_t z = whole.find('\0'); z != std::string::npos) whole.resize(z);
        const std::string line = rtrim(ltrim(whole.size() > 255 ? whole.substr(0, 255) : whole));
        // Tested ahead of the section logic, so a match counts wherever it stands in the file. The
        // comparison is case-sensitive.
        if (spec->signatures)
            for (const char* const* s = spec->signatures; *s; ++s)
                if (line.compare(0, std::strlen(*s), *s) == 0) signed_file = true;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            std::string name = lower(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (name.size() > 95) name.resize(95);
            // Cleared before the name is examined, so an unknown section, or a profile that finds
            // no free slot, cannot pass its lines on to the previous profile.
            section = kNone;
            profile = nullptr;
            if (name == "gamepads") section = kGamepads;
            else if (name == "mapping") section = kMapping;
            else if (name.compare(0, 8, "mapping.") == 0 && name.size() > 8) {
                section = kProfile;
                profile = alloc_map(st, name.substr(8).c_str());
            }
            continue;
        }
        if (section == kNone) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "%s:%d: line without \"=\" ignored\n", st.path, line_no);
            continue;
        }
        const std::string key = rtrim(line.substr(0, eq));
        const std::string value = ltrim(line.substr(eq + 1));
        if (section == kMapping) {
            if (!parse_mapping_line(spec, key, value, st.global))
                std::fprintf(stderr, "%s:%d: unknown input \"%s\" ignored\n", st.path, line_no, key.c_str());
        } else if (section == kGamepads) {
            std::string guid = lower(key);
            if (guid.size() > 39) guid.resize(39);
            // A name line is enough to make a pad known: the profile is created here if its own
            // section has not been met yet.
            if (RuiPadMap* m = alloc_map(st, guid.c_str())) copy(m->name, sizeof m->name, value);
        } else if (profile) {
            std::string k = lower(key);
            if (k.size() > 31) k.resize(31);
            // atoi gives 0 for text that is not a number, so such a deadzone becomes 0 instead of
            // being reported.
            if (k == "deadzone")
                profile->deadzone = clampi(std::atoi(value.c_str()), 0, 100);
            else if (k == "name_custom")
                profile->name_custom = std::atoi(value.c_str()) != 0;
            else if (k == "name") {
                // A name already taken from [gamepads] wins; this key fills the gap when there is
                // none.
                if (!profile->name[0]) copy(profile->name, sizeof profile->name, value);
            } else if (!parse_mapping_line(spec, key, value, profile->binding)) {
                std::fprintf(stderr, "%s:%d: unknown input \"%s\" ignored\n", st.path, line_no, key.c_str());
            }
        }
    }
    bool healed = heal_cardinals(spec, st.global);
    // The call stands before the ||, so a profile is still repaired after an earlier one has
    // reported a change.
    for (RuiPadMap& m : st.maps)
        if (m.in_use) healed = heal_cardinals(spec, m.binding) || healed;
    // The rewrite puts out the full key list, for the PlayStation layout including the ls_ and rs_
    // lines, so once it is on disk the next load finds a signature and does not rewrite for that
    // reason again.
    if (healed || !exists || (spec->signatures && !signed_file)) write_ini(st);
    st.loaded = true;
}

// The store bound to the layout (binding a free one on first use), not loaded.
RuiPadStore* store_bind(const RuiPadSpec* spec) {
    RuiPadStore* st = nullptr;
    for (RuiPadStore& s : s_stores)
        if (s.spec == spec) st = &s;
    if (!st) {
        for (RuiPadStore& s : s_stores)
            if (!s.spec) {
                std::memset(&s, 0, sizeof s);
                s.spec = spec;
                st = &s;
                break;
            }
    }
    if (!st) {
        std::fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise RUI_PAD_MAX_STORES\n",
                     static_cast<const void*>(spec));
        return nullptr;
    }
    return st;
}

// Cached access: loads on first use or when the path differs from the last one. Otherwise outside
// edits to the bindings stay unnoticed until an init. Returns null when no store is free.
RuiPadStore* store_for(const RuiPadSpec* spec, const char* path) {
    if (!path || !*path) path = "input.ini";
    RuiPadStore* st = store_bind(spec);
    if (st && (!st->loaded || std::strcmp(st->path, path) != 0)) load(*st, path);
    return st;
}

// Tests against the cut count, so an index the tables cannot hold is refused even if the spec
// lists it.
bool input_ok(const RuiPadSpec* spec, int input) { return input >= 0 && input < spec_count(spec); }

}  // namespace

// Initialised by position, so the values must follow the field order of RuiPadSpec.
const RuiPadSpec kPsxPadSpec = {
    kPsxPadKeyName,
    kPsxPadDefaults,
    24,
    4,
    10,
    9,
    "; Kelvaroth input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n",
    kPsxSignatures,
};

// Loads on every call, even for the path already in memory, which makes it the way to pick up
// edits made outside.
void rui_pad_binds_init(const RuiPadSpec* spec, const char* path) {
    if (RuiPadStore* st = store_bind(spec)) load(*st, path && *path ? path : "input.ini");
}

void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* guid, int input, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    RuiPadStore* st = store_for(spec, path);
    const char* text = "(unbound)";
    if (st && input_ok(spec, input)) {
        // Takes the first non-empty text of the pad's own binding, the global one and the layout
        // default. The fallback text remains for a bad input number, a missing store or three
        // empty entries.
        const RuiPadMap* m = find_map(*st, guid);
        if (m && m->binding[input][0]) text = m->binding[input];
        else if (st->global[input][0]) text = st->global[input];
        else if (spec->defaults[input][0]) text = spec->defaults[input];
    }
    copy(out, size, text);
}

// kind 1 binds a button and 2 one direction of an axis; another value leaves the source empty and
// so clears the pad's binding. SDL's leftx axis with direction -1 gives leftx-, while zero or a
// positive direction gives leftx+.
void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* guid, int input, int kind, int id,
                       int direction) {
    RuiPadStore* st = store_for(spec, path);
    if (!st || !input_ok(spec, input)) return;
    RuiPadMap* m = alloc_map(*st, guid);
    if (!m) return;
    std::string source;
    if (kind == 1) {
        const char* n = SDL_GameControllerGetStringForButton(SDL_GameControllerButton(id));
        source = n ? n : "";
    } else if (kind == 2) {
        const char* n = SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis(id));
        source = n && *n ? n : "axis";
        source += direction < 0 ? "-" : "+";
    }
    copy(m->binding[input], 48, source);
    write_ini(*st);
}

// Goes back to the layout defaults, not to the global mapping. The pad's name, custom flag and
// deadzone stay as they are.
void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* guid) {
    RuiPadStore* st = store_for(spec, path);
    if (!st) return;
    RuiPadMap* m = alloc_map(*st, guid);
    if (!m) return;
    set_defaults(spec, m->binding);
    write_ini(*st);
}

void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* guid, const char* device_name,
                            int deadzone) {
    RuiPadStore* st = store_for(spec, path);
    if (!st) return;
    RuiPadMap* m = alloc_map(*st, guid);
    if (!m) return;
    // "Gamepad" is treated as no name at all, so it does not overwrite a better one. A custom name
    // gives way when it is empty.
    if (device_name && *device_name && std::strcmp(device_name, "Gamepad") != 0 && (!m->name_custom || !m->name[0]))
        copy(m->name, sizeof m->name, device_name);
    // A negative deadzone keeps the stored value; save_profile instead reads it as a request for
    // the layout's default.
    if (deadzone >= 0) m->deadzone = deadzone > 100 ? 100 : deadzone;
    write_ini(*st);
}

// Overwrites the flag and deadzone unconditionally, but a null or empty name keeps the stored one.
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* guid, const char* name, int custom,
                                int deadzone) {
    RuiPadStore* st = store_for(spec, path);
    if (!st) return;
    RuiPadMap* m = alloc_map(*st, guid);
    if (!m) return;
    if (name && *name) copy(m->name, sizeof m->name, name);
    m->name_custom = custom != 0;
    m->deadzone = clampi(deadzone < 0 ? spec->default_deadzone : deadzone, 0, 100);
    write_ini(*st);
}

// The arguments are tested before the store is touched, so an empty name or GUID neither loads nor
// writes the file.
void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* guid, const char* name) {
    if (!guid || !*guid || !name || !*name) return;
    RuiPadStore* st = store_for(spec, path);
    if (!st) return;
    RuiPadMap* m = alloc_map(*st, guid);
    if (!m) return;
    copy(m->name, sizeof m->name, name);
    m->name_custom = true;
    write_ini(*st);
}

void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* guid) {
    RuiPadStore* st = store_for(spec, path);
    if (!st) return;
    // Looks up without allocating; otherwise deleting an unknown pad would first create it.
    RuiPadMap* m = find_map(*st, guid);
    if (!m) return;
    // Zeroing also clears in_use, which frees the slot for the next new pad.
    std::memset(m, 0, sizeof *m);
    write_ini(*st);
}

int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path) {
    RuiPadStore* st = store_for(spec, path);
    int n = 0;
    for (int i = 0; st && i < kMaxMaps; ++i) n += st->maps[i].in_use;
    return n;
}

// index counts the used slots in table order. Deleting a pad moves the later ones down by one, and
// a new pad may appear in the gap, so an index must not be kept across changes.
int rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int index, char* guid, size_t guid_size, char* name,
                           size_t name_size) {
    RuiPadStore* st = store_for(spec, path);
    if (!st || index < 0) return 0;
    for (const RuiPadMap& m : st->maps) {
        // A free slot is skipped before the decrement is reached. With slots 0 and 2 in use, index
        // 1 drops to 0 at slot 0, passes slot 1 unchanged and answers with slot 2.
        if (!m.in_use || index-- > 0) continue;
        if (guid && guid_size) copy(guid, guid_size, m.guid);
        // A pad without a usable name is shown by the last eight characters of its GUID, to tell
        // several apart.
        std::string display;
        if (m.name[0] && std::strcmp(m.name, "Gamepad") != 0)
            display = m.name;
        else if (std::strlen(m.guid) >= 8)
            display = std::string("Controller \xE2\x80\xA6") + (m.guid + std::strlen(m.guid) - 8);
        else
            display = "Controller";
        if (name && name_size) copy(name, name_size, display);
        return 1;
    }
    return 0;
}

// Gives the stored name as it is, without the display fallback of known_at; out is empty for an
// unknown pad or a missing store.
void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* guid, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    RuiPadStore* st = store_for(spec, path);
    if (const RuiPadMap* m = st ? find_map(*st, guid) : nullptr) copy(out, size, m->name);
}

int rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* guid) {
    RuiPadStore* st = store_for(spec, path);
    const RuiPadMap* m = st ? find_map(*st, guid) : nullptr;
    return m && m->name_custom ? 1 : 0;
}

int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* guid) {
    RuiPadStore* st = store_for(spec, path);
    const RuiPadMap* m = st ? find_map(*st, guid) : nullptr;
    // Clamped again on reading, because a new profile takes the spec's default without a check.
    return m ? clampi(m->deadzone, 0, 100) : spec->default_deadzone;
}

// Clears the spec pointers too, so the next call binds and loads from disk again. Nothing is
// written.
void rui_pad_binds_forget_for_tests(void) {
    for (RuiPadStore& s : s_stores) std::memset(&s, 0, sizeof s);
}

// The wrappers pass the address of the one kPsxPadSpec, so they share a single store and its
// cached file.
void rui_psx_pad_binds_init(const char* path) { rui_pad_binds_init(&kPsxPadSpec, path); }
void rui_psx_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t size) {
    rui_pad_binds_label(&kPsxPadSpec, path, guid, input, out, size);
}
void rui_psx_pad_binds_set(const char* path, const char* guid, int input, int kind, int id, int direction) {
    rui_pad_binds_set(&kPsxPadSpec, path, guid, input, kind, id, direction);
}
void rui_psx_pad_binds_reset(const char* path, const char* guid) { rui_pad_binds_reset(&kPsxPadSpec, path, guid); }
void rui_psx_pad_binds_remember(const char* path, const char* guid, const char* device_name, int deadzone) {
    rui_pad_binds_remember(&kPsxPadSpec, path, guid, device_name, deadzone);
}
void rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom, int deadzone) {
    rui_pad_binds_save_profile(&kPsxPadSpec, path, guid, name, custom, deadzone);
}
void rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name) {
    rui_pad_binds_rename(&kPsxPadSpec, path, guid, name);
}
void rui_psx_pad_binds_delete(const char* path, const char* guid) { rui_pad_binds_delete(&kPsxPadSpec, path, guid); }
int rui_psx_pad_binds_known_count(const char* path) { return rui_pad_binds_known_count(&kPsxPadSpec, path); }
int rui_psx_pad_binds_known_at(const char* path, int index, char* guid, size_t guid_size, char* name, size_t name_size) {
    return rui_pad_binds_known_at(&kPsxPadSpec, path, index, guid, guid_size, name, name_size);
}
void rui_psx_pad_binds_name(const char* path, const char* guid, char* out, size_t size) {
    rui_pad_binds_name(&kPsxPadSpec, path, guid, out, size);
}
int rui_psx_pad_binds_name_is_custom(const char* path, const char* guid) {
    return rui_pad_binds_name_is_custom(&kPsxPadSpec, path, guid);
}
int rui_psx_pad_binds_deadzone(const char* path, const char* guid) {
    return rui_pad_binds_deadzone(&kPsxPadSpec, path, guid);
}
