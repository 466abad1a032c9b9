// What a crash report asks of the process: thread ids, stack bounds, loaded code, the
// registers of a faulting context and a file written without the C library's buffers.
#include "platform/platform.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Gathers process facts straight from Linux: system calls, pthread attributes, the dynamic
// linker's module list and the saved machine context. The functions can be called in any order;
// state kept between calls is limited to the per-thread stack bounds and the buffer with the
// program's path. Failures are reported through return values or empty results, not exceptions.
long platform_thread_id() { return long(syscall(SYS_gettid)); }

void platform_yield() { sched_yield(); }

bool platform_thread_stack_bounds(uintptr_t* lo, uintptr_t* hi) {
    // The thread's own stack never moves: asked once per thread.
    static thread_local uintptr_t t_lo = 0, t_hi = 0;
    // A zero upper bound means not yet known. Failures are not remembered, so a later call asks
    // again, and the outputs are left untouched on false.
    if (t_hi == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            t_lo = reinterpret_cast<uintptr_t>(addr);
            t_hi = t_lo + size;
        }
        pthread_attr_destroy(&attr);
        if (t_hi == 0) return false;
    }
    *lo = t_lo;
    *hi = t_hi;
    return true;
}

namespace {

struct RangeWalk {
    PlatformCodeRange* out;
    int cap;
    int count;
    bool program_seen;
    const char* program_path;
};

int collect_module(struct dl_phdr_info* info, size_t, void* arg) {
    auto& w = *static_cast<RangeWalk*>(arg);
    const bool unnamed = !(info->dlpi_name && info->dlpi_name[0]);
    const char* name = unnamed ? w.program_path : info->dlpi_name;
    // The program is the first module without a name of its own.
    const bool program = unnamed && !w.program_seen;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        // Only loaded, executable segments count as code, so one module can yield several ranges
        // or none.
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        // Segment addresses are relative to the load base: base 0x7f0000000000 with offset 0x1000
        // gives 0x7f0000001000.
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (program) w.program_seen = true;
        if (w.count < w.cap) w.out[w.count++] = PlatformCodeRange{lo, lo + ph.p_memsz, uintptr_t(info->dlpi_addr), name, program};
    }
    // Zero keeps dl_iterate_phdr going; any other value would end the walk.
    return 0;
}

}  // namespace

int platform_code_ranges(PlatformCodeRange* out, int cap) {
    // Static because the returned ranges point into it as their name. readlink adds no terminator,
    // hence the spare byte and the explicit zero.
    static char s_program_path[1024];
    const ssize_t n = ::readlink("/proc/self/exe", s_program_path, sizeof s_program_path - 1);
    s_program_path[n > 0 ? n : 0] = '\0';
    RangeWalk w{out, cap, 0, false, s_program_path};
    dl_iterate_phdr(collect_module, &w);
    return w.count;
}

PlatformFaultRegisters platform_fault_registers(int sig, const siginfo_t* info, const void* ucontext) {
    PlatformFaultRegisters r{};
    uint64_t err = 0;
#if defined(__x86_64__)
    if (ucontext) {
        const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
        r.pc = uint64_t(m.gregs[REG_RIP]);
        r.sp = uint64_t(m.gregs[REG_RSP]);
        r.rax = uint64_t(m.gregs[REG_RAX]);
        r.rcx = uint64_t(m.gregs[REG_RCX]);
        r.rdx = uint64_t(m.gregs[REG_RDX]);
        r.r8 = uint64_t(m.gregs[REG_R8]);
        r.r9 = uint64_t(m.gregs[REG_R9]);
        err = uint64_t(m.gregs[REG_ERR]);
    }
#endif
    r.access = "";
    // Error code 0x14 gives "execute", 0x6 "write" and 0x4 "read". For other signals the access
    // stays empty and the address zero.
    if (sig == SIGSEGV || sig == SIGBUS) {
        // The page-fault error code: bit 4 an instruction fetch, bit 1 a write.
        r.access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
        r.fault_addr = info ? uint64_t(uintptr_t(info->si_addr)) : 0;
    }
    return r;
}

bool platform_write_file_now(const char* path, const char* data, size_t n) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
    // the remaining 5904. An interrupted call is retried, and any other lack of progress ends the
    // loop with n above zero, which returns false and leaves a partial file.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        data += w;
        n -= size_t(w);
    }
    ::close(fd);
    return n == 0;
}

void platform_utc_stamp(char* out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    const time_t now = time(nullptr);
    struct tm tm_utc;
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
    // emptied again. A four-digit year needs 21 bytes with the terminator.
    if (gmtime_r(&now, &tm_utc) && strftime(out, cap, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0) out[0] = '\0';
}
