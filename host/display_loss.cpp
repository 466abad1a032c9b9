// The X server going away while a stop signal is pending. Under xvfb-run a Ctrl-C reaches the
// server as well, and it is gone before the frame's safe point acts on the request: the next X
// call would end the run through Xlib's default handler with status 1.
#include "host/display_loss.h"

#include <X11/Xlib.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/crash_report.h"

namespace {

XIOErrorHandler s_previous = nullptr;

int on_display_lost(Display* display) {
    // The stop was asked for first: the lost display is part of it, not a failure.
    if (psx_host_soft_exit_pending()) psx_host_soft_exit_poll();
    if (s_previous) return s_previous(display);
    std::fprintf(stderr, "kelvaroth: the X display connection was lost\n");
    std::fflush(nullptr);
    std::exit(1);
}

}  // namespace

namespace kv::host {

void watch_display_loss() {
    static bool s_installed = false;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (s_installed || !driver || std::strcmp(driver, "x11") != 0) return;
    s_installed = true;
    s_previous = XSetIOErrorHandler(on_display_lost);
}

}  // namespace kv::host
