// The translated open BIOS, booted from the reset vector the way the program brings up the
// machine, with the self-test program side-loaded as the shell would load it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/crc32.h"
#include "guest/openbios/abi.h"
#include "guest/openbios/sideload.h"
#include "guest/openbios/tests/selftest.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/devices/machine_devices.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;
}

namespace {

const std::string kRomPath = std::string(KV_BINARY_DIR) + "/bin/bios/openbios.bin";
// Where the self-test program leaves its results, one word each: index 3 is at 0x1F0000 + 12 =
// 0x1F000C.
constexpr uint32_t kResults = 0x1F0000u;

// The check is not fatal, because gtest's ASSERT macros cannot be used in a function that returns
// a value. After a failed read the caller goes on with whatever data holds.
std::string read_all(const std::string& path) {
    std::string data, err;
    EXPECT_TRUE(platform_read_file(path, data, 4u << 20, &err)) << path << ": " << err;
    return data;
}

// Copies the bytes because p need not be aligned for a word. The value comes out in host byte
// order, so this relies on a little-endian host, like the guest.
uint32_t word_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Brings the machine up as the program does, side-loads the self-test program and runs the
// guest main loop until the guest stops. Shared by every test: one boot, many checks.
class OpenBiosBoot : public ::testing::Test {
protected:
    // Boots twice from the same inputs. The second run's RAM is what the tests read; the first is
    // kept only to compare the two.
    static void SetUpTestSuite() {
        rom_ = new std::string(read_all(kRomPath));
        const std::string exe_file = read_all(OB_SELFTEST_EXE);

        for (int run = 0; run < 2; ++run) {
            boot(exe_file);
            // An ASSERT inside boot() returns from boot() alone, so the failure has to be looked
            // for here. Leaving early keeps ram_ null, which SetUp turns into a failure of each
            // test.
            if (::testing::Test::HasFatalFailure()) return;
            // Copies the whole 2 MiB (0x200000 bytes), since the next boot reuses the live RAM.
            const std::string ram(reinterpret_cast<const char*>(memory_get_ram_ptr()), 0x200000u);
            if (run == 0) {
                first_ram_ = new std::string(ram);
                first_cycles_ = psx_get_cycle_count();
            } else {
                ram_ = new std::string(ram);
                cycles_ = psx_get_cycle_count();
            }
        }
    }
    // Returns void so that it can use ASSERT. The fiber scheduler test calls it too, which changes
    // the live machine but not the saved snapshots.
    static void boot(const std::string& exe_file) {
        MachinePowerOn power;
        power.devices = machine_devices();
        // Points into rom_, which the fixture owns until TearDownTestSuite, so the bytes outlive
        // the call.
        power.rom = reinterpret_cast<const uint8_t*>(rom_->data());
        power.rom_size = rom_->size();
        power.bios = psx_bios_bundled();
        std::string err;
        activated_ = machine_power_on(power, &err);
        ASSERT_TRUE(activated_) << err;
        CPUState* cpu = power.cpu;

        uint8_t* ram = memory_get_ram_ptr();
        std::string why;
        // Has to come after power-on, which clears RAM and would wipe the program, and before the
        // guest runs, so that the shell finds it in place.
        ASSERT_TRUE(openbios_sideload(ram, exe_file, &why)) << why;

        psx_scheduler_run(cpu);
    }
    // Deleting null is harmless when a boot failed part way. Setting the pointers back to null
    // keeps SetUp's check honest if the suite is set up again in the same process.
    static void TearDownTestSuite() {
        delete ram_;
        delete first_ram_;
        delete rom_;
        ram_ = first_ram_ = rom_ = nullptr;
    }

    // A fatal failure here makes gtest skip the test body, so the bodies can use ram_ without
    // checking it.
    void SetUp() override { ASSERT_NE(ram_, nullptr) << "the boot did not complete"; }

    // The mask drops the segment bits and folds the address into 2 MiB: 0x80000108 and 0x00000108
    // both read offset 0x108.
    static uint32_t ram_word(uint32_t addr) {
        return word_at(reinterpret_cast<const uint8_t*>(ram_->data()) + (addr & 0x1FFFFFu));
    }
    static uint32_t result(int i) { return ram_word(kResults + 4u * uint32_t(i)); }
    // The log is a length word followed by the text. The length comes from guest memory, so it is
    // checked against the capacity before it is used.
    static std::string tty() {
        const uint32_t n = ram_word(OB_TTY_LOG);
        if (n > OB_TTY_CAPACITY) return "<bad length>";
        return ram_->substr((OB_TTY_LOG & 0x1FFFFFu) + 4u, n);
    }

    // Set only when the second boot has completed; null means there is nothing to test.
    static inline std::string* ram_ = nullptr;
    static inline std::string* first_ram_ = nullptr;
    static inline uint64_t first_cycles_ = 0, cycles_ = 0;
    static inline std::string* rom_ = nullptr;
    static inline int activated_ = 0;
};

TEST_F(OpenBiosBoot, IsTheBuiltInImageAndDescribesThisRom) {
    ASSERT_EQ(psx_bios_bundled(), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("OPENBIOS"), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(activated_, 1);
    const PsxBiosImage& img = *OpenBIOS_psx_bios_backend.image;
    EXPECT_STREQ(img.label, "OPENBIOS");
    EXPECT_EQ(img.builtin, 1u);
    // The copied kernel spans 0x4BA0 - 0x500 = 0x46A0 bytes. The reset test below repeats these
    // bounds and the ROM offset as literals, so a change in the kernel's layout has to be made in
    // both places.
    EXPECT_EQ(img.kernel_ram_start, 0x500u);
    EXPECT_EQ(img.kernel_ram_end, 0x4BA0u);
    EXPECT_EQ(img.kernel_rom_offset, 0x1E4D4u);
    EXPECT_EQ(img.shell_ram_base, 0x30000u);
    EXPECT_EQ(img.event_return_pc, 0u);
    ASSERT_EQ(rom_->size(), size_t(img.rom_size));
    EXPECT_EQ(img.rom_crc32, crc32_compute(rom_->data(), rom_->size()));
    // A 32-bit sum that wraps on overflow. Stepping by four stays inside the string because
    // power-on accepted this ROM, so it is a full 524288 bytes, or 131072 words.
    uint32_t sum = 0;
    for (size_t i = 0; i < rom_->size(); i += 4) sum += word_at(reinterpret_cast<const uint8_t*>(rom_->data()) + i);
    EXPECT_EQ(img.rom_word_sum, sum);
    EXPECT_GT(OpenBIOS_psx_bios_backend.kernel_body_count, 0u);
}

TEST_F(OpenBiosBoot, ASecondBringUpRunsTheSameWay) {
    ASSERT_NE(first_ram_, nullptr);
    // Two runs that did nothing would also compare equal, so the cycle count must first be above
    // zero.
    EXPECT_GT(cycles_, 0u);
    EXPECT_EQ(first_cycles_, cycles_);
    // Compared inside EXPECT_TRUE so that a mismatch does not make gtest print two 2 MiB strings.
    EXPECT_TRUE(*first_ram_ == *ram_) << "RAM differs between two boots";
}

TEST_F(OpenBiosBoot, ActivationRefusesNoBackendOrNoImageAndKeepsTheActiveOne) {
    const PsxBiosBackend* before = psx_bios_active;
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    // This backend exists but has no image, a separate case from the null pointer above. Neither
    // refusal may disturb the active backend, which other code goes on using.
    const PsxBiosBackend no_image{nullptr, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(psx_bios_activate(&no_image), 0);
    EXPECT_EQ(psx_bios_active, before);
}

TEST_F(OpenBiosBoot, ResetLeavesKernelVectorsAndTablesInPlace) {
    // Verbatim kernel copy.
    EXPECT_EQ(ram_->compare(0x500, 0x46A0, *rom_, 0x1E4D4, 0x46A0), 0);
    // Four-word jumps: lui r,hi; addiu r,r,lo; jr r; nop (t0 for the calls, k0 for exceptions).
    struct Vec { uint32_t at, reg; };
    for (const Vec v : {Vec{0x80, 26}, Vec{0xA0, 8}, Vec{0xB0, 8}, Vec{0xC0, 8}}) {
        SCOPED_TRACE(v.at);
        const uint32_t w0 = ram_word(v.at), w1 = ram_word(v.at + 4);
        // The low half is the address part and varies, so only the opcode and register are
        // compared: 0x3C1A0000 for k0 (26), 0x3C080000 for t0 (8).
        EXPECT_EQ(w0 & 0xFFFF0000u, 0x3C000000u | (v.reg << 16));
        // The register is both source and destination, so its number appears twice: 0x275A0000 for
        // k0, 0x25080000 for t0.
        EXPECT_EQ(w1 & 0xFFFF0000u, 0x24000000u | (v.reg << 21) | (v.reg << 16));
        EXPECT_EQ(ram_word(v.at + 8), 0x00000008u | (v.reg << 21));
        EXPECT_EQ(ram_word(v.at + 12), 0u);
        // Rebuilds the address as the CPU would. addiu sign-extends its immediate, so a low half
        // of 0x8000 or more subtracts: high 1 with low 0xF000 gives 0x10000 - 0x1000 = 0xF000.
        const uint32_t target = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
        // Removes the segment bits, so a target of 0x80000500 counts as 0x500, the first byte of
        // the kernel.
        EXPECT_GE(target & 0x1FFFFFFFu, 0x500u);
        EXPECT_LT(target & 0x1FFFFFFFu, 0x4BA0u);
    }
    const uint32_t tcbs = ram_word(0x110);
    EXPECT_EQ(ram_word(0x114), uint32_t(OB_THREADS * OB_TCB_BYTES));
    EXPECT_EQ(ram_word(0x124), uint32_t(OB_EVENTS * OB_EVCB_BYTES));
    const uint32_t pcb = ram_word(0x108);
    ASSERT_NE(pcb, 0u);
    // The first word of the process block points to the running thread's control block.
    const uint32_t current = ram_word(pcb);
    // A zero remainder means the pointer is at the start of an entry. The subtraction is unsigned,
    // so a pointer below the table wraps to a huge offset and fails the range check that follows.
    EXPECT_EQ((current - tcbs) % OB_TCB_BYTES, 0u);
    EXPECT_LT(current - tcbs, uint32_t(OB_THREADS * OB_TCB_BYTES));
    // Kernel variables lie outside the copied kernel.
    for (const uint32_t a : {pcb, tcbs, ram_word(0x120)}) {
        EXPECT_FALSE((a & 0x1FFFFFu) >= 0x500u && (a & 0x1FFFFFu) < 0x4BA0u) << std::hex << a;
    }
}

TEST_F(OpenBiosBoot, ShellRanAndTheSideLoadedProgramCompleted) {
    EXPECT_EQ(result(OBT_BOOTED), OBT_BOOTED_MAGIC);
    EXPECT_EQ(result(OBT_DONE), OBT_DONE_MAGIC);
    // The call the kernel has no function for says so on the terminal.
    EXPECT_EQ(tty(), "OpenBIOS\nob -42 ok beef 00007\nOpenBIOS: no function B0 5fh\n");
    // The magic is cleared so that a reset does not run the program again.
    EXPECT_NE(ram_->compare(OB_SIDELOAD_HEADER & 0x1FFFFFu, 8, "PS-X EXE"), 0);
}

TEST_F(OpenBiosBoot, LibraryAndEventCalls) {
    struct Case { int index; uint32_t want; const char* what; };
    const Case cases[] = {
        {OBT_STRLEN, 8, "strlen"},
        {OBT_STRCMP, uint32_t(-1), "strcmp of abc and abd"},
        {OBT_MEM, 1, "memset, memcpy, memset of null"},
        {OBT_UNKNOWN, 0, "an unknown B0 function returns 0"},
        {OBT_EVENT, 0xF1000000u, "first event descriptor"},
        {OBT_TEST_BEFORE, 0, "TestEvent before delivery"},
        {OBT_TEST_AFTER, 1, "TestEvent after delivery"},
        {OBT_TEST_AGAIN, 0, "TestEvent re-armed"},
        {OBT_HANDLER_CALLS, 2, "handler calls for two matching deliveries"},
        {OBT_CLOSE_EVENT, 2, "CloseEvent twice"},
        {OBT_TEST_CLOSED, 0, "TestEvent on a closed event"},
        {OBT_SYSCALL_NONE, 0x10, "SYSCALL 0 returns and delivers nothing"},
        {OBT_SYSCALL_EVENT, 0x11, "SYSCALL 45h returns and delivers the unknown-syscall event"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists every wrong call by its
    // description.
    for (const Case& c : cases) EXPECT_EQ(result(c.index), c.want) << c.what;
}

TEST_F(OpenBiosBoot, ThreadsSwitchBackAndForth) {
    EXPECT_EQ(result(OBT_THREAD), 0xFF000001u);
    EXPECT_EQ(result(OBT_CHANGE_RESULT), 1u);
    // Read as hex digits from the left, the log is main, second, main, second, main, second: three
    // full round trips in strict turn.
    EXPECT_EQ(result(OBT_THREAD_LOG), 0x121212u) << "1 = main, 2 = second thread, oldest first";
    EXPECT_EQ(result(OBT_THREAD_FINISHED), 1u) << "the thread ran to its end after the program";
}

TEST_F(OpenBiosBoot, AnEventHandlerSwitchesThreadsInsideTheExceptionHandler) {
    EXPECT_EQ(result(OBT_IRQ_SWITCH), 1u) << "ChangeThread inside the exception";
    EXPECT_EQ(result(OBT_IRQ_THREAD_RAN), 1u) << "the exception returned into the other thread";
    EXPECT_EQ(result(OBT_IRQ_THREAD_DONE), 1u) << "which later switched back and ran to its end";
    EXPECT_EQ(result(OBT_DONE), OBT_DONE_MAGIC) << "the interrupted program went on";
}

TEST_F(OpenBiosBoot, InterruptsBecomeEvents) {
    // Counts driven by interrupts depend on how long the program runs, so they get lower bounds;
    // results of single calls are compared exactly.
    EXPECT_GE(result(OBT_RCNT_HITS), 4u) << "root counter 2 marked its event";
    EXPECT_EQ(result(OBT_WAITED), 1u) << "WaitEvent on the root counter event";
    EXPECT_GE(result(OBT_VBLANKS), 3u) << "vertical blank handler calls";
    EXPECT_LT(result(OBT_TIMER_VALUE), 0x4000u) << "root counter 2 restarts at its target";
    EXPECT_EQ(result(OBT_TIMER_BAD), 0u) << "counter 4 does not exist; counter 3 reads 0";
    EXPECT_EQ(result(OBT_ENQ), 1u);
    EXPECT_EQ(result(OBT_DEQ), 2u) << "dequeued once, then no longer in the chain";
    // The second function of an element runs after the first, so it cannot have the higher count.
    // The next check rules out both being zero.
    EXPECT_GE(result(OBT_CHAIN_FIRST), result(OBT_CHAIN_SECOND));
    EXPECT_GE(result(OBT_CHAIN_SECOND), 1u) << "second function of a chain element";
    EXPECT_EQ(result(OBT_CHAIN_VALUE), 7u) << "the first function's answer is passed on";
    EXPECT_GE(result(OBT_HOOK), 2u) << "exception exit hook";
    EXPECT_EQ(result(OBT_PADS), 0x00FF00FFu) << "both pad buffers read \"no pad\" after vertical blanks";
}

// The same program under the fiber scheduler: the thread changes, the one made inside the
// exception handler included, run the threads on their own fibers with the same results. (The
// run ends with the program there: no thread is resumed after it, so the steps the threads
// take after the program's end are not compared.)
TEST_F(OpenBiosBoot, ThreadsRunTheSameUnderTheFiberScheduler) {
    const int saved_mode = g_hle_sched_mode;
    // Mode 0 selects the fiber scheduler. It has to be set before boot(), which runs the guest to
    // its end.
    g_hle_sched_mode = 0;
    g_fiber_stack_kb = 256;
    boot(read_all(OB_SELFTEST_EXE));
    // Put back before the comparisons, so that later tests get the usual scheduler whatever these
    // show.
    g_hle_sched_mode = saved_mode;
    g_fiber_stack_kb = -1;
    // Taken from the live machine, because ram_ still holds the suite's own boot and serves as the
    // reference here.
    const std::string live(reinterpret_cast<const char*>(memory_get_ram_ptr()), 0x200000u);
    auto live_result = [&](int i) { return word_at(reinterpret_cast<const uint8_t*>(live.data()) + kResults + 4u * uint32_t(i)); };
    const struct {
        int index;
        const char* what;
    } cases[] = {
        {OBT_DONE, "the program completed"},
        {OBT_THREAD, "current thread"},
        {OBT_CHANGE_RESULT, "ChangeThread's result"},
        {OBT_THREAD_LOG, "order of the threads' steps"},
        {OBT_IRQ_SWITCH, "ChangeThread inside the exception"},
        {OBT_IRQ_THREAD_RAN, "the exception returned into the other thread"},
    };
    // The expected values come from the earlier boot, not from constants, so this shows that the
    // two schedulers agree; the tests above check the values themselves.
    for (const auto& c : cases) EXPECT_EQ(live_result(c.index), result(c.index)) << c.what;
}

}  // namespace
