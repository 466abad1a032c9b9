// The one place for operating-system calls: clocks and sleeps, the executable's own
// location, and crash-safe replacement of files.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Monotonic host time; never goes backwards, unrelated to wall-clock time.
uint64_t platform_mono_ns();
uint64_t platform_mono_us();
uint64_t platform_mono_ms();

// Sleeps that resume after at least the given time (interrupted sleeps are continued).
void platform_sleep_ms(uint32_t ms);
void platform_sleep_micros(uint64_t us);

// Absolute path of the running executable and the folder that holds it; empty on failure.
std::filesystem::path platform_exe_path();
std::filesystem::path platform_exe_dir();

// Replaces `path` with `data` so that a crash at any moment leaves either the old or the new
// file whole: write a temporary file in the same folder, fsync it, rename it over the target,
// fsync the folder. On failure the old file is untouched, the temporary is removed, `err`
// (when given) receives one English sentence and false is returned.
bool platform_replace_file(const std::filesystem::path& path, std::string_view data,
                           std::string* err = nullptr);

// Fault injection for tests of crash safety: when set, called before each step of
// platform_replace_file; a true answer makes that step fail as an I/O error would.
enum class PlatformReplaceStep { kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };
using PlatformReplaceFault = bool (*)(PlatformReplaceStep step);
void platform_set_replace_fault(PlatformReplaceFault fault);

// Signal handling of the process, installed once at start-up. `stop` runs for SIGINT, SIGTERM
// and SIGHUP and should only note the request; `fatal` runs for SIGABRT, and `fault` for
// SIGSEGV, SIGBUS, SIGILL and SIGFPE on an alternate stack (so that a stack overflow can still
// be reported) with the signal's details and the faulting context. Once `fatal` or `fault`
// returns, the signal is delivered again with its default action.
struct PlatformSignalHandlers {
    void (*stop)(int sig);
    void (*fatal)(int sig);
    void (*fault)(int sig, const siginfo_t* info, const void* ucontext);
};
void platform_install_signal_handlers(const PlatformSignalHandlers& handlers);
// Restores the default action of `sig` and raises it (inside a handler: delivered on return).
void platform_raise_default(int sig);

// Reads a whole file into `out`. Refuses files larger than `max_size` bytes. Returns false
// with `err` set when the file is missing, unreadable or too large; `missing` (when given)
// tells a missing file apart from any other failure.
bool platform_read_file(const std::filesystem::path& path, std::string& out, size_t max_size,
                        std::string* err = nullptr, bool* missing = nullptr);
