#include "savestate/snap_ring.h"

#include <cstdlib>
#include <new>

struct RbeSnapRing {
    struct Entry {
        uint32_t tick;
        uint8_t* blob;  // null: free
        size_t size;
    };
    uint32_t depth;
    Entry* entries;
};

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
    if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
    if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
    auto* ring = new (std::nothrow) RbeSnapRing{depth, nullptr};
    if (!ring) return nullptr;
    ring->entries = static_cast<RbeSnapRing::Entry*>(std::calloc(depth, sizeof(RbeSnapRing::Entry)));
    if (!ring->entries) {
        delete ring;
        return nullptr;
    }
    return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
    if (!ring) return;
    for (uint32_t i = 0; i < ring->depth; ++i) std::free(ring->entries[i].blob);
    std::free(ring->entries);
    delete ring;
}

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* blob, size_t size) {
    if (!ring || !blob || size == 0) {
        std::free(blob);
        return 0;
    }
    RbeSnapRing::Entry* slot = nullptr;
    RbeSnapRing::Entry* free_slot = nullptr;
    RbeSnapRing::Entry* oldest = nullptr;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        RbeSnapRing::Entry& e = ring->entries[i];
        if (!e.blob) {
            if (!free_slot) free_slot = &e;
            continue;
        }
        if (e.tick == tick) slot = &e;
        if (!oldest || e.tick < oldest->tick) oldest = &e;
    }
    if (!slot) slot = free_slot ? free_slot : oldest;
    std::free(slot->blob);
    *slot = {tick, blob, size};
    return 1;
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size) {
    if (size) *size = 0;
    if (!ring) return nullptr;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        const RbeSnapRing::Entry& e = ring->entries[i];
        if (e.blob && e.tick == tick) {
            if (size) *size = e.size;
            return e.blob;
        }
    }
    return nullptr;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick) {
    if (!ring) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        RbeSnapRing::Entry& e = ring->entries[i];
        if (e.blob && e.tick > tick) {
            std::free(e.blob);
            e = {0, nullptr, 0};
            ++n;
        }
    }
    return n;
}

uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) {
    if (!ring) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) n += ring->entries[i].blob != nullptr;
    return n;
}

}  // extern "C"
