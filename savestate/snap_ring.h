// A ring of machine-state images keyed by tick, shared by rewind and netplay rollback. It
// owns the heap blobs handed to it and frees them on eviction, replacement and destruction.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct RbeSnapRing;

enum : uint32_t { RBE_SNAP_RING_DEFAULT_DEPTH = 40, RBE_SNAP_RING_MAX_DEPTH = 512 };

// depth 0 means 40; above 512 is cut to 512. Null when allocation fails.
RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
// Takes the malloc'd blob: replaces the entry of the same tick, else fills a free entry,
// else evicts the smallest tick. With a null ring or blob or a zero size the blob is freed
// and 0 returned.
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, size_t size);
// The blob stored for tick (still owned by the ring) and its size, or null and 0.
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size);
// Frees every entry whose tick is greater; returns how many.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
// Entries held (tests and diagnostics).
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);

}  // extern "C"
