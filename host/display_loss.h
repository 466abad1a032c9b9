#pragma once

namespace kv::host {

// Once the window is on X11: a lost X connection while a stop signal is pending ends the run
// as the stop does (status 0, run report); otherwise it stays a failure.
void watch_display_loss();

}  // namespace kv::host
