// The warm-up thread: a few seconds after start it maps the small modules of the low region
// ahead of need, at a low priority. It only maps; registration stays with the main thread,
// which claims a slot by compare-and-exchange and never waits for the thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "overlays/loader/loader_internal.h"
#include "platform/platform.h"

// Passes opened libraries from a background thread to the main thread, with one slot per cache
// index. warm_start queues the suitable entries, warm_main opens them, and warm_claim either
// collects a handle or takes the request back. The compare-and-exchange away from kQueued decides
// who owns a slot, so only one side wins it.
std::atomic<int> g_overlay_image_warm_pending{0};
std::atomic<int> g_overlay_image_warm_loaded{0};

namespace kv::ovl {

namespace {

// The thread moves a queued slot to kLoaded or kFailed. A failed slot is not idle, so warm_start
// does not queue it again before warm_stop resets it.
enum : int { kIdle = 0, kQueued = 1, kLoaded = 2, kClaimed = 3, kFailed = -1 };

struct WarmSlot {
    std::atomic<int> state{kIdle};
    std::atomic<void*> module{nullptr};
};

WarmSlot s_warm[kCacheIdxCap];
std::atomic<bool> s_stop{false};
std::atomic<int> s_running{0};

struct Request {
    int index;
    std::string path;
};

void warm_main(std::vector<Request> list, uint64_t start_ms) {
    platform_thread_background("overlay-warm");
    while (platform_mono_ms() < start_ms && !s_stop.load()) platform_sleep_micros(20000);
    // After a stop the loop still walks the whole list without opening anything more, so that the
    // pending count drops once per request.
    for (const Request& r : list) {
        WarmSlot& w = s_warm[r.index];
        if (!s_stop.load() && w.state.load() == kQueued) {
            void* lib = platform_library_open(r.path.c_str(), nullptr);
            // Stored before the state changes, so a claimer that sees kLoaded also finds the
            // handle.
            w.module.store(lib);
            int expected = kQueued;
            if (w.state.compare_exchange_strong(expected, lib ? kLoaded : kFailed)) {
                if (lib) ++g_overlay_image_warm_loaded;
            } else {
                // The main thread claimed it meanwhile: it loads the module itself.
                w.module.store(nullptr);
                if (lib) platform_library_close(lib);
                w.state.store(kIdle);
            }
        }
        --g_overlay_image_warm_pending;
    }
    --s_running;
}

}  // namespace

void warm_start(void) {
    LoaderState& s = state();
    const char* v = kv::switch_text(kv::Switch::OverlayImageWarm);
    if (v && (v[0] == '0' || v[0] == 'N' || v[0] == 'n')) return;
    if (s.warm_dropped || s.cand_n >= kCandCap) return;
    const uint64_t start_ms = platform_mono_ms() + 5000;
    std::vector<Request> list;
    for (int i = 0; i < s.cache_idx_count && list.size() < size_t(kCacheIdxCap); ++i) {
        const PsxOverlayCacheEntry& e = s.cache_idx[i];
        if (e.region != 0x10000u || e.suppressed || e.nfuncs < 1 || e.nfuncs > 8) continue;
        int expected = kIdle;
        // A slot that is not idle is passed over, so a repeated call cannot queue the same entry
        // twice.
        if (!s_warm[i].state.compare_exchange_strong(expected, kQueued)) continue;
        list.push_back(Request{i, e.path});
        ++g_overlay_image_warm_pending;
    }
    if (list.empty()) return;
    s_stop.store(false);
    // Raised before the thread exists, so warm_stop cannot miss one that is just starting.
    ++s_running;
    try {
        // Detached: nothing ever waits for it but a test's reset.
        std::thread(warm_main, list, start_ms).detach();
    } catch (...) {
        --s_running;
        for (const Request& r : list) {
            s_warm[r.index].state.store(kIdle);
            --g_overlay_image_warm_pending;
        }
    }
}

// Null means the caller has to open the module itself; a returned handle becomes the caller's. A
// failed exchange writes the state it saw into expected, which the next test relies on.
void* warm_claim(int index) {
    if (index < 0 || index >= kCacheIdxCap) return nullptr;
    WarmSlot& w = s_warm[index];
    int expected = kQueued;
    if (w.state.compare_exchange_strong(expected, kClaimed)) return nullptr;
    if (expected == kLoaded) {
        void* lib = w.module.exchange(nullptr);
        w.state.store(kIdle);
        return lib;
    }
    return nullptr;
}

// Withdraws a request only while it is queued; a module already loaded stays in its slot.
int warm_cancel(int index) {
    if (index < 0 || index >= kCacheIdxCap) return 0;
    int expected = kQueued;
    return s_warm[index].state.compare_exchange_strong(expected, kClaimed) ? 1 : 0;
}

void warm_stop(void) {
    s_stop.store(true);
    while (s_running.load() > 0) platform_sleep_micros(1000);
    // Slots are emptied only after the running count reaches zero, since a live thread could still
    // store a handle here.
    for (WarmSlot& w : s_warm) {
        if (void* lib = w.module.exchange(nullptr)) platform_library_close(lib);
        w.state.store(kIdle);
    }
    g_overlay_image_warm_pending = 0;
    g_overlay_image_warm_loaded = 0;
}

int overlay_loader_warm_pending(void) { return g_overlay_image_warm_pending.load(); }
int overlay_loader_warm_loaded(void) { return g_overlay_image_warm_loaded.load(); }

}  // namespace kv::ovl
