/*
 * Provides the Linux side of the platform layer: monotonic time, the program's own path,
 * whole-file reading, mapping and replacing, lock files, silencing stderr and background threads.
 * Replacing a file goes through a temporary file that is written, synced and renamed, and a test
 * hook can make each of those steps fail. Failures come back as return values, with a readable
 * message where the call takes an err string.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The starting point of this clock is arbitrary, so only differences between two readings mean
// something; setting the wall clock does not make it jump.
uint64_t platform_mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t platform_mono_us() { return platform_mono_ns() / 1000ull; }
uint64_t platform_mono_ms() { return platform_mono_ns() / 1000000ull; }

void platform_sleep_micros(uint64_t us) {
    timespec ts{};
    ts.tv_sec = time_t(us / 1000000ull);
    ts.tv_nsec = long((us % 1000000ull) * 1000ull);
    // clock_nanosleep returns the error code itself instead of setting errno. When a signal
    // interrupts it, the time left is written back into ts, so the loop sleeps only the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}


fs::path platform_exe_path() {
    char buf[4096];
    // readlink adds no terminator; one byte is held back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return fs::path(buf);
}

fs::path platform_exe_dir() {
    fs::path p = platform_exe_path();
    return p.empty() ? p : p.parent_path();
}

namespace {

// The error code is a parameter because errno may change between the failing call and this
// message.
void set_err(std::string* err, const std::string& what, const fs::path& p, int e) {
    if (err) *err = what + " " + p.string() + ": " + std::strerror(e);
}

// write may take only part of the data, so the loop advances by what was accepted and repeats
// after a signal.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Null unless a test sets it, and then no step is made to fail.
PlatformReplaceFault s_replace_fault = nullptr;

// True when the test hook wants this step to fail; errno is then EIO.
bool injected(PlatformReplaceStep step) {
    if (!s_replace_fault || !s_replace_fault(step)) return false;
    errno = EIO;
    return true;
}

}  // namespace

void platform_set_replace_fault(PlatformReplaceFault fault) { s_replace_fault = fault; }

fs::path platform_link_target(const fs::path& path) {
    fs::path p = path;
    // A bounded walk, as the kernel bounds it: a loop of links is left as it stands.
    for (int hops = 0; hops < 40; ++hops) {
        char buf[4096];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        // readlink fails when p is not a link or does not exist, which is the normal end of the
        // walk; p is then the final target.
        if (n <= 0) return p;
        buf[n] = '\0';
        const fs::path next(buf);
        // A relative target counts from the folder of the link: /a/b pointing to c/d leads to
        // /a/c/d.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

// The order gives the guarantee: the data is complete and synced under a temporary name before the
// rename puts it in place in one step. A failure up to and including the rename leaves the old
// file as it was and removes the temporary one.
bool platform_replace_file(const fs::path& given, std::string_view data, std::string* err) {
    // A link keeps pointing at the file that gets the data: the new file is made beside the
    // link's target, never over the link.
    const fs::path path = platform_link_target(given);
    struct stat lst{};
    // Still a link after the bounded walk means a loop or too long a chain; going on would put a
    // plain file over the link.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        set_err(err, "cannot follow the links of", given, ELOOP);
        return false;
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", unsigned(rd()));
    // The temporary name extends the target's own path, so both lie in one folder and the rename
    // does not have to cross file systems.
    fs::path tmp = path;
    tmp += suffix;

    // Keep the permissions of the file being replaced, and its write protection: a file the
    // user (or the system) keeps from being written is not replaced either.
    mode_t mode = 0644;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        // Renaming needs write access to the folder only, so the file's own protection has to be
        // asked for explicitly. AT_EACCESS checks with the effective user, as a real open would.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            const int e = errno;
            set_err(err, "refusing to replace write-protected", path, e);
            return false;
        }
    }

    // O_EXCL makes a name that is already taken fail, so a file that happens to have this suffix
    // is not overwritten.
    int fd = injected(PlatformReplaceStep::kCreate) ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        set_err(err, "cannot create", tmp, errno);
        return false;
    }
    bool ok = !injected(PlatformReplaceStep::kWrite) && write_all(fd, data.data(), data.size());
    // Saved at once, since close and unlink below can change errno; it is used only when ok is
    // false.
    int e = errno;
    if (ok && (injected(PlatformReplaceStep::kSync) || ::fsync(fd) != 0)) {
        ok = false;
        e = errno;
    }
    const bool close_failed = injected(PlatformReplaceStep::kClose);
    // close comes first in the condition, so the descriptor is released even when a failure is
    // injected. The test of ok keeps an earlier error from being replaced by this one.
    if ((::close(fd) != 0 || close_failed) && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        set_err(err, "cannot write", tmp, e);
        return false;
    }
    if (injected(PlatformReplaceStep::kRename) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        set_err(err, "cannot replace", path, e);
        return false;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place by now,
    // so a failure here does not change the result.
    int dfd = injected(PlatformReplaceStep::kSyncFolder) ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// The lock belongs to the open descriptor, so the caller must keep the returned handle for as long
// as it needs the lock; closing it, or the end of the process, releases it. The file itself stays
// on disk.
int platform_lock_file(const fs::path& path, std::string* err, bool* busy) {
    if (busy) *busy = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_err(err, "cannot open the lock file", path, errno);
        return -1;
    }
    // LOCK_NB returns at once when another holder exists, which is what sets busy.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (busy) *busy = (e == EWOULDBLOCK);
        set_err(err, e == EWOULDBLOCK ? "another program holds" : "cannot lock", path, e);
        return -1;
    }
    return fd;
}

void platform_unlock_file(int handle) {
    if (handle >= 0) ::close(handle);
}

bool platform_read_file(const fs::path& path, std::string& out, size_t max_size, std::string* err,
                        bool* missing) {
    if (missing) *missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = (errno == ENOENT);
        set_err(err, "cannot open", path, errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = (errno != 0 && !S_ISREG(st.st_mode) && st.st_mode != 0) ? EISDIR : errno;
        ::close(fd);
        set_err(err, "cannot read", path, e ? e : EISDIR);
        return false;
    }
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (uint64_t(st.st_size) > max_size) {
        ::close(fd);
        if (err) *err = "file too large: " + path.string();
        return false;
    }
    out.clear();
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (true) {
        // The extra room also lets the end be seen: a 10-byte file fills the buffer, which grows
        // to 4106, the next read returns 0, and the string is cut back to 10.
        if (got == out.size()) out.resize(out.size() + 4096);  // the file may have grown
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            set_err(err, "cannot read", path, e);
            return false;
        }
        if (r == 0) break;
        got += size_t(r);
        // The size seen at the start may be outdated, so the limit is applied again to the bytes
        // really read.
        if (got > max_size) {
            ::close(fd);
            if (err) *err = "file too large: " + path.string();
            return false;
        }
    }
    out.resize(got);
    ::close(fd);
    return true;
}

bool platform_regular_file_info(const std::filesystem::path& path, uint64_t* size, int64_t* mtime_s) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    if (mtime_s) *mtime_s = int64_t(st.st_mtime);
    return true;
}

const void* platform_map_file(const char* path, size_t* size) {
    if (size) *size = 0;
    if (!path || !size) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* data = MAP_FAILED;
    // An empty file is turned away here because mmap rejects a length of zero; the caller gets
    // null with size 0. The mapping stays valid after the descriptor is closed.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return nullptr;
    *size = size_t(st.st_size);
    return data;
}

// size must be the value platform_map_file stored.
void platform_unmap_file(const void* data, size_t size) {
    if (data && size) ::munmap(const_cast<void*>(data), size);
}

bool platform_local_time(int64_t when_s, struct tm* out) {
    const time_t t = time_t(when_s);
    return localtime_r(&t, out) != nullptr;
}

bool platform_make_dir(const char* path) { return ::mkdir(path, 0755) == 0; }

// Redirects descriptor 2 for the whole process, so output from other threads is silenced too. The
// returned descriptor must go to platform_stderr_quiet_end, which restores and closes it; on -1
// stderr is unchanged.
int platform_stderr_quiet_begin() {
    // Pushes out text buffered earlier while it can still reach the real stderr.
    std::fflush(stderr);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null_fd < 0 || dup2(null_fd, STDERR_FILENO) < 0) {
        if (null_fd >= 0) close(null_fd);
        if (saved >= 0) close(saved);
        return -1;
    }
    close(null_fd);
    return saved;
}

void platform_stderr_quiet_end(int saved) {
    if (saved < 0) return;
    // Flushed before the restore, so text buffered during the quiet time still goes to /dev/null.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// ---- durable files and background threads ----

bool platform_sync_stream(FILE* f) {
    // fflush only hands the stream's buffer to the kernel; fsync then forces it to the device.
    if (!f || std::fflush(f) != 0) return false;
    return fsync(fileno(f)) == 0;
}

bool platform_sync_folder(const char* folder) {
    const int fd = open(folder && *folder ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool platform_move_replace(const char* from, const char* to) {
    if (std::rename(from, to) != 0) return false;
    std::string folder(to);
    const size_t slash = folder.rfind('/');
    // Cuts the path to its folder: "a/b" gives "a", a bare "b" gives ".", and "/b" keeps one
    // character to give "/" instead of an empty string.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash ? slash : 1);
    platform_sync_folder(folder.c_str());
    return true;
}

void platform_thread_background(const char* name) {
    char shortname[16];
    // Linux limits thread names to 15 characters and a terminator, and refuses longer ones, so the
    // name is cut to fit.
    std::snprintf(shortname, sizeof shortname, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), shortname);
    // On Linux the nice value belongs to each thread, so passing the thread's id lowers the
    // priority of the caller alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}
