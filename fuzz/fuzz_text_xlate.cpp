// Translation file reader: any bytes are read without a crash, and every item it keeps obeys
// the rules the RAM and VRAM patches rely on.
#include "mods/text_xlate/text_xlate_state.h"

#include <cstdlib>
#include <string_view>

using namespace kv::xlate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FileItems items;
    if (!read_translation_text(text, "de", true, items)) {
        if (!items.entries.empty()) std::abort();
        return 0;
    }
    for (const auto& [src, e] : items.entries)
        if (src.empty() || e.text.empty() || e.term > kTermFfff) std::abort();
    for (const GlyphLabel& g : items.glyph_labels)
        if (g.addr == 0 || g.width == 0 || g.width < g.src.size() || g.src.empty() || g.text.empty()) std::abort();
    for (const MsgInplace& m : items.msg_inplace)
        if (m.addr == 0 && m.src.empty()) std::abort();
    for (const MsgSep& s : items.msg_seps)
        if (s.addr == 0) std::abort();
    for (const VramPatch& p : items.vram_patches)
        if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || p.x + p.w > 1024 || p.y + p.h > 512 ||
            p.src.size() != size_t(p.w) * size_t(p.h) || p.dst.size() != p.src.size())
            std::abort();
    return 0;
}
