/*
 * Wraps libnice agents behind a C interface that the caller drives by polling. The agents share
 * one GLib loop thread, started with the first agent and stopped with the last; they are built and
 * torn down on it, and its callbacks put candidates and datagrams into fixed rings under the
 * agent's lock. rnet_ice_agent_poll and rnet_ice_agent_recv empty those rings, and the emit
 * callback runs on the calling thread, not the loop's. The peer's messages come in through
 * rnet_ice_agent_push_signal. Gathering waits until this side has permission or the peer's
 * description, and a restart replaces the libnice agent while the configuration stays.
 */
#include "netplay/ice/rnet_ice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <string>
#include <thread>

extern "C" {
#include <nice/agent.h>
}


namespace {

// ---- The one event-loop thread every agent's callbacks run on

struct Loop {
    std::mutex lock;
    int users = 0;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::thread::id id;
};
Loop s_loop;
std::atomic<int> s_closing{0};  // agents whose asynchronous close has not finished

// The first user starts the thread and later ones share it; each call needs one matching
// loop_release. An agent has to acquire before create_nice, which posts its work to this context.
GMainContext* loop_acquire() {
    std::lock_guard<std::mutex> g(s_loop.lock);
    if (s_loop.users++ == 0) {
        s_loop.context = g_main_context_new();
        s_loop.loop = g_main_loop_new(s_loop.context, FALSE);
        s_loop.thread = std::thread([context = s_loop.context, loop = s_loop.loop] {
            // Makes this context the thread's default, so asynchronous work begun on this thread,
            // such as the close in destroy_nice, reports back to this loop.
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        s_loop.id = s_loop.thread.get_id();
    }
    return s_loop.context;
}

// Must not run on the loop thread, which it joins. The handles are moved out under the lock and
// the waiting is done without it, so a loop_acquire in the meantime starts a fresh loop instead of
// blocking.
void loop_release() {
    std::thread done;
    GMainLoop* loop = nullptr;
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> g(s_loop.lock);
        if (--s_loop.users != 0) return;
        loop = s_loop.loop;
        context = s_loop.context;
        done = std::move(s_loop.thread);
        s_loop.loop = nullptr;
        s_loop.context = nullptr;
    }
    // Agents closed just before release may still be releasing their TURN allocations: the
    // loop runs until they are done (two seconds at most).
    struct Wait {
        GMainLoop* loop;
        int left;
    };
    auto* wait = new Wait{loop, 200};
    // Quitting from a timer on the loop itself also covers a thread that has not yet entered
    // g_main_loop_run, where a direct quit would be lost.
    GSource* quit = g_timeout_source_new(10);
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            // One tick each 10 ms, 200 at most. When no close is pending, the first tick quits.
            if (s_closing.load() > 0 && --w->left > 0) return G_SOURCE_CONTINUE;
            g_main_loop_quit(w->loop);
            return G_SOURCE_REMOVE;
        },
        wait, [](gpointer data) { delete static_cast<Wait*>(data); });
    g_source_attach(quit, context);
    g_source_unref(quit);
    done.join();
    g_main_loop_unref(loop);
    // A close still running holds sources on the context: leave it rather than free them
    // under the ICE library.
    if (s_closing.load() == 0) g_main_context_unref(context);
}

// Runs `fn` on the loop thread and waits for it: tearing an ICE agent down there means no
// callback of it can be running at the same time.
void run_on_loop(const std::function<void()>& fn) {
    // Posting and waiting here would block the very thread that has to run `fn`.
    if (std::this_thread::get_id() == s_loop.id) {
        fn();
        return;
    }
    struct Call {
        const std::function<void()>* fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        s_loop.context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->fn)();
            std::lock_guard<std::mutex> g(c->m);
            c->done = true;
            // Notified with the mutex held: `call` lives on the waiter's stack and is gone once
            // the waiter can take the mutex and return.
            c->cv.notify_one();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> u(call.m);
    call.cv.wait(u, [&] { return call.done; });
}

void copy_text(char* dst, size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src ? src : ""); }

// The first IPv4 address of a host name or literal, as text; empty when it cannot be resolved.
std::string resolve_ipv4(const char* host) {
    if (!host || !host[0]) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// The type is looked for as it stands in a candidate line, with the space before it; null gives
// false.
bool is_relay(const char* candidate) { return candidate && std::strstr(candidate, " typ relay"); }

// A datagram above 2048 bytes is dropped whole by on_recv, while a candidate line above 279
// characters is cut by copy_text.
constexpr int kDatagrams = 64, kDatagramBytes = 2048, kCandidates = 32, kCandidateChars = 280;

}  // namespace

// Callbacks on the loop thread hold a raw pointer to this, so destroy_nice has to come before it
// is freed. The configuration is copied in, so that rebuild can make a new libnice agent without
// the caller's structure.
struct RNetIceAgent {
    NiceAgent* nice = nullptr;
    guint stream = 0;
    GMainContext* context = nullptr;
    // Guards the two rings and gathering_done, which the loop thread fills and the caller's thread
    // empties.
    std::mutex lock;
    std::atomic<int> state{0};
    RNetIceEmitFn emit = nullptr;
    void* user = nullptr;
    bool gathering_done = false;  // under the lock
    uint8_t datagrams[kDatagrams][kDatagramBytes];
    uint64_t datagram_len[kDatagrams];
    // Head is the oldest datagram, tail the next slot to write. With 0 and with 64 datagrams
    // queued head equals tail, so the count is what tells empty from full.
    int dg_head = 0, dg_tail = 0, dg_count = 0;
    char candidates[kCandidates][kCandidateChars];
    int cand_head = 0, cand_tail = 0, cand_count = 0;
    char stun_host[128] = "", turn_host[128] = "", turn_user[192] = "", turn_pass[128] = "", bind_address[64] = "";
    uint16_t stun_port = 3478, turn_port = 3478, local_port = 0;
    int has_turn = 0;
    std::atomic<int> gather_immediately{0}, gathered{0}, gather_pending{0}, remote_description_set{0},
        selection_logged{0}, force_relay{0}, relay_fallback_done{0}, remote_gathering_done{0};
    std::atomic<uint32_t> remote_seen{0}, remote_public{0};
};

namespace {

void selected_lines(RNetIceAgent* a, std::string& local, std::string& remote, std::string& local_addr,
                    std::string& remote_addr) {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (!a->nice || !nice_agent_get_selected_pair(a->nice, a->stream, 1, &l, &r)) return;
    char text[NICE_ADDRESS_STRING_LEN];
    if (l) {
        gchar* s = nice_agent_generate_local_candidate_sdp(a->nice, l);
        local = s ? s : "";
        g_free(s);
        nice_address_to_string(&l->addr, text);
        local_addr = std::string(text) + ":" + std::to_string(nice_address_get_port(&l->addr));
    }
    if (r) {
        gchar* s = nice_agent_generate_local_candidate_sdp(a->nice, r);
        remote = s ? s : "";
        g_free(s);
        nice_address_to_string(&r->addr, text);
        remote_addr = std::string(text) + ":" + std::to_string(nice_address_get_port(&r->addr));
    }
}

void on_state(NiceAgent*, guint, guint component, guint state, gpointer user) {
    auto* a = static_cast<RNetIceAgent*>(user);
    if (component != 1) return;
    {
        std::lock_guard<std::mutex> g(a->lock);
        // libnice's states 1 to 5 are gathering, connecting, connected, ready and failed; a value
        // outside them becomes 0.
        a->state = state >= 1 && state <= 5 ? int(state) : 0;
    }
    // States 3 and 4 mean a usable pair. The exchange logs it once even when both are passed;
    // rebuild re-arms it.
    if ((state == 3 || state == 4) && !a->selection_logged.exchange(1)) {
        std::string l, r, la, ra;
        selected_lines(a, l, r, la, ra);
        std::fprintf(stderr, "rnet_ice: selected candidates\n  local:  %s\n  remote: %s\n", l.empty() ? "(none)" : l.c_str(),
                     r.empty() ? "(none)" : r.c_str());
        if (a->force_relay && (std::strcmp(rnet_ice_candidate_class(l.c_str()), "relay") != 0 ||
                               std::strcmp(rnet_ice_candidate_class(r.c_str()), "relay") != 0))
            std::fprintf(stderr,
                         "rnet_ice: force_relay but pair is local=%s remote=%s (libjuice still gathers local host; "
                         "non-relay was stripped from signaled SDP/trickle)\n",
                         rnet_ice_candidate_class(l.c_str()), rnet_ice_candidate_class(r.c_str()));
        std::fprintf(stderr, "rnet_ice: selected addresses local=%s remote=%s\n", la.c_str(), ra.c_str());
    }
    if (state == 5) std::fprintf(stderr, "rnet_ice: state=FAILED (check STUN/TURN / NAT path)\n");
}

void on_candidate(NiceAgent* agent, NiceCandidate* c, gpointer user) {
    auto* a = static_cast<RNetIceAgent*>(user);
    gchar* line = nice_agent_generate_local_candidate_sdp(agent, c);
    // Under force_relay, candidates of the other types are dropped here, so rnet_ice_agent_poll
    // has none of them to report.
    if (line && line[0] && (!a->force_relay || is_relay(line))) {
        std::lock_guard<std::mutex> g(a->lock);
        // When the ring is full the oldest line gives way: with 32 queued, head moves on one and
        // the new line lands in the slot just freed.
        if (a->cand_count == kCandidates) {
            a->cand_head = (a->cand_head + 1) % kCandidates;
            --a->cand_count;
        }
        copy_text(a->candidates[a->cand_tail], kCandidateChars, line);
        a->cand_tail = (a->cand_tail + 1) % kCandidates;
        ++a->cand_count;
    }
    g_free(line);
}

void on_gathering_done(NiceAgent*, guint, gpointer user) {
    auto* a = static_cast<RNetIceAgent*>(user);
    std::lock_guard<std::mutex> g(a->lock);
    a->gathering_done = true;
}

void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer user) {
    auto* a = static_cast<RNetIceAgent*>(user);
    if (len < 1 || len > kDatagramBytes) return;
    std::lock_guard<std::mutex> g(a->lock);
    if (a->dg_count == kDatagrams) {
        a->dg_head = (a->dg_head + 1) % kDatagrams;
        --a->dg_count;
    }
    std::memcpy(a->datagrams[a->dg_tail], buf, len);
    a->datagram_len[a->dg_tail] = len;
    a->dg_tail = (a->dg_tail + 1) % kDatagrams;
    ++a->dg_count;
}

// Builds the ICE library's agent from the stored configuration (no STUN in relay-only mode).
bool create_nice(RNetIceAgent* a) {
    bool ok = false;
    run_on_loop([&] {
        NiceAgent* n = nice_agent_new_full(a->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
        if (!n) return;
        // The side allowed to gather at once takes the controlling role, as the flag stands at the
        // time of building.
        g_object_set(n, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", a->gather_immediately ? TRUE : FALSE,
                     nullptr);
        if (!a->force_relay && a->stun_host[0]) {
            // A STUN or TURN server that cannot be used is logged and is not fatal: the agent is
            // built without it.
            const std::string ip = resolve_ipv4(a->stun_host);
            if (!ip.empty()) g_object_set(n, "stun-server", ip.c_str(), "stun-server-port", guint(a->stun_port), nullptr);
            else std::fprintf(stderr, "rnet_ice: cannot resolve the STUN server %s\n", a->stun_host);
        }
        if (a->bind_address[0]) {
            NiceAddress addr;
            nice_address_init(&addr);
            if (nice_address_set_from_string(&addr, a->bind_address)) nice_agent_add_local_address(n, &addr);
        }
        const guint stream = nice_agent_add_stream(n, 1);
        if (!stream) {
            g_object_unref(n);
            return;
        }
        nice_agent_set_stream_name(n, stream, "application");
        if (a->local_port) nice_agent_set_port_range(n, stream, 1, a->local_port, a->local_port);
        if (a->has_turn) {
            const std::string ip = resolve_ipv4(a->turn_host);
            if (ip.empty() || !nice_agent_set_relay_info(n, stream, 1, ip.c_str(), a->turn_port, a->turn_user,
                                                         a->turn_pass, NICE_RELAY_TYPE_TURN_UDP))
                std::fprintf(stderr, "rnet_ice: cannot use the TURN server %s\n", a->turn_host);
        }
        g_signal_connect(n, "component-state-changed", G_CALLBACK(on_state), a);
        g_signal_connect(n, "new-candidate-full", G_CALLBACK(on_candidate), a);
        g_signal_connect(n, "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
        nice_agent_attach_recv(n, stream, 1, a->context, on_recv, a);
        // Set last: when a step above fails, `nice` stays null and the functions that need it
        // refuse.
        a->nice = n;
        a->stream = stream;
        ok = true;
    });
    return ok;
}

void destroy_nice(RNetIceAgent* a) {
    if (!a->nice) return;
    run_on_loop([a] {
        // `a` may be freed soon after run_on_loop returns, while the close still goes on, so the
        // callbacks that carry it are cut off first.
        g_signal_handlers_disconnect_by_data(a->nice, a);
        nice_agent_attach_recv(a->nice, a->stream, 1, a->context, nullptr, nullptr);
        // Closing releases TURN allocations; the agent goes when that is done.
        ++s_closing;
        nice_agent_close_async(
            a->nice,
            [](GObject* agent, GAsyncResult*, gpointer) {
                g_object_unref(agent);
                --s_closing;
            },
            nullptr);
    });
    a->nice = nullptr;
    a->stream = 0;
}

// Called without the agent's lock, from gather_now and rnet_ice_agent_poll, so the callback may
// use functions that take it. The text is cut to the size of the signal's field.
void emit(RNetIceAgent* a, uint32_t kind, const char* text) {
    if (!a->emit) return;
    RNetSignal s{};
    s.kind = kind;
    copy_text(s.text, sizeof s.text, text);
    a->emit(&s, a->user);
}

int gather_now(RNetIceAgent* a) {
    // A repeat call succeeds without doing anything. A failed start leaves `gathered` at 0, so it
    // can be tried again.
    if (a->gathered) return 0;
    if (!a->nice || !nice_agent_gather_candidates(a->nice, a->stream)) return -1;
    a->gathered = 1;
    a->gather_pending = 0;
    gchar* sdp = nice_agent_generate_local_sdp(a->nice);
    std::string text = sdp ? sdp : "";
    g_free(sdp);
    if (a->force_relay) {
        char stripped[4096];
        if (rnet_ice_sdp_strip_non_relay(text.c_str(), stripped, sizeof stripped) == 0) text = stripped;
    }
    // The description goes out within this call, while candidates wait in the ring for
    // rnet_ice_agent_poll; with a single calling thread it therefore precedes them.
    emit(a, RNET_SIGNAL_LOCAL_DESCRIPTION, text.c_str());
    return 0;
}

// Restart steps 3 to 5: a fresh ICE library agent with the same configuration.
bool rebuild(RNetIceAgent* a) {
    // This comes first, as an old callback could otherwise refill the rings after they are
    // emptied.
    destroy_nice(a);
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->dg_head = a->dg_tail = a->dg_count = 0;
        a->cand_head = a->cand_tail = a->cand_count = 0;
        a->gathering_done = false;
    }
    // The session's progress goes back to zero; force_relay, relay_fallback_done and the
    // configuration stay. gather_pending is cleared too, so the callers must start or re-request
    // gathering themselves.
    a->remote_description_set = 0;
    a->gathered = 0;
    a->gather_pending = 0;
    a->selection_logged = 0;
    a->remote_seen = 0;
    a->remote_public = 0;
    a->remote_gathering_done = 0;
    a->state = 0;
    return create_nice(a);
}

}  // namespace

extern "C" {

RNetIceAgent* rnet_ice_agent_create(const RNetIceConfig* config, RNetIceEmitFn emit_fn, void* user) {
    if (!config) return nullptr;
    auto* a = new (std::nothrow) RNetIceAgent();
    if (!a) return nullptr;
    a->emit = emit_fn;
    a->user = user;
    copy_text(a->stun_host, sizeof a->stun_host, config->stun_host);
    copy_text(a->turn_host, sizeof a->turn_host, config->turn_host);
    copy_text(a->turn_user, sizeof a->turn_user, config->turn_user);
    copy_text(a->turn_pass, sizeof a->turn_pass, config->turn_pass);
    copy_text(a->bind_address, sizeof a->bind_address, config->bind_address);
    a->stun_port = config->stun_port ? config->stun_port : 3478;
    a->turn_port = config->turn_port ? config->turn_port : 3478;
    a->local_port = config->local_port;
    a->has_turn = a->turn_host[0] && a->turn_user[0] && a->turn_pass[0];
    a->gather_immediately = config->gather_immediately != 0;
    a->force_relay = config->force_relay != 0;
    if (a->force_relay)
        std::fprintf(stderr, a->has_turn ? "rnet_ice: force_relay — strip non-relay from SDP/trickle (no STUN/srflx; "
                                           "libjuice may still gather local host)\n"
                                         : "rnet_ice: force_relay set but no TURN server in RNetIceConfig — agent "
                                           "created without relay\n");
    a->context = loop_acquire();
    if (!create_nice(a)) {
        loop_release();
        delete a;
        return nullptr;
    }
    return a;
}

void rnet_ice_agent_destroy(RNetIceAgent* a) {
    if (!a) return;
    // Order matters: the teardown needs the running loop and counts its close, and loop_release,
    // when this was the last agent, gives that close time to finish before the loop stops.
    destroy_nice(a);
    loop_release();
    delete a;
}

int rnet_ice_agent_start_gathering(RNetIceAgent* a) {
    if (!a || !a->nice) return -1;
    // A result of 0 means started or put off: without permission and without the peer's
    // description, rnet_ice_agent_push_signal starts gathering later.
    if (a->gather_immediately || a->remote_description_set) return gather_now(a);
    a->gather_pending = 1;
    return 0;
}

void rnet_ice_agent_push_signal(RNetIceAgent* a, const RNetSignal* s) {
    if (!a || !s) return;
    switch (s->kind) {
    case RNET_SIGNAL_REMOTE_DESCRIPTION: {
        if (!s->text[0]) return;
        bool rebuilt = false;
        // A second description is taken as an ICE restart by the peer. With TURN at hand this side
        // goes relay-only as well and marks the fallback as used, so
        // rnet_ice_agent_restart_force_relay will refuse a further restart.
        if (a->remote_description_set) {
            if (a->has_turn && !a->force_relay) {
                a->force_relay = 1;
                a->relay_fallback_done = 1;
                std::fprintf(stderr, "rnet_ice: peer ICE restart — adopting force_relay\n");
            }
            if (!rebuild(a)) return;
            rebuilt = true;
        }
        std::string text = s->text;
        if (a->force_relay) {
            char stripped[4096];
            if (rnet_ice_sdp_strip_non_relay(s->text, stripped, sizeof stripped) == 0) text = stripped;
        }
        if (!a->nice || nice_agent_parse_remote_sdp(a->nice, text.c_str()) < 0) return;
        a->remote_description_set = 1;
        // `rebuilt` stands in for gather_pending, which rebuild has just cleared. The case left
        // out, immediate gathering with nothing pending, belongs to
        // rnet_ice_agent_start_gathering.
        if (a->gather_pending || !a->gather_immediately || rebuilt) gather_now(a);
        break;
    }
    case RNET_SIGNAL_REMOTE_CANDIDATE: {
        // Refused candidates are not counted, so once force_relay is set the two counters take in
        // relay candidates alone.
        if (!a->nice || !s->text[0] || (a->force_relay && !is_relay(s->text))) return;
        ++a->remote_seen;
        if (rnet_ice_candidate_is_public(s->text) == 1) ++a->remote_public;
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->nice, a->stream, s->text);
        if (!c) return;
        GSList* list = g_slist_append(nullptr, c);
        nice_agent_set_remote_candidates(a->nice, a->stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        break;
    }
    case RNET_SIGNAL_GATHERING_DONE:
        if (a->nice) nice_agent_peer_candidate_gathering_done(a->nice, a->stream);
        a->remote_gathering_done = 1;
        break;
    case RNET_SIGNAL_GATHER_PERMISSION:
        a->gather_immediately = s->seat != 0;
        if (a->gather_immediately && a->gather_pending) gather_now(a);
        break;
    default: break;
    }
}

void rnet_ice_agent_poll(RNetIceAgent* a) {
    if (!a) return;
    // Copied out under the lock and emitted after it, so the callback neither holds up the loop
    // thread nor deadlocks on the lock. Candidates and the done flag are taken together, which
    // keeps GATHERING_DONE behind the candidates queued before it.
    char taken[kCandidates][kCandidateChars];
    int n = 0;
    bool done;
    {
        std::lock_guard<std::mutex> g(a->lock);
        while (a->cand_count > 0) {
            std::memcpy(taken[n++], a->candidates[a->cand_head], kCandidateChars);
            a->cand_head = (a->cand_head + 1) % kCandidates;
            --a->cand_count;
        }
        done = a->gathering_done;
        a->gathering_done = false;
    }
    for (int i = 0; i < n; ++i) emit(a, RNET_SIGNAL_LOCAL_CANDIDATE, taken[i]);
    if (done) emit(a, RNET_SIGNAL_GATHERING_DONE, "");
}

int rnet_ice_agent_state(const RNetIceAgent* a) { return a ? a->state.load() : 0; }

int rnet_ice_agent_send(RNetIceAgent* a, const uint8_t* bytes, size_t length) {
    if (!a || !a->nice) return -1;
    const int st = a->state;
    if (st != 3 && st != 4) return -1;
    const gint sent = nice_agent_send(a->nice, a->stream, 1, guint(length), reinterpret_cast<const gchar*>(bytes));
    return sent < 0 ? -1 : int(length);
}

int rnet_ice_agent_recv(RNetIceAgent* a, uint8_t* buffer, size_t capacity, size_t* out_length) {
    if (!a) return -1;
    std::lock_guard<std::mutex> g(a->lock);
    if (a->dg_count == 0) return -1;
    // A datagram longer than the buffer is cut and its rest lost: 1200 bytes into 1000 gives 1000.
    // It is removed from the ring even when `buffer` is null.
    const size_t n = std::min<size_t>(a->datagram_len[a->dg_head], capacity);
    if (buffer && n) std::memcpy(buffer, a->datagrams[a->dg_head], n);
    if (out_length) *out_length = n;
    a->dg_head = (a->dg_head + 1) % kDatagrams;
    --a->dg_count;
    return 0;
}

void rnet_ice_agent_selected_info(RNetIceAgent* a, char* path, size_t path_cap, char* local, size_t local_cap,
                                  char* remote, size_t remote_cap) {
    std::string l, r, la, ra;
    if (a) selected_lines(a, l, r, la, ra);
    const char* cls = "unknown";
    if (!l.empty() || !r.empty()) {
        // One relayed end makes the whole path relay. Otherwise the remote class decides, with the
        // local class used when that is unknown.
        if (is_relay(l.c_str()) || is_relay(r.c_str())) cls = "relay";
        else {
            cls = rnet_ice_candidate_class(r.c_str());
            if (!std::strcmp(cls, "unknown")) cls = rnet_ice_candidate_class(l.c_str());
        }
    }
    if (path && path_cap) copy_text(path, path_cap, cls);
    if (local && local_cap) copy_text(local, local_cap, la.c_str());
    if (remote && remote_cap) copy_text(remote, remote_cap, ra.c_str());
}

int rnet_ice_agent_has_turn(const RNetIceAgent* a) { return a ? a->has_turn : 0; }
int rnet_ice_agent_is_force_relay(const RNetIceAgent* a) { return a ? a->force_relay.load() : 0; }
int rnet_ice_agent_relay_fallback_done(const RNetIceAgent* a) { return a ? a->relay_fallback_done.load() : 0; }
void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent* a) {
    if (a) a->relay_fallback_done = 1;
}
// False while no candidate has been counted. The counters cover candidates that arrive one by one,
// not those inside a remote description.
int rnet_ice_agent_remote_only_private(const RNetIceAgent* a) {
    return a && a->remote_seen > 0 && a->remote_public == 0;
}

int rnet_ice_agent_remote_gathering_done(const RNetIceAgent* a) { return a ? a->remote_gathering_done.load() : 0; }

int rnet_ice_agent_restart_force_relay(RNetIceAgent* a) {
    // Works once per agent; a restart adopted from the peer uses it up as well.
    if (!a || !a->has_turn || a->relay_fallback_done) return -1;
    // Set before rebuild, because create_nice leaves out STUN on it. The new description from
    // gather_now is what makes a peer running this same code rebuild too, in its
    // rnet_ice_agent_push_signal.
    a->force_relay = 1;
    a->relay_fallback_done = 1;
    std::fprintf(stderr,
                 "rnet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or stalled)\n");
    if (!rebuild(a)) return -1;
    if (a->gather_immediately) return gather_now(a);
    // Set after rebuild, which clears it; the peer's next description or a permission signal then
    // starts gathering.
    a->gather_pending = 1;
    return 0;
}

}  // extern "C"
