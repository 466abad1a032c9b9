// A ring of machine-state images keyed by tick, shared by rewind and netplay rollback. It
// owns the heap blobs handed to it and frees them on eviction, replacement and drops; lookups
// only lend them. Ticks compare as unsigned 32-bit numbers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct RbeSnapRing;

enum : uint32_t { RBE_SNAP_RING_DEFAULT_DEPTH = 40, RBE_SNAP_RING_MAX_DEPTH = 512 };

// The producer and consumer of rbe_snap_ring_save / rbe_snap_ring_load.
struct RbeSnapHooks {
    void* user;
    // Non-zero on success with a new malloc'd blob and its size.
    int (*save)(void* user, uint32_t tick, uint8_t** out_blob, size_t* out_size);
    // Restores from a lent blob; the result is passed through.
    int (*load)(void* user, uint32_t tick, const uint8_t* blob, size_t size);
};

// depth 0 means 40; above 512 is cut to 512. Null when allocation fails.
RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
// Frees every held blob; the depth stays.
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
// With a null ring or blob or a zero size: 0 and the caller keeps the blob. Otherwise the ring
// owns it: it replaces the entry of the same tick, else fills a free entry, else evicts the
// smallest tick (1); a blob that finds no place is freed (0).
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, size_t size);
// The blob stored for tick (still owned by the ring) and its size, or null and 0.
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size);
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks);
int rbe_snap_ring_load(RbeSnapRing* ring, uint32_t tick, const RbeSnapHooks* hooks);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
// Frees every entry whose tick is greater; returns how many.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
// Smallest / largest held tick; 0 when empty (test the count first: 0 is also a tick).
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);

}  // extern "C"
