// DMA controller faults found by feeding arbitrary state sections to the controller: walker
// states it can never hold, and transfers that end sooner than the interrupt horizon said.
#include "tests/core/dma_fixture.h"

namespace dma_test {
namespace {

// Byte offsets in the section.
constexpr size_t kMdecIn = 92;   // active, debug_open, total, remaining, budget, reserved
constexpr size_t kWalk = 146;    // active, state, node_accepted, cut_short, then ten words
constexpr size_t kWalkNodeWords = kWalk + 4 + 12;
constexpr size_t kWalkEmitted = kWalk + 4 + 16;
constexpr size_t kWalkVisited = kWalk + 4 + 24;  // then the node limit
constexpr size_t kWalkSlot = kWalk + 4 + 36;

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

struct WalkCase {
    const char* name;
    uint8_t state;
    uint32_t node_words;
    uint32_t emitted;
    int accepted;
};

TEST_F(DmaTest, WalkerSectionPastANodesLastWordIsRefused) {
    // A walk inside a three-word node, as a running controller saves it.
    put(0x800, 0x03FFFFFF);
    start(2, 0x800, 0, kBusy | kFromRam | kLinked);
    dma_advance(3);
    const auto good = section();
    ASSERT_EQ(good[kWalk + 1], GPU_LL_EMIT_WORD);

    const WalkCase cases[] = {
        {"word left to send", GPU_LL_EMIT_WORD, 3, 2, 1},
        {"node begun, nothing sent yet", GPU_LL_BEGIN_NODE, 3, 0, 1},
        {"header just read", GPU_LL_READ_HEADER, 3, 3, 1},
        {"sending a word of an empty node", GPU_LL_EMIT_WORD, 0, 0, 0},
        {"beginning an empty node", GPU_LL_BEGIN_NODE, 0, 0, 0},
        {"sending past the last word", GPU_LL_EMIT_WORD, 3, 3, 0},
        {"beginning a node already sent", GPU_LL_BEGIN_NODE, 2, 2, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = good;
        buf[kWalk + 1] = c.state;
        put32(buf, kWalkNodeWords, c.node_words);
        put32(buf, kWalkEmitted, c.emitted);
        dma_init();
        const auto before = section();
        ASSERT_EQ(dma_snapshot_read(buf.data(), buf.size()), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(section(), before);
            continue;
        }
        // Whatever the walk does next must again be a state that loads.
        for (int i = 0; i < 6; ++i) {
            dma_advance(1);
            const auto now = section();
            ASSERT_EQ(dma_snapshot_read(now.data(), now.size()), 1) << "after " << i + 1 << " cycles";
        }
    }
}

TEST_F(DmaTest, WalkerCountersOutsideTheirRangeAreRefused) {
    // A walk over an ordering table of empty nodes, saved after its first node.
    put(0x800, 0x00000804);
    put(0x804, 0x00000808);
    put(0x808, 0x00FFFFFF);
    start(2, 0x800, 0, kBusy | kFromRam | kLinked);
    dma_advance(2);
    const auto good = section();
    ASSERT_EQ(good[kWalk], 1);
    struct Case {
        const char* name;
        uint32_t visited, limit;
        int32_t slot;
        int accepted;
    };
    const Case cases[] = {
        {"one node visited", 1, GPU_LL_DEFAULT_NODE_LIMIT, 0, 1},
        {"nothing visited yet", 0, GPU_LL_DEFAULT_NODE_LIMIT, -1, 1},
        {"at the node limit", 4, 4, 3, 1},
        // Found by fuzzing: the next empty node took the slot counter past its top.
        {"slot counter at the top of its range", 1, GPU_LL_DEFAULT_NODE_LIMIT, INT32_MAX, 0},
        {"slot counter below its start", 1, GPU_LL_DEFAULT_NODE_LIMIT, -2, 0},
        {"more slots than nodes", 1, GPU_LL_DEFAULT_NODE_LIMIT, 2, 0},
        {"past the node limit", 5, 4, 0, 0},
        {"limit above the walker's own", 1, GPU_LL_DEFAULT_NODE_LIMIT + 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = good;
        put32(buf, kWalkVisited, c.visited);
        put32(buf, kWalkVisited + 4, c.limit);
        put32(buf, kWalkSlot, uint32_t(c.slot));
        dma_init();
        const auto before = section();
        ASSERT_EQ(dma_snapshot_read(buf.data(), buf.size()), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(section(), before);
            continue;
        }
        // The walk runs to its end from what was loaded.
        dma_advance(16);
        EXPECT_FALSE(busy(2));
    }
}

TEST_F(DmaTest, MdecTransferTurnedTheWrongWayIsWithinTheInterruptHorizon) {
    dma_write(kDicr, 0x00810000);  // channel 0's interrupt and the master enable
    start(0, 0x1000, 16, kBusy | kFromRam);
    EXPECT_EQ(dma_cycles_to_irq(1u << 3), 16u);  // the decoder takes nothing yet

    // The guest turns the running channel towards RAM; the next advance closes the record.
    dma_write(chcr(0), kBusy);
    EXPECT_EQ(dma_cycles_to_irq(1u << 3), 1u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(1u << 3), 1u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(dma_irqs(), 1u);
}

TEST_F(DmaTest, LoadedMdecRecordWithNothingLeftIsDueAtOnce) {
    dma_write(kDicr, 0x00810000);
    start(0, 0x1000, 16, kBusy | kFromRam);
    auto buf = section();
    put32(buf, kMdecIn + 6, 0);  // remaining
    ASSERT_EQ(dma_snapshot_read(buf.data(), buf.size()), 1);

    kv_test::fake::set_return("mdec_dma_write_ready", 1);
    EXPECT_LE(dma_cycles_to_irq(1u << 3), 1u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(dma_irqs(), 1u);
}

}  // namespace
}  // namespace dma_test
