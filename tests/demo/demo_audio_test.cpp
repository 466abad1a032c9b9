// The demo's tune reaches the host's audio device: a headless run under SDL's disk driver
// writes the frames the SPU rendered, with the device's own silence between the pumps. Nothing
// paces a headless run, so it outruns even this device at times (on a busy machine, its thread
// runs late); the pump then waits for room in the queue, and nothing is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/crc32.h"
#include "guest/demo/demo.h"
#include "tests/demo/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using demo_test::ProgramRun;
using demo_test::RunOptions;
using demo_test::run_program;

TEST(DemoAudio, TheTunePlaysThroughTheDiskDriver) {
    TempDir dir;
    const std::string out = (dir / "demo.raw").string();
    RunOptions opt;
    opt.env = {{"SDL_AUDIODRIVER", "disk"},
               {"SDL_DISKAUDIOFILE", out},
               {"SDL_DISKAUDIODELAY", "1"},
               {"KELVAROTH_AUDIO_LEGACY", "1"}};
    const ProgramRun r = run_program({}, dir.path(), opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(DEMO_DONE_TEXT), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(DEMO_CDDA_TEXT " playing track 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("running silent"), std::string::npos) << r.err;
    // Frames where both channels are 0 are dropped: the device plays such silence whenever its
    // queue runs dry, so only the rendered sound keeps its order.
    const std::string bytes = TempDir::read(out);
    std::vector<uint32_t> sound;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t f;
        std::memcpy(&f, bytes.data() + i, 4);
        if (f) sound.push_back(f);
    }
    int peak = 0;
    for (uint32_t f : sound) peak = std::max({peak, std::abs(int(int16_t(f))), std::abs(int(int16_t(f >> 16)))});
    EXPECT_GT(peak, 4000);
    // The first 30,000 sounding frames (0.68 s of the one-second tune, with the disc's XA audio
    // for the first half second and its CD-DA track after it) are always the same. The XA stream starts before the first
    // frame and the notes at frames, so anything that moves the demo's start (its start-up
    // code clears its zero-filled area, which the scene's and the movie's buffers enlarge; the
    // movie file is read before the stream starts; the demo's code itself; a save on the card,
    // which is why the run has a fresh card folder of its own) changes the mix.
    ASSERT_GE(sound.size(), 30000u);
    EXPECT_EQ(crc32_compute(sound.data(), 30000 * 4), 0x383C1504u);
}

}  // namespace
