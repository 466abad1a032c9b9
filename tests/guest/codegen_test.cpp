// The code generator's own checks: decoding, register masks, discovery and the partition into
// functions, delay-slot handling, canonical keys and the order of the emitted tables; and the
// PS-X EXE writer against the EXE reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "runtime/core/dispatch.h"
#include "tools/codegen/emit.h"
#include "tools/codegen/mips.h"
#include "tools/codegen/program.h"
#include "tools/psxexe/psxexe_writer.h"

using namespace kv::codegen;

namespace {

// Encoders for the few forms the synthetic programs below need.
uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x03FFFFFF); }
uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03FFFFFF); }
uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return i_type(4, rs, rt, (target - pc - 4) >> 2); }
const uint32_t kNop = 0, kJrRa = r_type(31, 0, 0, 0, 8);
uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(9, rs, rt, imm); }

struct Image {
    std::vector<uint8_t> bytes;
    void put(uint32_t off, uint32_t w) {
        if (bytes.size() < off + 4) bytes.resize(off + 4);
        std::memcpy(bytes.data() + off, &w, 4);
    }
};

Program exe_program(const Image& img, uint32_t base, std::vector<uint32_t> seeds) {
    Program p;
    Region r;
    r.run_base = base;
    r.size = uint32_t(img.bytes.size());
    r.bytes = img.bytes.data();
    p.regions.push_back(r);
    discover(p, seeds, {});
    return p;
}

std::vector<uint32_t> starts(const Program& p) {
    std::vector<uint32_t> v;
    for (const Function& f : p.functions) v.push_back(f.start);
    return v;
}

}  // namespace

TEST(CodegenDecode, InstructionTable) {
    struct Case {
        uint32_t word;
        Op op;
        uint8_t rs, rt, rd;
    };
    const Case cases[] = {
        {0x00851021, Op::ADDU, 4, 5, 2},       // addu v0, a0, a1
        {0x00000000, Op::SLL, 0, 0, 0},        // nop
        {0x03E00008, Op::JR, 31, 0, 0},        // jr ra
        {0x0120F809, Op::JALR, 9, 0, 31},      // jalr t1
        {0x0000000C, Op::SYSCALL, 0, 0, 0},
        {0x0001000D, Op::BREAK, 0, 1, 0},
        {0x0000000F, Op::SYNC, 0, 0, 0},
        {0x04110003, Op::BGEZAL, 0, 17, 0},
        {0x04100003, Op::BLTZAL, 0, 16, 0},
        {0x04020003, Op::Invalid, 0, 2, 0},    // REGIMM rt 2
        {0x00000001, Op::Invalid, 0, 0, 0},    // SPECIAL function 1
        {0x00000028, Op::Invalid, 0, 0, 0},    // SPECIAL function 40
        {0x40026000, Op::MFC0, 0, 2, 12},      // mfc0 v0, SR
        {0x40826000, Op::MTC0, 4, 2, 12},      // mtc0 v0, SR
        {0x40C26800, Op::MTC0, 6, 2, 13},      // ctc0 form
        {0x42000010, Op::RFE, 16, 0, 0},
        {0x42000001, Op::Invalid, 16, 0, 0},   // COP0 command other than RFE
        {0x40200000, Op::Invalid, 1, 0, 0},    // COP0 rs 1
        {0x48024800, Op::MFC2, 0, 2, 9},
        {0x48C24800, Op::CTC2, 6, 2, 9},
        {0x4A180001, Op::COP2CMD, 16, 24, 0},  // a GTE command word
        {0x48200000, Op::Invalid, 1, 0, 0},    // COP2 rs 1
        {0xC8820004, Op::LWC2, 4, 2, 0},
        {0xE8820004, Op::SWC2, 4, 2, 0},
        {0x8C820004, Op::LW, 4, 2, 0},
        {0x88820004, Op::LWL, 4, 2, 0},
        {0xB8820004, Op::SWR, 4, 2, 0},
        {0x4C000000, Op::Invalid, 0, 0, 0},    // primary opcode 19
        {0x9C000000, Op::Invalid, 0, 0, 0},    // primary opcode 39
        {0xFC000000, Op::Invalid, 0, 0, 0},    // primary opcode 63
    };
    for (const Case& c : cases) {
        const Insn in = decode(c.word, 0x80010000u);
        EXPECT_EQ(in.op, c.op) << std::hex << c.word;
        if (c.op != Op::Invalid) {
            EXPECT_EQ(in.rs, c.rs) << std::hex << c.word;
            EXPECT_EQ(in.rt, c.rt) << std::hex << c.word;
            EXPECT_EQ(in.rd, c.rd) << std::hex << c.word;
        }
    }
    EXPECT_EQ(decode(0x2402FFFF, 0).simm, -1);
    EXPECT_EQ(decode(0x3402FFFF, 0).uimm, 0xFFFFu);
}

TEST(CodegenDecode, TargetsAndRegisterMasks) {
    EXPECT_EQ(branch_target(decode(beq(0, 0, 0x80010000u, 0x80010020u), 0x80010000u)), 0x80010020u);
    EXPECT_EQ(branch_target(decode(beq(0, 0, 0x80010040u, 0x80010000u), 0x80010040u)), 0x80010000u);
    // J keeps the upper four bits of the delay slot's address
    EXPECT_EQ(branch_target(decode(j(0x00012340u), 0xBFC00100u)), 0xB0012340u);
    EXPECT_EQ(branch_target(decode(kJrRa, 0x80010000u)), 0u);

    struct Mask {
        uint32_t word;
        uint32_t mask;
    };
    const Mask masks[] = {
        {0x00851021, 1u << 4 | 1u << 5 | 1u << 2},  // addu: rs, rt, rd
        {0x00041080, 1u << 4 | 1u << 2},            // sll v0, a0, 2: rt, rd
        {0x03E00008, 1u << 31},                     // jr ra: rs (rd 0 is r0)
        {jal(0x80010000u), 1u << 31},               // jal names ra
        {0x04110003, 1u << 31},                     // bgezal zero: rs r0 ignored, ra
        {0x04900003, 1u << 4 | 1u << 31},           // bltzal a0
        {0x3C028000, 1u << 2},                      // lui v0
        {0xAC820004, 1u << 4 | 1u << 2},            // sw v0, 4(a0): rs and rt
        {0x8C820004, 1u << 4},                      // lw v0, 4(a0): the base register only
        {0x00001010, 1u << 2},                      // mfhi v0
        {0x00800011, 1u << 4},                      // mthi a0
        {0x00850018, 1u << 4 | 1u << 5},            // mult a0, a1
        {0x40026000, 0u},                           // mfc0: no general-register roles
        {0xC8820004, 0u},                           // lwc2
        {0x0000000C, 0u},                           // syscall
    };
    for (const Mask& m : masks) EXPECT_EQ(cycle_mask(decode(m.word, 0x80010000u)), m.mask) << std::hex << m.word;
}

TEST(CodegenDiscover, CallsResumePointsAndBranchOutSplit) {
    const uint32_t base = 0x80100000u;
    Image img;
    // main: jal f; nop; beq zero,zero,tail (outside main once f splits it); nop
    img.put(0x00, jal(base + 0x20));
    img.put(0x04, kNop);
    img.put(0x08, addiu(2, 2, 1));
    img.put(0x0C, j(base + 0x30));
    img.put(0x10, kNop);
    // 0x14..0x1C: data that must not become code
    img.put(0x14, 0xFFFFFFFFu);
    img.put(0x18, 0xFFFFFFFFu);
    img.put(0x1C, 0xFFFFFFFFu);
    // f: addiu v0, v0, 2; jr ra; nop
    img.put(0x20, addiu(2, 2, 2));
    img.put(0x24, kJrRa);
    img.put(0x28, kNop);
    img.put(0x2C, 0xFFFFFFFFu);
    // 0x30 tail: reached by a jump from main, so it must be its own entry
    img.put(0x30, kJrRa);
    img.put(0x34, kNop);
    const Program p = exe_program(img, base, {base});
    EXPECT_EQ(starts(p), (std::vector<uint32_t>{base, base + 0x20, base + 0x30}));
    ASSERT_EQ(p.functions.size(), 3u);
    EXPECT_EQ(p.functions[0].end, base + 0x14) << "the data after main is not part of it";
    EXPECT_EQ(p.functions[0].resume_points, std::vector<uint32_t>{base + 0x08});
    EXPECT_EQ(p.functions[1].end, base + 0x2C);
    EXPECT_FALSE(p.code.count(base + 0x14));
    EXPECT_TRUE(p.code.count(base + 0x34)) << "delay slots are code";
}

TEST(CodegenDiscover, ZeroFillAfterACallThatDoesNotReturnIsNotCode) {
    const uint32_t base = 0x80100000u;
    Image img;
    img.put(0x00, jal(base + 0x60));
    img.put(0x04, kNop);  // the delay slot is code even though zero fill follows
    for (uint32_t off = 0x08; off < 0x60; off += 4) img.put(off, 0);
    img.put(0x60, kJrRa);
    img.put(0x64, kNop);
    img.put(0x68, kNop);  // a short zero tail at the end of the image stays code when reached
    img.put(0x6C, kNop);
    const Program p = exe_program(img, base, {base, base + 0x68});
    EXPECT_EQ(starts(p), (std::vector<uint32_t>{base, base + 0x60, base + 0x68}));
    EXPECT_TRUE(p.code.count(base + 0x04));
    EXPECT_FALSE(p.code.count(base + 0x08));
    EXPECT_EQ(p.functions[0].end, base + 0x08);
    EXPECT_TRUE(p.functions[0].resume_points.empty());
    EXPECT_TRUE(p.code.count(base + 0x6C));
}

TEST(CodegenDiscover, RegisterTargetsFromAddressConstants) {
    const uint32_t base = 0x80100000u;
    Image img;
    // la t1, g; jalr t1; nop; jr ra; nop; g: jr ra; nop
    img.put(0x00, i_type(15, 0, 9, (base + 0x18) >> 16));
    img.put(0x04, addiu(9, 9, (base + 0x18) & 0xFFFF));
    img.put(0x08, r_type(9, 0, 31, 0, 9));
    img.put(0x0C, kNop);
    img.put(0x10, kJrRa);
    img.put(0x14, kNop);
    img.put(0x18, kJrRa);
    img.put(0x1C, kNop);
    const Program p = exe_program(img, base, {base});
    EXPECT_EQ(starts(p), (std::vector<uint32_t>{base, base + 0x18}));
    EXPECT_EQ(p.functions[0].resume_points, std::vector<uint32_t>{base + 0x10});
}

TEST(CodegenEmit, DelaySlotsAndTransfers) {
    const uint32_t base = 0x80100000u;
    Image img;
    img.put(0x00, beq(4, 5, base + 0x00, base + 0x10));  // loop back to the branch target below
    img.put(0x04, addiu(2, 2, 1));                       // delay slot
    img.put(0x08, jal(base + 0x40));                     // call with a branch in its delay slot
    img.put(0x0C, beq(0, 0, base + 0x0C, base + 0x10));  // not executed
    img.put(0x10, kJrRa);
    img.put(0x14, kNop);
    img.put(0x40, kJrRa);
    img.put(0x44, kNop);
    const Program p = exe_program(img, base, {base});
    GameOptions opt;
    const std::vector<OutputFile> files = emit_game(p, opt);
    ASSERT_EQ(files.size(), 3u);
    const std::string& u = files[1].text;
    const size_t fn0 = u.find("void func_80100000(CPUState* cpu)");
    ASSERT_NE(fn0, std::string::npos);
    // The delay slot runs between the branch condition and the transfer.
    const size_t cond = u.find("const bool taken = r[4] == r[5];", fn0);
    const size_t slot = u.find("r[2] = r[2] + 0x00000001u;", fn0);
    const size_t go = u.find("if (taken)", fn0);
    ASSERT_TRUE(cond != std::string::npos && slot != std::string::npos && go != std::string::npos);
    EXPECT_LT(cond, slot);
    EXPECT_LT(slot, go);
    // The link is written before the delay slot; a branch in the delay slot is not run.
    const size_t link = u.find("r[31] = 0x80100010u;", fn0);
    const size_t skipped = u.find("8010000C: beq in a delay slot is not executed", fn0);
    ASSERT_NE(link, std::string::npos);
    EXPECT_NE(skipped, std::string::npos);
    EXPECT_LT(link, skipped);
    // The call leaves through the dispatcher and resumes at the return address.
    EXPECT_NE(u.find("case 0x80100010u: goto L_80100010;", fn0), std::string::npos);
    EXPECT_NE(u.find("cpu->pc = 0x80100040u;", fn0), std::string::npos);
    // Every transfer checks interrupts where execution continues (the check commits the batch).
    EXPECT_NE(u.find("unit_check(cpu, 0x80100008u);", fn0), std::string::npos);
    EXPECT_NE(u.find("unit_check(cpu, 0x80100010u);", fn0), std::string::npos);
    // The tables unit hands its tables to the dispatcher at start-up.
    EXPECT_NE(files[2].text.find("psx_game_tables_register(k_psx_game_dispatch, k_psx_game_dispatch_count"),
              std::string::npos);
}

// The cycle steps of a straight run are charged together, before anything that can see the
// clock: here a store, then the check of the return.
TEST(CodegenEmit, StraightRunsChargeBeforeWhatCanSeeTheClock) {
    const uint32_t base = 0x80100000u;
    Image img;
    img.put(0x00, addiu(2, 0, 1));
    img.put(0x04, addiu(3, 0, 0x100));
    img.put(0x08, i_type(0x2B, 3, 2, 0));  // sw r2, 0(r3)
    img.put(0x0C, addiu(4, 2, 2));
    img.put(0x10, kJrRa);
    img.put(0x14, kNop);
    const Program p = exe_program(img, base, {base});
    const std::vector<OutputFile> files = emit_game(p, GameOptions{});
    const std::string& u = files[1].text;
    const size_t fn0 = u.find("void func_80100000(CPUState* cpu)");
    ASSERT_NE(fn0, std::string::npos);
    // One register mask a step: the two moves and the store.
    const size_t table = u.find("k_run_80100000_0[] = {");
    ASSERT_NE(table, std::string::npos);
    const std::string masks = u.substr(table, u.find('}', table) - table);
    EXPECT_EQ(std::count(masks.begin(), masks.end(), ','), 2) << masks;
    const size_t first = u.find("kv::hot::run_plain(cpu, 3u)", fn0);
    const size_t store = u.find("unit_store_word(cpu, ea, r[2], 0x80100008u);", fn0);
    const size_t second = u.find("kv::hot::run_plain(cpu, 3u)", first + 1);
    const size_t check = u.find("unit_check(cpu, target);", fn0);
    ASSERT_TRUE(first != std::string::npos && store != std::string::npos && second != std::string::npos &&
                check != std::string::npos);
    EXPECT_LT(first, store);
    EXPECT_LT(store, second);
    EXPECT_LT(second, check);
    EXPECT_EQ(u.find("unit_step(cpu,", fn0), std::string::npos) << "no step of its own left";
}

TEST(CodegenEmit, DelaySlotThatIsAnotherFunctionsEntry) {
    const uint32_t base = 0x80100000u;
    Image img;
    img.put(0x00, jal(base + 0x14));                    // makes 0x14, a delay slot, an entry
    img.put(0x04, kNop);
    img.put(0x08, kJrRa);
    img.put(0x0C, kNop);
    img.put(0x10, beq(4, 5, base + 0x10, base + 0x10));  // its delay slot is the entry below
    img.put(0x14, addiu(2, 2, 1));
    img.put(0x18, kJrRa);
    img.put(0x1C, kNop);
    const Program p = exe_program(img, base, {base, base + 0x10});
    ASSERT_EQ(starts(p), (std::vector<uint32_t>{base, base + 0x10, base + 0x14}));
    const std::string u = emit_game(p, GameOptions{}).at(1).text;
    const size_t fn = u.find("void func_80100010(");
    const size_t next = u.find("void func_80100014(");
    ASSERT_TRUE(fn != std::string::npos && next != std::string::npos && fn < next);
    const std::string body = u.substr(fn, next - fn);
    EXPECT_NE(body.find("r[2] = r[2] + 0x00000001u;"), std::string::npos) << "the delay slot runs inline";
    EXPECT_NE(body.find("cpu->pc = 0x80100018u;"), std::string::npos) << "not taken: on after the slot";
    EXPECT_EQ(body.find("func_80100014(cpu)"), std::string::npos) << "no fall-through into the slot";
}

TEST(CodegenEmit, HookedEntriesAndUnitSplit) {
    const uint32_t base = 0x80100000u;
    Image img;
    for (uint32_t i = 0; i < 6; ++i) {
        img.put(i * 0x10 + 0x0, i < 5 ? jal(base + (i + 1) * 0x10) : kNop);
        img.put(i * 0x10 + 0x4, kNop);
        img.put(i * 0x10 + 0x8, kJrRa);
        img.put(i * 0x10 + 0xC, kNop);
    }
    const Program p = exe_program(img, base, {base});
    ASSERT_EQ(p.functions.size(), 6u);
    GameOptions opt;
    opt.hooks = {base + 0x20};
    opt.units = 3;
    const std::vector<OutputFile> files = emit_game(p, opt);
    ASSERT_EQ(files.size(), 5u);  // decls, three function units, tables
    std::string all;
    size_t defined = 0;
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(files[i].name, "game_0" + std::to_string(i - 1) + ".cpp");
        for (size_t at = 0; (at = files[i].text.find("extern \"C\" void func_", at)) != std::string::npos; ++at) ++defined;
        all += files[i].text;
    }
    EXPECT_EQ(defined, 6u) << "every function defined once across the units";
    const size_t hook = all.find("psx_mod_function_entry(cpu, 0x80100020u);");
    ASSERT_NE(hook, std::string::npos);
    EXPECT_EQ(all.find("psx_mod_function_entry", hook + 1), std::string::npos) << "only the hooked entry";
    EXPECT_LT(all.find("void func_80100020("), hook);
    EXPECT_GT(all.find("void func_80100030("), hook);
    for (const Function& f : p.functions)
        EXPECT_NE(files[0].text.find("void " + game_function_name(f.start) + "(CPUState* cpu);"), std::string::npos);
}

TEST(CodegenEmit, GameTablesSortedAndUnique) {
    const uint32_t base = 0x80176E90u;
    Image img;
    for (uint32_t i = 0; i < 8; ++i) {
        img.put(i * 0x20 + 0x00, jal(base + ((i + 1) % 8) * 0x20));
        img.put(i * 0x20 + 0x04, kNop);
        img.put(i * 0x20 + 0x08, jal(base + ((i + 3) % 8) * 0x20));
        img.put(i * 0x20 + 0x0C, kNop);
        img.put(i * 0x20 + 0x10, kJrRa);
        img.put(i * 0x20 + 0x14, kNop);
    }
    const Program p = exe_program(img, base, {base});
    ASSERT_EQ(p.functions.size(), 8u);
    const std::vector<GameRow> rows = game_rows(p);
    ASSERT_EQ(rows.size(), 8u * 3u);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1].pc & 0x1FFFFFFFu, rows[i].pc & 0x1FFFFFFFu);
    for (const GameRow& r : rows) {
        EXPECT_TRUE(r.resume_pc == 0 || r.resume_pc == r.pc);
        EXPECT_EQ(r.fn, game_function_name(p.functions[r.range_index].start));
    }
}

TEST(CodegenBios, CanonicalKeysMatchTheDispatcher) {
    struct Layout {
        uint32_t kernel_end, kernel_rom_offset, shell_len, shell_rom;
    };
    const Layout layouts[] = {
        {0x4BA0, 0x1E4D4, 0x13D44, 0x1FC0A500},  // the open image's windows
        {0x8500, 0x10000, 0x2B000, 0x1FC18000},  // the retail image's windows
    };
    const uint32_t addrs[] = {
        0xBFC00000u, 0x9FC00180u, 0x1FC10040u, 0xBFC1E4D4u, 0xBFC22B70u, 0x80000540u, 0x00000540u,
        0xA0000540u, 0x80200540u, 0x80030000u, 0x00030010u, 0x80043D40u, 0x8005B000u, 0x801FFFFCu,
        0x000000A0u, 0x1F800000u, 0xBFC7FFFCu,
    };
    for (const Layout& l : layouts) {
        BiosLayout L;
        L.kernel_ram_end = l.kernel_end;
        L.kernel_rom_offset = l.kernel_rom_offset;
        L.shell_len = l.shell_len;
        L.shell_rom_addr = l.shell_rom;
        const PsxBiosDispatchConsts c = {L.shell_ram_base, L.shell_len, L.shell_rom_addr, L.kernel_src_start(),
                                         L.kernel_len(), L.kernel_ram_start, L.kernel_ram_end};
        for (uint32_t a : addrs)
            EXPECT_EQ(bios_canonical_key(a, L), psx_dispatch_canonical_key(a, c)) << std::hex << a;
    }
    BiosLayout L;
    L.kernel_ram_end = 0x8500;
    L.kernel_rom_offset = 0x10000;
    EXPECT_EQ(bios_canonical_key(0xBFC10040u, L), 0x540u) << "kernel source keyed by its RAM address";
}

TEST(CodegenBios, TablesCoverKernelShellAndRom) {
    // ROM: reset code calls the kernel copy and the shell copy in RAM through registers; the
    // kernel calls a RAM address outside every window, which gets an out-of-image stub.
    std::vector<uint8_t> rom(512 * 1024, 0xFF);
    auto put = [&](uint32_t off, uint32_t w) { std::memcpy(rom.data() + off, &w, 4); };
    put(0x000, i_type(15, 0, 8, 0x8000));    // lui t0, 0x8000
    put(0x004, addiu(8, 8, 0x0500));         // addiu t0, t0, 0x500
    put(0x008, r_type(8, 0, 31, 0, 9));      // jalr t0
    put(0x00C, kNop);
    put(0x010, i_type(15, 0, 8, 0x8003));    // lui t0, 0x8003
    put(0x014, r_type(8, 0, 31, 0, 9));      // jalr t0
    put(0x018, kNop);
    put(0x01C, j(0xBFC00000u));
    put(0x020, kNop);
    const uint32_t kro = 0x10000, sro = 0x18000;
    put(kro + 0x00, jal(0x80006000u));  // outside the image
    put(kro + 0x04, kNop);
    put(kro + 0x08, kJrRa);
    put(kro + 0x0C, kNop);
    put(sro + 0x00, jal(0x80000500u));
    put(sro + 0x04, kNop);
    put(sro + 0x08, kJrRa);
    put(sro + 0x0C, kNop);
    BiosLayout L;
    L.prefix = "TestBIOS";
    L.kernel_ram_end = 0x6100;
    L.kernel_rom_offset = kro;
    L.shell_len = 0x100;
    L.shell_rom_addr = 0x1FC00000u + sro;
    Program p;
    Region r{RegionKind::Rom, 0xBFC00000u, uint32_t(rom.size()), rom.data(), 0x1FC00000u};
    Region k{RegionKind::Kernel, 0x80000500u, 0x100, rom.data() + kro, 0x1FC00000u + kro};
    // (the kernel RAM range reaches past the copied code, so the stub's key lies inside it)
    Region s{RegionKind::Shell, 0x80030000u, 0x100, rom.data() + sro, 0x1FC00000u + sro};
    p.regions = {r, k, s};
    discover(p, {0xBFC00000u}, {});
    std::vector<std::string> warnings;
    const std::vector<BiosRow> rows = bios_rows(p, L, &warnings);
    EXPECT_TRUE(warnings.empty());
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].key, rows[i].key);
    auto find = [&](uint32_t key) -> const BiosRow* {
        for (const BiosRow& b : rows)
            if (b.key == key) return &b;
        return nullptr;
    };
    const BiosRow* reset = find(0x1FC00000u);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->fn, "TestBIOS_func_1FC00000");
    const BiosRow* cont = find(0x1FC00010u);
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->kind, BiosRow::Continuation);
    EXPECT_EQ(cont->resume_label, 0xBFC00010u);
    const BiosRow* kernel = find(0x500u);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->fn, "TestBIOS_func_00000500");
    const BiosRow* kcont = find(0x508u);
    ASSERT_NE(kcont, nullptr);
    EXPECT_EQ(kcont->resume_label, 0xBFC10008u) << "kernel resume points carry their ROM address";
    const BiosRow* shell = find(0x1FC18000u);
    ASSERT_NE(shell, nullptr) << "the shell is keyed by its ROM address";
    const BiosRow* scont = find(0x1FC18008u);
    ASSERT_NE(scont, nullptr);
    EXPECT_EQ(scont->resume_label, 0xBFC18008u);
    const BiosRow* oob = find(0x6000u);
    ASSERT_NE(oob, nullptr);
    EXPECT_EQ(oob->kind, BiosRow::OutOfImage);

    L.restore_escapes = {0x80000508u};  // the kernel's jr ra
    const std::vector<OutputFile> files = emit_bios(p, L, rom);
    const std::string& unit = files[1].text;
    const size_t jr = unit.find("// 80000508: jr");
    ASSERT_NE(jr, std::string::npos);
    EXPECT_LT(unit.find("cpu->pc = target;", jr), unit.find("psx_restore_state_escape();", jr));
    EXPECT_EQ(unit.find("psx_restore_state_escape();", unit.find("psx_restore_state_escape();") + 1), std::string::npos)
        << "only the marked jump";
    const std::string& t = files.back().text;
    EXPECT_NE(t.find("PSX_BIOS_DISPATCH_WRAPPERS(TestBIOS)"), std::string::npos);
    EXPECT_NE(t.find("psx_bios_register(&TestBIOS_psx_bios_backend);"), std::string::npos)
        << "the unit registers its backend at start-up";
    EXPECT_NE(t.find("\"OPENBIOS\""), std::string::npos);
    EXPECT_NE(t.find("{0x00000500u, 0x00000500u, 0x00000510u}"), std::string::npos) << "kernel-body row";
    EXPECT_NE(t.find("{0x00000508u, 0x00000500u, 0x00000510u}"), std::string::npos) << "resume point's body row";
    EXPECT_NE(t.find("{0x00006000u, 0x00006000u, 0x00006000u}"), std::string::npos) << "stub in kernel RAM";
    EXPECT_NE(t.find("TestBIOS_psx_bios_kernel_bodies, 3u}"), std::string::npos) << "one row per kernel-RAM key";
}

TEST(PsxExeWriter, ReaderAcceptsWhatIsWritten) {
    std::vector<uint8_t> image(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    kv::tools::ExeLayout l;
    l.entry_pc = 0x80176E90u;
    l.initial_gp = 0x80190000u;
    l.load_address = 0x80176E90u;
    l.stack_base = 0x801FFF00u;
    l.bss_address = 0x80180000u;
    l.bss_size = 0x100;
    std::string msg;
    const std::vector<uint8_t> file = kv::tools::make_psx_exe(l, image, msg);
    ASSERT_EQ(file.size(), 2048u + 6144u) << "image padded to whole 2 KiB sectors";
    auto exe = Kelvaroth::PS1ExeParser::parse_buffer(file, msg);
    ASSERT_TRUE(exe.has_value()) << msg;
    EXPECT_EQ(exe->header.entry_pc, l.entry_pc);
    EXPECT_EQ(exe->header.initial_gp, l.initial_gp);
    EXPECT_EQ(exe->header.load_address, l.load_address);
    EXPECT_EQ(exe->header.text_size, 6144u);
    EXPECT_EQ(exe->header.stack_address, l.stack_base);
    EXPECT_EQ(exe->header.bss_address, l.bss_address);
    EXPECT_EQ(exe->header.bss_size, l.bss_size);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), exe->payload.begin()));
}

TEST(PsxExeWriter, Refusals) {
    std::string msg;
    kv::tools::ExeLayout l;
    l.load_address = 0x80010000u;
    EXPECT_TRUE(kv::tools::make_psx_exe(l, {}, msg).empty());
    l.load_address = 0x801FF000u;
    EXPECT_FALSE(kv::tools::make_psx_exe(l, std::vector<uint8_t>(0x1000), msg).empty()) << "ends exactly at the end of RAM";
    EXPECT_TRUE(kv::tools::make_psx_exe(l, std::vector<uint8_t>(0x1001), msg).empty()) << "past the end of RAM";
    l.load_address = 0xA0010000u;
    EXPECT_TRUE(kv::tools::make_psx_exe(l, std::vector<uint8_t>(4), msg).empty()) << "not KSEG0";
    EXPECT_EQ(kv::tools::make_rom_image(std::vector<uint8_t>(10, 1), msg).size(), 512u * 1024u);
    EXPECT_TRUE(kv::tools::make_rom_image(std::vector<uint8_t>(512 * 1024 + 1), msg).empty());
}
