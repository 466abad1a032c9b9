// A rollback snapshot keeps, beside the image, what the run it was taken from went on with:
// the CPU's load-delay scoreboard, the interrupt check's counters and the CD audio queued for
// the sound processor. A reload that zeroed them (or left the undone run's audio queued) made
// the replay run a few cycles apart from the original: an interrupt landed on another
// instruction and the digests parted.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "netplay/rollback/rbe_digest.h"
#include "runtime/core/exceptions.h"
#include "runtime/spu/spu_services.h"
#include "savestate/savestate_services.h"
#include "savestate/snap_ring.h"
#include "runtime/mdec/mdec.h"
#include "tests/savestate/state_fixture.h"

namespace {

using namespace savestate_test;

std::vector<int16_t> cd_frames(int16_t first, uint32_t n) {
    std::vector<int16_t> f;
    for (uint32_t i = 0; i < n; ++i) f.insert(f.end(), {int16_t(first + i), int16_t(-first - int16_t(i))});
    return f;
}

std::vector<int16_t> queued_cd() {
    std::vector<int16_t> q(size_t(spu_cd_audio_queued()) * 2);
    q.resize(size_t(spu_cd_audio_copy(q.data(), uint32_t(q.size() / 2))) * 2);
    return q;
}

TEST(RbResume, ReloadPutsBackTheTimingAndTheQueuedCdAudio) {
    struct Case {
        const char* name;
        bool forget;       // nothing kept for the tick any more
        bool clock_moved;  // the clock is not the snapshot's when the state is put back
        int want;
    } cases[] = {
        {"kept", false, false, 1},
        {"forgotten", true, false, 0},
        {"clock moved", false, true, 0},
    };
    bring_up();
    for (const Case& c : cases) {
        RbeSnapRing* ring = rbe_snap_ring_create(4);
        ASSERT_NE(ring, nullptr);
        CPUState cpu{};
        scribble(&cpu, 7);
        cpu.load_scoreboard[2] = 5;
        cpu.load_inflight_reg = 2;
        cpu.load_latency = 5;
        const std::vector<int16_t> before = cd_frames(100, 300);
        spu_cd_audio_refill(before.data(), 300);
        total_checks = 1696;
        testing::internal::CaptureStderr();
        ASSERT_EQ(netplay_snap_ring_save(ring, 7, &cpu, kBios, kEntry), 1) << c.name;
        testing::internal::GetCapturedStderr();
        const uint64_t clock = psx_cycle_count;
        // The run goes on: more audio arrives, more checks are counted.
        const std::vector<int16_t> later = cd_frames(900, 50);
        spu_cd_audio_push(later.data(), 50);
        total_checks = 5;

        if (c.forget) netplay_snap_ring_forget(ring);
        CPUState out{};
        ASSERT_NE(netplay_snap_ring_load(ring, 7, &out, kBios, kEntry), 0) << c.name;
        psx_cycles_resync_after_restore(&out);
        interrupts_resync_after_restore();
        if (c.clock_moved) psx_cycle_count = clock + 3;
        EXPECT_EQ(netplay_snap_ring_resume_state(ring, 7, &out), c.want) << c.name;
        if (c.want) {
            EXPECT_EQ(out.load_scoreboard[2], 5) << c.name;
            EXPECT_EQ(out.load_inflight_reg, 2) << c.name;
            EXPECT_EQ(out.load_latency, 5u) << c.name;
            EXPECT_EQ(total_checks, 1696u) << c.name;
            EXPECT_EQ(queued_cd(), before) << c.name;
        } else {
            // Nothing to go on: the audio of the undone run is dropped, never played again.
            EXPECT_EQ(out.load_scoreboard[2], 0) << c.name;
            EXPECT_EQ(spu_cd_audio_queued(), 0u) << c.name;
        }
        psx_cycle_count = clock;
        netplay_snap_ring_forget(ring);
        rbe_snap_ring_destroy(ring);
    }
    spu_cd_audio_reset();
}

// The machine runs on: the clock moves in slices, vertical blanks come and the audio pump
// renders the sound processor at the guest's pace.
void run_cycles(uint64_t n) {
    for (uint64_t left = n; left > 0;) {
        const uint32_t step = uint32_t(left < 4000 ? left : 4000);
        psx_cycle_count += step;
        interrupts_advance_cycles(step);
        left -= step;
    }
}

struct DeviceDigests {
    uint32_t aux, cd, spad, dma, sio, ext;
    bool operator==(const DeviceDigests&) const = default;
};

DeviceDigests device_digests() {
    return {netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(),
            netplay_sio_digest(), netplay_baseline_ext_digest()};
}

std::ostream& operator<<(std::ostream& o, const DeviceDigests& d) {
    return o << std::hex << "aux=" << d.aux << " cd=" << d.cd << " spad=" << d.spad << " dma=" << d.dma
             << " sio=" << d.sio << " ext=" << d.ext;
}

// A machine that loads a rollback snapshot and runs on must digest its devices as the run it
// was taken from did at the same clock: two peers compare exactly these at a shared baseline.
TEST(RbResume, ReloadedMachineDigestsItsDevicesLikeTheRunItWasTakenFrom) {
    struct Case {
        const char* name;
        uint64_t before, after;  // cycles run before the snapshot and after it
    } cases[] = {
        {"at once", 0, 0},
        {"a few samples on", 1000, 3000},
        {"two frames on", 20000, 1130000},
        {"between samples", 333, 565000},
    };
    bring_up();
    for (const Case& c : cases) {
        RbeSnapRing* ring = rbe_snap_ring_create(4);
        ASSERT_NE(ring, nullptr);
        CPUState cpu{};
        scribble(&cpu, 11);
        mdec_init();  // no movie decoded yet
        run_cycles(c.before);
        testing::internal::CaptureStderr();
        ASSERT_EQ(netplay_snap_ring_save(ring, 3, &cpu, kBios, kEntry), 1) << c.name;
        testing::internal::GetCapturedStderr();
        run_cycles(c.after);
        const DeviceDigests straight = device_digests();
        run_cycles(700000);  // the live run goes on before it rolls back

        CPUState out{};
        ASSERT_NE(netplay_snap_ring_load(ring, 3, &out, kBios, kEntry), 0) << c.name;
        psx_cycles_resync_after_restore(&out);
        interrupts_resync_after_restore();
        ASSERT_EQ(netplay_snap_ring_resume_state(ring, 3, &out), 1) << c.name;
        psx_frontend_on_rb_snap_loaded();
        run_cycles(c.after);
        EXPECT_EQ(device_digests(), straight) << c.name;
        netplay_snap_ring_forget(ring);
        rbe_snap_ring_destroy(ring);
    }
}

}  // namespace
