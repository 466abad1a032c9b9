// Match capabilities and mod package lists: their JSON forms and the session BIOS settlement.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "netplay/lobby/lobby_internal.h"

namespace kv::lobby {
namespace {

// Quotes, backslashes and control characters are left out, which lets append_mod_pkg_array put ids
// and versions into JSON without escaping them.
bool id_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}
// Adds '+', ',', '=' and '~' to the id characters. strchr also matches the terminating zero, but
// all_of stops before passing it.
bool feats_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+,-./:=_~", c) != nullptr;
}
// An empty string passes, so callers that need a value test the first character as well.
bool all_of(const char* s, bool (*ok)(char)) {
    for (; *s; ++s)
        if (!ok(*s)) return false;
    return true;
}
bool hex_only(const char* s) {
    for (; *s; ++s)
        if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}
const char* tf(int v) { return v ? "true" : "false"; }

// State of one array walk: count is both the number of packages kept and the index of the slot
// filled next.
struct PkgWalk {
    PsxLobbyModPkg* out;
    int count;
};

// Called once per array object. Returning false at PSX_LOBBY_MAX_MODS ends the walk, which keeps
// the slot index inside the array.
bool read_pkg(const char* obj, void* user) {
    auto* w = static_cast<PkgWalk*>(user);
    PsxLobbyModPkg& p = w->out[w->count];
    std::memset(&p, 0, sizeof p);
    json_get_str(obj, "id", p.id, sizeof p.id);
    json_get_str(obj, "ver", p.ver, sizeof p.ver);
    json_get_str(obj, "name", p.name, sizeof p.name);
    json_get_str(obj, "feats", p.feats, sizeof p.feats);
    p.builtin = json_get_bool(obj, "builtin", 0);
    p.size = uint32_t(json_get_int(obj, "size", 0));
    if (!p.id[0] || !all_of(p.id, id_char)) {
        // Without a usable id the slot is cleared and count stays, so the next object reuses the
        // slot and the kept packages have no gaps.
        std::memset(&p, 0, sizeof p);
        return true;
    }
    // A bad version or feature list is only blanked; the package itself still counts.
    if (!all_of(p.ver, id_char)) p.ver[0] = '\0';
    if (!json_feats_ok(p.feats)) p.feats[0] = '\0';
    return ++w->count < PSX_LOBBY_MAX_MODS;
}

}  // namespace
}  // namespace kv::lobby

using namespace kv::lobby;

extern "C" {

// Leaves v at 0, and append_match_caps_json writes nothing for such a record;
// ingest_match_caps_from_json sets v to 1 once a message has supplied values.
void psx_lobby_match_caps_defaults(PsxLobbyMatchCaps* c) {
    std::memset(c, 0, sizeof *c);
    c->aspect_num = 4;
    c->aspect_den = 3;
    c->bios_hle = 1;
    c->input_delay = 6;
    c->input_prediction = 10;
    c->guest_memcard = 1;
}

const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &g_lc.caps; }

int json_feats_ok(const char* feats) { return feats && all_of(feats, feats_char) ? 1 : 0; }

// Writes the packages as a JSON array into out, which must hold 4096 bytes. Entries with an
// unusable id, version or feature list are skipped. On 0 the text in out is unfinished and must
// not be used.
int append_mod_pkg_array(char* out, const PsxLobbyModPkg* pkgs, int count) {
    if (!out) return 0;
    size_t o = 0;
    out[o++] = '[';
    int written = 0;
    for (int i = 0; pkgs && i < count && i < PSX_LOBBY_MAX_MODS; ++i) {
        const PsxLobbyModPkg& p = pkgs[i];
        if (!p.id[0] || !all_of(p.id, id_char) || !all_of(p.ver, id_char) || (p.feats[0] && !json_feats_ok(p.feats)))
            continue;
        char name[200];
        // The name is free text and so needs escaping; the other strings passed a character check
        // above.
        json_escape(p.name, name, sizeof name, sizeof name - 1);
        char one[1024];
        // The comma depends on the entries written, not on i, so a skipped first entry leaves no
        // leading comma.
        const int n = std::snprintf(one, sizeof one, "%s{\"id\":\"%s\",\"ver\":\"%s\",\"name\":\"%s\",\"feats\":\"%s\",\"builtin\":%s,\"size\":%u}",
                                    written ? "," : "", p.id, p.ver, name, p.feats, tf(p.builtin), p.size);
        // Leaves room for the closing bracket and the terminator: at most o + n = 4094, which puts
        // ']' at index 4094 and the zero at 4095.
        if (n < 0 || o + size_t(n) + 1 > 4095) return 0;
        std::memcpy(out + o, one, size_t(n));
        o += size_t(n);
        ++written;
    }
    out[o++] = ']';
    out[o] = '\0';
    return 1;
}

// Fills out from the array under key and returns how many packages were kept. The slots are
// cleared first, so a missing or malformed array gives 0 and empty slots.
int parse_mod_pkg_array(const char* text, const char* key, PsxLobbyModPkg out[PSX_LOBBY_MAX_MODS]) {
    std::memset(out, 0, sizeof(PsxLobbyModPkg) * PSX_LOBBY_MAX_MODS);
    if (!text || !key) return 0;
    const char* v = json_find_key(text, key);
    if (!v) return 0;
    // json_find_key points at the colon, so the value starts after it.
    ++v;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    if (*v != '[') return 0;
    int depth = 0;
    const char* end = nullptr;
    for (const char* p = v; *p; ++p) {
        if (*p == '[') ++depth;
        if (*p == ']' && --depth == 0) {
            end = p + 1;
            break;
        }
    }
    if (!end || end - v > 4094) return 0;
    static char arr[4200];
    // json_each_object looks its array up by key, so the cut array is wrapped in a small object of
    // its own. The wrapper adds 6 characters to at most 4094, which fits the 4200 bytes.
    std::snprintf(arr, sizeof arr, "{\"a\":%.*s}", int(end - v), v);
    PkgWalk w{out, 0};
    json_each_object(arr, "a", 768, read_pkg, &w);
    return w.count;
}

// Writes a fragment with a leading comma, meant to follow another field of an open JSON object;
// out must hold 4096 bytes. A record whose v is 0 leaves out untouched.
void append_match_caps_json(char* out, const PsxLobbyMatchCaps* c) {
    if (!out || !c || !c->v) return;
    char lang[16];
    size_t n = 0;
    // Characters that could break the JSON string are dropped, and "en" stands in when none
    // remain.
    for (const char* p = c->language; *p && n < 15; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') lang[n++] = *p;
    lang[n] = '\0';
    if (!n) std::strcpy(lang, "en");
    const char* bios = std::strcmp(c->session_bios, "openbios") == 0 || std::strcmp(c->session_bios, "scph1001") == 0
                           ? c->session_bios
                           : "";
    const char* fp = hex_only(c->mod_plan_fp) ? c->mod_plan_fp : "";
    static char mods[4096];
    // A failed call leaves no terminated text in mods, so an empty array replaces it.
    if (!append_mod_pkg_array(mods, c->mods, c->mod_count)) std::strcpy(mods, "[]");
    std::snprintf(out, 4096,
                  ",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,"
                  "\"fast_boot\":%s,\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,"
                  "\"force_input_relay\":%s,\"force_turn\":%s,\"rollback\":%s,\"multitap_analog\":%s,"
                  "\"guest_memcard\":%s,\"guest_memcard_active\":%s,\"language\":\"%s\",\"session_bios\":\"%s\","
                  "\"mod_plan_fp\":\"%s\",\"mods\":%s}",
                  c->aspect_num, c->aspect_den, tf(c->turbo_loads), tf(c->bios_hle), tf(c->fast_boot),
                  tf(c->auto_skip_fmv), c->input_delay, c->input_prediction, tf(c->force_input_relay),
                  tf(c->force_turn), tf(c->rollback), tf(c->multitap_analog), tf(c->guest_memcard),
                  tf(c->guest_memcard_active), lang, bios, fp, mods);
}

// A message without a match_caps object changes nothing. Otherwise the record is rebuilt from the
// defaults, so a key that is absent does not keep its value from an earlier message.
void ingest_match_caps_from_json(const char* message) {
    static char obj[4096];
    if (!json_extract_object(message, "match_caps", obj, sizeof obj) || obj[0] != '{') return;
    PsxLobbyMatchCaps& c = g_lc.caps;
    psx_lobby_match_caps_defaults(&c);
    c.aspect_num = int(json_get_int(obj, "aspect_num", 4));
    c.aspect_den = int(json_get_int(obj, "aspect_den", 3));
    c.turbo_loads = json_get_bool(obj, "turbo_loads", 0);
    c.bios_hle = json_get_bool(obj, "bios_hle", 1);
    c.fast_boot = json_get_bool(obj, "fast_boot", 0);
    c.auto_skip_fmv = json_get_bool(obj, "auto_skip_fmv", 0);
    const long delay = json_get_int(obj, "input_delay", 6);
    // Clamped while still a long, before narrowing to int: a delay of 25 becomes 20 and -1 becomes
    // 0. The prediction below is held to 2 to 16 in the same way.
    c.input_delay = delay < 0 ? 0 : delay > 20 ? 20 : int(delay);
    const long pred = json_get_int(obj, "input_prediction", 10);
    c.input_prediction = pred < 2 ? 2 : pred > 16 ? 16 : int(pred);
    c.force_input_relay = json_get_bool(obj, "force_input_relay", 0);
    c.force_turn = json_get_bool(obj, "force_turn", 0);
    c.rollback = json_get_bool(obj, "rollback", 0);
    c.multitap_analog = json_get_bool(obj, "multitap_analog", 0);
    c.guest_memcard = json_get_bool(obj, "guest_memcard", 1);
    c.guest_memcard_active = json_get_bool(obj, "guest_memcard_active", 0);
    json_get_str(obj, "language", c.language, sizeof c.language);
    json_get_str(obj, "session_bios", c.session_bios, sizeof c.session_bios);
    json_get_str(obj, "mod_plan_fp", c.mod_plan_fp, sizeof c.mod_plan_fp);
    if (!hex_only(c.mod_plan_fp)) c.mod_plan_fp[0] = '\0';
    c.mod_count = parse_mod_pkg_array(obj, "mods", c.mods);
    if (std::strcmp(c.session_bios, "openbios") != 0 && std::strcmp(c.session_bios, "scph1001") != 0)
        c.session_bios[0] = '\0';
    c.v = 1;
}

// Chooses "scph1001" only if each considered member offers it and, where a local offer is present,
// that offer can use it too. Among able players a wish for openbios wins unless the host prefers
// scph1001. Example: a guest prefers openbios and the host does not, so the result is "scph1001".
int psx_lobby_settle_session_bios(char* out, size_t cap) {
    // Both names have 8 characters, so 9 bytes hold either one with its terminator.
    if (!out || cap < 9) return -1;
    bool considered = false, scph_possible = true, pref_open = false, host_pref_scph = false;
    for (int i = 0; i < g_lc.member_count; ++i) {
        const PsxLobbyMember& m = g_lc.members[i];
        // A record with neither id nor name is an empty seat and must not veto the choice.
        if (!m.player_id[0] && !m.display_name[0]) continue;
        considered = true;
        if (!m.has_bios_offer || !m.can_scph1001) scph_possible = false;
        if (m.has_bios_offer && m.prefer_openbios) pref_open = true;
        if (g_lc.host_player_id[0] && std::strcmp(m.player_id, g_lc.host_player_id) == 0 && m.has_bios_offer &&
            m.can_scph1001 && !m.prefer_openbios)
            host_pref_scph = true;
    }
    const char* result = nullptr;
    // With a local offer an empty member list is no obstacle; without one, at least one member
    // must have been considered.
    if (g_bios_offer.present) {
        if (scph_possible && g_bios_offer.can_scph1001) {
            if (g_bios_offer.prefer_openbios) pref_open = true;
            if (g_lc.is_host && !g_bios_offer.prefer_openbios) host_pref_scph = true;
        } else {
            result = "openbios";
        }
    } else if (!considered || !scph_possible) {
        result = "openbios";
    }
    if (!result) result = pref_open && !host_pref_scph ? "openbios" : "scph1001";
    copy_text(out, cap, result);
    return 0;
}

}  // extern "C"
