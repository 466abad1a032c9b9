// A media key frame as it arrives from the peer: any bytes reach the install while a
// key-frame load waits. A blob that is not a state of this build is refused and aborts the
// load, and never becomes the key frame; an accepted one is kept byte for byte, both as the
// pin and in the snapshot ring under the load tick. The build words the header must carry are
// taken from the input itself, so that everything past the build check is reached. The first
// bytes also make a peer's BEGIN (ticks and flags) that the follower's media rules judge: with
// key frames on, a BEGIN that asks for one is never refused for it and waits for its key frame,
// and only an apply-only span right below its fork is taken for a heal.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/core_support.h"
#include "netplay/rnet/rnet_proto.h"
#include "netplay/rollback/rb_media.h"
#include "savestate/snap_ring.h"

using kv::fuzz::require;

namespace {

constexpr uint32_t kLoad = 40;
RbeSnapRing* s_ring = nullptr;
uint32_t s_bios = 0, s_entry = 0;
bool s_aborted = false;

void no_media(RbMediaProbe* out) { *out = RbMediaProbe{}; }
RbeSnapRing* ring() { return s_ring; }
uint32_t bios() { return s_bios; }
uint32_t entry() { return s_entry; }
uint32_t load() { return kLoad; }
void abort_load(const char*) { s_aborted = true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!s_ring) s_ring = rbe_snap_ring_create(4);
    s_bios = s_entry = 0;
    if (size >= 16) {
        std::memcpy(&s_bios, data + 8, 4);
        std::memcpy(&s_entry, data + 12, 4);
    }
    RbMediaBinding b{};
    b.probe = no_media;
    b.ring = ring;
    b.bios_checksum = bios;
    b.entry_pc = entry;
    b.episode_load = load;
    b.abort_episode = abort_load;
    rb_media_bind(&b);
    rb_media_reset();
    rbe_snap_ring_clear(s_ring);
    s_aborted = false;
    rb_media_kf_open();
    require(psx_netplay_rb_media_kf_on_ready(data, size) == 1, "a waiting key-frame load takes every arrival");
    if (rb_media_kf_ready()) {
        require(!s_aborted, "an installed key frame aborted its load");
        size_t n = 0, in_ring = 0;
        const uint8_t* pin = rb_media_kf_pin(kLoad, &n);
        require(pin && n == size && std::memcmp(pin, data, size) == 0, "the pin is not the received key frame");
        const uint8_t* kept = rbe_snap_ring_peek(s_ring, kLoad, &in_ring);
        require(kept && in_ring == size && std::memcmp(kept, data, size) == 0, "the ring lacks the received key frame");
    } else {
        require(s_aborted, "a refused key frame left its load waiting");
        require(!rb_media_kf_pin(kLoad, nullptr), "a refused key frame became the pin");
        require(!rbe_snap_ring_has(s_ring, kLoad), "a refused key frame entered the ring");
    }
    rb_media_episode_end();
    if (size >= 13) {
        uint32_t mismatch = 0, load = 0, target = 0;
        std::memcpy(&mismatch, data, 4);
        std::memcpy(&load, data + 4, 4);
        std::memcpy(&target, data + 8, 4);
        const uint8_t flags = data[12];
        char why[192];
        std::memset(why, 'x', sizeof why);
        const int refused = rb_media_follow_refused(mismatch, mismatch, load, flags, why, sizeof why);
        require(!refused || std::memchr(why, 0, sizeof why), "a refusal text ran past its buffer");
        const bool asked = (flags & RB_SYNC_F_MEDIA_KF) != 0;
        require(!asked || rb_media_follow_snap_optional(mismatch, load, flags), "a key frame still needs our snapshot");
        if (!refused) {
            const int kf = rb_media_follow_mark(mismatch, load, target, flags);
            require(!asked || kf, "a BEGIN asking for a key frame joined without one");
            require(kf == psx_netplay_rb_media_kf_busy(), "a key-frame episode does not wait for its key frame");
            const bool apply_only = load <= target && target - load <= 4 && mismatch > load;
            require(!rb_post_fmv_heal_kf() || (asked && apply_only), "a heal outside an apply-only span");
            rb_media_episode_end();
        }
    }
    return 0;
}
