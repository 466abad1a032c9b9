// Feeds arbitrary text to the capture file reader the overlay compiler runs on. An accepted
// file must hold only windows inside RAM whose bytes match their size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/core_support.h"
#include "overlays/capture/capture_file.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kv::ovl::CaptureWindow> windows;
    std::string err;
    if (!kv::ovl::parse_capture_file(text, windows, &err)) {
        require(!err.empty(), "a refused capture file without a reason");
        return 0;
    }
    for (const kv::ovl::CaptureWindow& w : windows) {
        const uint32_t at = w.load_addr & 0x1FFFFFFFu;
        require(at < 0x200000u && w.bytes.size() <= 0x200000u - at, "a window outside RAM");
        require(w.guard_bytes <= w.bytes.size() && (w.bytes.size() & 3u) == 0, "a window of broken size");
    }
    return 0;
}
