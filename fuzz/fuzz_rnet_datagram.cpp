// Feeds arbitrary bytes to the netplay datagram decoder as received, and, with the header and
// trailer made valid, to a running host and a running guest session as one received datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netplay/rnet/rnet_session.h"
#include "netplay/rnet/rnet_session_internal.h"

namespace {

constexpr uint32_t kSid = 0x00F022EDu;

struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

int send_nowhere(void*, const uint8_t*, size_t len) { return int(len); }

int recv_once(void* ctx, uint8_t* buf, size_t cap, size_t* out) {
    auto* f = static_cast<Feed*>(ctx);
    if (!f->data || f->size > cap) return 1;
    std::memcpy(buf, f->data, f->size);
    *out = f->size;
    f->data = nullptr;
    return 0;
}

void sample(uint32_t, RNetInput* e, void*) { e->len = 8; }
void publish(uint32_t, const RNetInput*, int, void*) {}

RNetSession* running_session(uint8_t slot, Feed* feed) {
    RNetSessionConfig cfg{};
    cfg.seats = 2;
    cfg.local_slot = slot;
    cfg.delay = 3;
    cfg.prediction = 3;
    cfg.session_id = kSid;
    cfg.magic = RNET_MAGIC;
    const RNetSessionCallbacks cb{sample, publish, nullptr, nullptr, nullptr};
    RNetSession* s = rnet_session_create(&cfg, &cb);
    rnet_session_start_attached(s, send_nowhere, recv_once, feed);
    s->hs_state = 3;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RNetMessage m;
    if (rnet_proto_decode(data, size, RNET_MAGIC, &m) == 0 && m.type == RNET_MSG_INPUT &&
        (m.entry_count < 1 || m.entry_count > RNET_MAX_INPUT_ENTRIES))
        __builtin_trap();  // a decoded bundle holds 1..21 entries
    if (size < 14 || size > RNET_MAX_DATAGRAM) return 0;

    // The same bytes as a datagram of the session: magic, session id and trailer made right.
    std::vector<uint8_t> d(data, data + size);
    const uint32_t magic = RNET_MAGIC;
    for (int i = 0; i < 4; ++i) {
        d[size_t(i)] = uint8_t(magic >> (8 * i));
        d[size_t(6 + i)] = uint8_t(kSid >> (8 * i));
    }
    const uint32_t h = rnet_proto_checksum(d.data(), size - 4);
    for (int i = 0; i < 4; ++i) d[size - 4 + size_t(i)] = uint8_t(h >> (8 * i));
    static Feed feed;
    static RNetSession* host = running_session(0, &feed);
    static RNetSession* guest = running_session(1, &feed);
    for (RNetSession* s : {host, guest}) {
        feed.data = d.data();
        feed.size = d.size();
        rnet_session_pump(s);
        rnet_session_try_admit(s, rnet_session_sim_tick(s));
        if (s->xfer_active && s->rx_contiguous > s->xfer_size) __builtin_trap();
        // Keep the sessions small and alive across inputs.
        if (s->xfer_active) rnet_session_state_finish(s, 0);
        rnet_session_state_probe_finish(s);
        if (rnet_session_input_desync(s, nullptr, nullptr, nullptr)) rnet_session_hard_resync(s);
        s->send_suppressed = 0;
    }
    return 0;
}
