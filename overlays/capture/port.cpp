// The overlay port with the capture store's DMA hooks beside the loader's slots.
#include "overlays/capture/capture_store.h"
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/overlay_port.h"

namespace kv::ovl {

const OverlayPort* overlay_capture_port(void) {
    static const OverlayPort port = [] {
        OverlayPort p = *overlay_loader_port();
        p.capture_before_dma = &overlay_capture_before_dma;
        p.capture_on_dma = [](uint32_t addr, uint32_t len, const uint8_t* bytes) { overlay_capture_on_dma(addr, len, bytes); };
        return p;
    }();
    return &port;
}

}  // namespace kv::ovl
