// The lobby client's connection: the short-lived connect worker, the WebSocket upgrade, the
// outgoing queue and the pump that reads frames and runs the path probes.
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/switches.h"
#include "netplay/lobby/lobby_internal.h"
#include "netplay/lobby/rnet_ws.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/tcp_client.h"

namespace kv::lobby {

// Descriptor 0 can be a real socket, so the zeroed record needs -1 for "none"; seat latencies
// likewise start at -1 because 0 is a possible time.
ClientState g_lc = [] {
    ClientState s{};
    s.sock = -1;
    copy_text(s.game_version, sizeof s.game_version, kDefaultVersion);
    for (int& l : s.seat_latency) l = -1;
    return s;
}();
int g_lobby_max_slots = 2;
int g_allow_spectators_pref = 0;

namespace {

constexpr char kDefaultUrl[] = "ws://127.0.0.1:8765/";
// Applies to each address tried, so a name with 16 silent addresses can keep the worker busy for
// 48 seconds.
constexpr int kConnectWaitMs = 3000;

// The worker and the main thread share only these; the worker writes its results and sets
// `done` last.
std::atomic<int> g_connect_cancel{0};
// Number of the current connection attempt. Connecting and disconnecting both advance it, and a
// worker result that carries another number is discarded.
std::atomic<uint32_t> g_connect_gen{0};
std::atomic<int> g_connect_worker_done{0};
std::atomic<int> g_connect_worker_rc{-1};
std::atomic<int> g_connect_worker_fd{-1};
std::atomic<uint32_t> g_connect_worker_gen{0};
// Touched by the main thread only, hence not atomic.
int g_lc_tcp_connecting = 0;
std::thread g_connect_thread;
// Kept outside g_lc so that the reason for a disconnect outlives the reset of the record.
char g_problem[256];

MsClock g_ms_clock = nullptr;
SecsClock g_secs_clock = nullptr;

// Runs on its own thread and gets the address and key by value, since the main thread may reset
// g_lc meanwhile. Results: 0 connected and request sent, -1 cancelled or outdated, -2 name not
// resolved, -3 no address accepted, -4 request not sent.
void lobby_connect_worker(uint32_t gen, RNetWsAddress addr, std::string key) {
    int fd = -1, rc = -3;
    sockaddr_in addrs[16];
    const int n = platform_tcp_resolve(addr.host, addr.port, addrs, 16);
    if (n < 0) {
        rc = -2;
    } else {
        for (int i = 0; i < n && fd < 0; ++i) {
            // Cancelling takes effect between addresses; a connect already under way runs to its
            // end or timeout.
            if (g_connect_cancel.load()) break;
            fd = platform_tcp_connect(addrs[i], kConnectWaitMs);
        }
        if (fd >= 0) {
            rc = 0;
            if (g_connect_cancel.load() || g_connect_gen.load() != gen) rc = -1;
            char request[512];
            const int len = rnet_ws_format_request(&addr, key.c_str(), request, sizeof request);
            if (rc == 0) {
                // The request must go out whole in a single call, because a shorter count is
                // treated as a failure. lobby_finish_connect_worker makes the socket non-blocking
                // afterwards.
                platform_tcp_set_blocking(fd, true);
                if (len < 0 || platform_tcp_send(fd, request, size_t(len)) != len) rc = -4;
            }
        }
    }
    // Checked again because a cancel may have arrived during the send.
    if (g_connect_cancel.load() || g_connect_gen.load() != gen) rc = -1;
    // From here on a descriptor of 0 or more goes only with rc 0; in the other cases the worker
    // closes its own socket.
    if (rc != 0 && fd >= 0) {
        platform_tcp_close(fd);
        fd = -1;
    }
    g_connect_worker_fd.store(fd);
    g_connect_worker_rc.store(rc);
    g_connect_worker_gen.store(gen);
    g_connect_worker_done.store(1);
}

// Main-thread half of the connect: joins the thread, consumes the result once by clearing done,
// and either adopts the socket or closes it.
void lobby_finish_connect_worker() {
    if (g_connect_thread.joinable()) g_connect_thread.join();
    const int rc = g_connect_worker_rc.load();
    const int fd = g_connect_worker_fd.load();
    const uint32_t gen = g_connect_worker_gen.load();
    g_connect_worker_done.store(0);
    g_connect_worker_fd.store(-1);
    g_lc_tcp_connecting = 0;
    // The generation can move on after the worker's last check, so a successful result may still
    // be outdated and its socket has to be closed here.
    if (rc != 0 || gen != g_connect_gen.load() || fd < 0) {
        if (fd >= 0) platform_tcp_close(fd);
        static const char* const kWhy[] = {"cancelled", "", "the name cannot be resolved",
                                           "no address accepted the connection", "the opening request could not be sent"};
        // The code indexes the table by its negation, so -3 gives kWhy[3]. Cancelled and outdated
        // attempts stay silent.
        if (rc <= -2 && rc >= -4 && gen == g_connect_gen.load())
            note_problem("cannot reach the lobby server %s:%d: %s", g_lc.host, g_lc.port, kWhy[-rc]);
        return;
    }
    g_lc.sock = fd;
    // The pump reads until the socket would block; on a blocking socket it would stall the main
    // thread.
    platform_tcp_set_blocking(fd, false);
    if (!platform_tcp_peer_text(fd, g_lc.peer_addr, sizeof g_lc.peer_addr)) g_lc.peer_addr[0] = '\0';
    if (std::strcmp(g_lc.peer_addr, g_lc.host) != 0)
        std::fprintf(stderr, "psx_lobby: WS connected peer %s (url host %s)\n", g_lc.peer_addr, g_lc.host);
    // Only the TCP connection stands now. upgraded is still 0, which sends the following pump
    // calls to handshake_step.
    g_lc.connected = 1;
    g_lc.hs_len = 0;
    g_lc.hs_buf[0] = '\0';
}

void take_finished_worker() {
    if (g_connect_worker_done.load()) lobby_finish_connect_worker();
}

// Skips 0 on wraparound, the value the counters hold before the first attempt.
void advance_gen() {
    uint32_t g = g_connect_gen.load() + 1;
    if (g == 0) g = 1;
    g_connect_gen.store(g);
}

void stop_activities() {
    probes_stop_all();
    if (g_lc.sock >= 0) platform_tcp_close(g_lc.sock);
    g_lc.sock = -1;
}

// The record is reset on return, so callers must leave at once and not go on using earlier buffer
// lengths or the socket.
void disconnect_with(const char* why) {
    if (why) note_problem("%s", why);
    psx_lobby_disconnect();
}

// One read of the server's answer to the opening request.
void handshake_step() {
    char buf[4096];
    bool would_block = false;
    const long r = platform_tcp_recv(g_lc.sock, buf, sizeof buf, &would_block);
    if (r < 0 && would_block) return;
    if (r <= 0) {
        disconnect_with(r == 0 ? "the lobby server closed the connection during the handshake"
                               : "receive error during the lobby handshake");
        return;
    }
    // One byte is kept for the terminator: with 4000 bytes stored, 95 more fit and 96 do not.
    if (g_lc.hs_len + uint64_t(r) >= sizeof g_lc.hs_buf) {
        disconnect_with("the lobby server's handshake answer is too long");
        return;
    }
    std::memcpy(g_lc.hs_buf + g_lc.hs_len, buf, size_t(r));
    g_lc.hs_len += uint64_t(r);
    g_lc.hs_buf[g_lc.hs_len] = '\0';
    size_t head = 0;
    // Zero means the answer is still incomplete and a later pump reads on; negative is a refusal;
    // otherwise head tells where the answer ends.
    const int verdict = rnet_ws_judge_answer(g_lc.hs_buf, g_lc.ws_key, &head);
    if (verdict == 0) return;
    if (verdict < 0) {
        disconnect_with("the lobby server refused the WebSocket upgrade");
        return;
    }
    // Must be set before flush_pending, which sends nothing until then.
    g_lc.upgraded = 1;
    // The server may send its first frames together with the answer. With 200 bytes received and
    // an answer of 150, the last 50 move to the frame buffer; they fit, as both buffers have 4096
    // bytes.
    const size_t rest = size_t(g_lc.hs_len) - head;
    std::memcpy(g_lc.frame_buf, g_lc.hs_buf + head, rest);
    g_lc.frame_len = rest;
    g_lc.hs_len = 0;
    g_lc.hs_buf[0] = '\0';
    flush_pending();
    drain_ws_pending();
}

}  // namespace

uint64_t now_ms() { return g_ms_clock ? g_ms_clock() : platform_mono_ms(); }
// Wall-clock seconds, whereas now_ms is monotonic and suits measuring intervals.
int64_t now_secs() { return g_secs_clock ? g_secs_clock() : int64_t(platform_wall_ms() / 1000); }
void set_clocks(MsClock ms, SecsClock secs) {
    g_ms_clock = ms;
    g_secs_clock = secs;
}

void note_problem(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_problem, sizeof g_problem, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "psx_lobby: %s\n", g_problem);
}

// Clears the whole record, including queue, lobby and player id, but carries over display name,
// disc fingerprint, game name and version. It forgets the socket without closing it, so
// stop_activities must come first.
void client_reset_keep_identity() {
    // These sizes must equal those of the ClientState fields, because the copies use sizeof the
    // local arrays.
    char name[64], fp[65], game[64], version[32];
    std::memcpy(name, g_lc.display_name, sizeof name);
    std::memcpy(fp, g_lc.disc_fp, sizeof fp);
    std::memcpy(game, g_lc.game_name, sizeof game);
    std::memcpy(version, g_lc.game_version, sizeof version);
    std::memset(&g_lc, 0, sizeof g_lc);
    std::memcpy(g_lc.display_name, name, sizeof name);
    std::memcpy(g_lc.disc_fp, fp, sizeof fp);
    std::memcpy(g_lc.game_name, game, sizeof game);
    std::memcpy(g_lc.game_version, version, sizeof version);
    if (!g_lc.game_version[0]) copy_text(g_lc.game_version, sizeof g_lc.game_version, kDefaultVersion);
    g_lc.sock = -1;
    for (int& l : g_lc.seat_latency) l = -1;
    g_lc.next_member_ping_ms = 0;
    psx_lobby_match_caps_defaults(&g_lc.caps);
}

// A full queue drops the new message and keeps the older ones.
int enqueue(const char* text) {
    if (g_lc.queue_count >= kQueueSlots) {
        std::fprintf(stderr, "psx_lobby: outgoing queue full, message dropped\n");
        return -1;
    }
    copy_text(g_lc.queue[g_lc.queue_count++], kQueueText, text);
    return 0;
}

void flush_pending() {
    if (!g_lc.upgraded || g_lc.sock < 0) return;
    for (int i = 0; i < g_lc.queue_count; ++i) rnet_ws_write_text(g_lc.sock, g_lc.queue[i], 1);
    g_lc.queue_count = 0;
}

// Before the upgrade the message stays queued, and handshake_step sends it once the server has
// accepted.
int send_or_queue(const char* text) {
    const int rc = enqueue(text);
    flush_pending();
    return rc;
}

// Cuts and handles the complete frames in frame_buf and leaves a partial one at its start for the
// next read. The loop tests the socket again because handling a message can end the connection.
void drain_ws_pending() {
    while (g_lc.sock >= 0 && g_lc.frame_len > 0) {
        RNetWsFrame f{};
        const int r = rnet_ws_cut_frame(g_lc.frame_buf, size_t(g_lc.frame_len), &f);
        if (r == 0) return;
        // Without a valid header the start of the next frame is unknown, so the whole buffer goes.
        if (r < 0) {
            note_problem("the lobby server sent a frame a server must not send (masked or 64-bit length); %llu bytes dropped",
                         static_cast<unsigned long long>(g_lc.frame_len));
            g_lc.frame_len = 0;
            return;
        }
        const int sock = g_lc.sock;
        if (f.opcode == 1) {
            // A frame has at least two header bytes and lies within the 4096-byte buffer, so its
            // payload leaves room for the terminator.
            char text[4096];
            std::memcpy(text, g_lc.frame_buf + f.payload_off, f.payload_len);
            text[f.payload_len] = '\0';
            // The frame is removed before dispatch. If a handler disconnected first, frame_len
            // would be 0 and the subtraction below would wrap around.
            std::memmove(g_lc.frame_buf, g_lc.frame_buf + f.frame_len, size_t(g_lc.frame_len) - f.frame_len);
            g_lc.frame_len -= f.frame_len;
            dispatch_message(text);
            continue;
        }
        uint8_t payload[4096];
        std::memcpy(payload, g_lc.frame_buf + f.payload_off, f.payload_len);
        std::memmove(g_lc.frame_buf, g_lc.frame_buf + f.frame_len, size_t(g_lc.frame_len) - f.frame_len);
        g_lc.frame_len -= f.frame_len;
        // Opcode 9 is a ping, answered by a pong (10) with the same payload; 8 is a close. Other
        // kinds have already been cut from the buffer and are ignored.
        if (f.opcode == 9) {
            // Servers close connections whose pings go unanswered.
            rnet_ws_write_frame(sock, 10, payload, f.payload_len, 1);
        } else if (f.opcode == 8) {
            disconnect_with("the lobby server closed the connection");
            return;
        }
    }
}

}  // namespace kv::lobby

using namespace kv::lobby;

extern "C" {

const char* psx_lobby_default_url(void) {
    const char* url = kv::switch_text(kv::Switch::NetLobbyUrl);
    return url && url[0] ? url : kDefaultUrl;
}

const char* psx_lobby_last_problem(void) { return g_problem; }

int psx_lobby_connected(void) { return g_lc.sock >= 0 && g_lc.connected ? 1 : 0; }
int psx_lobby_upgraded(void) { return psx_lobby_connected() && g_lc.upgraded ? 1 : 0; }

// Stays 1 after the worker has ended until its result is collected, since the thread remains
// joinable until then.
int psx_lobby_connecting(void) {
    return g_lc_tcp_connecting || g_connect_thread.joinable() || g_connect_worker_done.load() ? 1 : 0;
}

// Starts an attempt and returns at once; 0 means started, already connected or already connecting,
// and psx_lobby_pump completes it. Returns -1 for an unusable address and -3 when no thread can be
// started.
int psx_lobby_connect(const char* url) {
    if ((g_lc.connected && g_lc.sock >= 0) || g_lc_tcp_connecting) return 0;
    // A worker that finishes between the two checks in psx_lobby_disconnect leaves a joinable
    // thread. Assigning a new std::thread over it would terminate the program, so it is joined
    // first.
    if (g_connect_thread.joinable()) {
        g_connect_cancel.store(1);
        if (!g_connect_worker_done.load()) g_connect_thread.join();
        if (g_connect_worker_done.load()) lobby_finish_connect_worker();
        if (g_connect_thread.joinable()) g_connect_thread.join();
    }
    stop_activities();
    client_reset_keep_identity();
    g_problem[0] = '\0';
    RNetWsAddress addr{};
    const char* use = url && url[0] ? url : psx_lobby_default_url();
    if (rnet_ws_parse_url(use, &addr) != 0) {
        note_problem("secure WebSocket addresses (wss://) are not supported; use ws:// (%s)", use);
        return -1;
    }
    copy_text(g_lc.host, sizeof g_lc.host, addr.host);
    g_lc.port = addr.port;
    copy_text(g_lc.path, sizeof g_lc.path, addr.path);
    // The worker gets a copy of this key, and handshake_step later judges the server's answer
    // against the same one.
    rnet_ws_make_key(g_lc.ws_key);
    g_connect_cancel.store(0);
    g_connect_worker_done.store(0);
    g_connect_worker_rc.store(-1);
    g_connect_worker_fd.store(-1);
    // Must precede the thread start, so that the new worker carries the current number and older
    // ones become outdated.
    advance_gen();
    g_lc_tcp_connecting = 1;
    try {
        g_connect_thread = std::thread(lobby_connect_worker, g_connect_gen.load(), addr, std::string(g_lc.ws_key));
    } catch (...) {
        g_lc_tcp_connecting = 0;
        note_problem("cannot start the lobby connection thread");
        return -3;
    }
    return 0;
}

void psx_lobby_disconnect(void) {
    // Cancel and a new generation come first, so a result collected just below counts as outdated
    // and its socket is closed. A running worker is detached rather than joined, which spares the
    // caller the connect timeouts.
    g_connect_cancel.store(1);
    advance_gen();
    g_lc_tcp_connecting = 0;
    if (g_connect_worker_done.load()) lobby_finish_connect_worker();
    // A worker still running is left to finish; its stale result is discarded later.
    if (g_connect_thread.joinable() && !g_connect_worker_done.load()) g_connect_thread.detach();
    stop_activities();
    client_reset_keep_identity();
}

// Call this regularly from the main thread. One call collects a finished worker, then either makes
// a single handshake read or sends the queue, reads until the socket would block and runs the
// probes.
void psx_lobby_pump(void) {
    take_finished_worker();
    if (!g_lc.connected || g_lc.sock < 0) return;
    if (!g_lc.upgraded) {
        handshake_step();
        return;
    }
    flush_pending();
    drain_ws_pending();
    while (g_lc.connected && g_lc.sock >= 0) {
        // Complete frames were cut out just before, so a full buffer holds one frame that can
        // never fit. Reading with no space left could also return 0 and look like a closed
        // connection.
        if (g_lc.frame_len >= sizeof g_lc.frame_buf) {
            disconnect_with("the lobby server sent a frame longer than 4096 bytes");
            return;
        }
        bool would_block = false;
        const long r = platform_tcp_recv(g_lc.sock, g_lc.frame_buf + g_lc.frame_len,
                                         sizeof g_lc.frame_buf - size_t(g_lc.frame_len), &would_block);
        if (r < 0 && would_block) break;
        if (r <= 0) {
            disconnect_with(r == 0 ? (g_lc.frame_len ? "the lobby server closed the connection in the middle of a frame"
                                                     : "the lobby server closed the connection")
                                   : "receive error on the lobby connection");
            return;
        }
        g_lc.frame_len += uint64_t(r);
        drain_ws_pending();
    }
    probes_pump();
}

void psx_lobby_set_display_name(const char* name) {
    if (!name) return;
    char old[64];
    std::memcpy(old, g_lc.display_name, sizeof old);
    copy_text(g_lc.display_name, sizeof g_lc.display_name, name);
    // Compares the stored texts, so a new name that ends up identical after copying sends no
    // second hello.
    if (psx_lobby_connected() && std::strcmp(old, g_lc.display_name) != 0) queue_hello();
}

const char* psx_lobby_display_name(void) { return g_lc.display_name; }
const char* psx_lobby_player_id(void) { return g_lc.player_id; }

void psx_lobby_set_game_identity(const char* game_name, const char* game_version) {
    copy_text(g_lc.game_name, sizeof g_lc.game_name, game_name ? game_name : "");
    copy_text(g_lc.game_version, sizeof g_lc.game_version, game_version && game_version[0] ? game_version : kDefaultVersion);
}

const char* psx_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion; }

void psx_lobby_set_disc_fp(const char* fp) {
    // Cleared first, so a null or malformed fingerprint leaves none instead of the previous one.
    // Only 64 hex digits are accepted, and they are stored in lowercase.
    g_lc.disc_fp[0] = '\0';
    if (!fp || std::strlen(fp) != 64) return;
    char low[65];
    for (int i = 0; i < 64; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(fp[i]))) return;
        low[i] = char(std::tolower(static_cast<unsigned char>(fp[i])));
    }
    low[64] = '\0';
    std::memcpy(g_lc.disc_fp, low, sizeof low);
}

const char* psx_lobby_disc_fp(void) { return g_lc.disc_fp; }

}  // extern "C"
