/*
 * Finds windows on the X server by title, sends them close requests and key events, and turns xwd
 * captures into packed RGB pictures. A capture goes through a temporary file: xwd writes it, then
 * the parser checks the header and converts each pixel by the colour masks found there. The two
 * senders each open their own display connection, search the window tree from the root, send one
 * event and close the connection again. Their result tells that a target was found, not that the
 * program acted on the event.
 */
#include "tests/window/x11_util.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace window_test {

// Reads an xwd file of a 24/32-bit TrueColor window.
bool read_xwd(const std::string& data, Image& out, std::string* why) {
    // Header fields are 32-bit big-endian words whatever the machine, and i counts words, not
    // bytes: be(4) reads bytes 16 to 19.
    auto be = [&](size_t i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + 4 * i;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    // The fixed header is 25 words, 100 bytes, so past this check the fields below can be read.
    // Each refusal sets why and leaves out unchanged.
    if (data.size() < 100) return *why = "short file", false;
    const uint32_t header = be(0), w = be(4), h = be(5), byte_order = be(7), bpp = be(11), bpl = be(12);
    const uint32_t rmask = be(14), gmask = be(15), bmask = be(16), ncolors = be(19);
    if (bpp != 32) return *why = "bits per pixel " + std::to_string(bpp), false;
    // Pixels follow the header, whose stated size includes the window name, and the colour table
    // of 12 bytes an entry. A header of 107 bytes with 256 colours puts them at 107 + 3072 = 3179.
    const size_t off = size_t(header) + size_t(ncolors) * 12;
    if (data.size() < off + size_t(bpl) * h) return *why = "truncated pixels", false;
    auto channel = [](uint32_t v, uint32_t mask) {
        int shift = 0;
        // Moves the mask down to bit 0 and counts the steps. Mask 0x00FF0000 gives shift 16 and
        // mask 0xFF, so 0x00203040 yields 0x20. The test for zero ends the loop on an empty mask,
        // which yields 0.
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return uint8_t((v >> shift) & mask);
    };
    out.w = int(w);
    out.h = int(h);
    out.rgb.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + off + size_t(y) * bpl + 4 * x;
            // Byte order 0 means least significant byte first: bytes 40 30 20 00 become
            // 0x00203040. The other order reads the same value from 00 20 30 40.
            const uint32_t v = byte_order == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                                     uint32_t(p[3]) << 24
                                               : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 |
                                                     uint32_t(p[0]) << 24;
            uint8_t* o = &out.rgb[(size_t(y) * w + x) * 3];
            o[0] = channel(v, rmask);
            o[1] = channel(v, gmask);
            o[2] = channel(v, bmask);
        }
    return true;
}

// Captures a window (by id or by name) with xwd.
bool capture_window(const std::string& selector, Image& out, std::string* why) {
    TempDir dir;
    const auto file = dir / "win.xwd";
    // The selector stays unquoted so that the shell splits the option from its value; a title
    // given here must therefore be a single shell word.
    const std::string cmd = "xwd -silent " + selector + " -out '" + file.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return *why = "xwd failed: " + cmd, false;
    return read_xwd(TempDir::read(file), out, why);
}

namespace {
// A title is the name, or the name with the frame-rate readout the program adds to it.
bool title_is(const std::string& title, const std::string& name) {
    // The two spaces and the bracket are part of the match, so "demo  [60" counts as "demo" but
    // "demo-2" does not.
    return title == name || title.rfind(name + "  [", 0) == 0;
}

// The window's title: WM_NAME, or the UTF-8 _NET_WM_NAME that some windows (SDL's message
// boxes) set alone.
bool has_name(Display* d, Window w, const std::string& name) {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
        const bool hit = title_is(n, name);
        XFree(n);
        if (hit) return true;
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    // The length is in 32-bit units, so up to 4096 bytes of title are read. A window without the
    // property leaves data null and counts as no match.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &rest, &data) !=
            Success ||
        !data)
        return false;
    const bool hit = format == 8 && title_is(std::string(reinterpret_cast<char*>(data), count), name);
    XFree(data);
    return hit;
}

// Searches depth first, a window before its children, and returns the first match or 0. The
// descent is needed because a window manager may put a program's window inside a frame of its own.
Window find_named(Display* d, Window w, const std::string& name) {
    if (has_name(d, w, name)) return w;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) found = find_named(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}
}  // namespace

// Sends WM_DELETE_WINDOW to the window with this title, as a window manager's close button
// does. False when no such window exists.
bool close_window_named(const std::string& name) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window w = find_named(d, DefaultRootWindow(d), name);
    if (w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window, which is
        // where a close request belongs.
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
    }
    XCloseDisplay(d);
    return w != 0;
}

bool send_key_named(const std::string& name, const char* keysym, bool press) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window w = find_named(d, DefaultRootWindow(d), name);
    // An unknown key name becomes NoSymbol and then keycode 0, which the check below treats as no
    // such key.
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    if (w && code) {
        XEvent ev{};
        ev.xkey.type = press ? KeyPress : KeyRelease;
        ev.xkey.display = d;
        ev.xkey.window = w;
        ev.xkey.root = DefaultRootWindow(d);
        ev.xkey.time = CurrentTime;
        ev.xkey.same_screen = True;
        ev.xkey.keycode = code;
        // The mask matches the kind of event, and True lets it pass up to an ancestor if no client
        // selected it on this window. The modifier state stays zero, so the key arrives as if
        // pressed alone.
        XSendEvent(d, w, True, press ? KeyPressMask : KeyReleaseMask, &ev);
        XFlush(d);
    }
    XCloseDisplay(d);
    return w != 0 && code != 0;
}

unsigned long x11_window_of(SDL_Window* window) {
    SDL_SysWMinfo wm;
    // SDL reads the version in this struct to know its layout, so it must be set before the query.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<unsigned long>(wm.info.x11.window);
}

}  // namespace window_test
