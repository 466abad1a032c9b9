// The drive's disc handle: null handles, refusals, and the mods' sector patch called once
// per successful read with the read's LBA and form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/disc/disc_handle.h"
#include "tests/disc/disc_fixture.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

// Exercises the disc handle from the caller's side, first with null handles and unusable files,
// then with reads through a cue sheet and a 2,048-byte image. The reads feed a sector patch that
// is set without a handle, so it outlives iso_close and has to be cleared at the end. The patch
// writes its arguments to the shared fake call log, which the assertions read back.
TEST(DiscHandle, NullHandlesAndRefusals) {
    EXPECT_EQ(iso_open(nullptr), nullptr);
    EXPECT_EQ(iso_open("/no/such/disc.bin"), nullptr);
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    uint8_t buf[2352];
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf, 2048), 0);
    iso_close(nullptr);
    TempDir dir;
    // Four whole raw sectors, so the refusal below comes from the WAVE type and not from a missing
    // or oddly sized payload.
    dir.write("a.bin", std::string(2352 * 4, 'x'));
    EXPECT_EQ(iso_open(dir.write("w.cue", "FILE \"a.bin\" WAVE\n").c_str()), nullptr);
}

TEST(DiscHandle, EverySuccessfulReadPassesTheSectorPatch) {
    TempDir dir;
    disc_test::make_xa_audio_disc(dir / "xa");
    const std::string iso(2048 * 20, 'u');
    dir.write("user.iso", iso);
    IsoHandle* h = iso_open((dir / "xa.cue").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_track_is_audio(h, 2), 1);
    EXPECT_GT(iso_track_start_lba(h, 2), iso_track_pregap_lba(h, 2));
    const uint32_t count = iso_sector_count(h);
    kv_test::fake::reset();
    iso_set_sector_patch([](uint32_t lba, int form, uint8_t* buffer, int size) {
        kv_test::fake::record("mod_runtime_patch_disc_sector", 0, {lba, uint64_t(form), kv_test::fake::ptr_arg(buffer), uint64_t(size)});
    });
    kv_test::fake::on_call("mod_runtime_patch_disc_sector", [](const kv_test::fake::Call& c) {
        reinterpret_cast<uint8_t*>(c.arg(2))[5] = 0xEE;  // what a patch would change
    });
    uint8_t buf[2352];
    std::memset(buf, 0x11, sizeof buf);
    // Three reads must fail before the patch runs: a buffer one byte short of a raw sector, an LBA
    // equal to the sector count, and a buffer one byte short of the user data.
    EXPECT_EQ(iso_read_raw_sector(h, 3, buf, 2351), 0);
    EXPECT_EQ(buf[0], 0x11) << "the buffer is untouched";
    EXPECT_EQ(iso_read_sector(h, int(count), buf, 2048), 0);
    EXPECT_EQ(iso_read_sector(h, 16, buf, 2047), 0);
    EXPECT_EQ(kv_test::fake::count("mod_runtime_patch_disc_sector"), 0u);
    EXPECT_EQ(iso_read_sector(h, 16, buf, 2048), 1);
    // The changed byte survives only if the patch ran after the sector data was copied in.
    EXPECT_EQ(buf[5], 0xEE);
    EXPECT_EQ(iso_read_raw_sector(h, 17, buf, 2352), 1);
    const auto calls = kv_test::fake::calls_named("mod_runtime_patch_disc_sector");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg(0), 16u);
    EXPECT_EQ(calls[0].arg(1), 0u);
    EXPECT_EQ(calls[0].arg(3), 2048u);
    EXPECT_EQ(calls[1].arg(0), 17u);
    EXPECT_EQ(calls[1].arg(1), 1u);
    EXPECT_EQ(calls[1].arg(3), 2352u);
    iso_close(h);

    IsoHandle* u = iso_open((dir / "user.iso").c_str());
    ASSERT_NE(u, nullptr);
    // Sectors of 2,048 bytes keep no header or parity, so the raw read fails while the user-data
    // read works.
    EXPECT_EQ(iso_read_raw_sector(u, 1, buf, 2352), 0);
    EXPECT_EQ(iso_read_sector(u, 1, buf, 2048), 1);
    iso_close(u);
    iso_set_sector_patch(nullptr);
    kv_test::fake::reset();
}
