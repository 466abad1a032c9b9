// Sessions on an in-process link with a fake clock: every datagram one peer sends reaches the
// other peers' inboxes after a delay, and the link can lose, duplicate and reorder datagrams
// from a fixed seed, or pass each datagram through a test's filter.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "netplay/rnet/rnet_session.h"
#include "netplay/rnet/rnet_session_internal.h"

namespace netplay_test {

constexpr uint32_t kSid = 0x5E551011u;

struct Packet {
    std::vector<uint8_t> bytes;
    uint64_t due;
    uint64_t order;
};

struct Link;

struct Peer {
    Link* link = nullptr;
    int index = 0;
    RNetSession* s = nullptr;
    uint8_t seat = 0;
    std::deque<Packet> inbox;
    // Published ticks in order, each with every seat's payload.
    std::vector<uint32_t> ticks;
    std::vector<std::vector<RNetInput>> published;
    // What this peer's player presses at a tick (8 bytes as the session driver sends).
    std::function<void(uint32_t tick, RNetInput* out)> sample;
    ~Peer() { rnet_session_destroy(s); }
};

// The payload a seat presses at a tick in these tests.
inline void pattern(uint8_t seat, uint32_t tick, RNetInput* out) {
    out->len = 8;
    for (int i = 0; i < 8; ++i) out->payload[i] = uint8_t(seat * 31 + tick * 7 + i);
}

struct Link {
    uint64_t now = 1000;
    uint32_t rng = 12345;
    int loss_pct = 0, dup_pct = 0;
    bool reorder = false;
    uint32_t delay_ms = 1, jitter_ms = 0;
    uint64_t sent_order = 0;
    std::vector<std::unique_ptr<Peer>> peers;
    // Every datagram sent, by sender; a filter may drop one (false) before it travels.
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::function<bool(int from, int to, const RNetMessage& m)> filter;

    uint32_t next() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }

    static int send_fn(void* ctx, const uint8_t* bytes, size_t len) {
        auto* p = static_cast<Peer*>(ctx);
        return p->link->carry(p->index, bytes, len);
    }
    static int recv_fn(void* ctx, uint8_t* buf, size_t cap, size_t* out_len) {
        auto* p = static_cast<Peer*>(ctx);
        return p->link->deliver(*p, buf, cap, out_len);
    }
    static void sample_fn(uint32_t tick, RNetInput* out, void* user) {
        auto* p = static_cast<Peer*>(user);
        if (p->sample)
            p->sample(tick, out);
        else
            pattern(p->seat, tick, out);
    }
    static void publish_fn(uint32_t tick, const RNetInput* e, int seats, void* user) {
        auto* p = static_cast<Peer*>(user);
        p->ticks.push_back(tick);
        p->published.emplace_back(e, e + seats);
    }
    static uint64_t clock_fn(void* user) { return static_cast<Peer*>(user)->link->now; }

    int carry(int from, const uint8_t* bytes, size_t len) {
        sent.emplace_back(from, std::vector<uint8_t>(bytes, bytes + len));
        static thread_local RNetMessage m;
        const bool decoded = rnet_proto_decode(bytes, len, RNET_MAGIC, &m) == 0;
        for (auto& p : peers) {
            if (p->index == from) continue;
            if (filter && decoded && !filter(from, p->index, m)) continue;
            if (loss_pct && int(next() % 100) < loss_pct) continue;
            const int copies = dup_pct && int(next() % 100) < dup_pct ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                const uint64_t due = now + delay_ms + (jitter_ms ? next() % (jitter_ms + 1) : 0);
                p->inbox.push_back({std::vector<uint8_t>(bytes, bytes + len), due, sent_order++});
            }
        }
        return int(len);
    }

    int deliver(Peer& p, uint8_t* buf, size_t cap, size_t* out_len) {
        std::vector<size_t> ready;
        for (size_t i = 0; i < p.inbox.size(); ++i)
            if (p.inbox[i].due <= now) ready.push_back(i);
        if (ready.empty()) return 1;
        size_t pick = ready[0];
        if (reorder) {
            pick = ready[next() % ready.size()];
        } else {
            for (size_t i : ready)
                if (p.inbox[i].order < p.inbox[pick].order) pick = i;
        }
        const Packet pkt = p.inbox[pick];
        p.inbox.erase(p.inbox.begin() + long(pick));
        if (pkt.bytes.size() > cap) return 1;
        std::memcpy(buf, pkt.bytes.data(), pkt.bytes.size());
        *out_len = pkt.bytes.size();
        return 0;
    }

    // Adds a peer at `seat` (== seats: an observer) and starts its session on the link.
    Peer& add(RNetSessionConfig cfg) {
        auto p = std::make_unique<Peer>();
        p->link = this;
        p->index = int(peers.size());
        p->seat = cfg.local_slot;
        if (!cfg.magic) cfg.magic = RNET_MAGIC;
        if (!cfg.session_id) cfg.session_id = kSid;
        RNetSessionCallbacks cb{sample_fn, publish_fn, clock_fn, nullptr, p.get()};
        p->s = rnet_session_create(&cfg, &cb);
        EXPECT_NE(p->s, nullptr);
        if (p->s) {
            EXPECT_EQ(rnet_session_start_attached(p->s, send_fn, recv_fn, p.get()), 0);
        }
        peers.push_back(std::move(p));
        return *peers.back();
    }

    // Puts a datagram straight into a peer's inbox, due now.
    void inject(Peer& to, const uint8_t* bytes, int len) {
        ASSERT_GT(len, 0);
        to.inbox.push_back({std::vector<uint8_t>(bytes, bytes + len), now, sent_order++});
    }

    // One millisecond: every peer pumps, then tries to admit its tick (a lockstep driver).
    void step(bool admit = true) {
        ++now;
        for (auto& p : peers) rnet_session_pump(p->s);
        if (!admit) return;
        for (auto& p : peers)
            if (rnet_session_is_running(p->s) && rnet_session_try_admit(p->s, rnet_session_sim_tick(p->s)))
                rnet_session_advance(p->s);
    }

    // Steps until the condition holds; false after `limit` steps.
    bool run_until(const std::function<bool()>& done, int limit, bool admit = true) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            step(admit);
        }
        return done();
    }

    bool all_running() const {
        for (auto& p : peers)
            if (!rnet_session_is_running(p->s)) return false;
        return true;
    }

    // Datagrams of one type sent by one peer, decoded.
    std::vector<RNetMessage> sent_of(int from, uint16_t type) const {
        std::vector<RNetMessage> out;
        for (auto& [who, bytes] : sent) {
            RNetMessage m;
            if (who == from && rnet_proto_decode(bytes.data(), bytes.size(), RNET_MAGIC, &m) == 0 && m.type == type)
                out.push_back(m);
        }
        return out;
    }
};

inline RNetSessionConfig config(uint8_t seats, uint8_t slot, uint8_t delay, uint32_t mask = 0) {
    RNetSessionConfig c{};
    c.seats = seats;
    c.local_slot = slot;
    c.delay = delay;
    c.prediction = 3;
    c.occupied_mask = mask;
    return c;
}

}  // namespace netplay_test
