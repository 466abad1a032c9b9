// The image format: section order and encodings, bit-for-bit round trips of every section,
// the older forms the loader still takes, and every refusal leaving the machine as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_backend.h"
#include "savestate/boot_state.h"
#include "tests/savestate/state_fixture.h"

namespace {

// Takes save images of the running machine in memory, edits or reloads them, and compares the
// bytes of a later save with an earlier one. The fixture powers the machine on and scribbles over
// it, and tests that must prove a load scribbles again with another number first. Registers are
// passed in a CPUState while the rest of the machine is global, so saving again after a load or a
// refusal shows what changed. The byte edits rely on a 36-byte header followed by sections, each
// with a 16-byte prefix (tag, encoding, 64-bit length) before its payload.
std::string TempDirRead(const std::string& path) {
    std::string data;
    platform_read_file(path, data, 64u << 20);
    return data;
}

using savestate_test::kBios;
using savestate_test::kEntry;

// The registers are a private copy taken between power-on and the scribble, so the tests hand &cpu
// to the save helpers instead of the global g_psx_cpu. Whatever else a test alters stays in the
// global machine until the next SetUp brings it up again.
class StateFormat : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        cpu = g_psx_cpu;
        savestate_test::scribble(&cpu, 7);
    }
    CPUState cpu{};
};

TEST_F(StateFormat, SeventeenSectionsInOrderRawStoredPackedCompressed) {
    // The expected file order is not numeric: 17 comes before 16, and 14 closes the image. The
    // list pins that order for both the raw and the packed form.
    const std::vector<uint32_t> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 16, 14};
    const auto raw = savestate_test::save_raw(&cpu);
    const auto packed = savestate_test::save_packed(&cpu);
    uint32_t count = 0;
    // The section count is a 32-bit field at byte 28 of the header. It is read directly, so it is
    // checked apart from the number of sections the helper finds.
    std::memcpy(&count, raw.data() + 28, 4);
    EXPECT_EQ(count, 17u);
    const auto rs = savestate_test::sections(raw), ps = savestate_test::sections(packed);
    ASSERT_EQ(rs.size(), order.size());
    ASSERT_EQ(ps.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(rs[i].tag, order[i]);
        EXPECT_EQ(ps[i].tag, order[i]);
        EXPECT_EQ(rs[i].encoding, 0u) << "raw tag " << rs[i].tag;
    }
    // Looks up a section's encoding in the packed image. A tag that is absent gives 99, which
    // matches neither 0 (stored) nor 1 (zlib), so a lost section fails the checks below instead of
    // passing as stored.
    auto enc = [&](uint32_t tag) {
        for (const auto& s : ps)
            if (s.tag == tag) return s.encoding;
        return 99u;
    };
    EXPECT_EQ(enc(PSX_TAG_RAM), 1u);
    EXPECT_EQ(enc(PSX_TAG_VRAM), 1u);
    // Small sections and those always stored stay stored next to zlib sections.
    EXPECT_EQ(enc(PSX_TAG_DMA), 0u);
    EXPECT_EQ(enc(PSX_TAG_DIRTY), 0u);
    EXPECT_EQ(enc(PSX_TAG_IRQ), 0u);
    EXPECT_EQ(enc(PSX_TAG_CLOCK), 0u);
    EXPECT_LT(packed.size(), raw.size());
}

TEST_F(StateFormat, EverySectionRoundTripsBitForBit) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "compressed" : "raw");
        // The reference is a raw save in both passes. The packed pass loads the compressed image
        // but is still judged by raw saves, so what gets compared is the restored state and not
        // the compressor's output.
        const auto before = savestate_test::save_raw(&cpu);
        const auto image = packed ? savestate_test::save_packed(&cpu) : before;
        CPUState other = cpu;
        savestate_test::scribble(&other, 99);
        // Guards the test itself: if the second scribble left the machine equal to the reference,
        // a load that did nothing would pass.
        ASSERT_NE(savestate_test::save_raw(&other), before);
        ASSERT_EQ(savestate_test::load(image, &other), 1);
        EXPECT_EQ(std::memcmp(&other, &cpu, PSX_CPU_REGFILE_BYTES), 0);
        const auto after = savestate_test::save_raw(&other);
        const auto a = savestate_test::sections(before), b = savestate_test::sections(after);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // Lengths are asserted before the bytes are compared, because memcmp reads a[i].length
            // bytes from both images. Going section by section lets a failure name its tag.
            ASSERT_EQ(a[i].length, b[i].length) << "tag " << a[i].tag;
            EXPECT_EQ(std::memcmp(before.data() + a[i].offset, after.data() + b[i].offset, a[i].length), 0)
                << "tag " << a[i].tag;
        }
    }
}

// Each device away from its power-on state through its registers, so that a section the
// loader skipped or half-restored would show.
void drive_devices() {
    psx_write_word(0x1F801814, 0x08000027u);  // GPU: display mode
    // Y goes into the bits from 10 upwards and X into the low ones, so this sets the start to X
    // 16, Y 8.
    psx_write_word(0x1F801814, 0x05000000u | (8u << 10) | 16u);  // display area start
    psx_write_word(0x1F801810, 0xE1000234u);  // draw mode
    psx_write_word(0x1F801810, 0xE3001008u);  // drawing area top-left
    psx_write_word(0x1F8010F0, 0x07654321u);  // DMA: priority control
    psx_write_word(0x1F8010A0, 0x00012340u);  // channel 2 address
    psx_write_word(0x1F8010A4, 0x00100010u);  // channel 2 block control
    psx_write_half(0x1F801D80, 0x3000);       // SPU: main volume
    psx_write_half(0x1F801D82, 0x2800);
    psx_write_half(0x1F801C00, 0x1234);       // voice 0 volume
    psx_write_half(0x1F801C04, 0x0800);       // voice 0 pitch
    psx_write_half(0x1F801C06, 0x0200);       // voice 0 start address
    psx_write_half(0x1F801D84, 0x1111);       // reverb output volume
    psx_write_half(0x1F80104E, 0x0088);       // SIO: baud
    psx_write_half(0x1F801048, 0x000D);       // mode
    // The index has to be written first, since it selects which register the following writes to
    // the same addresses reach. With no command sent, the two parameter bytes stay queued and
    // become part of the saved state.
    psx_write_byte(0x1F801800, 0);            // CD-ROM: index 0
    psx_write_byte(0x1F801802, 0x80);         // a parameter byte waiting for its command
    psx_write_byte(0x1F801802, 0x02);
    psx_write_word(0x1F801824, 0x60000000u);  // MDEC: control (enable DMA in and out)
}

TEST_F(StateFormat, DeviceSectionsAwayFromPowerOnRoundTripBitForBit) {
    // Baseline for the writes: it is taken after SetUp's scribble and before drive_devices, so a
    // section that differs from it shows the effect of the register writes.
    const auto power_on = savestate_test::save_raw(&cpu);
    drive_devices();
    const auto image = savestate_test::save_raw(&cpu);
    const auto p = savestate_test::sections(power_on), a = savestate_test::sections(image);
    ASSERT_EQ(p.size(), a.size());
    auto differs = [&](size_t i) {
        // The length test comes first and short-circuits, so memcmp runs only on payloads of equal
        // size.
        return p[i].length != a[i].length ||
               std::memcmp(power_on.data() + p[i].offset, image.data() + a[i].offset, a[i].length) != 0;
    };
    // Each of the six device sections must have moved away from the baseline. Otherwise the round
    // trip below could succeed for a device whose state was not restored at all.
    for (size_t i = 0; i < a.size(); ++i)
        for (uint32_t tag : {PSX_TAG_GPU, PSX_TAG_SPU, PSX_TAG_CDROM, PSX_TAG_DMA, PSX_TAG_SIO, PSX_TAG_MDEC})
            if (a[i].tag == tag) {
                EXPECT_TRUE(differs(i)) << "tag " << tag << " shows nothing of the writes";
            }

    // A machine just powered on takes the image and saves it again unchanged.
    savestate_test::bring_up();
    CPUState other = g_psx_cpu;
    ASSERT_EQ(savestate_test::load(image, &other), 1);
    const auto again = savestate_test::save_raw(&other);
    const auto b = savestate_test::sections(again);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].length, b[i].length) << "tag " << a[i].tag;
        EXPECT_EQ(std::memcmp(image.data() + a[i].offset, again.data() + b[i].offset, a[i].length), 0)
            << "tag " << a[i].tag;
    }
}

TEST_F(StateFormat, OlderFormsAndUnknownSectionsLoad) {
    const auto image = savestate_test::save_raw(&cpu);
    // Version 7, an 8-byte interrupt section, an unknown tag 18, no tag 16.
    std::vector<uint8_t> old(image.begin(), image.begin() + 36);
    // The version is the 32-bit field at byte 4, and 7 is the lowest one accepted, as the "want
    // 7..8" message in the header test shows.
    const uint32_t seven = 7;
    std::memcpy(old.data() + 4, &seven, 4);
    uint32_t count = 0;
    for (const auto& s : savestate_test::sections(image)) {
        if (s.tag == PSX_TAG_ICACHE) continue;
        // Rebuilds each section by hand. The interrupt payload is cut to its first 8 bytes and its
        // length field is written to match, while the encoding is copied unchanged from the 4
        // bytes that start 12 before the payload.
        uint64_t len = s.tag == PSX_TAG_IRQ ? 8 : s.length;
        uint32_t tag = s.tag;
        const uint8_t* at = image.data() + s.offset;
        old.insert(old.end(), reinterpret_cast<uint8_t*>(&tag), reinterpret_cast<uint8_t*>(&tag) + 4);
        old.insert(old.end(), image.data() + s.offset - 12, image.data() + s.offset - 8);
        old.insert(old.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 8);
        old.insert(old.end(), at, at + len);
        ++count;
    }
    // A whole section in bytes, little-endian: tag 18, encoding 0, length 4, then the payload 1 2
    // 3 4. The loader has to step over it by its length.
    const uint8_t extra[16 + 4] = {18, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    old.insert(old.end(), extra, extra + sizeof extra);
    ++count;
    // The header must agree with the rebuilt list: 17 sections, less the instruction cache, plus
    // the unknown one, gives 17 again.
    std::memcpy(old.data() + 28, &count, 4);
    // A non-zero value planted before the load, so the zero expected afterwards has to come from
    // loading the short interrupt section and cannot be a leftover.
    interrupts_set_cycles_since_vblank(1234);
    CPUState other = cpu;
    ASSERT_EQ(savestate_test::load(old, &other), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

TEST_F(StateFormat, HeaderReasonsAreJoinedInFieldOrder) {
    char why[256];
    std::vector<uint8_t> image = savestate_test::save_raw(&cpu);
    // 35 bytes is one short of the header, the largest size that must still be refused as
    // truncated.
    EXPECT_EQ(boot_state_check_buffer(image.data(), 35, kBios, kEntry, why, sizeof why), 0);
    EXPECT_STREQ(why, "missing_or_truncated");
    // Only the size argument claims 64 MiB plus one byte; the buffer is far smaller. The refusal
    // therefore has to come from the size alone, before anything past the real data is read.
    EXPECT_EQ(boot_state_check_buffer(image.data(), (64u << 20) + 1, kBios, kEntry, why, sizeof why), 0);
    EXPECT_STREQ(why, "too_large");
    // Flipping the lowest bit turns the magic's first byte from 42 to 43. The version becomes 9,
    // and the BIOS mismatch comes from asking for kBios + 1. The entry point still matches, so it
    // is missing from the text.
    image[0] ^= 1;
    image[4] = 9;
    EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios + 1, kEntry, why, sizeof why), 0);
    EXPECT_STREQ(why, "magic=50535843(want 50535842),version=9(want 7..8),bios=1234ABCD(want 1234ABCE)");
    // A short reason buffer keeps whole-prefix text and never overflows.
    char tiny[12];
    EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, tiny, sizeof tiny), 0);
    // Twelve bytes hold 11 characters and the terminator, which cuts the text after "magic=50535".
    EXPECT_STREQ(tiny, "magic=50535");
    EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, nullptr, 0), 0);
}

// Every refusal: the message names the fault and the machine is exactly as before.
TEST_F(StateFormat, RefusedImagesLeaveTheMachineUntouched) {
    // Offsets are measured once on the undamaged image. They stay valid for the table below
    // because each case damages its own fresh copy. The packed form is used so that the inflate
    // errors can be reached too.
    const auto good = savestate_test::save_packed(&cpu);
    const auto ss = savestate_test::sections(good);
    auto at = [&](uint32_t tag) {
        for (const auto& s : ss)
            if (s.tag == tag) return s;
        return ss[0];
    };
    auto put32 = [](std::vector<uint8_t>& v, size_t off, uint32_t x) { std::memcpy(v.data() + off, &x, 4); };
    auto put64 = [](std::vector<uint8_t>& v, size_t off, uint64_t x) { std::memcpy(v.data() + off, &x, 8); };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;
    };
    // The prefix edits count back from a payload: 16 bytes to the tag, 12 to the encoding, 8 to
    // the length. A header count of 18 makes the loader look for a section with index 17, one
    // beyond the last real one. Retagging the timers as 18 turns them into an unknown section, so
    // the required set is incomplete.
    const Case cases[] = {
        {"truncated", [](auto& v) { v.resize(v.size() / 2); }, "past the end"},
        {"short header", [](auto& v) { v.resize(20); }, "missing_or_truncated"},
        {"magic", [&](auto& v) { put32(v, 0, 0x12345678u); }, "magic=12345678(want 50535842)"},
        {"version", [&](auto& v) { put32(v, 4, 6); }, "version=6(want 7..8)"},
        {"other BIOS", [&](auto& v) { put32(v, 8, 0xDEADBEEFu); }, "bios=DEADBEEF(want 1234ABCD)"},
        {"other disc", [&](auto& v) { put32(v, 12, 0x80020000u); }, "entry=80020000(want 80010000)"},
        {"other build", [&](auto& v) { put32(v, 16, 1); }, "codegen_hash=00000001(want EA3D3259)"},
        {"section count", [&](auto& v) { put32(v, 28, 18); }, "section 17 truncated"},
        {"no sections", [&](auto& v) { put32(v, 28, 0); }, "no sections"},
        {"section length", [&](auto& v) { put64(v, at(PSX_TAG_SCRATCH).offset - 8, 1u << 30); }, "past the end"},
        {"encoding", [&](auto& v) { put32(v, at(PSX_TAG_RAM).offset - 12, 5); }, "unknown encoding 5"},
        {"inflated size", [&](auto& v) { put32(v, at(PSX_TAG_RAM).offset, (2u << 20) - 4); }, "does not inflate"},
        {"fixed length", [&](auto& v) { put32(v, at(PSX_TAG_SCRATCH).offset - 16, PSX_TAG_TIMERS); }, "refused"},
        {"missing tag", [&](auto& v) { put32(v, at(PSX_TAG_TIMERS).offset - 16, 18); }, "missing sections"},
        {"mask value", [&](auto& v) { put32(v, at(PSX_TAG_IRQ).offset + 4, 0xFFFFFFFFu); }, "tag 4"},
        // Found only by the device's own reader, after earlier sections were applied.
        {"device index", [&](auto& v) { std::memset(v.data() + at(PSX_TAG_DMA).offset, 0xFF, at(PSX_TAG_DMA).length); },
         "tag 12 refused by its reader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        CPUState live = cpu;
        // The live machine is made different from the image, so that a section applied before the
        // refusal and not rolled back would show in the comparison with the earlier save.
        savestate_test::scribble(&live, 3);
        const auto before = savestate_test::save_raw(&live);
        const CPUState cpu_before = live;
        testing::internal::CaptureStderr();
        EXPECT_EQ(savestate_test::load(bad, &live), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("boot_state: reject"), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::memcmp(&live, &cpu_before, sizeof live), 0);
        EXPECT_TRUE(savestate_test::save_raw(&live) == before);
    }
}

TEST_F(StateFormat, FileSaveReplacesWholeAndRefusesBadSizes) {
    const std::string dir = ::testing::TempDir() + "/ss_file";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    const std::string path = dir + "/a.pst";
    ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 1);
    CPUState other = cpu;
    savestate_test::scribble(&other, 5);
    ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &other), 1);
    EXPECT_EQ(std::memcmp(&other, &cpu, PSX_CPU_REGFILE_BYTES), 0);
    // A failed write fails the save and leaves the old file whole.
    const std::string old_bytes = TempDirRead(path);
    // The hook is global and makes the write step fail. It is cleared right after the save, before
    // any expectation, so that later file writes are not affected.
    platform_set_replace_fault([](PlatformReplaceStep step) { return step == PlatformReplaceStep::kWrite; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_save(&other, kBios, kEntry, path.c_str()), 0);
    platform_set_replace_fault(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write"), std::string::npos);
    EXPECT_EQ(TempDirRead(path), old_bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load((dir + "/none.pst").c_str(), kBios, kEntry, &other), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("boot_state: reject — missing"), std::string::npos);
    // 20 bytes is less than the 36-byte header, so this file exists but is refused for its size,
    // unlike the absent one above.
    std::system(("head -c 20 '" + path + "' > '" + dir + "/short.pst'").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load((dir + "/short.pst").c_str(), kBios, kEntry, &other), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad size 20"), std::string::npos);
}

TEST_F(StateFormat, RawSnapshotsCopyOnlyWrittenVramRows) {
    gpu_vram_dirty_set_tracking(1);
    // Forgetting the mirror forces the first snapshot to copy all 512 rows. The second finds
    // nothing marked and copies none.
    boot_state_vram_mirror_reset();
    const auto first = savestate_test::save_raw(&cpu);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    const auto second = savestate_test::save_raw(&cpu);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    // A written row reaches the next snapshot.
    const uint16_t px = 0x7C1F;
    // The pixel is written and its row marked in two separate calls. The row count of the third
    // snapshot depends on the mark, and the pixel value read back shows that the row was really
    // copied.
    gr_vram_transfer_in(5, 300, 1, 1, &px);
    gpu_vram_dirty_mark_rect(5, 300, 1, 1);
    const auto third = savestate_test::save_raw(&cpu);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 1u);
    const auto vs = savestate_test::sections(third);
    uint16_t got = 0;
    for (const auto& s : vs)
        if (s.tag == PSX_TAG_VRAM) std::memcpy(&got, third.data() + s.offset + (300 * 1024 + 5) * 2, 2);
    EXPECT_EQ(got, px);
    // Tracking is a global switch, so it is turned off again for the tests that follow.
    gpu_vram_dirty_set_tracking(0);
}

}  // namespace
