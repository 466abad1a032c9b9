// The tick-keyed snapshot ring: depth rules, replacement, eviction of the oldest (unsigned)
// tick, drops, and who owns a blob after each call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "savestate/snap_ring.h"

namespace {

// Comes from malloc because a successful store hands the pointer to the ring, while a refused one
// leaves it with the caller, who releases it with std::free. All four bytes hold v, so one byte is
// enough to tell blobs apart.
uint8_t* blob(uint8_t v) {
    auto* p = static_cast<uint8_t*>(std::malloc(4));
    std::memset(p, v, 4);
    return p;
}

// Keeps the order of the candidates, so an expected list has to follow that order too. A tick that
// is held but not among the candidates goes unnoticed.
std::vector<uint32_t> held(const RbeSnapRing* ring, std::vector<uint32_t> candidates) {
    std::vector<uint32_t> out;
    for (uint32_t t : candidates)
        if (rbe_snap_ring_has(ring, t)) out.push_back(t);
    return out;
}

// Asking for 0 selects the default depth of 40, and 600 is cut to the upper limit of 512. A new
// ring counts 0 entries whatever its depth.
TEST(SnapRing, DepthRules) {
    struct Case {
        uint32_t asked, depth;
    } cases[] = {{0, 40}, {1, 1}, {40, 40}, {512, 512}, {600, 512}};
    for (const Case& c : cases) {
        RbeSnapRing* ring = rbe_snap_ring_create(c.asked);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(rbe_snap_ring_depth(ring), c.depth) << c.asked;
        EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
        rbe_snap_ring_destroy(ring);
    }
}

TEST(SnapRing, FullRingEvictsTheOldestAndRefillsFreedEntries) {
    RbeSnapRing* ring = rbe_snap_ring_create(0);
    // One store more than the 40 entries: the store of tick 41 evicts tick 1, which leaves 2 to
    // 41.
    for (uint32_t t = 1; t <= 41; ++t) ASSERT_EQ(rbe_snap_ring_store(ring, t, blob(uint8_t(t)), 4), 1);
    EXPECT_EQ(rbe_snap_ring_count(ring), 40u);
    EXPECT_FALSE(rbe_snap_ring_has(ring, 1));
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 2u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 41u);
    // A freed entry is taken before anything is evicted.
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 5), 1);
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 5), 0);
    // The drop of tick 5 left 39 entries, so tick 100 fits without an eviction. Had the ring
    // evicted first, tick 2, the oldest, would be gone.
    EXPECT_EQ(rbe_snap_ring_store(ring, 100, blob(9), 4), 1);
    EXPECT_TRUE(rbe_snap_ring_has(ring, 2));
    EXPECT_TRUE(rbe_snap_ring_has(ring, 100));
    EXPECT_EQ(rbe_snap_ring_count(ring), 40u);
    rbe_snap_ring_destroy(ring);
}

TEST(SnapRing, SameTickReplacesAndCountStays) {
    RbeSnapRing* ring = rbe_snap_ring_create(4);
    rbe_snap_ring_store(ring, 7, blob(1), 4);
    rbe_snap_ring_store(ring, 7, blob(2), 4);
    EXPECT_EQ(rbe_snap_ring_count(ring), 1u);
    size_t n = 0;
    // The peeked pointer is borrowed: it is read while the entry still stands and is not freed
    // here.
    const uint8_t* p = rbe_snap_ring_peek(ring, 7, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(n, 4u);
    rbe_snap_ring_destroy(ring);
}

TEST(SnapRing, DropAfterAndUnsignedOrder) {
    RbeSnapRing* ring = rbe_snap_ring_create(8);
    for (uint32_t t : {8u, 9u, 10u, 11u, 12u}) rbe_snap_ring_store(ring, t, blob(1), 4);
    // The bound itself stays: only ticks above 10 go, so 11 and 12 make the returned 2.
    EXPECT_EQ(rbe_snap_ring_drop_after(ring, 10), 2u);
    EXPECT_EQ(held(ring, {8, 9, 10, 11, 12}), (std::vector<uint32_t>{8, 9, 10}));
    rbe_snap_ring_clear(ring);
    EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
    EXPECT_EQ(rbe_snap_ring_depth(ring), 8u);
    // 0xFFFFFFF0 is newer than 5, for the newest answer and for eviction.
    RbeSnapRing* two = rbe_snap_ring_create(2);
    // Compared as signed numbers, 0xFFFFFFF0 would be -16 and so older than 5; both the newest
    // answer and the eviction below would then turn round.
    rbe_snap_ring_store(two, 0xFFFFFFF0u, blob(1), 4);
    rbe_snap_ring_store(two, 5, blob(2), 4);
    EXPECT_EQ(rbe_snap_ring_newest_tick(two), 0xFFFFFFF0u);
    // Both entries are taken, so this store evicts tick 5, the smaller unsigned value.
    rbe_snap_ring_store(two, 6, blob(3), 4);
    EXPECT_EQ(held(two, {5, 6, 0xFFFFFFF0u}), (std::vector<uint32_t>{6, 0xFFFFFFF0u}));
    rbe_snap_ring_destroy(two);
    rbe_snap_ring_destroy(ring);
}

TEST(SnapRing, EmptyRingAndRefusedStores) {
    RbeSnapRing* ring = rbe_snap_ring_create(4);
    // An empty ring answers 0 for both ends, which is also a valid tick; only the count tells the
    // two apart.
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 0u);
    // Starts at 99 to show that a failed peek writes 0 to the size and does not leave it alone.
    size_t n = 99;
    EXPECT_EQ(rbe_snap_ring_peek(ring, 3, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // Size 0 is refused and the caller keeps the blob (freed here, once).
    uint8_t* mine = blob(1);
    EXPECT_EQ(rbe_snap_ring_store(ring, 3, mine, 0), 0);
    EXPECT_EQ(mine[0], 1);
    std::free(mine);
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 3, nullptr, 4), 0);
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    rbe_snap_ring_destroy(ring);
}

struct Producer {
    int saves = 0, loads = 0;
    bool fail = false;
    uint32_t loaded_tick = 0;
};

// On failure it returns 0 before touching out or size, so there is no blob to store or free. On
// success the blob carries the low byte of its tick, which load_hook checks.
int save_hook(void* user, uint32_t tick, uint8_t** out, size_t* size) {
    auto* p = static_cast<Producer*>(user);
    ++p->saves;
    if (p->fail) return 0;
    *out = blob(uint8_t(tick));
    *size = 4;
    return 1;
}

// Answers 7, not 1, so the test can tell the loader's own result from a plain success code of the
// ring. A wrong size or a blob of another tick gives -1.
int load_hook(void* user, uint32_t tick, const uint8_t* b, size_t size) {
    auto* p = static_cast<Producer*>(user);
    ++p->loads;
    p->loaded_tick = tick;
    return size == 4 && b[0] == uint8_t(tick) ? 7 : -1;
}

TEST(SnapRing, SaveAndLoadThroughHooks) {
    RbeSnapRing* ring = rbe_snap_ring_create(4);
    Producer prod;
    const RbeSnapHooks hooks{&prod, save_hook, load_hook};
    EXPECT_EQ(rbe_snap_ring_save(ring, 3, &hooks), 1);
    EXPECT_EQ(rbe_snap_ring_load(ring, 3, &hooks), 7);  // the loader's answer passes through
    EXPECT_TRUE(rbe_snap_ring_has(ring, 3));             // a load keeps the entry
    EXPECT_EQ(rbe_snap_ring_load(ring, 4, &hooks), 0);   // absent: the loader is not called
    EXPECT_EQ(prod.loads, 1);
    prod.fail = true;
    EXPECT_EQ(rbe_snap_ring_save(ring, 5, &hooks), 0);
    EXPECT_FALSE(rbe_snap_ring_has(ring, 5));
    // Tick 3 is still held here, so the 0 from the load comes from the null hook and not from an
    // absent entry.
    const RbeSnapHooks none{&prod, nullptr, nullptr};
    EXPECT_EQ(rbe_snap_ring_save(ring, 6, &none), 0);
    EXPECT_EQ(rbe_snap_ring_load(ring, 3, &none), 0);
    rbe_snap_ring_destroy(ring);
}

}  // namespace
