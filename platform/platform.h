// The one place for operating-system calls: clocks and sleeps, the executable's own
// location, file reads and crash-safe replacement of files, signals, and what a crash
// report needs to know of the process.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

// Monotonic host time; never goes backwards, unrelated to wall-clock time.
uint64_t platform_mono_ns();
uint64_t platform_mono_us();
uint64_t platform_mono_ms();

// Sleeps that resume after at least the given time (interrupted sleeps are continued).
void platform_sleep_micros(uint64_t us);

// Absolute path of the running executable and the folder that holds it; empty on failure.
std::filesystem::path platform_exe_path();
std::filesystem::path platform_exe_dir();

// Replaces `path` with `data` so that a crash at any moment leaves either the old or the new
// file whole: write a temporary file in the same folder, fsync it, rename it over the target,
// fsync the folder. A symbolic link is followed: its target is replaced and the link stays. An
// existing file this process may not write is refused (its write protection holds). On
// failure the old file is untouched, the temporary is removed, `err` (when given) receives
// one English sentence and false is returned.
bool platform_replace_file(const std::filesystem::path& path, std::string_view data,
                           std::string* err = nullptr);

// The file a path finally names once every symbolic link is followed (the path itself when
// it is no link; a dangling link gives the missing target).
std::filesystem::path platform_link_target(const std::filesystem::path& path);

// An exclusive advisory lock on `path` (created when missing), held until
// platform_unlock_file or the end of the process. -1 when it cannot be had: `busy` tells that
// another process holds it; `err` gets one sentence.
int platform_lock_file(const std::filesystem::path& path, std::string* err, bool* busy);
void platform_unlock_file(int handle);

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

// A regular file mapped read-only into memory (pages are read as they are touched); null when
// it cannot be opened or mapped, or is empty. Unmap with platform_unmap_file and the same size.
const void* platform_map_file(const char* path, size_t* size);
void platform_unmap_file(const void* data, size_t size);

// Size and modification time (seconds since the epoch) of a regular file; false when the path
// is missing or names anything other than a regular file.
bool platform_regular_file_info(const std::filesystem::path& path, uint64_t* size, int64_t* mtime_s);

// Creates one folder (owner may write, all may read); false when it exists already or
// cannot be made.
bool platform_make_dir(const char* path);

// Local calendar time of a time stamp (seconds since the epoch); false when it cannot be told.
bool platform_local_time(int64_t when_s, struct tm* out);

// ---- What a crash report asks of the process. Everything below except
// platform_code_ranges is safe inside a signal handler.

// The calling thread's system-wide id.
long platform_thread_id();
// Gives the processor to another ready thread.
void platform_yield();

// The calling thread's own stack as [lo, hi), ignoring any fiber it runs; asked once per
// thread. False when it cannot be told.
bool platform_thread_stack_bounds(uintptr_t* lo, uintptr_t* hi);

// An executable segment of a loaded module: [lo, hi), the module's load base, its path (the
// running executable's own path for the program) and whether it is the program itself.
struct PlatformCodeRange {
    uintptr_t lo, hi, base;
    const char* name;
    bool program;
};
// Fills up to `cap` ranges of the modules loaded now and returns how many were filled. Ask
// outside any signal handler: the names stay valid while their modules stay loaded.
int platform_code_ranges(PlatformCodeRange* out, int cap);

// The registers of a faulting context as a crash handler received them (zero where the
// machine has no such register), the faulting address and the kind of access ("read",
// "write", "execute") for a memory fault (SIGSEGV, SIGBUS), else address 0 and "".
struct PlatformFaultRegisters {
    uint64_t pc, sp, rax, rcx, rdx, r8, r9;
    uint64_t fault_addr;
    const char* access;
};
PlatformFaultRegisters platform_fault_registers(int sig, const siginfo_t* info, const void* ucontext);

// Creates or truncates `path` and writes `n` bytes of `data` to it; false when the file
// cannot be created or written whole.
bool platform_write_file_now(const char* path, const char* data, size_t n);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" into `out` (at least 21 bytes); empty text
// when it cannot be told.
void platform_utc_stamp(char* out, size_t cap);

// ---- Another thread's native stack (the freeze report). The watched thread is interrupted
// by a signal whose handler records its return addresses; the caller waits for them.

// A handle of the calling thread for platform_capture_thread_stack.
uintptr_t platform_thread_handle();
// Up to `cap` return addresses of that thread's stack, innermost first; 0 when it is the
// calling thread or did not answer within 200 ms (the thread then goes on undisturbed).
int platform_capture_thread_stack(uintptr_t thread, uintptr_t* out, int cap);
// What a code address belongs to: the enclosing symbol (demangled, empty when unknown) with
// the address's distance from it, and the module's path and load base (empty, 0 when unknown).
struct PlatformSymbol {
    char name[512];
    uint64_t displacement;
    char module[512];
    uintptr_t module_base;
};
bool platform_symbolize(uintptr_t addr, PlatformSymbol* out);
// ---- Shared libraries (compiled overlay modules) and the program search path.

// Loads a shared library by its absolute path, never through the library search path; null
// with `err` set when the path is not absolute or the library does not load.
void* platform_library_open(const char* path, std::string* err);
// The address of an exported symbol, or null.
void* platform_library_symbol(void* lib, const char* name);
void platform_library_close(void* lib);
// Calls `fn` with the name of every symbol the library defines and exports; false when the
// library has no readable export table.
bool platform_library_exports(void* lib, void (*fn)(void* user, const char* name), void* user);
// True when an executable file of that name lies in a folder of PATH.
bool platform_find_in_path(const char* name);

// Standard error sent nowhere until the matching end, for libraries that print their own
// lines while the caller reports the outcome itself. Returns what end needs (-1: nothing
// was changed).
int platform_stderr_quiet_begin();
void platform_stderr_quiet_end(int saved);

// The full path of an executable file of that name in a folder of PATH (a name holding a "/"
// is taken as a path); empty when there is none.
std::string platform_which(const char* name);

// ---- Durable files and background threads.

// Writes the stream's buffer and the file's data to the disk; false on an I/O error.
bool platform_sync_stream(FILE* f);
// Makes the entries of a folder (a rename into it) durable; false on failure.
bool platform_sync_folder(const char* folder);
// Moves `from` over `to` (replacing it at once) and makes the move durable.
bool platform_move_replace(const char* from, const char* to);
// Names the calling thread (at most 15 characters are kept) and lowers its priority.
void platform_thread_background(const char* name);
