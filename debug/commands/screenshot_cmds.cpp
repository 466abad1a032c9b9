// PNG files of what the machine shows: the displayed area, the renderer's picture at its
// scale, the widescreen composite, a VRAM area, and the next presented frame.
// Files go into the dump folder and never replace an existing one.
#include <cstdio>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "render/present/png_writer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_ws.h"

namespace kv::debug {

namespace {

// The file a command writes: the request's "path" or the default, in the dump folder.
struct OutFile {
    char name[512];
    std::string shown, why;
    OutFile(const char* line, const char* def) {
        if (!json_get_str(line, "path", name, sizeof name)) std::snprintf(name, sizeof name, "%s", def);
    }
    // Fills `shown` on success and `why` on failure, so path() has a meaning only after a
    // successful open.
    std::FILE* open() { return dump_open(name, &shown, &why); }
    // The path written, escaped for the reply.
    std::string path() const { return json_text(shown.c_str()); }
};

// The handlers call this ahead of reading VRAM; a host without the hook needs no extra check at
// the call sites.
void sync_vram() {
    if (host_info().sync_vram) host_info().sync_vram();
}

// Writes 0x00RRGGBB words as a PNG; the error text, or null on success.
const char* write_words(OutFile& out, const uint32_t* words, int w, int h) {
    // The pixels are converted before the file is opened, so a failed allocation leaves no empty
    // file behind.
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(w) * size_t(h) * 3);
    } catch (const std::bad_alloc&) {
        return "alloc failed";
    }
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        // The top byte is dropped: 0x00112233 becomes the bytes 11, 22, 33.
        rgb[3 * i] = uint8_t(words[i] >> 16);
        rgb[3 * i + 1] = uint8_t(words[i] >> 8);
        rgb[3 * i + 2] = uint8_t(words[i]);
    }
    std::FILE* f = out.open();
    // The returned text lives inside `out`, so the caller must send it before `out` goes away.
    if (!f) return out.why.c_str();
    const int ok = png_write_rgb(f, rgb.data(), uint32_t(w), uint32_t(h));
    std::fclose(f);
    return ok ? nullptr : "png encode failed";
}

// Fills w x h RGB bytes through the display colour model and writes them to an open file.
const char* write_display(std::FILE* f, const GpuDisplayInfo& d, int w, int h) {
    // Takes over the open file and closes it on every path, including a failed allocation; callers
    // must not close it again.
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(w) * size_t(h) * 3);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return "alloc failed";
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            // x and y count from the corner of the displayed area; the origin and colour depth
            // come from `d`.
            gpu_display_pixel_rgb(&d, x, y, &p[0], &p[1], &p[2]);
        }
    const int ok = png_write_rgb(f, rgb.data(), uint32_t(w), uint32_t(h));
    std::fclose(f);
    return ok ? nullptr : "png encode failed";
}

}  // namespace

// Saves the displayed area at its native size, reading pixels one by one from the display
// settings. All checks on the display come before the file is opened, so a disabled display
// creates no file.
void handle_screenshot_file(int id, const char* line) {
    OutFile out(line, "psx_screenshot.png");
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0) return send_error(id, "display disabled");
    // Only the modes other than 24-bit ask the host for a VRAM sync first.
    if (!d.depth24) sync_vram();
    std::FILE* f = out.open();
    if (!f) return send_error(id, out.why.c_str());
    // Larger areas are cropped to 640 x 512 from the top left, not scaled down.
    const int w = d.width < 640 ? d.width : 640, h = d.height < 512 ? d.height : 512;
    if (const char* err = write_display(f, d, w, h)) return send_error(id, err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, out.path().c_str(), unsigned(w),
                          unsigned(h));
}

// Asks the renderer for its picture at the internal scale and falls back to the native size when
// it cannot deliver one. The reply's `scale` tells which of the two was written.
void handle_screenshot_hires(int id, const char* line) {
    OutFile out(line, "psx_screenshot_hires.png");
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0) return send_error(id, "display disabled");
    if (d.depth24) return send_error(id, "24bpp scanout (unsupported)");
    int scale = gr_scale();
    // Anything below 2, zero and negative values included, counts as native size, so the products
    // below stay positive.
    if (scale < 2) scale = 1;
    const int w = d.width < 640 ? d.width : 640, h = d.height < 512 ? d.height : 512;
    int W = scale * w, H = scale * h;
    std::vector<uint32_t> px;
    try {
        px.assign(size_t(W) * size_t(H), 0);
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    // The renderer returns how many pixels it wrote, and fewer than asked counts as failure. A 320
    // x 240 area at scale 4 needs 1280 x 960 = 1228800. The pitch is in bytes, hence W * 4.
    if (gr_render_display_hires(px.data(), W * 4, d.display_x, d.display_y, w, h) < W * H) {
        // The second try reuses the buffer, which is large enough because the scale is at least 1.
        if (gr_render_display(px.data(), w * 4, d.display_x, d.display_y, w, h) < w * h)
            return send_error(id, "no display surface");
        // Size and scale must follow the fallback, or the PNG would be read with the wrong row
        // length.
        W = w;
        H = h;
        scale = 1;
    }
    if (const char* err = write_words(out, px.data(), W, H)) return send_error(id, err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, out.path().c_str(),
                          unsigned(W), unsigned(H), scale);
}

// Only stages the shot: the reply goes out before the picture exists. A client polls
// present_shot_seq and compares its number with the `seq` given here.
void handle_present_shot(int id, const char* line) {
    OutFile out(line, "psx_present_shot.png");
    const HostInfo& host = host_info();
    // Read before the request is made, so a shot finished right after it cannot already be
    // included in the number.
    const int seq = host.present_shot_seq ? int(host.present_shot_seq()) : 0;
    // The hooks are tested for null before the readiness call, as a host may leave them unset.
    if (!host.present_shot_request || !host.present_shot_ready || !host.present_shot_ready())
        return send_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    // The file is taken now, so that the presentation path writes only a file of its own.
    std::FILE* f = out.open();
    if (!f) return send_error(id, out.why.c_str());
    // Closed at once: the empty file only reserves the name, and the presentation path gets the
    // path, not the handle.
    std::fclose(f);
    if (!host.present_shot_request(out.shown.c_str())) {
        // A refused request would otherwise leave the empty reserved file in the dump folder.
        std::remove(out.shown.c_str());
        return send_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, out.path().c_str(), seq);
}

void handle_present_shot_seq(int id, const char*) {
    const HostInfo& host = host_info();
    // Missing hooks read as 0, so this command answers without a presentation path too.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id,
                          host.present_shot_seq ? int(host.present_shot_seq()) : 0,
                          host.present_shot_ok ? host.present_shot_ok() : 0);
}

void handle_dump_buffer(int id, const char* line) {
    OutFile out(line, "psx_buffer.png");
    int y = 0;
    json_get_int(line, "y", &y);
    sync_vram();
    // A made-up display description selects a fixed 512 x 240 area at x 0 and the requested y,
    // whatever is on screen. The fields not set here stay zero, so the area is neither disabled
    // nor 24-bit.
    GpuDisplayInfo d{};
    d.display_x = 0;
    d.display_y = y;
    d.width = 512;
    d.height = 240;
    d.scan_height = 240;
    std::FILE* f = out.open();
    if (!f) return send_error(id, out.why.c_str());
    if (const char* err = write_display(f, d, 512, 240)) return send_error(id, err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, out.path().c_str(), y);
}

// Saves the widescreen composite of the displayed buffer. It needs a backend with a wide
// compositor and extra columns in use, and each missing condition has its own error text.
void handle_wide_shot(int id, const char* line) {
    OutFile out(line, "psx_wide.png");
    sync_vram();
    if (!gr_wide_supported()) return send_error(id, "active backend has no wide compositor");
    const int extra = ws_nw_extra();
    if (extra <= 0) return send_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0) return send_error(id, "display disabled");
    int scale = gr_scale();
    if (scale < 2) scale = 1;
    // The extra columns are native pixels and are scaled with the rest: extra 106, width 320 and
    // height 240 at scale 2 give 852 x 480.
    const int W = scale * (extra + d.width), H = scale * d.height;
    std::vector<uint32_t> px;
    try {
        px.assign(size_t(W) * size_t(H), 0);
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    if (gr_render_wide_display(px.data(), W * 4, d.display_x, d.display_y, d.height) <= 0)
        return send_error(id, "no wide surface for displayed buffer");
    if (const char* err = write_words(out, px.data(), W, H)) return send_error(id, err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, out.path().c_str(), W, H);
}

// Saves the whole wide surface, not just the displayed part. Its width is not known beforehand, so
// a buffer of fixed capacity is filled and the size is worked out afterwards.
void handle_wide_full(int id, const char* line) {
    OutFile out(line, "psx_wide_full.png");
    int base_x = 0;
    json_get_int(line, "base_x", &base_x);
    sync_vram();
    // Counted in pixels of four bytes, so the buffer takes 16 MiB.
    constexpr int32_t kCapacity = 4194304;
    std::vector<uint32_t> px;
    try {
        px.assign(size_t(kCapacity), 0);
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    const int32_t n = gr_wide_dump_full(px.data(), kCapacity, 0, 0, base_x);
    if (n <= 0) return send_error(id, "no wide surface (SW backend? native-wide engaged?)");
    // The surface is always 512 rows at the renderer's scale; its width follows from the count.
    int scale = gr_scale();
    if (scale < 2) scale = 1;
    const int H = 512 * scale;
    // Only a whole number of rows gives a usable width. At scale 2 there are 1024 rows, so a count
    // of 1048576 gives a width of 1024.
    if (n % H != 0) return send_error(id, "wide surface larger than the dump buffer");
    const int W = n / H;
    if (const char* err = write_words(out, px.data(), W, H)) return send_error(id, err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, out.path().c_str(), W, H);
}

void handle_present_screenshot(int id, const char* line) {
    // Takes the composite when wide output is in use, else the plain display. The choice is final:
    // if the wide shot then fails, its error is the reply and the plain one is not tried. The
    // default file name differs between the two.
    if (gr_wide_supported() && ws_nw_extra() > 0) return handle_wide_shot(id, line);
    handle_screenshot_file(id, line);
}

}  // namespace kv::debug
