// The boss roster overlay over a fake guest RAM: a select-screen ordering table, the chain
// the overlay links after it, the fixes to the game's packets and the frames it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mods/plugins/title_plugins.h"
#include "runtime/core/cpu_state.h"
#include "tests/mods/runtime_fixture.h"

using namespace mod_test;

namespace {

constexpr uint32_t kHook = 0x80197C70u;
constexpr uint32_t kHead = 0x801F25C0u;
// A label node takes ten words, one header and nine packet words, so label 1 starts 40 bytes after
// label 0.
constexpr uint32_t kLabel0 = 0x801F28ECu, kLabel1 = 0x801F28ECu + 40;
constexpr uint32_t kPanel = 0x801F2B1Cu;
constexpr uint32_t kHiddenP1 = 0x801F2B44u;
// The arenas touch, as 0x80100000 + 262144 = 0x80140000, so one range test from kArena0 to kArena1
// + 262144 covers both.
constexpr uint32_t kArena0 = 0x80100000u, kArena1 = 0x80140000u;
constexpr uint32_t kEnd = 0xFFFFFFu;

uint32_t rd(uint32_t a) { return FakeGuest::word(a); }
void wr(uint32_t a, uint32_t v) { std::memcpy(&FakeGuest::at(a), &v, 4); }
void half(uint32_t a, uint16_t v) { std::memcpy(&FakeGuest::at(a), &v, 2); }
// A header keeps only the low 24 bits of the next address, so the top byte 0x80 is put back here.
// Callers test for kEnd first, because the end marker would otherwise become the address
// 0x80FFFFFF.
uint32_t link_of(uint32_t node) { return 0x80000000u | (rd(node) & kEnd); }

// One ordering-table node holding `words`, linked to `next` (or the end marker).
void node(uint32_t at, const std::vector<uint32_t>& words, uint32_t next) {
    // The word count goes in the top byte and the link in the low 24 bits: nine words linked to
    // 0x801F2914 give 0x091F2914.
    wr(at, uint32_t(words.size()) << 24 | (next ? (next & kEnd) : kEnd));
    for (size_t i = 0; i < words.size(); ++i) wr(at + 4 + uint32_t(i) * 4, words[i]);
}

// Corners are packed as y << 16 | x. The top edge at y 190 matters, since the overlay is expected
// to skip a frame whose labels start at 191.
std::vector<uint32_t> label_quad(uint32_t colour) {
    return {colour, 190u << 16 | 100, 0, 190u << 16 | 140, 0, 224u << 16 | 100, 0, 224u << 16 | 140, 0};
}

// Each test builds a small guest list, calls the overlay's hook on it and reads the list back.
// game_nodes() shows what is left of the game's part and where the overlay was linked in, while
// chain() unpacks what the overlay added.
class BossRosterUi : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        KelvarothV4::ModGuestAccess a = FakeGuest::access();
        a.alloc_gpu_dma_memory = [](uint32_t size, uint32_t) -> uint32_t {
            // The counter is static and outlives a test, so a test gets arena 0 first only if the
            // allocations before it came in pairs.
            static int n = 0;
            EXPECT_EQ(size, 262144u);
            return (n++ % 2) ? kArena1 : kArena0;
        };
        KelvarothV4::mod_runtime_set_guest_access(&a);
        glimmerax_boss_roster_ui_reset_for_tests();
        setUpTable();
    }
    // The select screen with both players on ordinary fighters.
    static void setUpTable() {
        // The screen and player values are reset together with the list, so a test must write its
        // own values after this call.
        half(0x801CA6D8u, 7);
        half(0x801BC11Au, 3);
        half(0x801BC1EEu, 4);
        half(0x801BC1EAu, 0);
        // head -> label 0 -> label 1 -> centre panel -> player 1's hidden packet -> end
        node(kHead, {}, kLabel0);
        node(kLabel0, label_quad(0x2C646464u), kLabel1);
        node(kLabel1, label_quad(0x2C646464u), kPanel);
        node(kPanel, {0x2C808080u, 0x00620100u, 0x00620180u, 0x00A20100u, 0x00A20180u, 0, 0, 0, 0}, kHiddenP1);
        node(kHiddenP1, {0xE1000000u}, 0);
    }
    void TearDown() override {
        glimmerax_boss_roster_ui_reset_for_tests();
        RuntimeTest::TearDown();
    }
    static void run() {
        CPUState cpu{};
        // The hook takes the list head from guest register 4, the first argument register of a
        // MIPS call.
        cpu.gpr[4] = kHead;
        glimmerax_boss_roster_ui_final_ot(&cpu, kHook);
    }
    // The game's nodes from the head up to the first node of an arena (or the end).
    static std::vector<uint32_t> game_nodes() {
        std::vector<uint32_t> out;
        // The cap of 100 nodes ends the walk if a broken link makes a loop.
        for (uint32_t n = kHead; out.size() < 100;) {
            out.push_back(n);
            if ((rd(n) & kEnd) == kEnd) break;
            n = link_of(n);
            if (n >= kArena0 && n < kArena1 + 262144) {
                out.push_back(n);
                break;
            }
        }
        return out;
    }
    // Every packet of the chain in the arena that starts at `arena`.
    static std::vector<std::vector<uint32_t>> chain(uint32_t arena) {
        std::vector<std::vector<uint32_t>> out;
        for (uint32_t n = arena; out.size() < 2000;) {
            // The header is read for its count and left out of the result, so packets compare
            // equal wherever they lie in the arena.
            const uint32_t count = rd(n) >> 24;
            std::vector<uint32_t> words;
            for (uint32_t i = 0; i < count; ++i) words.push_back(rd(n + 4 + i * 4));
            out.push_back(words);
            if ((rd(n) & kEnd) == kEnd) break;
            n = link_of(n);
        }
        return out;
    }
    static bool has_packet(const std::vector<std::vector<uint32_t>>& c, const std::vector<uint32_t>& words) {
        for (const auto& p : c)
            if (p == words) return true;
        return false;
    }
};

}  // namespace

TEST_F(BossRosterUi, PlayerOnABossGetsAPortraitAndTheCardsAreLinkedOnce) {
    run();
    EXPECT_EQ(game_nodes(), (std::vector<uint32_t>{kHead, kLabel0, kLabel1, kPanel, kHiddenP1})) << "off until activated";

    ASSERT_EQ(glimmerax_boss_roster_ui_activate(), 1);
    half(0x801BC11Au, 8);  // player 1 on the first boss
    run();
    // The centre panel and player 1's packet are out; the chain follows the game's last node.
    EXPECT_EQ(game_nodes(), (std::vector<uint32_t>{kHead, kLabel0, kLabel1, kArena0}));
    EXPECT_EQ(rd(kLabel1 + 4), 0x2C808080u) << "grey labels become neutral";
    EXPECT_EQ(rd(kLabel0 + 4), 0x2C646464u) << "the first boss's label stays grey: player 2 is elsewhere";

    const auto c = chain(kArena0);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front(), std::vector<uint32_t>{0xE2000000u});
    EXPECT_EQ(c.back(), std::vector<uint32_t>{0xE2000000u}) << "the texture window is restored last";
    EXPECT_TRUE(has_packet(c, {0x60000000u, 34u << 16 | 22, 128u << 16 | 256})) << "the large portrait's ground";
    // The same area as the rectangle above, given as corners: 22 + 256 = 278 and 34 + 128 = 162.
    // The texture's u runs from 0 to 127, so it is stretched to twice its width.
    EXPECT_TRUE(has_packet(c, {0x2D808080u, 34u << 16 | 22, 128u << 8, 34u << 16 | 278, 0x010Au << 16 | 128u << 8 | 127,
                               162u << 16 | 22, 255u << 8, 162u << 16 | 278, 255u << 8 | 127}));
    // Both cards, player 1's frame and tag on the first.
    EXPECT_TRUE(has_packet(c, {0x60201818u, 66u << 16 | 284, 38u << 16 | 72}));
    // The second card sits 52 lines below the first, 118 against 66, at the same x and size.
    EXPECT_TRUE(has_packet(c, {0x60201818u, 118u << 16 | 284, 38u << 16 | 72}));
    // The tag box starts 5 pixels in from the card's corner: 284 + 5 = 289 and 66 + 5 = 71.
    EXPECT_TRUE(has_packet(c, {0x60080824u, 71u << 16 | 289, 10u << 16 | 26}));
    size_t uploads = 0;
    // The upload command is the second word of its packet. The size test comes first because
    // one-word packets, such as the texture window ones, have no p[1].
    for (const auto& p : c) uploads += p.size() > 1 && p[1] == 0xA0000000u;
    EXPECT_EQ(uploads, 5u) << "player 1's portrait, the two card portraits, the two restores";

    // A second call on the same table links nothing again.
    run();
    EXPECT_EQ(game_nodes(), (std::vector<uint32_t>{kHead, kLabel0, kLabel1, kArena0}));
}

TEST_F(BossRosterUi, CardsOnlyWithoutABossAndComputerTagForPlayerTwo) {
    ASSERT_EQ(glimmerax_boss_roster_ui_activate(), 1);
    run();
    auto c = chain(kArena0);
    EXPECT_FALSE(has_packet(c, {0x60000000u, 34u << 16 | 22, 128u << 16 | 256})) << "no large portrait";
    EXPECT_TRUE(has_packet(c, {0x60201818u, 66u << 16 | 284, 38u << 16 | 72}));

    // The first run changed the links, so the list is rebuilt before the overlay sees it again.
    setUpTable();
    half(0x801BC1EEu, 9);
    half(0x801BC1EAu, 1);  // player 2 is the computer
    run();
    c = chain(kArena0);
    // This box keeps 5 pixels from the card's right edge instead: 313 + 38 = 351, and the card
    // ends at 284 + 72 = 356.
    EXPECT_TRUE(has_packet(c, {0x60281008u, 123u << 16 | 313, 10u << 16 | 38})) << "the wider tag box";
    EXPECT_TRUE(has_packet(c, {0x60000000u, 34u << 16 | 362, 128u << 16 | 256}));
}

TEST_F(BossRosterUi, FramesItCannotReadAreLeftAlone) {
    ASSERT_EQ(glimmerax_boss_roster_ui_activate(), 1);
    struct Case {
        const char* what;
        void (*change)();
    } cases[] = {
        {"not the select screen", [] { half(0x801CA6D8u, 4); }},
        {"no label on its lines", [] { wr(kLabel0 + 8, 191u << 16); wr(kLabel1 + 8, 191u << 16); }},
        {"a polyline", [] { node(kHiddenP1, {0x48000000u}, 0); }},
        {"more than 8,192 nodes", [] {
             // These empty nodes are one header each, 4 bytes apart. They end at 0x80028020, well
             // below the arenas, so the check for arena links can't mistake them for overlay
             // packets.
             uint32_t at = 0x80020000u;
             node(kHead, {}, at);
             for (int i = 0; i < 8200; ++i, at += 4) node(at, {}, at + 4);
             node(at, {}, kLabel0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUpTable();
        c.change();
        run();
        uint32_t n = kHead;
        bool linked = false;
        // game_nodes() would stop after 100 nodes, so the list is walked here with a cap of 9,000,
        // enough to pass the 8,201 filler nodes and reach the game's last packet.
        for (int i = 0; i < 9000 && (rd(n) & kEnd) != kEnd; ++i) {
            n = link_of(n);
            linked |= n >= kArena0 && n < kArena1 + 262144;
        }
        EXPECT_FALSE(linked);
    }
}
