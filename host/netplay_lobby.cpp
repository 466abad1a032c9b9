// The host's netplay callbacks over the online lobby client. Every callback runs on the
// launcher's (main) thread; texts handed back live in this file's storage.
#include "host/netplay_lobby.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <cstdlib>

#include "config/switches.h"
#include "config/user_settings.h"
#include "host/launcher_adapter.h"
#include "host/netplay_lan.h"
#include "launcher/launcher_util.h"
#include "mods/runtime/mod_netplay.h"
#include "mods/runtime/mod_provider.h"
#include "netplay/ice/rnet_stun.h"
#include "netplay/lan/lan_lobby.h"
#include "netplay/lobby/psx_lobby.h"
#include "platform/platform.h"
#include "runtime/core/scheduler.h"

namespace kv::host {

namespace {

// Fills the launcher's table of netplay callbacks and translates between the launcher's records
// and the online lobby client. Match options live here as local preferences: a setter stores its
// value and, while this player hosts a lobby, pushes it into the lobby's match capabilities; the
// matching getter shows the lobby's value once one is joined. A start runs from
// qe_np_request_start, which settles the capabilities, through qe_np_fill_launch, which turns the
// agreed start into a launch record, to netplay_config_from_launch. The offers of BIOS, mods and
// memory card travel beside this with the ready message, which the pump repeats when they change.
std::string g_lnch_lobby_url;
// Empty until netplay_lobby_set_game stores it; while it is empty persist does nothing.
std::filesystem::path g_lnch_settings_path;
std::string g_lnch_netplay_game_name = "PSX";
// Handed to the lobby client as its slot maximum by hand_identity when connecting.
int g_lnch_game_players = 2;

// Match options of the adapter.
int g_lnch_lobby_input_delay = 6;
// The setter and push_match_caps keep this within 2 to 16, and the delay above within 2 to 20.
int g_lnch_lobby_input_prediction = 10;
// This and the flags below hold 0 or 1. They are this machine's own preferences: a guest's values
// stay here unused while the lobby's capabilities decide the match.
int g_lnch_rollback = 1;
int g_lnch_force_input_relay = 0;
int g_lnch_force_turn = 0;
int g_lnch_multitap_analog = 1;
int g_lnch_guest_memcard = 1;
// The memory card offer last handed to the client. valid is 0 until the first
// qe_np_memcard_offer_set, so that first call counts as a change whatever it carries.
struct {
    int valid, has_card, share;
} g_lnch_memcard_offer{};
// Backs the pointer qe_np_last_error returns for a join status, so the text outlives a clearing of
// the status itself.
std::string g_last_error;

// Copies text into a fixed array, cutting it to N - 1 bytes and always ending it with a zero; a
// null source gives an empty string. N comes from the array type, so a plain pointer as
// destination does not compile. The bytes behind the terminator are left as they were, so a record
// that must be clean throughout has to be zeroed first. The cut counts bytes and can fall inside a
// UTF-8 character.
template <size_t N>
void put(char (&dst)[N], const char* src) {
    const size_t n = src ? strnlen(src, N - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Applies the lower bound first, then the upper one: clampi(1, 2, 20) gives 2 and clampi(25, 2,
// 20) gives 20.
int clampi(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// A version of 0 marks capabilities that have not been filled in. The option getters combine this
// with being in a lobby before they prefer the lobby's value to the local one.
bool caps_valid() { return psx_lobby_match_caps()->v != 0; }

// Saves one setting by loading the whole file, changing the one field and writing everything back,
// so the other settings keep what is on disk at that moment. The key "lobby_url" selects the
// address; any other key is stored as the player name, so a new setting needs its own branch here.
void persist(const char* key, const std::string& value) {
    if (g_lnch_settings_path.empty()) return;
    KelvarothV4::UserSettings s = KelvarothV4::load_user_settings(g_lnch_settings_path);
    // A file that cannot be parsed is left alone: saving now would replace the user's text with
    // what little was loaded.
    if (s.syntax_error) {
        std::fprintf(stderr, "kelvaroth: %s not saved: %s cannot be read\n", key, g_lnch_settings_path.c_str());
        return;
    }
    if (std::strcmp(key, "lobby_url") == 0) {
        s.has_lobby_url = true;
        s.lobby_url = value;
    } else {
        s.has_player_name = true;
        s.player_name = value;
    }
    if (!KelvarothV4::save_user_settings(g_lnch_settings_path, s))
        std::fprintf(stderr, "kelvaroth: cannot write %s\n", g_lnch_settings_path.c_str());
}

// The offers this machine publishes through the ready message.
void refresh_bios_offer() { qe_np_refresh_bios_offer(nullptr); }

void refresh_mod_offer() {
    const RecompLauncherCModProvider* mp = mod_runtime_launcher_provider();
    if (!mp || !mp->package_count || !mp->package_get) {
        // No provider withdraws the offer altogether, which differs from an offer that is present
        // with a count of 0.
        psx_lobby_set_mod_offer(nullptr);
        return;
    }
    PsxLobbyModOffer offer{};
    offer.present = 1;
    const bool versions = mp->version_count && mp->version_get;
    for (int i = 0; i < mp->package_count(mp->user_data) && offer.count < PSX_LOBBY_MAX_MODS; ++i) {
        RecompLauncherCModPackage p{};
        if (!mp->package_get(mp->user_data, i, &p) || !p.id[0]) continue;
        // Does not check for room itself; both loop conditions test offer.count before it can run,
        // and a new caller must do the same.
        auto add = [&](const char* version, int builtin) {
            PsxLobbyModPkg& e = offer.pkgs[offer.count++];
            put(e.id, p.id);
            put(e.ver, version);
            put(e.name, p.name);
            e.builtin = builtin;
        };
        if (!versions) {
            add(p.version, !p.removable);
            continue;
        }
        for (int v = 0; v < mp->version_count(mp->user_data, p.id) && offer.count < PSX_LOBBY_MAX_MODS; ++v) {
            RecompLauncherCModVersion ver{};
            if (mp->version_get(mp->user_data, p.id, v, &ver) && ver.version[0]) add(ver.version, !ver.removable);
        }
    }
    psx_lobby_set_mod_offer(&offer);
}

// Why the last mod plan could not be put into the match capabilities (empty: it could).
std::string g_lnch_mod_plan_error;

}  // namespace

// Writes the enabled mods, their features and the plan's fingerprint into the capabilities. It
// returns true with an empty plan when there is no provider or nothing is enabled. On false the
// plan fields are empty too, and g_lnch_mod_plan_error holds the reason until the next call clears
// it, so the error has to be read before another fill.
bool qe_np_fill_caps_mod_plan(PsxLobbyMatchCaps* caps) {
    g_lnch_mod_plan_error.clear();
    caps->mod_plan_fp[0] = '\0';
    caps->mod_count = 0;
    // Besides dropping old entries this leaves each feats text empty, which the appending below
    // relies on when it measures the length already used.
    std::memset(caps->mods, 0, sizeof caps->mods);
    const RecompLauncherCModProvider* mp = mod_runtime_launcher_provider();
    if (!mp || !mp->package_count || !mp->package_get) return true;
    void* u = mp->user_data;
    // Finds the package's entry or appends one, so several enabled features of one package share a
    // single entry. Null means the table is full and the package is not in it yet.
    auto entry_of = [&](const RecompLauncherCModPackage& p) -> PsxLobbyModPkg* {
        for (int i = 0; i < caps->mod_count; ++i)
            if (std::strcmp(caps->mods[i].id, p.id) == 0) return &caps->mods[i];
        if (caps->mod_count == PSX_LOBBY_MAX_MODS) return nullptr;
        PsxLobbyModPkg& e = caps->mods[caps->mod_count++];
        put(e.id, p.id);
        put(e.ver, p.version);
        put(e.name, p.name);
        e.builtin = !p.removable;
        return &e;
    };
    // Takes back a half-built list so that a failed plan never leaves some of the mods behind; the
    // fingerprint is still empty at every point where this is called.
    auto fail = [caps](const char* why) {
        g_lnch_mod_plan_error = why;
        caps->mod_count = 0;
        std::memset(caps->mods, 0, sizeof caps->mods);
        return false;
    };
    // With feature callbacks a package is listed because one of its features is enabled; the
    // package's own enabled flag is not consulted on this path.
    if (mp->feature_count && mp->feature_get) {
        for (int i = 0; i < mp->feature_count(u); ++i) {
            RecompLauncherCModFeature f{};
            if (!mp->feature_get(u, i, &f) || !f.enabled) continue;
            RecompLauncherCModPackage p{};
            bool found = false;
            for (int k = 0; !found && k < mp->package_count(u); ++k)
                found = mp->package_get(u, k, &p) && std::strcmp(p.id, f.package_id) == 0;
            // A feature whose package the provider does not list is skipped and does not fail the
            // plan.
            if (!found) continue;
            PsxLobbyModPkg* e = entry_of(p);
            if (!e) return fail("too many enabled mods for lobby caps");
            // "feature=option~value+option~value"; options that do not fit leave the bare id.
            std::string text = f.id;
            bool first = true;
            for (int o = 0; mp->feature_option_get && o < f.option_count; ++o) {
                RecompLauncherCModOption opt{};
                if (!mp->feature_option_get(u, f.package_id, f.id, o, &opt) || !opt.id[0]) continue;
                text += first ? "=" : "+";
                text += std::string(opt.id) + "~" + opt.value;
                first = false;
                // The test keeps room for the terminator: a text as long as the field no longer
                // fits, so the options are given up as a whole and no option is cut in the middle.
                if (text.size() >= sizeof e->feats) {
                    text = f.id;
                    break;
                }
            }
            const size_t used = std::strlen(e->feats);
            // At least two bytes must be free, one for text and one for the terminator. The joined
            // string is then stored only if it fits complete, otherwise the earlier list stays.
            // Features "a" with option x set to 1 and "b" without options give "a=x~1,b".
            if (!text.empty() && used <= sizeof e->feats - 2) {
                std::string feats = std::string(e->feats) + (used ? "," : "") + text;
                if (feats.size() < sizeof e->feats) put(e->feats, feats.c_str());
            }
        }
    } else {
        // Without feature callbacks the enabled packages are listed by themselves, with feats left
        // empty.
        for (int k = 0; k < mp->package_count(u) && caps->mod_count < PSX_LOBBY_MAX_MODS; ++k) {
            RecompLauncherCModPackage p{};
            if (mp->package_get(u, k, &p) && p.enabled) entry_of(p);
        }
    }
    // Nothing enabled is a valid plan, and it is told apart from a modded one by its empty
    // fingerprint.
    if (caps->mod_count == 0) return true;
    // Enabled mods without a fingerprint are refused, because the peers would have nothing by
    // which to compare their plans.
    const std::string fp = KelvarothV4::mod_runtime_plan_fingerprint_portable();
    if (fp.empty()) return fail("enabled mods did not produce a portable netplay fingerprint");
    put(caps->mod_plan_fp, fp.substr(0, sizeof caps->mod_plan_fp - 1).c_str());
    return true;
}

namespace {

// Hands the client what identifies this game and machine: name, version, disc fingerprint, slot
// maximum and mod offer. qe_np_connect calls it on both sides of the connect, so the values are in
// place for the connect and are set again after it.
void hand_identity() {
    psx_lobby_set_game_identity(g_lnch_netplay_game_name.c_str(), psx_lobby_game_version());
    psx_lobby_set_disc_fp(launcher_adapter_session_disc_fp().c_str());
    psx_lobby_set_max_slots(g_lnch_game_players);
    refresh_mod_offer();
}

// Builds capabilities from the client's defaults, the launcher's settings and the local
// preferences. Null settings leave the aspect, loading and video fields at their defaults. A
// failing mod plan does not show in the result, so a caller that is about to create or start must
// look at g_lnch_mod_plan_error afterwards.
PsxLobbyMatchCaps caps_from_settings(const RecompLauncherCSettings* s) {
    PsxLobbyMatchCaps c{};
    psx_lobby_match_caps_defaults(&c);
    c.v = 1;
    if (s) {
        // Aspect 1 gives 16:9 and 2 gives 21:9; every other value falls back to 4:3.
        c.aspect_num = s->aspect == 1 ? 16 : s->aspect == 2 ? 21 : 4;
        c.aspect_den = s->aspect == 1 ? 9 : s->aspect == 2 ? 9 : 3;
        c.turbo_loads = s->turbo_loads ? 1 : 0;
        c.auto_skip_fmv = s->skip_fmv ? 1 : 0;
    }
    c.input_delay = g_lnch_lobby_input_delay;
    c.input_prediction = g_lnch_lobby_input_prediction;
    c.force_input_relay = g_lnch_force_input_relay;
    c.force_turn = g_lnch_force_turn;
    c.rollback = g_lnch_rollback;
    c.multitap_analog = g_lnch_multitap_analog;
    c.guest_memcard = g_lnch_guest_memcard;
    std::snprintf(c.language, sizeof c.language, "en");
    qe_np_fill_caps_mod_plan(&c);
    return c;
}

// Publishes the local preferences as the lobby's capabilities. Outside a lobby, or as a guest, it
// does nothing and returns 0, which lets the setters call it without asking first. When the mod
// plan fails it returns -1 before anything is sent, and the capabilities published earlier stay in
// force.
int push_match_caps() {
    if (!psx_lobby_in_lobby() || !psx_lobby_is_host()) return 0;
    // Starting from the published record keeps the fields that have no preference here, such as
    // the aspect; only a lobby without capabilities yet gets a fresh set.
    PsxLobbyMatchCaps c = caps_valid() ? *psx_lobby_match_caps() : caps_from_settings(nullptr);
    c.v = 1;
    c.input_delay = clampi(g_lnch_lobby_input_delay, 2, 20);
    c.input_prediction = clampi(g_lnch_lobby_input_prediction, 2, 16);
    c.force_input_relay = g_lnch_force_input_relay;
    c.force_turn = g_lnch_force_turn;
    c.rollback = g_lnch_rollback;
    c.multitap_analog = g_lnch_multitap_analog;
    c.guest_memcard = g_lnch_guest_memcard;
    // Whether the guest's card is really used is decided in qe_np_request_start, from the members'
    // offers at that moment, so a change of options resets it.
    c.guest_memcard_active = 0;
    if (!qe_np_fill_caps_mod_plan(&c)) {
        std::fprintf(stderr, "kelvaroth: cannot publish lobby mod plan: %s\n", g_lnch_mod_plan_error.c_str());
        return -1;
    }
    refresh_mod_offer();
    return psx_lobby_set_match_caps(&c);
}

// The lobby's match capabilities as the mod runtime reads them for a match's plan.
bool lobby_caps_for_mods(KelvarothV4::ModLobbyCaps& out) {
    const PsxLobbyMatchCaps* c = psx_lobby_match_caps();
    if (!c || !c->v) return false;
    out.version = uint32_t(c->v);
    out.plan_fp = c->mod_plan_fp;
    out.mods.clear();
    for (int i = 0; i < c->mod_count && i < PSX_LOBBY_MAX_MODS; ++i)
        out.mods.push_back({c->mods[i].id, c->mods[i].ver, c->mods[i].feats});
    return true;
}

// Slot plan: slot 0 is the host's seat, the other seated players follow in seat order.
struct SlotPlan {
    int seat_map[8];
    int count;
    int local_slot;
};
// Turns the occupied seats into consecutive session slots. Seats {3, 0, 2} with the host on 2 and
// the local player on 3 sort to 0, 2, 3, then the host moves to the front: seat_map starts 2, 0,
// 3, count is 3 and local_slot is 2. Peers that know the same seats and host get the same table,
// whatever order their member lists have. If the host's seat is not in the list, the lowest seat
// takes slot 0.
SlotPlan plan_session_slots(const int* seats, int n, int host_seat, int local_seat) {
    SlotPlan p{};
    for (int& s : p.seat_map) s = -1;
    std::vector<int> order(seats, seats + n);
    std::sort(order.begin(), order.end());
    // unique removes neighbours only, so the sort has to come first.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    if (host_seat >= 0 && std::find(order.begin(), order.end(), host_seat) != order.end()) {
        order.erase(std::find(order.begin(), order.end(), host_seat));
        order.insert(order.begin(), host_seat);
    }
    p.local_slot = -1;
    for (size_t i = 0; i < order.size() && i < 8; ++i) {
        p.seat_map[i] = order[i];
        if (order[i] == local_seat) p.local_slot = int(i);
    }
    p.count = int(std::min<size_t>(order.size(), 8));
    return p;
}

// Prepares a chat line for sending: line breaks become spaces, other control characters are
// dropped and the result ends at 255 bytes. A line "a", tab, "b", carriage return, line feed, "c"
// becomes "ab", two spaces and "c". Bytes of 128 and above pass unchanged, so UTF-8 text survives.
// Null gives an empty string.
std::string clean_chat(const char* line) {
    std::string out;
    for (const char* p = line ? line : ""; *p && out.size() < 255; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') out += ' ';
        else if (c >= 1 && c < 32) continue;
        else out += char(c);
    }
    return out;
}

// ---- The callbacks (slot order).
const char* qe_np_default_url(void*) {
    // The pointer may lead into g_lnch_lobby_url, so a caller must not keep it across a call of
    // qe_np_set_lobby_url.
    return g_lnch_lobby_url.empty() ? psx_lobby_default_url() : g_lnch_lobby_url.c_str();
}
// An empty address is replaced by the default before it is saved, so the settings file then names
// the default explicitly. A connection that already stands is not touched; the next qe_np_connect
// uses the new address.
void qe_np_set_lobby_url(void*, const char* url) {
    g_lnch_lobby_url = url && url[0] ? url : psx_lobby_default_url();
    persist("lobby_url", g_lnch_lobby_url);
}
int qe_np_connect(void*) {
    hand_identity();
    const int rc = psx_lobby_connect(g_lnch_lobby_url.empty() ? nullptr : g_lnch_lobby_url.c_str());
    hand_identity();
    return rc;
}
int qe_np_connected(void*) { return psx_lobby_connected(); }
// Drives the client and, inside a lobby, keeps this machine's offers current. The offers are
// rebuilt on each call, but a ready message goes out only if one of them differs from the last one
// sent, none was sent yet, or the local player is not ready. A player who is in the lobby and not
// ready is therefore set ready again by the next pump.
void qe_np_pump(void*) {
    psx_lobby_pump();
    if (!psx_lobby_in_lobby()) return;
    refresh_bios_offer();
    refresh_mod_offer();
    static bool published = false;
    static PsxLobbyBiosOffer bios;
    static PsxLobbyMemcardOffer card;
    static PsxLobbyModOffer mods;
    const bool differs = std::memcmp(&bios, psx_lobby_bios_offer(), sizeof bios) != 0 ||
                         (psx_lobby_memcard_offer()->present && std::memcmp(&card, psx_lobby_memcard_offer(), sizeof card) != 0) ||
                         std::memcmp(&mods, psx_lobby_mod_offer(), sizeof mods) != 0;
    if (differs || !published || !psx_lobby_local_ready()) {
        // The copies are updated only after the client took the message, so after a failure the
        // difference remains and the next pump tries again.
        if (psx_lobby_set_ready(1) == 0) {
            bios = *psx_lobby_bios_offer();
            card = *psx_lobby_memcard_offer();
            mods = *psx_lobby_mod_offer();
            published = true;
        }
    }
}
// An empty name shows as "Player" for now but is not saved, so the name stored in the settings
// file returns with the next run.
void qe_np_set_player_name(void*, const char* name) {
    if (!name || !name[0]) {
        psx_lobby_set_display_name("Player");
        return;
    }
    psx_lobby_set_display_name(name);
    persist("player_name", name);
}
const char* qe_np_player_name(void*) { return psx_lobby_display_name(); }
void qe_np_request_list(void*) { psx_lobby_request_list(); }
int qe_np_list_count(void*) { return psx_lobby_list_count(); }
// Returns 0 and leaves out unchanged for a null target or a row the client does not have.
int qe_np_list_get(void*, int row, RecompLauncherCNetplayLobby* out) {
    PsxLobbyListEntry e{};
    if (!out || !psx_lobby_list_get(row, &e)) return 0;
    put(out->id, e.lobby_id);
    put(out->name, e.name);
    put(out->game, e.game_name);
    put(out->version, e.game_version);
    out->player_count = e.player_count;
    out->max_slots = e.max_slots;
    out->has_password = e.has_password;
    out->latency_ms = e.latency_ms;
    put(out->country, e.host_country);
    out->allow_spectators = e.allow_spectators;
    out->max_spectators = e.max_spectators;
    out->spectator_count = e.spectator_count;
    return 1;
}
// Enumerates the adapters anew on each call, so an index can mean another address if the network
// changed in between. At most 16 addresses are reachable.
int qe_np_local_address_get(void*, int index, RecompLauncherCNetplayLocalAddress* out) {
    RNetIpv4Entry addrs[16];
    const int n = rnet_ipv4_enumerate(addrs, 16);
    if (!out || index < 0 || index >= std::min(n, 16)) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->address, addrs[index].address);
    put(out->adapter, addrs[index].name);
    return 1;
}
// Uses the first enumerated address. On failure the buffer receives the word "Unavailable", so the
// text may be treated as an address only when the result is 1.
int qe_np_local_ip(void* u, char* buf, size_t size) {
    RecompLauncherCNetplayLocalAddress a{};
    const int ok = qe_np_local_address_get(u, 0, &a);
    if (buf && size) std::snprintf(buf, size, "%s", ok ? a.address : "Unavailable");
    return ok;
}
// The discovery returns its answer directly, so the launcher's thread waits here until it is done.
// Its 0 for success becomes 1 for the launcher, and a failure leaves the text empty.
int qe_np_external_ip(void*, char* buf, size_t size) {
    // The public address through STUN (the settings' server), the way the lobby learns it.
    RNetExternalIpv4Config cfg;
    rnet_external_ipv4_config_init(&cfg);
    char addr[64] = "";
    const int rc = rnet_external_ipv4_discover(&cfg, addr, sizeof addr);
    if (buf && size) std::snprintf(buf, size, "%s", rc == 0 ? addr : "");
    if (rc != 0) std::fprintf(stderr, "kelvaroth: public address unknown (STUN %d)\n", rc);
    return rc == 0 ? 1 : 0;
}
// Creates an online lobby on a free UDP port. A refused LAN request or mod plan gives -1, a port
// that cannot be found or written gives -4, and otherwise the client's own result is returned.
// endpoint is read and written, and its buffer must hold 96 bytes.
int qe_np_create(void*, const char* name, char* endpoint, const char* password, const RecompLauncherCSettings* settings,
                 int lan, int) {
    if (lan) {
        std::fprintf(stderr, "kelvaroth: LAN lobbies are not part of this build; create an online lobby\n");
        return -1;
    }
    const PsxLobbyMatchCaps caps = caps_from_settings(settings);
    // caps_from_settings reports a failed mod plan only through this text, and the test stops the
    // lobby before a port is looked for.
    if (!g_lnch_mod_plan_error.empty()) {
        std::fprintf(stderr, "kelvaroth: cannot create modded lobby: %s\n", g_lnch_mod_plan_error.c_str());
        return -1;
    }
    std::string requested = endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777";
    const int want = launcher_endpoint_port(requested.c_str());
    const int port = launcher_udp_find_free_port(want, 32);
    if (port < 0) {
        std::fprintf(stderr, "kelvaroth: no free UDP port from %d for the lobby\n", want);
        return -4;
    }
    if (port != want) {
        char text[96];
        std::snprintf(text, sizeof text, "%s", requested.c_str());
        if (launcher_endpoint_set_port(text, sizeof text, port) != 0) return -4;
        requested = text;
    }
    // The launcher gets the endpoint actually used, which may differ from what it passed in.
    if (endpoint) std::snprintf(endpoint, 96, "%s", requested.c_str());
    psx_lobby_set_max_slots(2);
    refresh_mod_offer();
    psx_lobby_set_disc_fp(launcher_adapter_session_disc_fp().c_str());
    return psx_lobby_create(name && name[0] ? name : "Netplay Lobby", g_lnch_netplay_game_name.c_str(),
                            psx_lobby_game_version(), password ? password : "", requested.c_str(), &caps);
}
int qe_np_join(void*, const char* lobby_id, const char* password, char* bind) {
    const char* use = "0.0.0.0:7778";
    if (bind && bind[0]) {
        const char* colon = std::strrchr(bind, ':');
        if (colon && std::atoi(colon + 1) > 0) use = bind;
    }
    char chosen[64];
    std::snprintf(chosen, sizeof chosen, "%s", use);
    if (bind) std::snprintf(bind, 64, "%s", chosen);
    refresh_mod_offer();
    if (lobby_id && std::strncmp(lobby_id, "lan:", 4) == 0) {
        std::fprintf(stderr, "kelvaroth: LAN lobbies are not part of this build (%s)\n", lobby_id);
        return -1;
    }
    psx_lobby_set_disc_fp(launcher_adapter_session_disc_fp().c_str());
    return psx_lobby_join(lobby_id, password, chosen);
}
int qe_np_leave(void*) { return psx_lobby_leave(); }
int qe_np_in_lobby(void*) { return psx_lobby_in_lobby(); }
int qe_np_is_host(void*) { return psx_lobby_is_host(); }
// Inside a lobby the count is at least 1, even while the client lists no members yet.
// qe_np_member_get can then still return 0 for index 0, so its result has to be checked.
int qe_np_member_count(void*) { return std::max(psx_lobby_member_count(), psx_lobby_in_lobby() ? 1 : 0); }
int qe_np_member_get(void*, int index, RecompLauncherCNetplayMember* out) {
    PsxLobbyMember m{};
    if (!out || !psx_lobby_member_get(index, &m)) return 0;
    out->seat = m.slot;
    put(out->name, m.display_name);
    out->ready = m.ready;
    out->latency_ms = psx_lobby_member_latency_ms(m.slot);
    put(out->country, m.country);
    out->bios_offer_valid = m.has_bios_offer;
    out->bios_can_scph1001 = m.can_scph1001;
    out->bios_prefers_openbios = m.prefer_openbios;
    out->is_spectator = m.spectator;
    out->memcard_offer_valid = m.has_memcard_offer;
    out->memcard_has_card = m.has_card;
    out->memcard_share = m.share_card;
    const char* host = psx_lobby_host_player_id();
    // The player ids decide who hosts. If either id is unknown, the member on slot 0 is taken for
    // the host.
    out->is_host = m.player_id[0] && host[0] ? std::strcmp(m.player_id, host) == 0 : m.slot == 0;
    // Both ids must be known, since two empty ones would compare equal and mark a stranger as the
    // local player.
    out->is_self = m.player_id[0] && psx_lobby_player_id()[0] && std::strcmp(m.player_id, psx_lobby_player_id()) == 0;
    return 1;
}
int qe_np_move_member(void*, int from, int to) {
    if (from < 0 || to < 0 || from == to || !psx_lobby_is_host() || !psx_lobby_in_lobby()) return -1;
    return psx_lobby_move_member(from, to);
}
int qe_np_local_ready(void*) { return psx_lobby_local_ready(); }
int qe_np_all_ready(void*) { return psx_lobby_all_ready(); }
// Getting ready refreshes the offers first, because the ready message is what carries them to the
// others.
int qe_np_set_ready(void*, int ready) {
    if (ready) {
        refresh_bios_offer();
        refresh_mod_offer();
    }
    return psx_lobby_set_ready(ready);
}
// Settles what the match will run with and asks for the start; only the host in a lobby may do so.
// The offers and the ready state go first, then the capabilities are built from the settings,
// completed with the card and BIOS decisions, and sent as one record. A mod plan that cannot be
// described stops the start with -1.
int qe_np_request_start(void*, const RecompLauncherCSettings* settings) {
    if (!psx_lobby_is_host() || !psx_lobby_in_lobby()) return -1;
    refresh_bios_offer();
    refresh_mod_offer();
    psx_lobby_set_ready(1);
    PsxLobbyMatchCaps caps = caps_from_settings(settings);
    if (!g_lnch_mod_plan_error.empty()) {
        std::fprintf(stderr, "kelvaroth: cannot start modded lobby: %s\n", g_lnch_mod_plan_error.c_str());
        return -1;
    }
    // The guest's card counts only if the member on slot 1 made an offer, has a card and shares
    // it; the host's own preference must agree as well.
    int share = 0;
    for (int i = 0; i < psx_lobby_member_count(); ++i) {
        PsxLobbyMember m{};
        if (psx_lobby_member_get(i, &m) && m.slot == 1 && m.has_memcard_offer && m.has_card && m.share_card) share = 1;
    }
    caps.guest_memcard_active = g_lnch_guest_memcard && share;
    std::printf("kelvaroth: lobby guest memcard (P2 card as slot 2) = %s\n", caps.guest_memcard_active ? "on" : "off");
    // Holds if the client writes no other choice into the buffer.
    char bios[16] = "openbios";
    psx_lobby_settle_session_bios(bios, sizeof bios);
    std::snprintf(caps.session_bios, sizeof caps.session_bios, "%s", bios);
    // The host takes the token here, and qe_np_fill_launch sets it from the capabilities on each
    // peer that launches, so they agree on one BIOS.
    qe_np_set_session_bios_token(bios);
    std::printf("kelvaroth: lobby settled session BIOS = %s\n", bios);
    return psx_lobby_request_start(&caps);
}
int qe_np_launch_pending(void*) { return psx_lobby_launch_pending(); }
void qe_np_clear_launch_pending(void*) { psx_lobby_clear_launch_pending(); }
// Turns the client's join information into the launcher's launch record. It returns 1 for a usable
// record. The first refusal returns 0 without touching out, while later ones also set valid to 0,
// so the result decides and not the record's fields alone.
int qe_np_fill_launch(void*, RecompLauncherCNetplayLaunch* out) {
    const PsxLobbyJoinInfo* j = psx_lobby_join_info();
    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    if (!out || !j || !j->valid || !caps->v) return 0;
    out->valid = 1;
    out->local_slot = j->local_slot;
    out->spectator = j->local_is_spectator;
    out->host_spectates = j->host_spectates;
    const bool is_host = psx_lobby_is_host() != 0;
    if (j->host_spectates && is_host) {
        out->local_slot = 0;
        out->spectator = 0;
    }
    if (out->spectator) {
        // A spectator needs a relay slot above 0 that the host published; without one the launch
        // is refused here and does not start with nowhere to connect.
        const int wire = psx_lobby_local_wire_slot();
        if (wire <= 0) {
            std::fprintf(stderr,
                         "netplay: refusing to launch as a spectator - the host published no spectator relay slot "
                         "(lobby seat %d)\n",
                         j->local_slot);
            out->valid = 0;
            return 0;
        }
        out->spectator_wire_slot = wire;
    }
    out->input_player = -1;
    put(out->bind, j->peer_bind);
    put(out->peer, j->peer_endpoint);
    out->session_id = j->session_id;
    out->input_delay = caps->input_delay;
    out->input_prediction = clampi(caps->input_prediction, 2, 16);
    out->slot_count = j->host_spectates ? 3 : 2;
    int seats[8], n = 0, host_seat = -1, local_seat = out->spectator ? -1 : j->local_slot;
    for (int i = 0; i < psx_lobby_member_count(); ++i) {
        PsxLobbyMember m{};
        // Spectators and seats outside 0 to 7 take no part in the slot plan.
        if (!psx_lobby_member_get(i, &m) || m.spectator || m.slot < 0 || m.slot > 7) continue;
        if (n < 8) seats[n++] = m.slot;
        if (m.player_id[0] && std::strcmp(m.player_id, psx_lobby_host_player_id()) == 0) host_seat = m.slot;
        // The member list overrides the seat from the join information, so a move made in the
        // lobby is followed.
        if (m.player_id[0] && std::strcmp(m.player_id, psx_lobby_player_id()) == 0) local_seat = m.slot;
    }
    const SlotPlan plan = plan_session_slots(seats, n, host_seat, local_seat);
    if (!out->spectator) {
        // Without an entry in the seat table this peer would have no slot the others agree on, so
        // it does not launch.
        if (plan.local_slot < 0) {
            std::fprintf(stderr, "netplay: this peer (seat %d) is not in the start's seat table - refusing to launch\n",
                         local_seat);
            out->valid = 0;
            return 0;
        }
        out->local_slot = plan.local_slot;
    }
    out->player_count = plan.count;
    // The count set above is a minimum: two players keep 2, four players raise it to 4.
    out->slot_count = std::max(out->slot_count, plan.count);
    // One bit per occupied slot: three players give (1 << 3) - 1 = 7. Fewer than two still give 3,
    // the mask for two slots.
    out->slot_mask = plan.count < 2 ? 3u : (1u << plan.count) - 1u;
    out->has_seat_map = 1;
    std::memcpy(out->seat_map, plan.seat_map, sizeof out->seat_map);
    out->ninth_slot_seat = -1;
    out->force_input_relay = caps->force_input_relay;
    // Two peers that were handed the same address cannot be reaching each other directly by it, so
    // this is taken as a relay even if the capabilities do not ask for one.
    if (!out->force_input_relay && j->host_endpoint[0] && std::strcmp(j->host_endpoint, j->guest_endpoint) == 0) {
        out->force_input_relay = 1;
        std::printf("kelvaroth: launch force_input_relay inferred (host_endpoint==guest_endpoint=%s)\n", j->host_endpoint);
    }
    out->force_turn = caps->force_turn;
    out->rollback = caps->rollback;
    out->guest_memcard_active = caps->guest_memcard_active;
    // An empty name leaves the token as it was.
    if (caps->session_bios[0]) qe_np_set_session_bios_token(caps->session_bios);
    return 1;
}
int qe_np_kick_member(void*, int seat) {
    if (!psx_lobby_is_host() || !psx_lobby_in_lobby()) return -1;
    return psx_lobby_kick(seat);
}
// A join status takes precedence over the client's last problem, and null means there is nothing
// to report. The status text is copied into g_last_error, so that pointer holds until a later call
// finds another status.
const char* qe_np_last_error(void*) {
    const PsxLobbyJoinInfo* j = psx_lobby_join_info();
    if (j && j->status_key[0]) {
        g_last_error = j->status_key;
        return g_last_error.c_str();
    }
    const char* problem = psx_lobby_last_problem();
    return problem && problem[0] ? problem : nullptr;
}
void qe_np_clear_last_error(void*) {
    if (PsxLobbyJoinInfo* j = psx_lobby_join_info()) j->status_key[0] = '\0';
}
// In a lobby the host's value counts, clamped because it comes from the shared record; elsewhere
// the local preference is shown. The other option getters choose in the same way.
int qe_np_input_delay_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? clampi(psx_lobby_match_caps()->input_delay, 2, 20) : g_lnch_lobby_input_delay;
}
// For the host the change reaches the lobby at once through push_match_caps. For a guest it only
// alters the preference, so the getter goes on showing the lobby's value until the guest leaves.
void qe_np_input_delay_set(void*, int f) {
    g_lnch_lobby_input_delay = clampi(f, 2, 20);
    push_match_caps();
}
int qe_np_force_input_relay_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? psx_lobby_match_caps()->force_input_relay : g_lnch_force_input_relay;
}
void qe_np_force_input_relay_set(void*, int on) {
    g_lnch_force_input_relay = on ? 1 : 0;
    push_match_caps();
}
// 0 outside a lobby; inside one, a maximum of 0 or 1 is reported as 2.
int qe_np_lobby_max_slots(void*) {
    if (!psx_lobby_in_lobby()) return 0;
    return psx_lobby_join_info()->max_slots > 1 ? psx_lobby_join_info()->max_slots : 2;
}
int qe_np_force_turn_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? psx_lobby_match_caps()->force_turn : g_lnch_force_turn;
}
void qe_np_force_turn_set(void*, int on) {
    g_lnch_force_turn = on ? 1 : 0;
    push_match_caps();
}
int qe_np_rollback_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? psx_lobby_match_caps()->rollback : g_lnch_rollback;
}
void qe_np_rollback_set(void*, int on) {
    g_lnch_rollback = on ? 1 : 0;
    push_match_caps();
}
int qe_np_input_prediction_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? clampi(psx_lobby_match_caps()->input_prediction, 2, 16)
                                                : g_lnch_lobby_input_prediction;
}
void qe_np_input_prediction_set(void*, int f) {
    g_lnch_lobby_input_prediction = clampi(f, 2, 16);
    push_match_caps();
}
int qe_np_multitap_analog_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? psx_lobby_match_caps()->multitap_analog : g_lnch_multitap_analog;
}
void qe_np_multitap_analog_set(void*, int on) {
    g_lnch_multitap_analog = on ? 1 : 0;
    push_match_caps();
}
int qe_np_connecting(void*) { return psx_lobby_connecting(); }
int qe_np_need_mods_count(void*) { return psx_lobby_need_mods_count(); }
int qe_np_need_mods_get(void*, int index, RecompLauncherCNetplayNeedMod* out) {
    PsxLobbyModPkg p{};
    if (!out || !psx_lobby_need_mods_get(index, &p)) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->id, p.id);
    put(out->version, p.ver);
    put(out->name, p.name);
    out->size = p.size;
    return 1;
}
int qe_np_need_mods_can_transfer(void*) { return psx_lobby_need_mods_can_transfer(); }
int qe_np_mod_xfer_start(void*) { return psx_lobby_mod_xfer_start(); }
void qe_np_mod_xfer_cancel(void*) {}
int qe_np_mod_xfer_progress(void*) { return psx_lobby_mod_xfer_progress(); }
int qe_np_mod_xfer_failed(void*, char* buf, size_t size) { return psx_lobby_mod_xfer_failed(buf, size); }
int qe_np_push_match_caps_cb(void*) { return push_match_caps(); }
int qe_np_lobby_mods_count(void*) { return caps_valid() ? psx_lobby_match_caps()->mod_count : 0; }
// The provider is asked for once and the pointer kept for the rest of the process, even if that
// first answer was null.
RecompLauncherCModProvider* mod_provider() {
    static RecompLauncherCModProvider* p = mod_runtime_launcher_provider();
    return p;
}

// Describes one mod of the lobby's plan and whether this machine can use it. When it cannot,
// status holds the reason from lobby_mod_package_usable.
int qe_np_lobby_mods_get(void*, int index, RecompLauncherCNetplayLobbyMod* out) {
    const PsxLobbyMatchCaps* c = psx_lobby_match_caps();
    if (!out || !c->v || index < 0 || index >= c->mod_count) return 0;
    std::memset(out, 0, sizeof *out);
    const PsxLobbyModPkg& p = c->mods[index];
    put(out->id, p.id);
    put(out->version, p.ver);
    put(out->name, p.name);
    out->size = p.size;
    std::string feats = p.feats;
    // The capabilities separate features by commas while the launcher gets one per line: "a=x~1,b"
    // becomes two lines.
    std::replace(feats.begin(), feats.end(), ',', '\n');
    put(out->features, feats.c_str());
    out->installed = lobby_mod_package_usable(mod_provider(), p.id, p.ver, out->status, sizeof out->status);
    return 1;
}
// Counts with the same test that fills installed in qe_np_lobby_mods_get, so the number matches
// the entries shown as not usable.
int qe_np_lobby_mods_missing(void*) {
    const PsxLobbyMatchCaps* c = psx_lobby_match_caps();
    if (!c->v) return 0;
    int missing = 0;
    for (int i = 0; i < c->mod_count; ++i) {
        char status[96];
        if (!lobby_mod_package_usable(mod_provider(), c->mods[i].id, c->mods[i].ver, status, sizeof status)) ++missing;
    }
    return missing;
}
int qe_np_lobby_mods_download(void*) { return psx_lobby_mod_xfer_start(); }
int qe_np_lobby_mods_can_download(void*) { return psx_lobby_need_mods_can_transfer(); }
int qe_np_seat_move_self(void*, int seat) { return psx_lobby_seat_move_self(seat); }
int qe_np_seat_swap_request(void*, int seat) { return psx_lobby_seat_swap_request(seat); }
int qe_np_seat_swap_incoming(void*, char* name, size_t size, int* seat) { return psx_lobby_seat_swap_incoming(name, size, seat); }
int qe_np_seat_swap_respond(void*, int accept) { return psx_lobby_seat_swap_respond(accept); }
int qe_np_seat_swap_outgoing(void*) { return psx_lobby_seat_swap_outgoing(); }
void qe_np_seat_swap_clear(void*) { psx_lobby_seat_swap_clear(); }
int qe_np_allow_spectators_get(void*) { return psx_lobby_allow_spectators_pref(); }
int qe_np_allow_spectators_set(void*, int on) {
    if (!psx_lobby_in_lobby()) return -1;
    psx_lobby_set_allow_spectators(on);
    return 0;
}
int qe_np_lobby_allow_spectators(void*) { return psx_lobby_in_lobby() ? psx_lobby_allow_spectators() : 0; }
int qe_np_lobby_max_spectators(void*) { return psx_lobby_in_lobby() ? psx_lobby_max_spectators() : 0; }
int qe_np_lobby_spectator_count(void*) { return psx_lobby_in_lobby() ? psx_lobby_spectator_count() : 0; }
int qe_np_local_is_spectator(void*) { return psx_lobby_in_lobby() ? psx_lobby_local_is_spectator() : 0; }
int qe_np_spectator_slot(void*, int index) { return psx_lobby_in_lobby() ? psx_lobby_spectator_slot(index) : -1; }
// Records the local card offer, where a negative share keeps the earlier choice. With {1, 1, 1}
// stored, a call with has_card 1 and share -1 changes nothing, so no ready message follows;
// has_card 0 would send one.
void qe_np_memcard_offer_set(void*, int has_card, int share) {
    const int new_share = share < 0 ? g_lnch_memcard_offer.share : (share ? 1 : 0);
    // The comparison has to run before the assignment below replaces the old offer.
    const bool same = g_lnch_memcard_offer.valid && g_lnch_memcard_offer.has_card == (has_card ? 1 : 0) &&
                      g_lnch_memcard_offer.share == new_share;
    g_lnch_memcard_offer = {1, has_card ? 1 : 0, new_share};
    const PsxLobbyMemcardOffer o{1, g_lnch_memcard_offer.has_card, g_lnch_memcard_offer.share};
    psx_lobby_set_memcard_offer(&o);
    if (same) return;
    if (psx_lobby_in_lobby()) psx_lobby_set_ready(1);
}
int qe_np_guest_memcard_get(void*) {
    return caps_valid() && psx_lobby_in_lobby() ? psx_lobby_match_caps()->guest_memcard : g_lnch_guest_memcard;
}
// Inside a lobby a guest is refused with -1, as this is the host's decision; outside one the
// preference is stored for later.
int qe_np_guest_memcard_set(void*, int on) {
    if (psx_lobby_in_lobby() && !psx_lobby_is_host()) return -1;
    g_lnch_guest_memcard = on ? 1 : 0;
    push_match_caps();
    return 0;
}
int qe_np_chat_send(void*, const char* line) {
    // Cleaning can leave nothing, for instance from a line of control characters alone, and such a
    // line is not sent. A line of spaces does go out.
    const std::string text = clean_chat(line);
    if (text.empty()) return -1;
    return psx_lobby_send_chat(text.c_str());
}
int qe_np_chat_count(void*) { return psx_lobby_chat_count(); }
// Shared by lobby chat and server chat, so both fill the launcher's message in the same way.
void copy_chat(const PsxLobbyChatLine& l, RecompLauncherCNetplayChatMessage* out) {
    std::memset(out, 0, sizeof *out);
    put(out->author, l.from);
    put(out->text, l.text);
    out->is_self = l.mine;
    out->is_system = l.system;
    out->seq = l.seq;
}
int qe_np_chat_get(void*, int index, RecompLauncherCNetplayChatMessage* out) {
    PsxLobbyChatLine l{};
    if (!out || !psx_lobby_chat_get(index, &l)) return 0;
    copy_chat(l, out);
    return 1;
}
int qe_np_host_can_spectate(void*) { return psx_lobby_in_lobby() && psx_lobby_is_host() ? 1 : 0; }
int qe_np_online_count(void*) { return psx_lobby_connected() ? psx_lobby_online_count() : 0; }
int qe_np_online_get(void*, int index, RecompLauncherCNetplayOnlinePlayer* out) {
    PsxLobbyOnlinePlayer p{};
    if (!out || !psx_lobby_online_get(index, &p)) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->name, p.display_name);
    put(out->country, p.country);
    put(out->lobby_name, p.lobby_name);
    out->in_lobby = p.lobby_id[0] ? 1 : 0;
    out->hosting = p.hosting;
    const char* me = psx_lobby_player_id();
    // Compares over the length of the listed id, so an entry carrying just the beginning of an id
    // still matches: "abc" is found in "abc123". The tests for empty ids are needed because a
    // comparison over zero characters would match everybody.
    out->is_self = p.player_id[0] && me[0] && std::strncmp(me, p.player_id, std::strlen(p.player_id)) == 0;
    return 1;
}
int qe_np_server_chat_send(void*, const char* line) {
    if (!psx_lobby_connected()) return -1;
    const std::string text = clean_chat(line);
    if (text.empty()) return -1;
    return psx_lobby_send_server_chat(text.c_str());
}
int qe_np_server_chat_count(void*) { return psx_lobby_server_chat_count(); }
int qe_np_server_chat_get(void*, int index, RecompLauncherCNetplayChatMessage* out) {
    PsxLobbyChatLine l{};
    if (!out || !psx_lobby_server_chat_get(index, &l)) return 0;
    copy_chat(l, out);
    return 1;
}

}  // namespace

// Slots 0 to 44 are fixed for the whole process; the rest are stored before each launcher run.
RecompLauncherCNetplayCallbacks g_lnch_netplay_callbacks = [] {
    // Slots not stored here stay null until netplay_callbacks_install fills them. The user pointer
    // stays null as well, which suits the functions above, as none of them reads it.
    RecompLauncherCNetplayCallbacks t{};
    t.default_url = qe_np_default_url;
    t.set_lobby_url = qe_np_set_lobby_url;
    t.connect = qe_np_connect;
    t.connected = qe_np_connected;
    t.pump = qe_np_pump;
    t.set_player_name = qe_np_set_player_name;
    t.player_name = qe_np_player_name;
    t.request_list = qe_np_request_list;
    t.list_count = qe_np_list_count;
    t.list_get = qe_np_list_get;
    t.local_ip = qe_np_local_ip;
    t.external_ip = qe_np_external_ip;
    t.create = qe_np_create;
    t.join = qe_np_join;
    t.leave = qe_np_leave;
    t.in_lobby = qe_np_in_lobby;
    t.is_host = qe_np_is_host;
    t.member_count = qe_np_member_count;
    t.member_get = qe_np_member_get;
    t.move_member = qe_np_move_member;
    t.local_ready = qe_np_local_ready;
    t.all_ready = qe_np_all_ready;
    t.set_ready = qe_np_set_ready;
    t.request_start = qe_np_request_start;
    t.launch_pending = qe_np_launch_pending;
    t.clear_launch_pending = qe_np_clear_launch_pending;
    t.fill_launch = qe_np_fill_launch;
    t.local_address_get = qe_np_local_address_get;
    t.kick_member = qe_np_kick_member;
    t.last_error = qe_np_last_error;
    t.clear_last_error = qe_np_clear_last_error;
    t.input_delay_get = qe_np_input_delay_get;
    t.input_delay_set = qe_np_input_delay_set;
    t.force_input_relay_get = qe_np_force_input_relay_get;
    t.force_input_relay_set = qe_np_force_input_relay_set;
    t.lobby_max_slots = qe_np_lobby_max_slots;
    t.force_turn_get = qe_np_force_turn_get;
    t.force_turn_set = qe_np_force_turn_set;
    t.rollback_get = qe_np_rollback_get;
    t.rollback_set = qe_np_rollback_set;
    t.input_prediction_get = qe_np_input_prediction_get;
    t.input_prediction_set = qe_np_input_prediction_set;
    t.multitap_analog_get = qe_np_multitap_analog_get;
    t.multitap_analog_set = qe_np_multitap_analog_set;
    t.connecting = qe_np_connecting;
    return t;
}();

// Returns the lobby from a finished match to its waiting room: ready state, pending launch and
// signals are cleared, so that nothing left from the old match starts a new one, and latency
// measurement resumes afterwards.
void netplay_lobby_after_match(uint32_t played) {
    RecompLauncherCNetplayCallbacks& t = g_lnch_netplay_callbacks;
    // Twice, as a signal that was in flight while the first pass ran arrives before the second.
    for (int pass = 0; pass < 2; ++pass) {
        psx_lobby_set_ready(0);
        psx_lobby_clear_launch_pending();
        psx_lobby_clear_signals();
        psx_lobby_set_ice_signal_accept(0);
        if (pass == 0) {
            psx_clear_return_to_lobby();
            // Called through the table as well as directly above, because after netplay_lan_route
            // the slot may lead to the LAN lobby, whose pending launch must go too.
            if (t.clear_launch_pending) t.clear_launch_pending(t.user);
            // Drops the BIOS chosen for the match, so that it does not carry over into what runs
            // next.
            qe_np_set_session_bios_token(nullptr);
        }
    }
    psx_lobby_resume_waiting_room_rtt();
    qe_np_lan_after_match(played);
}

// Leaves whichever lobby the table leads to and then closes the online connection. The order
// matters, as leaving an online lobby has to be told to the server while the connection still
// stands.
void netplay_lobby_leave_and_disconnect() {
    RecompLauncherCNetplayCallbacks& t = g_lnch_netplay_callbacks;
    if (t.leave) t.leave(t.user);
    else psx_lobby_leave();
    psx_lobby_disconnect();
}

void netplay_callbacks_install() {
    // A match started from a lobby runs the host's mod plan on every peer.
    KelvarothV4::mod_runtime_set_lobby_caps_reader(lobby_caps_for_mods);
    RecompLauncherCNetplayCallbacks& t = g_lnch_netplay_callbacks;
    t.need_mods_count = qe_np_need_mods_count;
    t.need_mods_get = qe_np_need_mods_get;
    t.need_mods_can_transfer = qe_np_need_mods_can_transfer;
    t.mod_xfer_start = qe_np_mod_xfer_start;
    t.mod_xfer_cancel = qe_np_mod_xfer_cancel;
    t.mod_xfer_progress = qe_np_mod_xfer_progress;
    t.mod_xfer_failed = qe_np_mod_xfer_failed;
    t.push_match_caps = qe_np_push_match_caps_cb;
    t.lobby_mods_count = qe_np_lobby_mods_count;
    t.lobby_mods_get = qe_np_lobby_mods_get;
    t.lobby_mods_missing = qe_np_lobby_mods_missing;
    t.lobby_mods_download = qe_np_lobby_mods_download;
    t.lobby_mods_can_download = qe_np_lobby_mods_can_download;
    t.seat_move_self = qe_np_seat_move_self;
    t.seat_swap_request = qe_np_seat_swap_request;
    t.seat_swap_incoming = qe_np_seat_swap_incoming;
    t.seat_swap_respond = qe_np_seat_swap_respond;
    t.seat_swap_outgoing = qe_np_seat_swap_outgoing;
    t.seat_swap_clear = qe_np_seat_swap_clear;
    t.allow_spectators_get = qe_np_allow_spectators_get;
    t.allow_spectators_set = qe_np_allow_spectators_set;
    t.lobby_allow_spectators = qe_np_lobby_allow_spectators;
    t.lobby_max_spectators = qe_np_lobby_max_spectators;
    t.lobby_spectator_count = qe_np_lobby_spectator_count;
    t.local_is_spectator = qe_np_local_is_spectator;
    t.spectator_slot = qe_np_spectator_slot;
    t.memcard_offer_set = qe_np_memcard_offer_set;
    t.guest_memcard_get = qe_np_guest_memcard_get;
    t.guest_memcard_set = qe_np_guest_memcard_set;
    t.chat_send = qe_np_chat_send;
    t.chat_count = qe_np_chat_count;
    t.chat_get = qe_np_chat_get;
    t.host_can_spectate = qe_np_host_can_spectate;
    t.online_count = qe_np_online_count;
    t.online_get = qe_np_online_get;
    t.server_chat_send = qe_np_server_chat_send;
    t.server_chat_count = qe_np_server_chat_count;
    t.server_chat_get = qe_np_server_chat_get;
    // Must follow the assignments above, which would otherwise overwrite the routed slots with the
    // online functions.
    netplay_lan_route(t);
}

// Tells whether a mod of the lobby can be used here, returning 1 or 0 and writing the reason into
// status. The package must be installed, have the wanted version and carry no problem status,
// tested in that order, so the first obstacle is the one named. An empty id gives 0 with an empty
// text.
int lobby_mod_package_usable(const RecompLauncherCModProvider* mp, const char* id, const char* version, char* status,
                              size_t size) {
    auto say = [&](const char* text) {
        if (status && size) std::snprintf(status, size, "%s", text);
    };
    say("");
    if (!id || !id[0]) return 0;
    RecompLauncherCModPackage pkg{};
    bool found = false;
    const int n = mp && mp->package_count && mp->package_get ? mp->package_count(mp->user_data) : 0;
    for (int i = 0; i < n && !found; ++i) {
        // Starts each query from an empty record, so no field of the previous package remains in
        // it.
        pkg = RecompLauncherCModPackage{};
        found = mp->package_get(mp->user_data, i, &pkg) && std::strcmp(pkg.id, id) == 0;
    }
    if (!found) {
        say("not installed");
        return 0;
    }
    // The current version need not match: having the wanted one among the installed versions is
    // enough. With 1.1 current and 1.0 also installed, a request for 1.0 passes. An empty version
    // accepts whatever is there.
    if (version && version[0] && std::strcmp(pkg.version, version) != 0) {
        bool have = false;
        const int versions = mp->version_count && mp->version_get ? mp->version_count(mp->user_data, id) : 0;
        for (int i = 0; i < versions && !have; ++i) {
            RecompLauncherCModVersion v{};
            have = mp->version_get(mp->user_data, id, i, &v) && std::strcmp(v.version, version) == 0;
        }
        if (!have) {
            say("version mismatch");
            return 0;
        }
    }
    // A status of any kind makes the package unusable; a general text stands in when the provider
    // gives none.
    if (pkg.has_status) {
        say(pkg.status_text[0] ? pkg.status_text : "does not match your game image");
        return 0;
    }
    return 1;
}

// Sets the game for both kinds of lobby and restores the address and player name from the
// settings. It has to run before a change of either can be saved, since persist needs the path
// stored here.
void netplay_lobby_set_game(const std::string& game_name, int players, const std::filesystem::path& settings_path) {
    g_lnch_netplay_game_name = game_name.empty() ? "PSX" : game_name;
    netplay_lan_set_game(g_lnch_netplay_game_name);
    g_lnch_game_players = players;
    g_lnch_settings_path = settings_path;
    // The address and name chosen in an earlier run.
    const KelvarothV4::UserSettings us = KelvarothV4::load_user_settings(settings_path);
    if (us.has_lobby_url && !us.lobby_url.empty()) g_lnch_lobby_url = us.lobby_url;
    // Goes straight to the client, not through qe_np_set_player_name, which would write the name
    // just read back to the file.
    if (us.has_player_name && !us.player_name.empty()) psx_lobby_set_display_name(us.player_name.c_str());
}

// Translates the launch record into the configuration of the match. Without a valid record or a
// target it returns false and changes nothing.
bool netplay_config_from_launch(const RecompLauncherCNetplayLaunch& l, PsxNetplayConfig* cfg) {
    if (!l.valid || !cfg) {
        std::fprintf(stderr, "kelvaroth: the lobby's launch record is not valid\n");
        return false;
    }
    // Three layers in rising priority: defaults, then the environment, then the lobby's record.
    // Fields the record does not set, such as the transport, keep the value from the environment.
    psx_netplay_config_defaults(cfg);
    // The transport is this program's choice (PSX_NET_TRANSPORT): ICE signals through the lobby.
    psx_netplay_apply_env(cfg);
    cfg->enabled = 1;
    cfg->slot = l.local_slot;
    cfg->spectator = l.spectator;
    cfg->relay_slot = l.spectator_wire_slot;
    cfg->host_spectates = l.host_spectates;
    cfg->slots = l.slot_count;
    cfg->player_count = l.player_count;
    cfg->occupied_mask = l.slot_mask;
    cfg->input_player = l.input_player;
    cfg->delay = l.input_delay;
    cfg->prediction = l.input_prediction;
    cfg->force_input_relay = l.force_input_relay;
    cfg->force_turn = l.force_turn;
    // Any non-zero rollback setting gives mode 1.
    cfg->mode = l.rollback ? 1 : 0;
    cfg->guest_memcard = l.guest_memcard_active;
    // A session id of 0 or below becomes 1, so the configuration never carries session 0 for a
    // missing id.
    cfg->session = uint32_t(l.session_id > 0 ? l.session_id : 1);
    std::snprintf(cfg->bind, sizeof cfg->bind, "%s", l.bind);
    std::snprintf(cfg->peer, sizeof cfg->peer, "%s", l.peer);
    return true;
}

}  // namespace kv::host
