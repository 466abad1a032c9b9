// What the window tests need of the X server: a capture of a window with xwd, read back from
// its file format, and a close request sent the way a window manager sends it. (Xlib's macros
// stay inside x11_util.cpp.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;

namespace window_test {

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // packed rows
};

// Reads an xwd file of a 24/32-bit TrueColor window.
bool read_xwd(const std::string& data, Image& out, std::string* why);
// Captures a window ("-id 0x..." or "-name TITLE") with xwd.
bool capture_window(const std::string& selector, Image& out, std::string* why);
// Sends WM_DELETE_WINDOW to the window with this title, as a window manager's close button
// does. False when no such window exists.
bool close_window_named(const std::string& name);
// Sends a key press or release (an X keysym name such as "F7" or "Return") to the window
// with this title. False when no such window or key exists.
bool send_key_named(const std::string& name, const char* keysym, bool press);
// The X11 window id of an SDL window; 0 when it is not on X11.
unsigned long x11_window_of(SDL_Window* window);

}  // namespace window_test
