// What each rollback digest covers: one change to the machine must move exactly the digests
// that cover it. A digest that missed a part lets two peers drift apart unseen; one that took in
// host-only state (the resume address, other COP0 registers, the SIO tail) would report a
// divergence where the games agree.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "netplay/rollback/rbe_digest.h"
#include "savestate/savestate_services.h"
#include "savestate/snap_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/sio/sio.h"
#include "tests/savestate/state_fixture.h"

namespace {

using namespace savestate_test;

// Takes one named set of digests, changes a single thing in the machine, takes the set again and
// compares the names whose values moved with an expected set. A second test turns the question
// round: it restores one snapshot several times, runs the same number of cycles while computing
// digests between slices, and requires the end values of a run that computed none. Both work on
// process-wide devices and on a CPU of their own, so the cases run in turn on shared state.
struct Named {
    const char* name;
    uint32_t value;
};

std::vector<Named> all_digests(const CPUState& cpu) {
    CoreDigestParts c{};
    netplay_core_digest_parts(&cpu, &c);
    SioDigestParts s{};
    netplay_sio_digest_parts(&s);
    return {{"cpu", c.cpu},
            {"clk", c.clk},
            {"tim", c.tim},
            {"ram", c.ram},
            {"dirty", c.dirty},
            {"core", c.core},
            {"av", netplay_av_digest()},
            {"aux", netplay_aux_digest()},
            {"cd", netplay_cdrom_digest()},
            {"spad", netplay_spad_digest()},
            {"dma", netplay_dma_digest()},
            {"sio", netplay_sio_digest()},
            {"sioR", s.regs},
            {"sioP", s.pads},
            {"sioM", s.cards},
            {"sioT", s.pacing},
            {"sio_tail", s.tail},
            {"ext", netplay_baseline_ext_digest()},
            {"dig_m", netplay_master_digest(&cpu)}};
}

// Rewrites one byte of the SIO section through its own reader.
void sio_byte_flip(uint32_t at) {
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    // Flipping a bit, rather than storing a fixed value, makes sure the byte differs from what it
    // was.
    b[at] ^= 0x40;
    // A fatal assertion leaves just this helper; the calling case still goes on to its second set
    // of digests.
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
}

TEST(RbDigestCover, EachChangeMovesTheDigestsThatCoverIt) {
    // A change to a part the core digest covers moves that part, the core digest and the master
    // digest built over it, so such a case names just the part: adding "cpu" gives core, cpu and
    // dig_m.
    const std::set<std::string> core_chain = {"core", "dig_m"};
    // The set comes in by value, so core_chain stays as it is for the next case.
    auto with = [](std::set<std::string> a, std::initializer_list<const char*> more) {
        for (const char* m : more) a.insert(m);
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(CPUState&)> change;
        // Compared as a whole set: a digest that moved without being listed fails the case just as
        // a listed one that stood still does.
        std::set<std::string> moved;
    } cases[] = {
        {"general register", [](CPUState& c) { c.gpr[9] ^= 1; }, with(core_chain, {"cpu"})},
        {"resume address", [](CPUState& c) { c.pc += 4; }, with(core_chain, {"cpu"})},
        {"COP0 status", [](CPUState& c) { c.cop0[12] ^= 0x100; }, with(core_chain, {"cpu"})},
        {"COP0 cause", [](CPUState& c) { c.cop0[13] ^= 0x100; }, with(core_chain, {"cpu"})},
        {"COP0 EPC", [](CPUState& c) { c.cop0[14] += 4; }, with(core_chain, {"cpu"})},
        {"COP0 bad address", [](CPUState& c) { c.cop0[8] ^= 0xDEAD; }, {}},
        {"GTE data", [](CPUState& c) { c.cop2_data[1] ^= 0x10; }, with(core_chain, {"cpu"})},
        {"GTE control", [](CPUState& c) { c.cop2_ctrl[24] ^= 0x10; }, with(core_chain, {"cpu"})},
        {"interrupt status", [](CPUState&) { i_stat ^= 1; }, with(core_chain, {"clk"})},
        {"instruction cache tag", [](CPUState&) { g_psx_icache_tv[5] ^= 1; }, with(core_chain, {"clk"})},
        {"timer counter",
         [](CPUState&) {
             // The setter takes the five arrays together, so they are filled from the running
             // timers first and a single counter differs when they go back.
             uint16_t counters[3], targets[3];
             uint32_t modes[3], toggles[3], rem[3];
             timers_get_snapshot(counters, modes, targets, toggles, rem);
             counters[1] ^= 1;
             timers_set_snapshot(counters, modes, targets, toggles, rem);
         },
         with(core_chain, {"tim"})},
        {"main RAM", [](CPUState&) { memory_get_ram_ptr()[0x1234] ^= 1; }, with(core_chain, {"ram"})},
        {"VRAM", [](CPUState&) {
             // The pixel must hold something else beforehand, or writing it would move nothing.
             const uint16_t px = 0x7FFF;
             gr_vram_transfer_in(3, 4, 1, 1, &px);
         },
         {"av"}},
        {"scratchpad", [](CPUState&) { memory_get_scratchpad_ptr()[17] ^= 1; }, {"spad", "ext"}},
        {"SPU RAM", [](CPUState&) { spu_get_ram_ptr()[4096] ^= 1; }, {"aux", "ext"}},
        // The tail is rumble and the interrupt latch: host feedback, outside sio and ext.
        {"SIO rumble", [](CPUState&) { sio_byte_flip(sio_snapshot_bytes() - 1); }, {"sio_tail"}},
    };
    bring_up();
    for (const Case& c : cases) {
        CPUState cpu{};
        scribble(&cpu, 5);
        // Each case is measured against its own starting set, so device changes left behind by
        // earlier cases do not count as movement.
        const std::vector<Named> before = all_digests(cpu);
        c.change(cpu);
        const std::vector<Named> after = all_digests(cpu);
        std::set<std::string> moved;
        // Pairing by index works because all_digests lists the same names in the same order on
        // each call.
        for (size_t i = 0; i < before.size(); ++i)
            if (before[i].value != after[i].value) moved.insert(before[i].name);
        std::string got;
        for (const std::string& m : moved) got += m + " ";
        EXPECT_EQ(moved, c.moved) << c.name << ": moved " << got;
    }
}

// The machine runs on in slices of the clock, as between two frame boundaries.
void run_slices(uint64_t n, const std::function<void()>& between) {
    // The last slice takes what remains: 7000 cycles run as 3000, 3000 and 1000, and the callback
    // comes after each of them.
    for (uint64_t left = n; left > 0;) {
        const uint32_t step = uint32_t(left < 3000 ? left : 3000);
        psx_cycle_count += step;
        interrupts_advance_cycles(step);
        left -= step;
        between();
    }
}

// Digests read the devices and change nothing: one peer computes more of them than the other
// (baselines, diagnostics), and the two must still run on alike.
TEST(RbDigestCover, DigestsLeaveTheMachineAsItWas) {
    // The order of the cases matters: the one that computes nothing on the way comes first and
    // sets the values the others must reach.
    struct Case {
        const char* name;
        std::function<void(const CPUState&)> digest;
    } cases[] = {
        {"none", [](const CPUState&) {}},
        {"core", [](const CPUState& c) { netplay_core_digest(&c); }},
        {"every digest", [](const CPUState& c) { all_digests(c); }},
    };
    bring_up();
    RbeSnapRing* ring = rbe_snap_ring_create(2);
    ASSERT_NE(ring, nullptr);
    CPUState cpu{};
    scribble(&cpu, 9);
    testing::internal::CaptureStderr();
    // Saved once and loaded by each case, so the runs differ in nothing but the digests they
    // compute.
    ASSERT_EQ(netplay_snap_ring_save(ring, 1, &cpu, kBios, kEntry), 1);
    testing::internal::GetCapturedStderr();
    std::vector<uint32_t> want;
    for (const Case& c : cases) {
        CPUState at{};
        testing::internal::CaptureStderr();
        ASSERT_NE(netplay_snap_ring_load(ring, 1, &at, kBios, kEntry), 0) << c.name;
        testing::internal::GetCapturedStderr();
        psx_cycles_resync_after_restore(&at);
        interrupts_resync_after_restore();
        // The kept state is refused when the clock is no longer the snapshot's, so it goes in
        // after the resyncs and before the first slice.
        ASSERT_EQ(netplay_snap_ring_resume_state(ring, 1, &at), 1) << c.name;
        psx_frontend_on_rb_snap_loaded();
        // 1500000 cycles in slices of 3000 make 500 calls of the case's digest.
        run_slices(1500000, [&] { c.digest(at); });
        std::vector<uint32_t> got;
        for (const Named& d : all_digests(at)) got.push_back(d.value);
        got.push_back(i_stat);
        // Empty on the first pass only, where the case is then compared with itself.
        if (want.empty()) want = got;
        EXPECT_EQ(got, want) << c.name;
    }
    // Needs the ring pointer while it is still valid, so it comes before the destroy.
    netplay_snap_ring_forget(ring);
    rbe_snap_ring_destroy(ring);
}

}  // namespace
