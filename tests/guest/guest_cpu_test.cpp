// The CPU test programs, translated and run through the real core by their runners; their
// results in RAM are checked against reference values computed here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs guest programs in separate runner processes and judges them by what they leave behind: exit
// status, standard output, standard error and a dump of guest RAM. A helper builds the shell
// command, waits for the run and reads the files back into one result value, so later runs in the
// same folder cannot change it. Guest programs store result words in a fixed sequence, and the
// tests read them by index, so the order of the tables here is part of the agreement with the
// guest code. Expected values come from host arithmetic, from literals or from a second run with
// another engine or under a BIOS. The status is asserted before the results are read, because they
// mean little after a failed run.
constexpr uint32_t kResults = 0x1F0000;  // physical address of the results (kvtest.h)

// Holds one finished run by value. The status is the wait status from the shell, so an exit code
// has to be taken out with WEXITSTATUS. The json member is the runner's whole standard output, and
// text printed by the guest can stand before the final JSON line.
struct GuestRun {
    int status = -1;
    std::string json;
    std::string ram;
    std::string err;  // what the runner wrote to standard error
    // Maps a result index to a byte offset in the dump: index 1 is at 0x1F0004. The value is put
    // together byte by byte in the guest's little-endian order, so neither the host's byte order
    // nor the alignment of the string matters.
    uint32_t word(uint32_t index) const {
        const size_t at = kResults + 4u * index;
        // A missing or short dump gives this marker instead of a read past the end, so a
        // comparison with an expected result shows it as a mismatch.
        if (at + 4 > ram.size()) return 0xDEADDEADu;
        const auto* p = reinterpret_cast<const unsigned char*>(ram.data() + at);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

// Runs kv_run_<runner> in the folder `dir` with the arguments given and --dump-ram.
GuestRun run_runner(const std::string& runner, const std::string& args, const TempDir& dir) {
    GuestRun r;
    // The files are named after the runner alone, so a second run of the same runner in the same
    // folder reuses the names.
    const std::string dump = (dir / (runner + ".ram")).string();
    const std::string err = (dir / (runner + ".err")).string();
    // The cd makes the folder the runner's working directory, so that files it writes under
    // relative names, such as psx_crash.txt, land there. Standard error goes to its own file,
    // which keeps messages out of the text that is searched for JSON.
    const std::string cmd = "cd '" + dir.path().string() + "' && " + KV_BINARY_DIR + "/bin/kv_run_" + runner + " " +
                            args + " --dump-ram " + dump + " 2>'" + err + "'";
    const ShellRun sh = run_shell(cmd);
    r.status = sh.status;
    r.json = sh.out;
    r.ram = TempDir::read(dump);
    r.err = TempDir::read(err);
    return r;
}

// Runs kv_run_<name> in the folder `dir` with --exe <name>.exe, or with --bios <name>.rom.
GuestRun run_program(const std::string& name, const TempDir& dir, bool bios = false,
                     const std::string& limit = "--cycles 100000000", const std::string& tag = "") {
    GuestRun r;
    // The tag keeps runs of one program apart in a shared folder: cpu_alu with the tag --interp
    // dumps to cpu_alu--interp.ram and leaves cpu_alu.ram alone.
    const std::string dump = (dir / (name + tag + ".ram")).string();
    const std::string image = std::string(KV_BINARY_DIR) + "/guest/tests/" + name + (bios ? ".rom" : ".exe");
    // The limit string is pasted in unquoted, so callers can put further options in it, such as
    // --interp or --dump-vram. With a BIOS image it is left out, and the ROM then runs without a
    // cycle limit from here.
    const std::string cmd = "cd '" + dir.path().string() + "' && " + KV_BINARY_DIR + "/bin/kv_run_" + name +
                            (bios ? " --bios " : " " + limit + " --exe ") + image + " --dump-ram " + dump +
                            " 2>'" + (dir / (name + tag + ".err")).string() + "'";
    const ShellRun sh = run_shell(cmd);
    r.status = sh.status;
    r.json = sh.out;
    r.ram = TempDir::read(dump);
    r.err = TempDir::read(dir / (name + tag + ".err"));
    return r;
}

// Takes the number after the first "key": in the text. The 3 skips two quotes and the colon, so
// for "pc":0 reading starts 5 characters after the match. stoull stops at the first character that
// is not a digit, the result is cut to 32 bits, and stoull throws if no number follows.
uint32_t json_number(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    // A missing key gives a value other than 0, so a check that pc is 0 fails when there is no
    // report.
    if (at == std::string::npos) return 0xFFFFFFFFu;
    return uint32_t(std::stoull(json.substr(at + key.size() + 3)));
}

// Operands that sit on the edges: 31, 32 and 33 for shift amounts, where only the low five bits
// count and 33 shifts by 1, and values around the sign limits for signed and unsigned compares.
// Their order fixes where each result lies, so a change here needs the same change in the guest
// program.
const uint32_t kAluIn[] = {
    0u, 1u, 2u, 31u, 32u, 33u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u,
    0x8000FFFFu, 0x0000FFFFu, 0xFFFF8000u, 0x7FFF0001u,
};

// Reads the same 32 bits as a signed number. 0x80000000 becomes the smallest int, so slt sees it
// below 0 while sltu sees it above 0x7FFFFFFF.
int32_t s(uint32_t v) { return int32_t(v); }

}  // namespace

TEST(GuestCpu, AluShiftAndCompare) {
    TempDir dir;
    const GuestRun r = run_program("cpu_alu", dir);
    ASSERT_EQ(r.status, 0) << r.json;
    // The dump has to cover the full 2 MiB of RAM. The results start 64 KiB before its end, which
    // leaves room for 16384 words.
    ASSERT_EQ(r.ram.size(), 0x200000u);
    // A pc of 0 marks a program that ran to its end. The cycle limit tests expect the opposite for
    // a run that was cut off.
    EXPECT_EQ(json_number(r.json, "pc"), 0u);

    using Op2 = std::function<uint32_t(uint32_t, uint32_t)>;
    // The order of the entries is the order in which the guest stores its results. An entry moved
    // or added here shifts the index of the results after it.
    const std::vector<std::pair<const char*, Op2>> reg_ops = {
        {"addu", [](uint32_t a, uint32_t b) { return a + b; }},
        {"subu", [](uint32_t a, uint32_t b) { return a - b; }},
        {"and", [](uint32_t a, uint32_t b) { return a & b; }},
        {"or", [](uint32_t a, uint32_t b) { return a | b; }},
        {"xor", [](uint32_t a, uint32_t b) { return a ^ b; }},
        {"nor", [](uint32_t a, uint32_t b) { return ~(a | b); }},
        {"slt", [](uint32_t a, uint32_t b) { return uint32_t(s(a) < s(b)); }},
        {"sltu", [](uint32_t a, uint32_t b) { return uint32_t(a < b); }},
        // variable shifts take the amount from the low five bits of rs (the second operand)
        {"sllv", [](uint32_t a, uint32_t b) { return a << (b & 31); }},
        {"srlv", [](uint32_t a, uint32_t b) { return a >> (b & 31); }},
        {"srav", [](uint32_t a, uint32_t b) { return uint32_t(s(a) >> (b & 31)); }},
    };
    using Op1 = std::function<uint32_t(uint32_t)>;
    // The arithmetic and compare immediates are sign-extended, so sltiu -1 compares with
    // 0xFFFFFFFF and gives 1 for every input but that one. The logical immediates are
    // zero-extended, so xori 0xffff flips the low half and leaves the high half.
    const std::vector<std::pair<const char*, Op1>> imm_ops = {
        {"addiu -32768", [](uint32_t a) { return a - 32768u; }},
        {"addiu 32767", [](uint32_t a) { return a + 32767u; }},
        {"slti -1", [](uint32_t a) { return uint32_t(s(a) < -1); }},
        {"slti 100", [](uint32_t a) { return uint32_t(s(a) < 100); }},
        {"sltiu -1", [](uint32_t a) { return uint32_t(a < 0xFFFFFFFFu); }},
        {"sltiu 100", [](uint32_t a) { return uint32_t(a < 100u); }},
        {"andi 0x8001", [](uint32_t a) { return a & 0x8001u; }},
        {"ori 0x8001", [](uint32_t a) { return a | 0x8001u; }},
        {"xori 0xffff", [](uint32_t a) { return a ^ 0xFFFFu; }},
        {"sll 0", [](uint32_t a) { return a; }},
        {"sll 31", [](uint32_t a) { return a << 31; }},
        {"srl 1", [](uint32_t a) { return a >> 1; }},
        {"srl 31", [](uint32_t a) { return a >> 31; }},
        {"sra 4", [](uint32_t a) { return uint32_t(s(a) >> 4); }},
        {"sra 31", [](uint32_t a) { return uint32_t(s(a) >> 31); }},
    };
    // The guest writes "op rd, a, b": for the variable shifts a is the value (rt) and b the
    // amount (rs).
    uint32_t n = 0;
    // Each first operand takes 14 * 11 register results and then 15 immediate results, 169 words
    // together. The addu result for a = 1, b = 0 is therefore word 169, and the 14 operands end at
    // word 2365.
    for (uint32_t a : kAluIn) {
        for (uint32_t b : kAluIn) {
            for (const auto& [name, op] : reg_ops) {
                EXPECT_EQ(r.word(n), op(a, b)) << name << " a=" << std::hex << a << " b=" << b;
                ++n;
            }
        }
        for (const auto& [name, op] : imm_ops) {
            EXPECT_EQ(r.word(n), op(a)) << name << " a=" << std::hex << a;
            ++n;
        }
    }
    const uint32_t tail[] = {0x87650000u, 0x7FFFFFFEu, 0x80000001u, 0xFFFFFFFFu, 0u, 0xC0DEDA7Au};
    // The macro evaluates n++ once, before the message is built, so n - 1 in the message is the
    // index just checked. The tail fills words 2366 to 2371.
    for (uint32_t t : tail) EXPECT_EQ(r.word(n++), t) << "tail word " << n - 1;
}

TEST(GuestCpu, BranchesJumpsAndDelaySlots) {
    TempDir dir;
    const GuestRun r = run_program("cpu_branch", dir);
    ASSERT_EQ(r.status, 0) << r.json;
    // beq 0,0; beq -1,1; bne -1,1; bne 0,0; blez 0, 1, min; bgtz 1, 0, min; bltz -1, 0;
    // bgez 0, min; bltzal 0, min; bgezal 1, -1
    const uint32_t taken[18] = {1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0};
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(r.word(i), taken[i]) << "branch " << i;
        // The guest's counter goes up by one per branch, whether it is taken or not. The second
        // branch, beq -1,1, is not taken, yet word 19 must be 2, because its delay slot still
        // runs.
        EXPECT_EQ(r.word(18 + i), i + 1) << "delay slot count after branch " << i;
    }
    EXPECT_EQ(r.word(36), 0u) << "link visible in the delay slot of bgezal";
    EXPECT_EQ(r.word(37), 42u) << "jalr call with its delay slot";
    EXPECT_EQ(r.word(38), 0u) << "jalr link register";
    EXPECT_EQ(r.word(39), 7u) << "jump chain";
    EXPECT_EQ(r.word(40), 30u) << "loop with work in the delay slot";
    EXPECT_EQ(r.word(41), 107u) << "branch into a delay slot";
    EXPECT_EQ(r.word(42), 15u) << "running off the end of a function into the next";
    EXPECT_EQ(r.word(43), 110u) << "the next function called on its own";
}

TEST(GuestCpu, MultiplyAndDivide) {
    TempDir dir;
    const GuestRun r = run_program("cpu_muldiv", dir);
    ASSERT_EQ(r.status, 0) << r.json;
    // The first three pairs divide by zero with a zero, a positive and a negative dividend, and
    // the fourth is the signed quotient that does not fit in 32 bits. 0xFFFFFF9C is -100 and
    // 0xFFFFFFF9 is -7, so 100 and 7 appear in all four sign combinations.
    const uint32_t pairs[][2] = {
        {0, 0}, {7, 0}, {0xFFFFFFF9u, 0}, {0x80000000u, 0xFFFFFFFFu}, {0x80000000u, 1},
        {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x7FFFFFFFu, 0x7FFFFFFFu}, {0x80000000u, 0x80000000u},
        {100, 7}, {0xFFFFFF9Cu, 7}, {100, 0xFFFFFFF9u}, {0xFFFFFF9Cu, 0xFFFFFFF9u}, {0xFFFFFFFFu, 2},
        {0x12345678u, 0x9ABCDEF0u},
    };
    // Division results fixed by the hardware, including the cases C leaves undefined.
    auto div = [](uint32_t n, uint32_t d, uint32_t& hi, uint32_t& lo) {
        // Division by zero has to be caught before the host divides, where it is undefined. The
        // remainder is the dividend and the quotient depends on its sign: -7 / 0 gives hi
        // 0xFFFFFFF9 and lo 1, while 7 / 0 gives hi 7 and lo 0xFFFFFFFF.
        if (d == 0) {
            hi = n;
            lo = s(n) < 0 ? 1u : 0xFFFFFFFFu;
        } else if (n == 0x80000000u && d == 0xFFFFFFFFu) {
            // The true quotient of -2^31 / -1 is 2^31, one more than a signed word can hold. The
            // expected lo is the wrapped bit pattern with a zero remainder.
            hi = 0;
            lo = 0x80000000u;
        } else {
            // C++ division rounds toward zero and the remainder takes the sign of the dividend,
            // which is also the rule for the MIPS div.
            hi = uint32_t(s(n) % s(d));
            lo = uint32_t(s(n) / s(d));
        }
    };
    uint32_t hi = 0, lo = 0;
    // Tests the reference itself before it judges the guest: -100 / 7 must be -14 with remainder
    // -2. A rounding-down division would give -15 and 5.
    div(0xFFFFFF9Cu, 7, hi, lo);
    ASSERT_EQ(lo, uint32_t(-14));
    ASSERT_EQ(hi, uint32_t(-2));
    uint32_t n = 0;
    for (const auto& p : pairs) {
        const uint32_t a = p[0], b = p[1];
        // Both factors are widened before the multiplication, which keeps the high half. For
        // 0xFFFFFFFF times itself the signed product is 1 with hi 0, while the unsigned product is
        // 0xFFFFFFFE00000001 with hi 0xFFFFFFFE.
        const uint64_t sp = uint64_t(int64_t(s(a)) * int64_t(s(b)));
        const uint64_t up = uint64_t(a) * b;
        EXPECT_EQ(r.word(n + 0), uint32_t(sp >> 32)) << "mult hi " << std::hex << a << " " << b;
        EXPECT_EQ(r.word(n + 1), uint32_t(sp)) << "mult lo " << std::hex << a << " " << b;
        EXPECT_EQ(r.word(n + 2), uint32_t(up >> 32)) << "multu hi " << std::hex << a << " " << b;
        EXPECT_EQ(r.word(n + 3), uint32_t(up)) << "multu lo " << std::hex << a << " " << b;
        div(a, b, hi, lo);
        EXPECT_EQ(r.word(n + 4), hi) << "div hi " << std::hex << a << " " << b;
        EXPECT_EQ(r.word(n + 5), lo) << "div lo " << std::hex << a << " " << b;
        // The unsigned division by zero has no sign case: the remainder is the dividend and the
        // quotient is all ones.
        EXPECT_EQ(r.word(n + 6), b ? a % b : a) << "divu hi " << std::hex << a << " " << b;
        EXPECT_EQ(r.word(n + 7), b ? a / b : 0xFFFFFFFFu) << "divu lo " << std::hex << a << " " << b;
        n += 8;
    }
    // The 14 pairs take 8 words each, so these are words 112 and 113. The final report must show
    // the same two values in HI and LO.
    EXPECT_EQ(r.word(n), 0x13579BDFu);
    EXPECT_EQ(r.word(n + 1), 0x2468ACE0u);
    EXPECT_EQ(json_number(r.json, "hi"), 0x13579BDFu);
    EXPECT_EQ(json_number(r.json, "lo"), 0x2468ACE0u);
}

TEST(GuestCpu, LoadsAndStores) {
    TempDir dir;
    const GuestRun r = run_program("cpu_mem", dir);
    ASSERT_EQ(r.status, 0) << r.json;
    // Bytes are little-endian throughout. The unaligned load at offset 1 picks up 22 33 44 55 and
    // so gives 0x55443322. The unaligned store at offset 1 leaves AA 44 33 22 in the first word
    // and 11 AA AA AA in the second, hence 0x223344AA and 0xAAAAAA11. The byte and halfword stores
    // build on one another in the same word.
    const uint32_t want[] = {
        // lb/lbu of 7F FF 81 80
        0x7Fu, 0x7Fu, 0xFFFFFFFFu, 0xFFu, 0xFFFFFF81u, 0x81u, 0xFFFFFF80u, 0x80u,
        // lh/lhu at 0 and 2
        0xFFFFFF7Fu, 0xFF7Fu, 0xFFFF8081u, 0x8081u,
        // lwr/lwl pairs over 11 22 33 44 55 66 77 88 at offsets 1, 2, 3, 0
        0x55443322u, 0x66554433u, 0x77665544u, 0x44332211u,
        // swr/swl of 0x11223344 into AA.. at offsets 0..3: two words each
        0x11223344u, 0xAAAAAAAAu, 0x223344AAu, 0xAAAAAA11u, 0x3344AAAAu, 0xAAAA1122u, 0x44AAAAAAu, 0xAA112233u,
        // byte stores, halfword store, word store of r0
        0x00000055u, 0x0000A655u, 0x0077A655u, 0xF877A655u, 0xBEEFA655u, 0u,
        // lwl alone at offset 1, lwr alone at offset 2, into AAAAAAAA
        0x2211AAAAu, 0xAAAA4433u,
    };
    for (uint32_t i = 0; i < sizeof want / sizeof want[0]; ++i)
        EXPECT_EQ(r.word(i), want[i]) << "result " << i;
}

// The limit is tested between dispatches, so the run may pass 10 cycles before it stops. That is
// why the count is checked with a lower bound and not for equality.
TEST(GuestCpu, CycleLimitEndsTheRunBetweenDispatches) {
    TempDir dir;
    const GuestRun r = run_program("cpu_alu", dir, false, "--cycles 10");
    ASSERT_EQ(r.status, 0) << r.json;
    EXPECT_NE(json_number(r.json, "pc"), 0u) << "stopped before the program's end";
    EXPECT_GE(json_number(r.json, "cycles"), 10u);
}

TEST(GuestCpu, Cop0MovesAndReturnFromException) {
    TempDir dir;
    const GuestRun r = run_program("cpu_cop0", dir);
    ASSERT_EQ(r.status, 0) << r.json;
    EXPECT_EQ(r.word(0), 0x300u) << "CAUSE takes only the software-interrupt bits";
    EXPECT_EQ(r.word(1), 0x00400000u) << "SR at start";
    EXPECT_EQ(r.word(2), 0x12345678u) << "EPC round trip";
    EXPECT_EQ(r.word(3), 0x0040003Fu) << "RFE pops the stack, keeps the old pair";
    // RFE copies bits 5..2 of SR into bits 3..0 and leaves bits 5..4 as they are. From 0x34,
    // binary 110100, the low four bits become 1101 and the old pair stays 11, which gives 0x3D.
    EXPECT_EQ(r.word(4), 0x0040003Du) << "RFE from 0x34";
    EXPECT_EQ(r.word(5), 1u) << "enter critical section returns the old IEc";
    // Bit 0 is the current interrupt enable and 0x400 is a mask bit. Entering the critical section
    // clears bit 0 alone, and leaving it sets the bit again, so the mask must survive both.
    EXPECT_EQ(r.word(6), 0x400u) << "IEc cleared";
    EXPECT_EQ(r.word(7), 0x401u) << "leave critical section";
}

TEST(GuestCpu, RecursionAndCallsThroughPointers) {
    TempDir dir;
    const GuestRun r = run_program("cpu_calls", dir);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_EQ(r.word(0), 2584u) << "fib(18)";
    EXPECT_EQ(r.word(1), 37u) << "table of function pointers";
    EXPECT_EQ(r.word(2), 20u) << "pointer passed as an argument";
    EXPECT_EQ(r.word(3), 500u) << "recursion 500 deep";
}

// Code the program writes to RAM at run time: each call must run the bytes there at that time,
// not a copy kept from an earlier call.
TEST(GuestCpu, CodeWrittenAndChangedInRamRunsAsItNowStands) {
    TempDir dir;
    const GuestRun r = run_program("cpu_smc", dir);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_EQ(json_number(r.json, "pc"), 0u);
    // The words are listed in the order of the program's steps, and each step changes code that
    // has already run. The first two results differ by 95, exactly the change of the immediate
    // from 5 to 100, so a stale copy of the routine would show up as 15 again.
    const struct {
        uint32_t want;
        const char* what;
    } cases[] = {
        {15u, "routine written to RAM, called through a pointer"},
        {110u, "its addiu immediate changed from 5 to 100"},
        {101u, "the changed routine with another argument"},
        {41u, "another routine copied over it"},
        {47u, "its delay-slot instruction changed"},
        {31u, "a function of the program text"},
        {41u, "the same function with the second routine copied over its start"},
        {0x5EC0DE00u, "end marker"},
    };
    for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(r.word(i), cases[i].want) << cases[i].what;
}

// A program with its own exception handler and no BIOS: root counter 2 and vertical-blank
// interrupts taken in the middle of its work, and a SYSCALL, all through its vector words.
TEST(GuestCpu, OwnHandlerCountsInterruptsAndSystemCalls) {
    TempDir dir;
    const GuestRun r = run_program("cpu_irq", dir);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_EQ(json_number(r.json, "pc"), 0u);
    const uint32_t cycles = json_number(r.json, "cycles");
    constexpr uint32_t kVblankCycles = 564480, kTimerPeriod = 20000;
    // Two periods are 1128960 cycles and three are 1693440, so the run has to end between the
    // second and the third vertical blank.
    EXPECT_GE(cycles, 2 * kVblankCycles) << "ran until the second vertical blank";
    EXPECT_LT(cycles, 3 * kVblankCycles) << "and stopped soon after it";
    // The counter reaches its target every period from its start near the beginning.
    EXPECT_GE(r.word(0), cycles / kTimerPeriod - 1) << "timer 2 interrupts";
    EXPECT_LE(r.word(0), cycles / kTimerPeriod) << "timer 2 interrupts";
    // Repeats the guest's work on the host. Each round multiplies by 33 with a shift and an add,
    // mixes in i and folds the high bits down, all modulo 2^32. Since each round feeds the next, a
    // register damaged by an interrupt handler would almost surely change the final value.
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i = 0; i < 3000; ++i) {
        h = (h << 5) + h;
        h ^= i;
        h ^= h >> 13;
    }
    // Word 4 is a bit mask of the exception codes seen: interrupts are code 0 and SYSCALL is code
    // 8, so 1 << 0 | 1 << 8 gives 0x101.
    const struct {
        uint32_t index, want;
        const char* what;
    } cases[] = {
        {1, 2u, "vertical-blank interrupts, each acknowledged once"},
        {2, 1u, "SYSCALLs"},
        {3, 0x108u, "the first exception is the SYSCALL (code 8)"},
        {4, 0x101u, "codes seen: interrupt and SYSCALL only"},
        {5, h, "the interrupted work computes what it computes alone"},
        {6, 0x1234u, "the SYSCALL returns past itself with the registers the handler saved"},
        {7, 0u, "no other exception"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.word(c.index), c.want) << c.what;
}

// The whole report is compared, cycle count included. Both runs use the same file names, which
// works because the first result was read before the second run began.
TEST(GuestCpu, RunsAreDeterministic) {
    TempDir dir;
    const GuestRun a = run_program("cpu_branch", dir);
    const GuestRun b = run_program("cpu_branch", dir);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.json, b.json);
    EXPECT_NE(json_number(a.json, "cycles"), 0u);
}

TEST(GuestCpu, FaultsEndTheRunWithTheirReport) {
    struct Case {
        const char* program;
        const char* text_start;  // the crash text up to the faulting pc
        const char* text_after;  // what follows the pc
        uint32_t insn;           // the instruction word at that pc
    };
    // The instruction words tie the report to the code. For the last case the BREAK code lies in
    // bits 25..6, and 0x0048D14D >> 6 is 0x12345, the code the text must show. The two addresses
    // are misaligned for their access: 0x801F0002 is no multiple of 4 and 0x801F0001 is odd.
    const Case cases[] = {
        {"cpu_trap_overflow", "OVERFLOW @ PC=0x", "", 0x01095020u},
        {"cpu_trap_lw", "ADEL: addr=0x801F0002 PC=0x", " ra=", 0x8D6A0000u},
        {"cpu_trap_sh", "ADEL: addr=0x801F0001 PC=0x", " ra=", 0xA5880000u},
        {"cpu_trap_break", "BREAK @ PC=0x", ", code=0x12345", 0x0048D14Du},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir dir;
        const GuestRun r = run_program(c.program, dir);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.json.empty()) << "the run must not reach its end";
        const std::string text = TempDir::read(dir / "psx_crash.txt");
        // rfind with position 0 can match at the very start and nowhere else, so this is a test
        // for the prefix. It is an ASSERT because the pc digits are cut out by the prefix length.
        ASSERT_EQ(text.rfind(c.text_start, 0), 0u) << text;
        const std::string pc_hex = text.substr(std::strlen(c.text_start), 8);
        EXPECT_EQ(text.substr(std::strlen(c.text_start) + 8, std::strlen(c.text_after)), c.text_after) << text;
        // The reported pc holds the faulting instruction.
        const std::string exe = TempDir::read(std::string(KV_BINARY_DIR) + "/guest/tests/" + c.program + ".exe");
        const uint32_t pc = uint32_t(std::stoul(pc_hex, nullptr, 16));
        // Turns the guest address into a file offset: the executable has a 2048-byte header and
        // its text is loaded at 0x80176E90. A pc of 0x80176EA0 would lie at byte 2064.
        const size_t at = 2048 + (pc - 0x80176E90u);
        ASSERT_LT(at + 4, exe.size());
        uint32_t w;
        // memcpy avoids an unaligned read from the string. The comparison takes the host to be
        // little-endian, like the guest.
        std::memcpy(&w, exe.data() + at, 4);
        EXPECT_EQ(w, c.insn) << std::hex << pc;
    }
}

TEST(GuestBios, RomKernelAndShellPathsRunThroughTheBiosDispatcher) {
    TempDir dir;
    const GuestRun r = run_program("bios_probe", dir, true);
    ASSERT_EQ(r.status, 0) << r.json;
    EXPECT_EQ(r.word(0), 15u) << "kernel routine in RAM with resumes at kernel return addresses";
    EXPECT_EQ(r.word(1), 107u) << "ROM routine";
    EXPECT_EQ(r.word(2), 12u) << "loop in ROM";
    EXPECT_EQ(r.word(3), 1u) << "system call from ROM: enter critical section";
    EXPECT_EQ(r.word(4), 0u);
    EXPECT_EQ(r.word(5), 0x401u) << "system call from ROM: leave critical section";
    // On this CPU the instruction right after a load still sees the register's old value. The next
    // checks combine that with a branch: the branch tests the old value while its own delay slot
    // already has the loaded one.
    EXPECT_EQ(r.word(6), 5u) << "load delay slot in ROM";
    EXPECT_EQ(r.word(7), 0x12345678u);
    EXPECT_EQ(r.word(8), 0x12345678u) << "branch on the old value, delay slot with the new";
    EXPECT_EQ(json_number(r.json, "pc"), 0u);
}

// Translated code, the runner's interpreter loop and the runtime's interpreter path for code
// written at run time must leave the same registers, RAM and cycle count.
TEST(GuestCpu, TranslatedAndInterpretedRunsAgree) {
    for (const char* name :
         {"cpu_alu", "cpu_branch", "cpu_muldiv", "cpu_mem", "cpu_cop0", "cpu_calls", "cpu_smc", "cpu_irq", "gte_ops"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const GuestRun t = run_program(name, dir);
        ASSERT_EQ(t.status, 0);
        // The engine option also serves as the file tag, so the interpreted runs write their own
        // dumps beside the translated one.
        for (const char* engine : {"--interp", "--written"}) {
            SCOPED_TRACE(engine);
            const GuestRun i = run_program(name, dir, false, std::string("--cycles 100000000 ") + engine, engine);
            ASSERT_EQ(i.status, 0) << i.err;
            EXPECT_EQ(t.json, i.json);
            // Compared through a bool, so that a difference does not make the test framework print
            // two strings of 2 MiB.
            EXPECT_TRUE(t.ram == i.ram);
            // The number after this 8-character prefix must exceed 20. Without this check a run
            // that ignored the engine option would agree with the translated run and prove
            // nothing.
            const size_t at = i.err.find("kv_run: ");
            ASSERT_NE(at, std::string::npos) << i.err;
            EXPECT_GT(std::stoull(i.err.substr(at + 8)), 20u) << "the interpreter ran the program";
        }
    }
}

// A program whose last act is an endless loop inside one function stops at the first
// interrupt check past the limit, with every engine and under the open BIOS, and reports the
// cycles it ran.
TEST(GuestCpu, CycleLimitStopsAnEndlessLoop) {
    constexpr uint64_t kVblank = 564480;
    // The limit is the cycle count at which the run should stop. For the frame cases it is a
    // multiple of the vertical-blank period, so --frames 2 means 1128960 cycles.
    struct Case {
        const char* runner;
        std::string args;
        uint64_t limit;
    } cases[] = {
        {"cpu_spin", "--cycles 200000", 200000},
        {"cpu_spin", "--cycles 200000 --interp", 200000},
        {"cpu_spin", "--cycles 200000 --written", 200000},
        {"cpu_spin", "--frames 2", 2 * kVblank},
        {"cpu_spin_openbios", std::string("--bios ") + KV_OPENBIOS_ROM + " --frames 3", 3 * kVblank},
    };
    const std::string exe = std::string(KV_BINARY_DIR) + "/guest/tests/cpu_spin.exe";
    // Filled by the first case and compared with the two after it, so the plain --cycles case has
    // to stay ahead of the interpreter cases.
    std::string translated_json;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        // The runner and the program are named separately, since the cpu_spin_openbios runner
        // loads the same cpu_spin.exe as the plain one.
        const GuestRun r = run_runner(c.runner, c.args + " --exe " + exe, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const uint64_t cycles = json_number(r.json, "cycles");
        EXPECT_GE(cycles, c.limit);
        EXPECT_LT(cycles, c.limit + 64) << "stopped at the first check past the limit";
        EXPECT_NE(json_number(r.json, "pc"), 0u) << "stopped inside the loop";
        EXPECT_EQ(r.word(0), 15150u);
        EXPECT_EQ(r.word(1), 0x5EC0DE00u);
        // Every engine stops at the same check with the same state.
        if (c.args == "--cycles 200000") {
            translated_json = r.json;
        } else if (c.limit == 200000) {
            EXPECT_EQ(r.json, translated_json);
        }
    }
}

// Loads the same executable as the test without a BIOS and expects the same four results, so
// booting through the BIOS must not change what the program computes.
TEST(GuestBios, OpenBiosBootsASideLoadedProgram) {
    TempDir dir;
    const GuestRun r = run_runner("cpu_calls_openbios",
                                  std::string("--bios ") + KV_OPENBIOS_ROM + " --exe " + KV_BINARY_DIR +
                                      "/guest/tests/cpu_calls.exe",
                                  dir);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_EQ(r.word(0), 2584u) << "fib(18)";
    EXPECT_EQ(r.word(1), 37u) << "table of function pointers";
    EXPECT_EQ(r.word(2), 20u) << "pointer passed as an argument";
    EXPECT_EQ(r.word(3), 500u) << "recursion 500 deep";
}

// A BIOS file is used only when a linked translation was made from exactly its bytes: its
// length and CRC-32 must both match.
TEST(GuestBios, ABiosFileOfTheWrongSizeOrCrcIsRefused) {
    TempDir dir;
    const std::string rom = TempDir::read(KV_OPENBIOS_ROM);
    // Also guarantees that the byte changed below, at 0x1E5D4, lies inside the image.
    ASSERT_EQ(rom.size(), 0x80000u);
    std::string one_byte = rom;
    // One flipped bit keeps the length, so the CRC alone can refuse this file. The other two cases
    // change the length to 0x80004 and 0x7FFFC bytes.
    one_byte[0x1E4D4 + 0x100] ^= 0x01;
    struct Case { const char* what; std::string bytes; };
    const Case cases[] = {
        {"one kernel byte changed", one_byte},
        {"four bytes appended", rom + std::string(4, '\0')},
        {"last word cut off", rom.substr(0, rom.size() - 4)},
    };
    const std::string exe = std::string(KV_BINARY_DIR) + "/guest/tests/cpu_calls.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path file = dir.write("bios.bin", c.bytes);
        const GuestRun r = run_runner("cpu_calls_openbios", "--bios " + file.string() + " --exe " + exe, dir);
        // The status is a raw wait status, in which exit code 1 is commonly stored as 256, so the
        // code is extracted first.
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_NE(r.err.find("no translation of"), std::string::npos) << r.err;
        EXPECT_TRUE(r.json.empty()) << "nothing ran";
    }
}

// A program that runs for several frames under the open BIOS takes the vertical-blank
// interrupts in the middle of translated code and must still compute what it computes alone.
TEST(GuestBios, InterruptsInsideTranslatedCodeLeaveItsResultsAlone) {
    TempDir dir;
    const std::string exe = std::string(KV_BINARY_DIR) + "/guest/tests/bench_loop.exe";
    const GuestRun alone = run_runner("bench_loop", "--exe " + exe, dir);
    const GuestRun booted = run_runner("bench_loop_openbios", std::string("--bios ") + KV_OPENBIOS_ROM + " --exe " + exe, dir);
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(booted.status, 0) << booted.err;
    EXPECT_GT(json_number(booted.json, "cycles"), 2u * 564480u) << "long enough for vertical blanks";
    // Keeps the comparison below from passing on two results that were left at zero.
    EXPECT_NE(alone.word(0), 0u);
    EXPECT_EQ(booted.word(0), alone.word(0));
}

namespace {

// Pixel (x, y) of a 1024 x 512 little-endian VRAM dump.
uint32_t vram_px(const std::string& v, int x, int y) {
    // Two bytes per pixel and 1024 pixels per row put pixel (0, 101) at byte 206848.
    const size_t at = (size_t(y) * 1024 + size_t(x)) * 2;
    // The marker has bit 15 set, which the test pattern masks off, so a short dump cannot be taken
    // for a pattern pixel.
    if (at + 2 > v.size()) return 0xDEADu;
    return uint8_t(v[at]) | uint32_t(uint8_t(v[at + 1])) << 8;
}

// The image formula, kept to 15 bits. The guest's image has to follow the same one: pixel (64, 32)
// is 2368 + 3232 + 5 = 5605, or 0x15E5.
uint32_t gpu_pattern(uint32_t x, uint32_t y) { return (x * 37u + y * 101u + 5u) & 0x7FFFu; }

}  // namespace

// An image uploaded through GP0 comes back through GPUREAD and lies in the runner's VRAM dump,
// translated and interpreted alike.
TEST(GuestGpu, ImagesGoThroughGp0AndComeBackThroughGpuread) {
    for (bool interp : {false, true}) {
        SCOPED_TRACE(interp ? "interpreted" : "translated");
        TempDir dir;
        const std::string vram = (dir / "vram.bin").string();
        const GuestRun r = run_program("gpu_vram", dir, false,
                                       "--cycles 100000000 --dump-vram " + vram + (interp ? " --interp" : ""),
                                       interp ? ".interp" : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.word(7), 0x6E0DA7A0u) << "the program ran to its end";
        // The image is 16 by 8 pixels with two pixels to a word, hence 64 words. In each word the
        // left pixel is in the low half, so word 1 must be 0x160A15E5.
        EXPECT_EQ(r.word(0), 64u) << "words read back unchanged";
        EXPECT_EQ(r.word(1), gpu_pattern(64, 32) | gpu_pattern(65, 32) << 16);
        EXPECT_EQ(r.word(2), 1u) << "GPUSTAT: ready to send VRAM during the read";
        EXPECT_EQ(r.word(3), 0u) << "and not after it";
        EXPECT_EQ(r.word(4), 2u) << "GPU version through GP1 0x10";
        // A read 3 pixels wide and 2 high from x = 1022 gives six pixels in three words. Each row
        // goes 1022, 1023, 0, so the middle word joins the end of row 100 to the start of row 101.
        EXPECT_EQ(r.word(8), gpu_pattern(1022, 100) | gpu_pattern(1023, 100) << 16);
        EXPECT_EQ(r.word(9), gpu_pattern(0, 100) | gpu_pattern(1022, 101) << 16) << "the read wraps at x = 1024";
        EXPECT_EQ(r.word(10), gpu_pattern(1023, 101) | gpu_pattern(0, 101) << 16);
        EXPECT_EQ(r.word(6), r.word(10)) << "GPUREAD after the transfer keeps the last value";
        EXPECT_NE(r.word(11) & (1u << 23), 0u) << "without a BIOS the display is off after power-on";
        const std::string v = TempDir::read(vram);
        ASSERT_EQ(v.size(), 0x100000u);
        // Counts the wrong pixels of the image, so that a bad upload gives one failure instead of
        // up to 128.
        int wrong = 0;
        for (int y = 32; y < 40; ++y)
            for (int x = 64; x < 80; ++x) wrong += vram_px(v, x, y) != gpu_pattern(x, y);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(vram_px(v, 0, 101), gpu_pattern(0, 101));
        // The pixel just right of the image must still be zero, which shows that the upload kept
        // to its width. The last two checks do the same at the corner of the filled rectangle.
        EXPECT_EQ(vram_px(v, 80, 32), 0u);
        EXPECT_EQ(vram_px(v, 159, 79), 0x1Fu) << "the renderer filled the rectangle";
        EXPECT_EQ(vram_px(v, 160, 79), 0u);
    }
}

// The open BIOS leaves the display on and set up; --frames ends a BIOS run at a vertical blank.
TEST(GuestBios, OpenBiosSetsUpTheDisplayAndFramesEndTheRun) {
    TempDir dir;
    const std::string args = std::string("--bios ") + KV_OPENBIOS_ROM + " --exe " + KV_BINARY_DIR +
                             "/guest/tests/gpu_vram.exe --dump-vram " + (dir / "vram.bin").string();
    const GuestRun full = run_runner("gpu_vram_openbios", args, dir);
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.word(7), 0x6E0DA7A0u);
    EXPECT_EQ(full.word(0), 64u);
    const uint32_t stat = full.word(11);
    EXPECT_EQ(stat & (1u << 23), 0u) << "display on";
    EXPECT_EQ((stat >> 17) & 3u, 1u) << "320 pixels wide";
    // This has to be read before the shortened run below, which is given the same VRAM file name.
    EXPECT_EQ(vram_px(TempDir::read(dir / "vram.bin"), 70, 35), gpu_pattern(70, 35));

    const GuestRun cut = run_runner("gpu_vram_openbios", args + " --frames 1", dir);
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.word(7), 0x6E0DA7A0u) << "stopped before the program's last three frames";
    EXPECT_LT(json_number(cut.json, "cycles"), json_number(full.json, "cycles"));
}

// A program written the way a homebrew SDK works installs its own interrupt handler through
// the kernel's exit hook and acknowledges its own lines: it must see its vertical blanks, its
// DMA completion and its CD-ROM interrupts, translated and as code written at run time, and
// what it prints through the BIOS must reach the runner's standard output. Another runner's
// program has no translation here: the runner runs it as written code and says so.
TEST(GuestBios, AnSdkStyleProgramSeesItsOwnInterruptsAndPrints) {
    TempDir dir;
    const std::string exe = KV_SDKSTYLE_EXE;
    const std::string args = std::string("--bios ") + KV_OPENBIOS_ROM + " --disc " + KV_BINARY_DIR +
                             "/bin/demo/demo.cue --frames 300 --exe " + exe;
    // The last field says whether the runner must announce on standard error that the program is
    // not its own. It is checked both ways, so the message must also be absent for the program's
    // own runner.
    struct Case {
        const char* label;
        const char* runner;
        const char* extra;
        bool told_not_own;
    };
    const Case cases[] = {
        {"translated", "sdkstyle_openbios", "", false},
        {"as written code", "sdkstyle_openbios", " --written", false},
        {"in another program's runner", "cpu_calls_openbios", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const GuestRun r = run_runner(c.runner, args + c.extra, dir);
        ASSERT_EQ(r.status, 0) << r.json << r.err;
        EXPECT_EQ(r.word(0), 0x5D4D0DE0u) << "finished";
        EXPECT_EQ(r.word(1), 1u) << "ChangeClearPAD's default";
        EXPECT_EQ(r.word(2), 1u) << "ChangeClearRCnt's default";
        EXPECT_GE(r.word(3), 3u) << "vertical blanks in the program's handler";
        EXPECT_EQ(r.word(4), 1u) << "GPU DMA completions";
        // Masks are used so that further status bits may be set. ReadN, for example, needs bits 1
        // and 3, which make 0x0A.
        EXPECT_EQ(r.word(5) & 0x08u, 0x08u) << "GetStat";
        EXPECT_EQ(r.word(6) & 0x08u, 0x08u) << "Setloc";
        EXPECT_EQ(r.word(7) & 0x0Au, 0x0Au) << "ReadN";
        EXPECT_EQ(r.word(8) & 0x0Cu, 0x0Cu) << "Pause";
        EXPECT_EQ(r.word(9), 1u) << "the volume descriptor read in the interrupt";
        EXPECT_EQ(r.word(11), 3u) << "cdrom: refused after _96_remove, open after _96_init";
        EXPECT_EQ(r.word(12), 1u) << "the program's unresolved-exception handler";
        EXPECT_NE(r.json.find("sdk: vsync 1 dma 1 cd 08/08/0a/0c sector 1\n"), std::string::npos) << r.json;
        // The bars and brackets make the padding visible, so field widths, left alignment, zero
        // fill, signs and the letter case of hex digits must match to the character.
        EXPECT_NE(r.json.find("sdk: [ab    |    cd|xy|0xff|0XFF|+7| 7|-0042|3    |   9|9  |10|010|k|%]\n"),
                  std::string::npos)
            << r.json;
        const std::string unknown = "OpenBIOS: no function B0 5fh\n";
        const size_t first = r.json.find(unknown);
        EXPECT_NE(first, std::string::npos) << r.json;
        // The search starts one character after the first match, so a second copy of the message
        // would be found.
        EXPECT_EQ(r.json.find(unknown, first + 1), std::string::npos) << "told once";
        EXPECT_LT(r.json.find("sdk: vsync"), r.json.find("{\"pc\"")) << "printed text before the final line";
        EXPECT_EQ(r.err.find("is not this runner's own program") != std::string::npos, c.told_not_own) << r.err;
    }
}
