// The debug server: listening socket, I/O thread, hand-over to the emulation thread, reply
// buffer and writers.
#include "debug/server/debug_server.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "debug/server/command_table.h"
#include "debug/server/handover.h"
#include "debug/server/phase_sampler.h"
#include "debug/server/request.h"
#include "debug/server/trace_rings.h"
#include "debug/traces/frame_recorder.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/ls_shadow.h"

namespace {

// The reply buffer starts at 64 KiB and doubles up to exactly 64 MiB. A line that would need even
// one byte more pushes the doubling to 128 MiB, which append_text refuses.
constexpr size_t kRespInitial = 65536;
constexpr size_t kRespMax = size_t(64) << 20;
// This and kBusy go straight to the socket, so they carry their own line feed. kMalformed has none
// because it passes through append_text, which adds one.
constexpr char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
constexpr char kMalformed[] = "{\"id\":0,\"ok\":false,\"error\":\"malformed request\"}";
// A client that opens a connection and sends no line feed is dropped after this long.
constexpr uint64_t kRecvTimeoutMs = 10000;

int s_port = kDebugServerPort;
// Also serves as the started flag: 0 or above means a listening socket exists, and server_start
// then returns without doing anything.
std::atomic<int> s_listen{-1};
int s_listen_err = 0;
std::atomic<bool> s_io_running{false};
// The thread and what it waits on are never destroyed: a process that ends without shutdown
// (a fatal stop) must not tear them down under the running thread.
std::thread* s_io_thread = nullptr;
// Null until the server starts: polls return at once.
kv::debug::RequestHandOver* s_handover = nullptr;
// How long a client waits for the emulation thread before it gets the busy reply.
constexpr uint64_t kReplyWaitMs = 31000;
// The reply buffer has no lock. The polling thread fills it until it calls finish(tag) on the
// hand-over, and the I/O thread reads it from reply_ready() until sent(). Touching it outside
// those turns would race.
char* s_resp_buf = nullptr;
size_t s_resp_cap = 0;
size_t s_resp_len = 0;
// Set only while server_poll runs a request. Outside that time the reply writers discard their
// text, and a nested poll returns at once.
bool s_in_command = false;
// A line of the running command was left out (the reply would pass 64 MiB, or no memory).
bool s_resp_dropped = false;
// Running total of the full time spent in every send, quick ones included, not only the time a
// client held things up.
std::atomic<uint64_t> s_tcp_send_stall_ms{0};

// Appends one reply line. The length counts the line feed but not the closing null, so the next
// line overwrites that null. On an empty buffer, "abc" needs 5 bytes and leaves a length of 4.
void append_text(const char* text, size_t len) {
    if (!s_in_command) return;
    const size_t needed = s_resp_len + len + 2;
    if (needed > s_resp_cap) {
        size_t cap = s_resp_cap ? s_resp_cap : kRespInitial;
        while (cap < needed) cap *= 2;
        if (cap > kRespMax) {
            s_resp_dropped = true;
            return;
        }
        char* grown = static_cast<char*>(std::realloc(s_resp_buf, cap));
        if (!grown) {
            // A failed realloc leaves the old block valid, so pointer and capacity stay as they
            // were and the buffer can still hold the short error reply that replaces this one.
            s_resp_dropped = true;
            return;
        }
        s_resp_buf = grown;
        s_resp_cap = cap;
    }
    std::memcpy(s_resp_buf + s_resp_len, text, len);
    s_resp_buf[s_resp_len + len] = '\n';
    s_resp_buf[s_resp_len + len + 1] = '\0';
    s_resp_len += len + 1;
}

void heartbeat() {}

uint64_t send_all_blocking(int fd, const char* data, size_t n) {
    const uint64_t t0 = platform_mono_ms();
    const size_t sent = platform_loopback_send_all(fd, data, n, size_t(1) << 20, 2000, 15000, heartbeat);
    const uint64_t took = platform_mono_ms() - t0;
    s_tcp_send_stall_ms += took;
    // The client cannot be told any more; whoever reads the log can.
    if (sent < n)
        std::fprintf(stderr, "kelvaroth: debug reply cut short: %zu of %zu bytes sent (client gone or too slow)\n",
                     sent, n);
    return took;
}

// Only a JSON request naming the ping command is answered by the I/O thread itself.
bool is_io_ping(const char* line) {
    const kv::debug::RequestHead h = kv::debug::request_head(line);
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // A bare ping without braces fails this test and goes to the emulation thread like any other
    // command, so it gets an answer only if that thread polls.
    return *p == '{' && h.well_formed && std::strcmp(h.cmd, "ping") == 0;
}

// One connection: its request line as it arrives.
struct Client {
    int fd = -1;
    uint64_t opened = 0;
    size_t len = 0;
    bool complete = false;
    char line[kDebugRequestMax + 1] = {};
};

// The I/O thread's connections. Each one reads its line on its own, so a client that sends
// nothing holds up nobody; requests run one at a time, in the order their lines completed.
class Connections {
public:
    // Connections still open when the I/O thread ends are closed without a reply. The one in
    // flight is no longer in clients_, so it needs its own drop.
    ~Connections() {
        for (Client* c : clients_) drop(c);
        if (flight_) drop(flight_);
    }

    void step() {
        int fds[kMaxClients + 1];
        bool ready[kMaxClients + 1];
        int n = 0;
        // With 32 clients held, the listening socket is left out of the wait, so new connections
        // stay queued in the system until a slot frees up.
        const bool room = clients_.size() < kMaxClients;
        if (room) fds[n++] = s_listen.load();
        for (Client* c : clients_)
            if (!c->complete) fds[n++] = c->fd;
        // Nothing in this wait signals a finished reply, so the loop turns every 5 ms while a
        // request is in flight and can rest for 50 ms otherwise.
        const int wait = flight_ ? 5 : 50;
        if (platform_loopback_wait_any(fds, n, wait, ready) < 0) platform_sleep_micros(5000);
        int k = 0;
        if (room && ready[k++]) accept_one();
        for (size_t i = 0; i < clients_.size();) {
            Client* c = clients_[i];
            if (c->complete) {
                ++i;
                continue;
            }
            // fds lists the incomplete clients in the same order as clients_, so one index walks
            // both. With A complete and B not, fds is {listener, B}: A is skipped above and B
            // matches fds[1]. A client accepted in this step has no entry, so it counts as not
            // ready until the next step.
            const bool r = k < n && fds[k] == c->fd && ready[k];
            if (k < n && fds[k] == c->fd) ++k;
            // The limit runs from the accept, not from the last byte, so a client that trickles
            // its line is dropped too. Once the line is complete the limit no longer applies,
            // however long the request queues.
            if ((r && !read_more(c)) || (!c->complete && platform_mono_ms() - c->opened > kRecvTimeoutMs)) {
                drop(c);
                clients_.erase(clients_.begin() + long(i));
                continue;
            }
            if (c->complete && is_io_ping(c->line)) {
                send_all_blocking(c->fd, kPong, sizeof kPong - 1);
                finish(c);
                clients_.erase(clients_.begin() + long(i));
                continue;
            }
            ++i;
        }
        // Serving comes before posting, so a request that ends in this step makes way for the next
        // one at once.
        serve_flight();
        if (!flight_) post_next();
    }

private:
    static constexpr size_t kMaxClients = 32;

    void accept_one() {
        bool loopback = false;
        const int fd = platform_loopback_accept(s_listen.load(), 0, &loopback);
        if (fd < 0) return;
        if (!loopback) {
            platform_loopback_close(fd);
            return;
        }
        Client* c = new (std::nothrow) Client;
        if (!c) {
            platform_loopback_close(fd);
            return;
        }
        c->fd = fd;
        c->opened = platform_mono_ms();
        clients_.push_back(c);
    }

    // False when the client closed or failed before its line was whole.
    static bool read_more(Client* c) {
        // The read is capped at kDebugRequestMax in total, which leaves the last byte of the line
        // array for the null written below.
        const long r = platform_loopback_recv(c->fd, c->line + c->len, kDebugRequestMax - c->len, 0);
        if (r == -2) return true;
        if (r <= 0) return false;
        const char* lf = static_cast<const char*>(std::memchr(c->line + c->len, '\n', size_t(r)));
        c->len += size_t(r);
        // Anything after the first line feed is ignored: a connection carries one request. For
        // "ping\r\n" the length becomes 5, then 4 once the carriage return is cut. A line that
        // fills the array without a line feed is taken as complete.
        if (lf) c->len = size_t(lf - c->line);
        if (lf || c->len >= kDebugRequestMax) {
            if (c->len > 0 && c->line[c->len - 1] == '\r') --c->len;
            c->line[c->len] = '\0';
            c->complete = true;
        }
        return true;
    }

    void post_next() {
        // Takes the first complete client in the order they were accepted and moves its ownership
        // from clients_ to flight_.
        for (size_t i = 0; i < clients_.size(); ++i) {
            if (!clients_[i]->complete) continue;
            flight_ = clients_[i];
            clients_.erase(clients_.begin() + long(i));
            tag_ = s_handover->post(flight_->line);
            deadline_ = platform_mono_ms() + kReplyWaitMs;
            return;
        }
    }

    void serve_flight() {
        if (!flight_) return;
        if (s_handover->reply_ready(tag_)) {
            // Nothing is taken to run until sent(), so the reply buffer is read as it stands.
            if (s_resp_len > 0) send_all_blocking(flight_->fd, s_resp_buf, s_resp_len);
            s_handover->sent();
        } else if (platform_mono_ms() >= deadline_ || !s_io_running) {
            // Gives up the tag before answering busy, so that flight_ can be cleared and another
            // request posted.
            s_handover->abandon(tag_);
            send_all_blocking(flight_->fd, kBusy, sizeof kBusy - 1);
        } else {
            return;
        }
        finish(flight_);
        flight_ = nullptr;
    }

    static void finish(Client* c) {
        platform_loopback_close_after_reply(c->fd);
        delete c;
    }
    static void drop(Client* c) {
        platform_loopback_close(c->fd);
        delete c;
    }

    std::vector<Client*> clients_;
    Client* flight_ = nullptr;
    uint64_t tag_ = 0;
    uint64_t deadline_ = 0;
};

void io_thread_main() {
    Connections conns;
    while (s_io_running) conns.step();
}

}  // namespace

extern "C" {

int debug_server_init(int port) {
    return kv::debug::server_start(port > 0 ? port : s_port);
}

void debug_server_shutdown(void) {
    s_io_running = false;
    const int fd = s_listen.exchange(-1);
    if (s_io_thread) {
        // The running flag is already false here, so the woken thread leaves its loop. The socket
        // is closed only after the join; closing it earlier could leave the thread waiting on a
        // descriptor number the system has reused.
        s_handover->wake();
        s_io_thread->join();
        delete s_io_thread;
        s_io_thread = nullptr;
    }
    platform_loopback_close(fd);
}

void debug_server_get_status(int* listening, int* port, int* error) {
    if (listening) *listening = s_listen.load() >= 0 ? 1 : 0;
    if (port) *port = s_port;
    if (error) *error = s_listen_err;
}

int debug_server_is_connected(void) { return 0; }
uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(); }
uint64_t debug_server_get_tcp_drops(void) { return 0; }

void debug_server_send_fmt(const char* format, ...) {
    if (!s_in_command || !format) return;
    std::string text;
    va_list ap;
    va_start(ap, format);
    const bool ok = kv::debug::vformat_append(text, format, ap);
    va_end(ap);
    if (ok) append_text(text.data(), text.size());
}

void debug_server_send_line(const char* text) {
    if (text) append_text(text, std::strlen(text));
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, unsigned count) {
    auto put = [&](const char* s) {
        if (*pos >= size) return;
        const int n = std::snprintf(buf + *pos, size - *pos, "%s", s);
        // When the text is cut short, the position stops on the closing null, so it never passes
        // the end of the buffer.
        if (n > 0) *pos += size_t(n) < size - *pos ? size_t(n) : size - *pos - 1;
    };
    put("[");
    // An element takes at most 13 characters, comma included, so stopping 16 short of the end
    // keeps room for the bracket and the null. The size test comes first because size - 16 would
    // wrap for a smaller buffer.
    for (unsigned i = 0; i < count && size > 16 && *pos < size - 16; ++i) {
        char w[16];
        std::snprintf(w, sizeof w, "%s\"0x%08X\"", i ? "," : "", words[i]);
        put(w);
    }
    put("]");
}

}  // extern "C"

namespace kv::debug {

bool vformat_append(std::string& out, const char* format, va_list ap) {
    char local[2048];
    va_list again;
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(local, sizeof local, format, ap);
    if (n < 0) {
        va_end(again);
        return false;
    }
    if (size_t(n) < sizeof local) {
        out.append(local, size_t(n));
    } else {
        const size_t at = out.size();
        // The extra byte holds the null that vsnprintf writes and is trimmed off afterwards. Text
        // of 2047 characters still fits the local buffer; 2048 takes this path.
        out.resize(at + size_t(n) + 1);
        std::vsnprintf(out.data() + at, size_t(n) + 1, format, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
    return true;
}

int server_start(int port) {
    if (s_listen.load() >= 0) return 0;
    s_port = port;
    s_listen_err = 0;
    int bound = port;
    LoopbackFail fail = LoopbackFail::kNone;
    int err = 0;
    const int fd = platform_loopback_listen(port, 16, &bound, &fail, &err);
    if (fd < 0) {
        s_listen_err = err;
        if (fail == LoopbackFail::kSocket)
            std::fprintf(stderr, "kelvaroth: debug server socket() FAILED: %s\n", std::strerror(err));
        else
            std::fprintf(stderr, "kelvaroth: debug server bind(%d) FAILED: %s\n", port, std::strerror(err));
        return -1;
    }
    // Keeps the port the listen call reported, which is what the status call and a later start
    // without a port use.
    s_port = bound;
    s_listen = fd;
    std::printf("kelvaroth: debug server LISTENING on 127.0.0.1:%d\n", s_port);
    std::fflush(stdout);
    phase_sampler_start();
    trace_rings_start();
    if (!s_handover) s_handover = new RequestHandOver;
    if (!s_resp_buf) {
        s_resp_buf = static_cast<char*>(std::malloc(kRespInitial));
        s_resp_cap = s_resp_buf ? kRespInitial : 0;
    }
    if (!s_resp_buf) return 0;
    // Must be set before the thread exists, since its loop tests the flag first and would
    // otherwise end at once.
    s_io_running = true;
    try {
        s_io_thread = new std::thread(io_thread_main);
        pthread_setname_np(s_io_thread->native_handle(), "psx-dbg-io");
    } catch (...) {
        s_io_running = false;
    }
    return 0;
}

void server_poll() {
    // A handler that leads back into a poll must not take a second request: it would overwrite the
    // static line and the reply being built.
    if (!s_handover || s_in_command) return;
    static char line[kDebugRequestMax + 1];
    uint64_t tag = 0;
    if (!s_handover->take(line, &tag)) return;
    s_resp_len = 0;
    s_resp_dropped = false;
    s_in_command = true;
    // An empty request line runs nothing and leaves the reply empty, so its client is closed
    // without receiving any bytes.
    if (line[0]) {
        const RequestHead head = request_head(line);
        if (!head.well_formed) {
            debug_server_send_line(kMalformed);
        } else if (DebugHandler h = command_find(head.cmd)) {
            ls_suppress_begin();
            h(head.id, line);
            ls_suppress_end();
        } else {
            debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", head.id, "unknown command");
        }
        // A reply with lines left out is not the reply; the client is told instead.
        if (s_resp_dropped) {
            std::fprintf(stderr, "kelvaroth: debug reply of \"%s\" dropped: over 64 MiB or out of memory\n", head.cmd);
            // Throws away the partial reply, so the client gets a single error line instead of
            // cut-off data.
            s_resp_len = 0;
            debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", head.id,
                                  "reply too large (over 64 MiB); ask for fewer entries");
        }
    }
    s_in_command = false;
    // Comes last because it hands the reply buffer over to the I/O thread; nothing may be appended
    // after it.
    s_handover->finish(tag);
}

void server_fill_tap(DebugTap* tap) {
    if (!tap) return;
    tap->poll = server_poll;
    tap->dirty_dispatch = debug_server_dirty_break_maybe_pause;
}

bool server_in_command() { return s_in_command; }

}  // namespace kv::debug
