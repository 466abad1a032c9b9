// The open BIOS's memory-card file system ("bu00:", "bu10:") over the emulated port and card:
// a test program creates, writes, reads, lists and erases files on a fresh card in slot 1 with
// slot 2 empty; the card file then holds the directory and the frames a console leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/openbios/tests/cardtest.h"
#include "runtime/sio/memcard.h"
#include "tests/openbios/openbios_machine.h"
#include "tests/support/temp_dir.h"

namespace {

std::string frame_of(const std::string& card, uint32_t n) { return card.substr(n * 128u, 128u); }

uint32_t le32(const std::string& f, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, f.data() + at, 4);
    return v;
}

// A directory frame: state, size, next block, name, and the XOR byte over the other 127.
void expect_dir(const std::string& f, uint8_t state, uint32_t size, uint16_t next, const char* name) {
    EXPECT_EQ(uint8_t(f[0]), state);
    EXPECT_EQ(le32(f, 4), size);
    EXPECT_EQ(uint16_t(uint8_t(f[8]) | uint8_t(f[9]) << 8), next);
    EXPECT_STREQ(f.c_str() + 10, name);
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= uint8_t(f[size_t(i)]);
    EXPECT_EQ(uint8_t(f[127]), x);
}

}  // namespace

TEST(OpenBiosCard, FileCallsKeepTheCardsDirectory) {
    TempDir dir;
    const std::string card1 = (dir / "card1.mcd").string();
    const openbios_test::BiosRun r = openbios_test::boot(openbios_test::kOpenRom, psx_bios_bundled(), openbios_test::read_file(OB_CARDTEST_EXE),
                                           0, false, nullptr, [&] {
                                               const MemcardSlotConfig cfg{card1.c_str(), 1, nullptr, 0};
                                               memcard_init_slots(dir.path().c_str(), &cfg);
                                           });
    // The other tests boot without cards.
    const MemcardSlotConfig no_cards{nullptr, 0, nullptr, 0};
    memcard_init_slots(nullptr, &no_cards);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(r.result(OBC_DONE), OBC_DONE_MAGIC);
    const uint32_t none = 0xFFFFFFFFu;
    struct Want {
        int index;
        uint32_t value;
        const char* what;
    };
    const Want want[] = {
        {OBC_INFO_STATUS, 0x01, "a card answers"},
        {OBC_INFO_EVENT, OB_EV_SPEC_CARD_NEW, "not written since power-on: a new card"},
        {OBC_INFO_ABSENT, 0x11, "the empty slot times out"},
        {OBC_OPEN_MISSING, none, "no such file"},
        {OBC_CREATE, 6, "the first memory-card handle"},
        {OBC_WRITE, 384, "three frames"},
        {OBC_WRITE_ODD, none, "not a whole frame"},
        {OBC_SEEK, 0x1F80, "the last frame of block 1"},
        {OBC_WRITE_ACROSS, 256, "into the second block"},
        {OBC_CLOSE, 6, "close gives the handle"},
        {OBC_CREATE_AGAIN, none, "the name is taken"},
        {OBC_CREATE_SECOND, 128, "a second file"},
        {OBC_CREATE_TOO_BIG, none, "twelve blocks free"},
        {OBC_READ_BACK, 1, "what was written"},
        {OBC_READ_AT_END, 0, "nothing after the end"},
        {OBC_SEEK_PAST_END, none, "no place after the end"},
        {OBC_LIST, 2u << 16 | 'F' << 8 | 'S', "FIRST and SECOND"},
        {OBC_LIST_SIZE, 0x4000u | 64u << 20, "two blocks from block 1"},
        {OBC_WILDCARD, 1, "'?' stands for one character"},
        {OBC_ERASE_OPEN, 0, "an open file stays"},
        {OBC_ERASE, 1, "erased once closed"},
        {OBC_OPEN_ERASED, none, "gone"},
        {OBC_LIST_AFTER, 1u << 16 | 'S', "SECOND alone"},
        {OBC_CREATE_THIRD, 6, "three blocks in the freed space"},
        {OBC_EMPTY_SLOT, none, "no card in slot 2"},
        {OBC_LONG_NAME, none, "21 characters"},
    };
    for (const Want& w : want) EXPECT_EQ(r.result(w.index), w.value) << w.what;

    // The card file: THIRD took the erased blocks 1 and 2 and the next free one, 4; SECOND keeps
    // block 3; the data frames are where the files put them.
    const std::string card = TempDir::read(card1);
    ASSERT_EQ(card.size(), MEMCARD_BYTES);
    const struct {
        uint32_t block;
        uint8_t state;
        uint32_t size;
        uint16_t next;
        const char* name;
    } entries[] = {
        {1, 0x51, 0x6000, 1, "THIRD"}, {2, 0x52, 0, 3, ""}, {3, 0x51, 0x2000, 0xFFFF, "SECOND"}, {4, 0x53, 0, 0xFFFF, ""},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.block);
        expect_dir(frame_of(card, e.block), e.state, e.size, e.next, e.name);
    }
    EXPECT_EQ(uint8_t(card[5 * 128]), 0xA0) << "block 5 still free";
    const uint32_t first_frames[5] = {64, 65, 66, 127, 128};  // FIRST's frames 0-2, 63, 64
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(frame_of(card, first_frames[i]), std::string(128, char(OBC_FILL + i))) << "frame " << i;
    EXPECT_EQ(frame_of(card, 192), std::string(128, char(OBC_FILL + 4)));
}
