/*
 * Keeps saved blobs in a fixed array of slots, each found by a linear scan for its tick, so a
 * slot's position says nothing about its age. Saving asks a hook for a blob and hands it to the
 * store path, which takes ownership; loading looks the blob up and lends it to the other hook. The
 * count must match the number of used slots, because storing relies on it to choose between
 * filling a free slot and evicting one. Nothing here locks, so threads sharing a ring must
 * serialise their calls.
 */
#include "savestate/snap_ring.h"

#include <cstdlib>
#include <new>

// One slot; a free one is all zeros, a used one owns its blob (size never 0).
struct RbeSnapEntry {
    uint32_t used;
    uint32_t tick;
    uint8_t* blob;
    uint64_t size;
};

struct RbeSnapRing {
    RbeSnapEntry* entries;
    uint32_t depth;
    uint32_t count;
    uint32_t next;  // where the search for a free entry starts
};

namespace {

// Zeroing the slot drops the blob pointer with the used flag, so a later clear or destroy frees
// null instead of the same blob twice.
void free_entry(RbeSnapRing* ring, RbeSnapEntry& e) {
    std::free(e.blob);
    e = {0, 0, nullptr, 0};
    if (ring->count) --ring->count;
}

// Store replaces on a match, so a tick sits in one slot at most. Without the used test, tick 0
// would match a zeroed free slot.
RbeSnapEntry* find(const RbeSnapRing* ring, uint32_t tick) {
    for (uint32_t i = 0; i < ring->depth; ++i)
        if (ring->entries[i].used && ring->entries[i].tick == tick) return &ring->entries[i];
    return nullptr;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
    if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
    if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
    auto* ring = new (std::nothrow) RbeSnapRing{nullptr, depth, 0, 0};
    if (!ring) return nullptr;
    ring->entries = static_cast<RbeSnapEntry*>(std::calloc(depth, sizeof(RbeSnapEntry)));
    if (!ring->entries) {
        delete ring;
        return nullptr;
    }
    return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
    if (!ring) return;
    // The blobs are reachable only through the entries array, so they must go before it.
    rbe_snap_ring_clear(ring);
    std::free(ring->entries);
    delete ring;
}

void rbe_snap_ring_clear(RbeSnapRing* ring) {
    if (!ring) return;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        std::free(ring->entries[i].blob);
        ring->entries[i] = {0, 0, nullptr, 0};
    }
    ring->count = ring->next = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring ? ring->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) { return ring && find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, size_t size) {
    if (!ring || !blob || size == 0) return 0;
    // Checked before capacity, so saving a tick again never evicts another one; count and next
    // stay as they are.
    if (RbeSnapEntry* same = find(ring, tick)) {
        std::free(same->blob);
        same->blob = blob;
        same->size = size;
        return 1;
    }
    if (ring->count < ring->depth) {
        for (uint32_t n = 0; n < ring->depth; ++n) {
            // Drops can leave holes anywhere, so the scan wraps round the whole ring: with depth 4
            // and next 3 it tries 3, 0, 1, 2.
            const uint32_t i = (ring->next + n) % ring->depth;
            RbeSnapEntry& e = ring->entries[i];
            if (e.used) continue;
            e = {1, tick, blob, uint64_t(size)};
            ++ring->count;
            ring->next = (i + 1) % ring->depth;
            return 1;
        }
    }
    RbeSnapEntry* oldest = nullptr;
    uint32_t at = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        RbeSnapEntry& e = ring->entries[i];
        // The new tick is not compared: storing 5 in a full ring of 10, 11 and 12 evicts 10.
        if (e.used && (!oldest || e.tick < oldest->tick)) {
            oldest = &e;
            at = i;
        }
    }
    if (!oldest) {
        std::free(blob);
        return 0;
    }
    std::free(oldest->blob);
    *oldest = {1, tick, blob, uint64_t(size)};
    ring->next = (at + 1) % ring->depth;
    return 1;
}

// The pointer is valid until this tick is replaced, evicted or dropped, or the ring is cleared or
// destroyed.
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size) {
    if (size) *size = 0;
    const RbeSnapEntry* e = ring ? find(ring, tick) : nullptr;
    if (!e) return nullptr;
    if (size) *size = size_t(e->size);
    return e->blob;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks) {
    if (!ring || !hooks || !hooks->save) return 0;
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (!hooks->save(hooks->user, tick, &blob, &size) || !blob || !size) {
        // The hook may have allocated before it failed or reported size 0; store would not take
        // such a blob, so it is freed here.
        std::free(blob);
        return 0;
    }
    return rbe_snap_ring_store(ring, tick, blob, size);
}

int rbe_snap_ring_load(RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks) {
    if (!ring || !hooks || !hooks->load) return 0;
    size_t size = 0;
    const uint8_t* blob = rbe_snap_ring_peek(ring, tick, &size);
    if (!blob || !size) return 0;
    return hooks->load(hooks->user, tick, blob, size);
}

int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick) {
    RbeSnapEntry* e = ring ? find(ring, tick) : nullptr;
    if (!e) return 0;
    free_entry(ring, *e);
    return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick) {
    if (!ring) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        RbeSnapEntry& e = ring->entries[i];
        if (e.used && e.tick > tick) {
            free_entry(ring, e);
            ++n;
        }
    }
    return n;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring) {
    bool any = false;
    uint32_t t = 0;
    // The flag lets the first used slot seed the minimum, since no tick is below the initial 0.
    for (uint32_t i = 0; ring && i < ring->depth; ++i)
        if (ring->entries[i].used && (!any || ring->entries[i].tick < t)) {
            t = ring->entries[i].tick;
            any = true;
        }
    return t;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring) {
    uint32_t t = 0;
    for (uint32_t i = 0; ring && i < ring->depth; ++i)
        if (ring->entries[i].used && ring->entries[i].tick > t) t = ring->entries[i].tick;
    return t;
}

}  // extern "C"
