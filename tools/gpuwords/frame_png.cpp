#include "tools/gpuwords/frame_png.h"

#include <stb_image_write.h>

#include "tools/gpuwords/gpuwords.h"

namespace kv::gpuwords {

bool write_png(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, std::string* err) {
    if (stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3)) return true;
    if (err) *err = "cannot write the image";
    return false;
}

bool write_display_png(const std::string& path, std::string* err) {
    int w = 0, h = 0;
    const std::vector<uint8_t> display = display_rgb(&w, &h);
    if (w == 0 || h == 0) {
        if (err) *err = "the display area is empty (" + std::to_string(w) + " x " + std::to_string(h) + "), nothing written";
        return false;
    }
    return write_png(path, w, h, display, err);
}

}  // namespace kv::gpuwords
