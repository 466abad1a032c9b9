// The two memory arenas for mods: allocation, how they overlay the expansion region, the
// GPU-DMA address resolution and the "PXMM" save-state section. Arenas only grow for the
// life of the process, so each check runs in a child process of its own.
#include "tests/core/bus_fixture.h"

#include <cstdio>
#include <cstdlib>

using namespace bus_test;

namespace {

// Failures are counted here because the checks run in a child process, and what the parent judges
// is the exit status.
int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++g_failures;
    }
}

// Ends the child with 0 when no check failed and 1 otherwise. _Exit runs no static destructors or
// exit handlers, and it need not flush open streams, hence the flush before it.
[[noreturn]] void finish() {
    std::fflush(stderr);
    std::_Exit(g_failures == 0 ? 0 : 1);
}

// Builds a save-state section by hand: four header words of 16 bytes, then a bytes for the mod
// arena and b bytes for the GPU-DMA arena, all set to fill. With a = 6 and b = 4 that is 26 bytes,
// the size the real writer produces for the same use.
std::vector<uint8_t> section(uint32_t magic, uint32_t version, uint32_t a, uint32_t b, uint8_t fill) {
    std::vector<uint8_t> s(16 + size_t(a) + b, fill);
    const uint32_t head[4] = {magic, version, a, b};
    std::memcpy(s.data(), head, 16);
    return s;
}

// The order of the checks matters. Arenas never shrink, so each step relies on the used size left
// by the one before, and a new allocation in the middle shifts the addresses expected after it.
void allocation_and_decode() {
    check(memory_mod_memory_used() == 0, "fresh arena");
    check(psx_read_word(0x9F000000u) == 0xFFFFFFFFu, "unallocated arena reads as expansion region");
    // 14 is deliberately no multiple of 4, so the last used halfword at offset 0xC shares its word
    // with two unused bytes.
    check(psx_mod_memory_alloc(14, 0) == 0x9F000000u, "first allocation at the arena base");
    check(psx_read_word(0x9F000000u) == 0u, "allocated bytes are zero");
    psx_write_byte(0x9F00000Cu, 0x12);
    psx_write_byte(0x9F00000Du, 0x34);
    check(psx_read_half(0x9F00000Cu) == 0x3412u, "halfword inside the 14 used bytes");
    // The word needs offsets 0xC to 0xF but the used part ends at 0xD, so the whole read falls
    // through to the expansion region instead of mixing both.
    check(psx_read_word(0x9F00000Cu) == 0xFFFFFFFFu, "word reaching past the used size");
    psx_write_word(0x9F00000Cu, 0u);
    check(psx_read_half(0x9F00000Cu) == 0x3412u, "word store past the used size is dropped");
    // Stored through the physical address and read through the uncached segment; both reach the
    // same arena bytes.
    psx_write_word(0x1F000008u, 0xA1A2A3A4u);
    check(psx_read_word(0xBF000008u) == 0xA1A2A3A4u, "arena seen from every segment");

    // A refused request returns 0 and takes no space, as the address of the next successful
    // allocation shows.
    check(psx_mod_memory_alloc(16, 3) == 0, "alignment not a power of two");
    check(psx_mod_memory_alloc(0, 0) == 0, "empty allocation");
    check(psx_mod_memory_alloc(1, 8192) == 0, "alignment above 4096");
    // The used size of 14 is rounded up to 4,096. After this one byte the arena stands at 0x1001,
    // and the next request, with alignment 0, starts right there without padding.
    check(psx_mod_memory_alloc(1, 4096) == 0x9F001000u, "aligned allocation");
    const uint32_t rest = PSX_MOD_ARENA_SIZE - memory_mod_memory_used();
    check(psx_mod_memory_alloc(rest, 0) == 0x9F001001u, "the remaining bytes exactly");
    check(psx_mod_memory_alloc(1, 0) == 0, "one byte more");
    check(memory_mod_memory_used() == PSX_MOD_ARENA_SIZE, "arena full");

    // Without an allocation the address wraps into the 2 MiB of RAM: 0xF00000 modulo 0x200000 is
    // 0x100000. Past the used part the same rule gives 0x100008 for 0xF00008.
    check(psx_mod_gpu_dma_resolve_address(0x80F00000u) == 0x100000u, "unallocated GPU-DMA address is RAM");
    check(psx_mod_gpu_dma_memory_alloc(8, 4) == 0x80F00000u, "GPU-DMA arena base");
    check(psx_mod_gpu_dma_resolve_address(0x80F00004u) == 0xF00004u, "inside the used part");
    check(psx_mod_gpu_dma_resolve_address(0x00F00007u) == 0xF00004u, "word-aligned");
    check(psx_mod_gpu_dma_resolve_address(0x80F00008u) == 0x100008u, "past the used part");
    check(psx_mod_gpu_dma_resolve_address(0x80012345u) == 0x012344u, "plain RAM pointer");
    psx_write_word(0x80F00004u, 0x600DCAFEu);
    check(psx_read_word(0x00F00004u) == 0x600DCAFEu, "GPU-DMA arena at 0x00F00000");
    check(psx_read_word(0x1FF00004u) == 0x600DCAFEu, "GPU-DMA arena at 0x1FF00000");
    // Unlike the mod arena, which falls back to all ones, the unused part here reads as 0.
    check(psx_read_word(0x80F00008u) == 0u, "past the used part reads as unmapped");
    finish();
}

void snapshot_section() {
    check(!memory_mod_snapshot_required(), "nothing to save while both arenas are empty");
    check(memory_mod_snapshot_bytes() == 16, "empty section");
    // Six bytes are no multiple of 4, so the GPU-DMA bytes begin at offset 16 + 6 = 22 with no
    // padding between the two arenas.
    psx_mod_memory_alloc(6, 0);
    psx_mod_gpu_dma_memory_alloc(4, 0);
    psx_write_half(0x9F000004u, 0xBEEF);
    psx_write_word(0x80F00000u, 0x01020304u);
    check(memory_mod_snapshot_required() != 0, "required once allocated");
    std::vector<uint8_t> saved(memory_mod_snapshot_bytes());
    check(saved.size() == 26, "16 + A + B");
    memory_mod_snapshot_write(saved.data());
    // A null buffer must be accepted without a crash, which would end the child with the wrong
    // status.
    memory_mod_snapshot_write(nullptr);
    check(std::memcmp(saved.data(), "PXMM", 4) == 0, "magic bytes");
    check(saved[16 + 4] == 0xEF && saved[16 + 5] == 0xBE && saved[22] == 0x04, "arena bytes in order");
    check(memory_mod_snapshot_check(saved.data(), saved.size()) == 1, "own section accepted");

    std::vector<uint8_t> longer = saved;
    longer.push_back(0);
    check(memory_mod_snapshot_check(longer.data(), longer.size()) == 0, "one byte too many");
    check(memory_mod_snapshot_check(saved.data(), saved.size() - 1) == 0, "one byte too few");
    check(memory_mod_snapshot_check(nullptr, 16) == 0, "null buffer");
    check(memory_mod_snapshot_check(saved.data(), 15) == 0, "shorter than the header");
    // Six bytes are in use, so a section with five would shrink the arena below memory already
    // handed out.
    const auto smaller = section(0x4D4D5850u, 1, 5, 4, 0);
    check(memory_mod_snapshot_check(smaller.data(), smaller.size()) == 0, "A below the used size");
    const auto bad_magic = section(0x4D4D5851u, 1, 6, 4, 0);
    check(memory_mod_snapshot_check(bad_magic.data(), bad_magic.size()) == 0, "magic");
    const auto bad_version = section(0x4D4D5850u, 2, 6, 4, 0);
    check(memory_mod_snapshot_check(bad_version.data(), bad_version.size()) == 0, "version");
    auto huge = section(0x4D4D5850u, 1, 6, 4, 0);
    const uint32_t too_big = PSX_MOD_ARENA_SIZE + 1;
    std::memcpy(huge.data() + 8, &too_big, 4);
    check(memory_mod_snapshot_check(huge.data(), huge.size()) == 0, "A above 1 MiB");

    // Validation has to come before any copying: the refused section is full of zeros, and 0xBEEF
    // must survive it.
    check(memory_mod_snapshot_read(smaller.data(), smaller.size()) == 0, "refused read");
    check(memory_mod_memory_used() == 6 && psx_read_half(0x9F000004u) == 0xBEEF, "refused read changes nothing");

    // A section may be larger than the current use. Loading it raises the used size from 6 to 8,
    // so the word at offset 4 now lies wholly inside the arena and no longer reads as expansion
    // region.
    const auto grown = section(0x4D4D5850u, 1, 8, 4, 0x5A);
    check(memory_mod_snapshot_read(grown.data(), grown.size()) == 1, "larger section loads");
    check(memory_mod_memory_used() == 8 && memory_mod_gpu_dma_memory_used() == 4, "used sizes taken over");
    check(psx_read_word(0x9F000004u) == 0x5A5A5A5Au && psx_read_word(0x80F00000u) == 0x5A5A5A5Au, "bytes loaded");
    check(psx_read_word(0x9F000008u) == 0xFFFFFFFFu, "rest of the arena unused");
    finish();
}

// A re-executed child runs only the one test, so it starts with empty arenas.
class BusArenaDeathTest : public BusTest {
protected:
    // The death-test style is a flag of the whole process, so the old value is kept and put back
    // in TearDown. The threadsafe style starts the child by running the program again, where a
    // plain fork would inherit the arenas as they stand.
    void SetUp() override {
        BusTest::SetUp();
        style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, style_);
        BusTest::TearDown();
    }
    std::string style_;
};

TEST_F(BusArenaDeathTest, AllocationAndDecode) {
    EXPECT_EXIT(allocation_and_decode(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BusArenaDeathTest, SaveStateSection) {
    EXPECT_EXIT(snapshot_section(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
