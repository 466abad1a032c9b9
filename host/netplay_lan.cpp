// The LAN lobby behind the host's netplay callbacks. Each routed slot calls the LAN lobby while
// this process hosts or has joined one, and the online function it replaced otherwise; the
// list shows the online rows followed by the LAN rows ("lan:" ids).
#include "host/netplay_lan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/host_services.h"
#include "host/launcher_adapter.h"
#include "host/startup_config.h"
#include "platform/platform.h"
#include "runtime/core/dispatch.h"
#include "netplay/lan/lan_lobby.h"
#include "netplay/lobby/psx_lobby.h"

namespace kv::host {

namespace {

// The online functions the routing stands in front of.
RecompLauncherCNetplayCallbacks g_online;
// The launch built from a started LAN match. Its valid flag steers the rest: while set,
// lan_launch_pending does not build again and lan_fill_launch serves this record in place of the
// online one. lan_clear_launch_pending and leave_lan empty it.
RecompLauncherCNetplayLaunch g_lnch_pending_direct_launch;

bool lan() { return qe_np_lan_hosting() || qe_np_lan_joined(); }

template <size_t N>
void put(char (&dst)[N], const std::string& src) {
    std::snprintf(dst, N, "%s", src.c_str());
}

// Also drops a pending launch, so a record from an earlier LAN match is not served after a switch
// to another lobby. This happens even when no LAN lobby is active.
void leave_lan() {
    if (lan()) qe_np_lan_leave();
    g_lnch_pending_direct_launch = {};
}

// Both sides are pumped whichever lobby is active, because the list mixes online and LAN rows.
void lan_pump(void* u) {
    if (g_online.pump) g_online.pump(u);
    qe_np_lan_browse_pump();
    qe_np_lan_udp_pump();
}

void lan_request_list(void* u) {
    qe_np_lan_request_list();
    if (g_online.request_list) g_online.request_list(u);
}

int online_rows(void* u) { return g_online.list_count ? g_online.list_count(u) : 0; }

int lan_list_count(void* u) { return online_rows(u) + qe_np_lan_list_count(); }

int lan_list_get(void* u, int row, RecompLauncherCNetplayLobby* out) {
    // The online count is the offset of the LAN rows: with 3 online rows, row 4 is LAN entry 1. It
    // is read again on each call, so a row number holds only as long as the online list keeps its
    // length.
    const int online = online_rows(u);
    if (row < online) return g_online.list_get ? g_online.list_get(u, row, out) : 0;
    QeLanDiscoveredLobby r{};
    if (!out || !qe_np_lan_list_get(row - online, &r)) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->id, std::string("lan:") + r.key);
    put(out->name, std::string("LAN - ") + (r.name[0] ? r.name : "Lobby"));
    put(out->game, r.game[0] ? r.game : "PSX");
    out->player_count = r.player_count;
    out->max_slots = r.seat_count;
    out->has_password = r.password;
    out->latency_ms = r.latency_ms;
    return 1;
}

// Copies the online side's current options, so that values set there also hold for a LAN match. A
// missing getter leaves the LAN option as it was.
void take_options(void* u) {
    QeLanOptions& o = qe_np_lan_options();
    if (g_online.input_delay_get) o.input_delay = g_online.input_delay_get(u);
    if (g_online.input_prediction_get) o.input_prediction = g_online.input_prediction_get(u);
    if (g_online.rollback_get) o.rollback = g_online.rollback_get(u);
}

// An online create first leaves the LAN lobby; a LAN create first leaves the online lobby and any
// earlier LAN one. endpoint is read and, on success, written back, so a caller that passes one
// must give a buffer of at least 96 bytes. A null or empty endpoint means the default.
int lan_create(void* u, const char* name, char* endpoint, const char* password, const RecompLauncherCSettings* settings,
               int is_lan, int max_slots) {
    if (!is_lan) {
        leave_lan();
        return g_online.create(u, name, endpoint, password, settings, is_lan, max_slots);
    }
    if (psx_lobby_in_lobby()) psx_lobby_leave();
    leave_lan();
    take_options(u);
    std::string ep = endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777";
    const int rc = qe_np_lan_create(name, &ep, password, max_slots);
    if (rc == 0 && endpoint) std::snprintf(endpoint, 96, "%s", ep.c_str());
    return rc;
}

int lan_join(void* u, const char* lobby_id, const char* password, char* bind) {
    if (!lobby_id || std::strncmp(lobby_id, "lan:", 4) != 0) {
        leave_lan();
        return g_online.join(u, lobby_id, password, bind);
    }
    if (bind) {
        const char* colon = std::strrchr(bind, ':');
        // Text with no colon, or with a port that atoi reads as 0 or less, is replaced by the
        // default. The caller's buffer needs 64 bytes for that.
        if (!colon || std::atoi(colon + 1) <= 0) std::snprintf(bind, 64, "0.0.0.0:7778");
    }
    if (psx_lobby_in_lobby()) psx_lobby_leave();
    leave_lan();
    take_options(u);
    // Skips the four characters of "lan:", which leaves the key that lan_list_get put behind them.
    const int rc = qe_np_lan_join(lobby_id + 4, password);
    if (rc != 0) std::fprintf(stderr, "kelvaroth: LAN join %s refused (%d)\n", lobby_id + 4, rc);
    return rc;
}

int lan_leave(void* u) {
    // Read before leave_lan, which ends the state lan() reports. The online leave runs in both
    // cases, but its result counts only if there was no LAN lobby to leave.
    const bool was = lan();
    leave_lan();
    const int rc = g_online.leave ? g_online.leave(u) : 0;
    return was ? 0 : rc;
}

int lan_in_lobby(void* u) { return lan() ? (qe_np_lan_in_lobby() ? 1 : 0) : g_online.in_lobby(u); }
int lan_is_host(void* u) { return lan() ? (qe_np_lan_hosting() ? 1 : 0) : g_online.is_host(u); }
int lan_member_count(void* u) { return lan() ? qe_np_lan_member_count() : g_online.member_count(u); }

int lan_member_get(void* u, int index, RecompLauncherCNetplayMember* out) {
    if (!lan()) return g_online.member_get(u, index, out);
    QeLanMember m{};
    if (!out || !qe_np_lan_member_get(index, &m)) return 0;
    std::memset(out, 0, sizeof *out);
    out->seat = m.seat;
    put(out->name, m.name);
    // LAN members are reported ready at all times, in line with lan_local_ready and lan_all_ready.
    out->ready = 1;
    out->is_host = m.is_host;
    out->is_self = m.is_self;
    out->latency_ms = -1;
    out->bios_offer_valid = m.bios.known;
    out->bios_can_scph1001 = m.bios.has_retail;
    out->bios_prefers_openbios = m.bios.prefers_openbios;
    out->memcard_offer_valid = m.card.known;
    out->memcard_has_card = m.card.has_card;
    out->memcard_share = m.card.share;
    return 1;
}

int lan_move_member(void* u, int from, int to) { return lan() ? qe_np_lan_move_member(from, to) : g_online.move_member(u, from, to); }
int lan_local_ready(void* u) { return lan() ? 1 : g_online.local_ready(u); }
int lan_all_ready(void* u) { return lan() ? 1 : g_online.all_ready(u); }
int lan_set_ready(void* u, int ready) { return lan() ? 0 : g_online.set_ready(u, ready); }

int lan_request_start(void* u, const RecompLauncherCSettings* settings) {
    return lan() ? qe_np_lan_request_start() : g_online.request_start(u, settings);
}

// The started LAN match as a launch record (built once; the lobby socket closes then).
void build_pending_launch() {
    // Without a readable lobby state the record stays invalid, and the next lan_launch_pending
    // call can try again.
    QeLanLobbyState st;
    if (!qe_np_read_lan_state(st)) return;
    const bool hosting = qe_np_lan_hosting();
    int seats[QE_LAN_SEATS], n = 0;
    // Packs the occupied seats, taking a name or an id as the sign of a member: members in seats 0
    // and 2 give seats = {0, 2} and n = 2. The upper limit keeps the writes inside the array.
    for (int i = 0; i < std::min(st.seat_count, QE_LAN_SEATS); ++i)
        if (!st.seat_names[i].empty() || !st.seat_ids[i].empty()) seats[n++] = i;
    // A guest whose slot number is negative is taken to be in slot 1.
    const int local = hosting ? st.host_slot : qe_np_lan_my_slot() >= 0 ? qe_np_lan_my_slot() : 1;
    const QeSlotPlan plan = qe_np_plan_session_slots(seats, n, st.host_slot, local, hosting);
    RecompLauncherCNetplayLaunch& l = g_lnch_pending_direct_launch;
    l = {};
    l.valid = 1;
    l.local_slot = plan.local_index >= 0 ? plan.local_index : hosting ? 0 : 1;
    l.has_seat_map = 1;
    // The plan's nine seats do not fit the eight entries of seat_map, so the last one goes to a
    // field of its own.
    for (int i = 0; i < 8; ++i) l.seat_map[i] = plan.seats[i];
    l.ninth_slot_seat = plan.seats[8];
    l.player_count = plan.count;
    l.slot_mask = plan.mask;
    l.input_player = -1;
    l.session_id = int32_t(st.session_id ? st.session_id : 1);
    const QeLanOptions& o = qe_np_lan_options();
    l.input_delay = o.input_delay;
    l.input_prediction = o.input_prediction;
    l.rollback = o.rollback;
    l.slot_count = 2;
    l.guest_memcard_active = qe_np_lan_guest_memcard_active();
    if (hosting) {
        std::snprintf(l.bind, sizeof l.bind, "0.0.0.0:%d", qe_lan_endpoint_port(st.endpoint));
    } else {
        // Port 0 lets the system pick a free port for the guest. The host leaves peer empty, as
        // the record was cleared above.
        std::snprintf(l.bind, sizeof l.bind, "0.0.0.0:0");
        std::snprintf(l.peer, sizeof l.peer, "%s", st.endpoint.c_str());
    }
}

int lan_launch_pending(void* u) {
    // This poll is what builds the record, on the first call that finds the lobby ready; later
    // calls see valid set. An online launch can still be reported through the second test.
    if (lan() && !g_lnch_pending_direct_launch.valid && qe_np_lan_ready_to_launch()) build_pending_launch();
    return g_lnch_pending_direct_launch.valid || (g_online.launch_pending && g_online.launch_pending(u)) ? 1 : 0;
}

void lan_clear_launch_pending(void* u) {
    g_lnch_pending_direct_launch = {};
    if (g_online.clear_launch_pending) g_online.clear_launch_pending(u);
}

int lan_fill_launch(void* u, RecompLauncherCNetplayLaunch* out) {
    // The LAN record goes first. Reading it does not clear it, so it stays pending until
    // lan_clear_launch_pending or a leave.
    if (!g_lnch_pending_direct_launch.valid) return g_online.fill_launch(u, out);
    if (!out) return 0;
    *out = g_lnch_pending_direct_launch;
    qe_np_set_session_bios_token(qe_np_lan_session_bios().empty() ? "openbios" : qe_np_lan_session_bios().c_str());
    return 1;
}

int lan_kick_member(void* u, int seat) { return lan() ? qe_np_lan_kick(seat) : g_online.kick_member(u, seat); }

int lan_input_delay_get(void* u) { return lan() ? qe_np_lan_options().input_delay : g_online.input_delay_get(u); }
// Both sides get the value, so it carries over between lobby kinds. Only the LAN copy is limited
// here, to 2..20: 1 becomes 2 and 30 becomes 20.
void lan_input_delay_set(void* u, int f) {
    g_online.input_delay_set(u, f);
    qe_np_lan_options().input_delay = std::clamp(f, 2, 20);
}
int lan_input_prediction_get(void* u) { return lan() ? qe_np_lan_options().input_prediction : g_online.input_prediction_get(u); }
void lan_input_prediction_set(void* u, int f) {
    g_online.input_prediction_set(u, f);
    qe_np_lan_options().input_prediction = std::clamp(f, 2, 16);
}
int lan_rollback_get(void* u) { return lan() ? qe_np_lan_options().rollback : g_online.rollback_get(u); }
void lan_rollback_set(void* u, int on) {
    g_online.rollback_set(u, on);
    qe_np_lan_options().rollback = on ? 1 : 0;
}
int lan_lobby_max_slots(void* u) {
    if (!lan()) return g_online.lobby_max_slots(u);
    QeLanLobbyState st;
    return qe_np_read_lan_state(st) ? st.seat_count : 0;
}

int lan_seat_move_self(void* u, int seat) { return lan() ? qe_np_lan_seat_move_self(seat) : g_online.seat_move_self(u, seat); }
int lan_seat_swap_request(void* u, int seat) {
    return lan() ? qe_np_lan_seat_swap_request(seat) : g_online.seat_swap_request(u, seat);
}
int lan_seat_swap_incoming(void* u, char* name, size_t size, int* seat) {
    if (!lan()) return g_online.seat_swap_incoming(u, name, size, seat);
    std::string n;
    if (!qe_np_lan_seat_swap_incoming(&n, seat)) return 0;
    if (name && size) std::snprintf(name, size, "%s", n.c_str());
    return 1;
}
int lan_seat_swap_respond(void* u, int accept) {
    return lan() ? qe_np_lan_seat_swap_respond(accept) : g_online.seat_swap_respond(u, accept);
}
int lan_seat_swap_outgoing(void* u) { return lan() ? qe_np_lan_seat_swap_outgoing() : g_online.seat_swap_outgoing(u); }
void lan_seat_swap_clear(void* u) {
    if (lan()) qe_np_lan_seat_swap_clear();
    else g_online.seat_swap_clear(u);
}

void lan_memcard_offer_set(void* u, int has_card, int share) {
    g_online.memcard_offer_set(u, has_card, share);  // keeps the local offer
    if (lan()) qe_np_lan_memcard_offer_set(has_card, share);
}
int lan_guest_memcard_get(void* u) {
    if (!lan()) return g_online.guest_memcard_get(u);
    // In a LAN lobby host and guest read different values, though lan_guest_memcard_set makes the
    // same call for both.
    return qe_np_lan_hosting() ? qe_np_lan_guest_memcard() : qe_np_lan_guest_memcard_allow();
}
int lan_guest_memcard_set(void* u, int on) {
    if (!lan()) return g_online.guest_memcard_set(u, on);
    const int rc = qe_np_lan_guest_memcard_set(on);
    // The online side takes the value only when the LAN lobby accepted it, so a refused change
    // does not show up later in an online lobby.
    if (rc == 0) g_online.guest_memcard_set(u, on);
    return rc;
}

int lan_chat_send(void* u, const char* line) { return lan() ? qe_np_lan_chat_send(line) : g_online.chat_send(u, line); }
int lan_chat_count(void* u) { return lan() ? qe_np_lan_chat_count() : g_online.chat_count(u); }
int lan_chat_get(void* u, int index, RecompLauncherCNetplayChatMessage* out) {
    if (!lan()) return g_online.chat_get(u, index, out);
    QeLanChatView v;
    if (!out || !qe_np_lan_chat_get(index, &v)) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->author, v.name);
    put(out->text, v.text);
    out->is_self = v.is_self;
    out->is_system = v.system;
    out->seq = v.seq;
    return 1;
}

// A file that exists and is a registered image other than the built-in one.
bool retail_image(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code form keeps a file system error from throwing; it counts as no file.
    if (p.empty() || !std::filesystem::is_regular_file(p, ec)) return false;
    uint32_t crc = 0;
    uint64_t size = 0;
    const PsxBiosBackend* b = bios_backend_for_file(p.string().c_str(), &crc, &size);
    return b && b != psx_bios_bundled();
}

}  // namespace

void qe_np_refresh_bios_offer(const char* bios_path) {
    // The answer changes only when files do; looking at most once a second keeps the per-frame
    // callers from hashing the BIOS every frame.
    static uint64_t last_ms = 0;
    // Differs from an empty path, so the first call does the full look even when bios_path is
    // null.
    static std::string last_path = "\x01";
    const uint64_t now = platform_mono_ms();
    const std::string given = bios_path ? bios_path : "";
    // A changed path does not wait out the second. On this return the offer set last time stays in
    // force.
    if (given == last_path && now - last_ms < 1000) return;
    last_ms = now;
    last_path = given;
    PsxLobbyBiosOffer o{};
    o.present = 1;
    o.can_openbios = s_openbios_allowed && psx_bios_bundled() ? 1 : 0;
    const std::string cached = read_cached_path(nullptr, "bios.cfg");
    bool found = !given.empty() && retail_image(resolve_bios_path(given, nullptr));
    // The sources are tried in turn: the search near the program runs only when neither the given
    // path nor the cached one is a retail image.
    found = found || retail_image(cached) || retail_image(discover_retail_bios_near(nullptr));
    o.can_scph1001 = found && psx_bios_has_selectable() ? 1 : 0;
    const std::filesystem::path chosen = !given.empty() ? std::filesystem::path(given) : std::filesystem::path(cached);
    // 0 when the chosen file is a retail image, or when that is the only kind this peer can use;
    // otherwise 1, even when it can use neither. With no path given and a retail image named in
    // bios.cfg the result is 0.
    o.prefer_openbios = retail_image(chosen) || (!o.can_openbios && o.can_scph1001) ? 0 : 1;
    psx_lobby_set_bios_offer(&o);
}

void netplay_lan_set_game(const std::string& game) { qe_np_lan_set_game(game); }

void netplay_lan_route(RecompLauncherCNetplayCallbacks& t) {
    QeLanHooks hooks{};
    hooks.refresh_bios_offer = [] { qe_np_refresh_bios_offer(nullptr); };
    qe_np_lan_set_hooks(hooks);
    const char* dir = switch_text(Switch::TestLanDir);
    qe_np_lan_set_dir(dir && dir[0] ? std::filesystem::path(dir) : exe_dir_from_argv(nullptr));
// The test allows the same table to be routed twice. Without it g_online would receive the lan_
// function itself, which would then call itself without end. A slot that has been given a new
// online function is saved and routed again.
#define KV_LAN_ROUTE(slot)           \
    if (t.slot != lan_##slot) {     \
        g_online.slot = t.slot;     \
        t.slot = lan_##slot;        \
    }
    // The macro builds the name from the slot, so a new entry needs a function called lan_ plus
    // the slot's name, with the slot's signature. A slot left out of this list keeps going online
    // even while a LAN lobby is active.
    KV_LAN_ROUTE(pump)
    KV_LAN_ROUTE(request_list)
    KV_LAN_ROUTE(list_count)
    KV_LAN_ROUTE(list_get)
    KV_LAN_ROUTE(create)
    KV_LAN_ROUTE(join)
    KV_LAN_ROUTE(leave)
    KV_LAN_ROUTE(in_lobby)
    KV_LAN_ROUTE(is_host)
    KV_LAN_ROUTE(member_count)
    KV_LAN_ROUTE(member_get)
    KV_LAN_ROUTE(move_member)
    KV_LAN_ROUTE(local_ready)
    KV_LAN_ROUTE(all_ready)
    KV_LAN_ROUTE(set_ready)
    KV_LAN_ROUTE(request_start)
    KV_LAN_ROUTE(launch_pending)
    KV_LAN_ROUTE(clear_launch_pending)
    KV_LAN_ROUTE(fill_launch)
    KV_LAN_ROUTE(kick_member)
    KV_LAN_ROUTE(input_delay_get)
    KV_LAN_ROUTE(input_delay_set)
    KV_LAN_ROUTE(input_prediction_get)
    KV_LAN_ROUTE(input_prediction_set)
    KV_LAN_ROUTE(rollback_get)
    KV_LAN_ROUTE(rollback_set)
    KV_LAN_ROUTE(lobby_max_slots)
    KV_LAN_ROUTE(seat_move_self)
    KV_LAN_ROUTE(seat_swap_request)
    KV_LAN_ROUTE(seat_swap_incoming)
    KV_LAN_ROUTE(seat_swap_respond)
    KV_LAN_ROUTE(seat_swap_outgoing)
    KV_LAN_ROUTE(seat_swap_clear)
    KV_LAN_ROUTE(memcard_offer_set)
    KV_LAN_ROUTE(guest_memcard_get)
    KV_LAN_ROUTE(guest_memcard_set)
    KV_LAN_ROUTE(chat_send)
    KV_LAN_ROUTE(chat_count)
    KV_LAN_ROUTE(chat_get)
#undef KV_LAN_ROUTE
}

}  // namespace kv::host
