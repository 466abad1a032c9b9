// What the crash report asks of the process: loaded code, decoded fault registers, the
// report file written without buffers, and file facts.
#include <gtest/gtest.h>

#include <ucontext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Only the address is used, as a point known to lie in the test program's own code; the returned 7
// plays no part.
int marker_function() { return 7; }

TEST(PlatformCodeRanges, TheProgramHoldsItsOwnCode) {
    PlatformCodeRange r[64];
    const int n = platform_code_ranges(r, 64);
    ASSERT_GT(n, 0);
    const uintptr_t code = reinterpret_cast<uintptr_t>(&marker_function);
    // Stays -1 when no range contains the address, and the assertion after the loop must catch
    // that before r[holding] is read.
    int holding = -1;
    for (int i = 0; i < n; ++i)
        if (code >= r[i].lo && code < r[i].hi) holding = i;
    ASSERT_GE(holding, 0);
    EXPECT_TRUE(r[holding].program);
    // Only an order is asked: the start of the executable range may lie above the base it belongs
    // to.
    EXPECT_LE(r[holding].base, r[holding].lo);
    EXPECT_EQ(fs::path(r[holding].name), platform_exe_path());
    // A short table is filled to its end and no further.
    PlatformCodeRange one[1];
    EXPECT_EQ(platform_code_ranges(one, 1), 1);
}

TEST(PlatformFaultRegisters, DecodesTheContext) {
#if defined(__x86_64__)
    // In the x86 page-fault error code, 0x2 marks a write, 0x10 an instruction fetch and 0x4 user
    // mode. So 0x4 alone is a read, 0x6 = 0x4 + 0x2 a write and 0x14 = 0x10 + 0x4 an execute. The
    // SIGILL row repeats 0x6, so its empty access can come only from the signal number.
    struct Case {
        int sig;
        long long err;
        const char* access;
        uint64_t fault_addr;
    } cases[] = {
        {SIGSEGV, 0x4, "read", 0xDEAD0},
        {SIGSEGV, 0x6, "write", 0xDEAD0},
        {SIGBUS, 0x14, "execute", 0xDEAD0},
        {SIGILL, 0x6, "", 0},  // not a memory fault: no address, no access kind
    };
    for (const Case& c : cases) {
        ucontext_t uc;
        std::memset(&uc, 0, sizeof uc);
        // Each register gets a value of its own, so a decoder that mixes two of them up fails.
        uc.uc_mcontext.gregs[REG_RIP] = 0x1111;
        uc.uc_mcontext.gregs[REG_RSP] = 0x2222;
        uc.uc_mcontext.gregs[REG_RAX] = 0x3333;
        uc.uc_mcontext.gregs[REG_R9] = 0x4444;
        uc.uc_mcontext.gregs[REG_ERR] = c.err;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        // The same address goes in for each signal; the 0 expected for SIGILL shows that the
        // signal decides whether it is reported.
        info.si_addr = reinterpret_cast<void*>(uintptr_t(0xDEAD0));
        const PlatformFaultRegisters r = platform_fault_registers(c.sig, &info, &uc);
        EXPECT_EQ(r.pc, 0x1111u);
        EXPECT_EQ(r.sp, 0x2222u);
        EXPECT_EQ(r.rax, 0x3333u);
        EXPECT_EQ(r.r9, 0x4444u);
        EXPECT_STREQ(r.access, c.access) << c.sig << " " << c.err;
        EXPECT_EQ(r.fault_addr, c.fault_addr) << c.sig;
    }
#endif
    // Without a context: zeros, and no address without the signal's details.
    const PlatformFaultRegisters none = platform_fault_registers(SIGSEGV, nullptr, nullptr);
    EXPECT_EQ(none.pc, 0u);
    EXPECT_EQ(none.fault_addr, 0u);
    // With no context there is no error code to tell a write or a fetch, and a SIGSEGV is then
    // expected to count as a read.
    EXPECT_STREQ(none.access, "read");
}

TEST(PlatformWriteFileNow, CreatesTruncatesAndFails) {
    TempDir d;
    // The old content is 100 bytes and the new one 3, so a write that did not truncate would leave
    // 97 old bytes behind.
    const fs::path p = d.write("report.json", std::string(100, 'o'));
    ASSERT_TRUE(platform_write_file_now(p.c_str(), "new", 3));
    EXPECT_EQ(TempDir::read(p), "new");
    EXPECT_FALSE(platform_write_file_now((d / "no/such/report.json").c_str(), "x", 1));
}

TEST(PlatformRegularFileInfo, SizeAndTimeOfRegularFilesOnly) {
    TempDir d;
    const fs::path p = d.write("a.bin", "12345");
    uint64_t size = 0;
    int64_t mtime = 0;
    ASSERT_TRUE(platform_regular_file_info(p, &size, &mtime));
    EXPECT_EQ(size, 5u);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both times are whole seconds since the Unix epoch; a minute of slack absorbs rounding and a
    // slow run.
    EXPECT_LE(std::abs(now - mtime), 60);
    EXPECT_FALSE(platform_regular_file_info(d.path(), &size, nullptr));
    EXPECT_FALSE(platform_regular_file_info(d / "none", nullptr, nullptr));
}

TEST(PlatformMapFile, MapsRegularFilesWithContentOnly) {
    TempDir d;
    const fs::path p = d.write("font.bin", "glyphs");
    size_t size = 0;
    const void* data = platform_map_file(p.c_str(), &size);
    ASSERT_NE(data, nullptr);
    // The length is passed explicitly because the mapped bytes carry no terminator of their own.
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "glyphs");
    platform_unmap_file(data, size);
    // Empty files, folders and missing files give nothing, with size 0.
    size = 7;
    EXPECT_EQ(platform_map_file(d.write("empty.bin", "").c_str(), &size), nullptr);
    // The 7 stored beforehand shows that the failing call itself writes the 0.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(platform_map_file(d.path().c_str(), &size), nullptr);
    EXPECT_EQ(platform_map_file((d / "none").c_str(), &size), nullptr);
    EXPECT_EQ(platform_map_file(nullptr, &size), nullptr);
}

TEST(PlatformUtcStamp, FormatAndShortBuffer) {
    char stamp[32];
    platform_utc_stamp(stamp, sizeof stamp);
    // Ten characters of date, the T, eight of time and the Z make 20, so a buffer needs 21 bytes
    // with the terminator.
    ASSERT_EQ(std::strlen(stamp), 20u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], 'Z');
    char small[8];
    platform_utc_stamp(small, sizeof small);
    // Eight bytes cannot hold the stamp, and the result is an empty string rather than a cut one
    // that could pass for a date.
    EXPECT_STREQ(small, "");
}

}  // namespace
