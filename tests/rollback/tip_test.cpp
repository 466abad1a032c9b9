// What the rollback engine hands the peer at an episode's tip: its sealed rows, in chunks.
#include <gtest/gtest.h>

#include <vector>

#include "netplay/rollback/rb_proto.h"
#include "netplay/rollback/rnet_rb.h"

namespace {

// Every seat has a real row for every tick except the ones listed.
struct Rows {
    // Ticks for which get_row has nothing to give, whichever seat is asked.
    std::vector<uint32_t> missing;
};

// Returns false without writing out for a missing tick. Otherwise the buttons hold the seat in the
// top four bits and the tick's low twelve bits below: seat 1 at tick 101 gives 0x1065.
bool get_row(void* user, uint32_t seat, uint32_t tick, RbeInputFrame* out) {
    for (uint32_t t : static_cast<Rows*>(user)->missing)
        if (t == tick) return false;
    out->tick = tick;
    out->buttons = uint16_t(0x1000 * seat + (tick & 0xFFF));
    out->present = 1;
    return true;
}
int load(void*, uint32_t) { return 1; }
int advance(void*) { return 1; }

struct Chunks {
    std::vector<uint32_t> first, count;
    uint32_t last_tick = 0;
};
// Reads the last row of the chunk, so n must be at least 1. The value in first is an offset into
// the span, not a tick: offset 24 is tick 125.
void collect(void* user, uint32_t first, const RbeInputFrame* rows, uint32_t n) {
    auto* c = static_cast<Chunks*>(user);
    c->first.push_back(first);
    c->count.push_back(n);
    c->last_tick = rows[n - 1].tick;
}

// A span of `rows` sealed rows (from tick 101) exported for seat 0.
Chunks export_span(uint32_t rows, const std::vector<uint32_t>& missing, uint32_t* sent, uint32_t* valid) {
    Rows in{missing};
    RNetRbHost host{};
    host.user = &in;
    host.load_state = load;
    host.advance_sim = advance;
    host.get_input_row = get_row;
    const RNetRbConfig cfg{0, 2, 0, 2, 24, 0, 24};
    RNetRb* rb = rnet_rb_create(&cfg, &host);
    Chunks c;
    // With 0 rows no episode is begun, so the export runs on an engine that has sealed nothing.
    if (rows) {
        const RNetRbEpisodeParams p{9, 101, 100, 100 + rows, 1, 1, 0, 0, 0};
        rnet_rb_begin_episode(rb, &p);
        // Both ends count: 50 rows are ticks 101 to 150.
        rnet_rb_seal_inputs(rb, 101, 100 + rows);
    }
    *sent = rb_seal_export_chunks(rb, 0, collect, &c, valid);
    // The engine goes before the function returns, since host.user points at the local rows.
    rnet_rb_destroy(rb);
    return c;
}

TEST(RbTip, SealedRowsGoOutInChunksOf24) {
    const struct {
        const char* name;
        uint32_t rows;
        std::vector<uint32_t> firsts, counts;
    } cases[] = {
        {"50 rows", 50, {0, 24, 48}, {24, 24, 2}},
        {"48 rows: the empty chunk after the last full one ends it", 48, {0, 24}, {24, 24}},
        {"one row", 1, {0}, {1}},
        {"nothing sealed", 0, {}, {}},
    };
    for (const auto& c : cases) {
        uint32_t sent = 0, valid = 0;
        const Chunks got = export_span(c.rows, {}, &sent, &valid);
        EXPECT_EQ(got.first, c.firsts) << c.name;
        EXPECT_EQ(got.count, c.counts) << c.name;
        EXPECT_EQ(sent, c.rows) << c.name;
        EXPECT_EQ(valid, c.rows) << c.name;
        // With nothing sealed, collect is not called and last_tick stays 0, so there is no tick to
        // compare.
        if (c.rows) {
            EXPECT_EQ(got.last_tick, 100 + c.rows) << c.name;
        }
    }
}

TEST(RbTip, RowsWithoutInputAreSentButNotCountedValid) {
    uint32_t sent = 0, valid = 0;
    // The span is ticks 101 to 130 and both missing ticks lie inside it: 30 rows go out, 28 of
    // them valid.
    export_span(30, {105, 120}, &sent, &valid);
    EXPECT_EQ(sent, 30u);
    EXPECT_EQ(valid, 28u);
}

}  // namespace
