// Ordering-table walker: its timing and operation calls on its own, then the linked-list
// transfer of the DMA controller through guest RAM and the GPU fakes.
#include <map>
#include <string>

#include "tests/core/dma_fixture.h"

namespace dma_test {
namespace {

// ---- the walker on its own ----

struct Event {
    uint32_t cycle;
    std::string what;
    uint32_t a;
    uint32_t b;
    bool operator==(const Event& o) const { return cycle == o.cycle && what == o.what && a == o.a && b == o.b; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.cycle << " " << e.what << " " << std::hex << e.a << " " << e.b << "}";
}

struct Guest {
    std::map<uint32_t, uint32_t> mem;
    uint32_t now = 0;
    int accept = 1;
    std::vector<Event> log;
};

Guest& G(void* u) { return *static_cast<Guest*>(u); }

// Same order as the members of GpuLinkedListOps. The first entry reduces an address to a
// word-aligned 24-bit one, so 0x80000100 becomes 0x100.
const GpuLinkedListOps kOps = {
    [](void*, uint32_t a) { return a & 0xFFFFFC; },
    [](void* u, uint32_t a) {
        // An address that was not set up reads as 0 and is not added to the map. As a header, 0
        // would be an empty node linking to address 0.
        auto it = G(u).mem.find(a);
        return it == G(u).mem.end() ? 0u : it->second;
    },
    [](void* u, uint32_t node, uint32_t header) { G(u).log.push_back({G(u).now, "header", node, header}); },
    [](void* u, uint32_t node, uint32_t count) {
        G(u).log.push_back({G(u).now, "begin", node, count});
        // With accept at 0 the node is refused: its words still take their cycles but are not
        // emitted.
        return G(u).accept;
    },
    [](void* u, uint32_t a, uint32_t w) { G(u).log.push_back({G(u).now, "emit", a, w}); },
    [](void* u, int cut) { G(u).log.push_back({G(u).now, "complete", uint32_t(cut), 0}); },
};

// Advances one cycle at a time so that every event carries the cycle it happened in.
void run(GpuLinkedList& w, Guest& g, uint32_t cycles) {
    // Stops as soon as the walk ends, which leaves g.now at the cycle of the last event, not at
    // the limit passed in.
    for (uint32_t i = 0; i < cycles && w.active; ++i) {
        ++g.now;
        dma_gpu_ll_advance(&w, 1, &kOps, &g);
    }
}

TEST(OtWalker, EmptyNodesCostOneCycleEach) {
    Guest g;
    // A header holds the word count in its top byte and the next node's address in the low 24
    // bits; 0xFFFFFF there ends the list. These three nodes have count 0, so each takes just the
    // header's cycle.
    g.mem = {{0x100, 0x000104}, {0x104, 0x000108}, {0x108, 0xFFFFFF}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, GPU_LL_DEFAULT_NODE_LIMIT);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
    run(w, g, 10);
    const std::vector<Event> want = {
        {1, "header", 0x100, 0x000104}, {1, "begin", 0x100, 0},      {2, "header", 0x104, 0x000108},
        {2, "begin", 0x104, 0},         {3, "header", 0x108, 0xFFFFFF}, {3, "begin", 0x108, 0},
        {3, "complete", 0, 0},
    };
    EXPECT_EQ(g.log, want);
    EXPECT_FALSE(w.active);
    // The slot number starts at -1 and rises by one for each empty node, so three of them end at
    // slot 2.
    EXPECT_EQ(w.ot_slot, 2);
    EXPECT_EQ(w.nodes_visited, 3u);
    // All ones means that no event is due, because the walk has ended.
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(OtWalker, NodeWordsFollowTheirHeader) {
    Guest g;
    // Count 2 and the end marker: one cycle for the header, then one for each word at 0x204 and
    // 0x208. Completion falls in the cycle of the last word, not in one after it.
    g.mem = {{0x200, 0x02FFFFFF}, {0x204, 0xAAAA}, {0x208, 0xBBBB}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x200, GPU_LL_DEFAULT_NODE_LIMIT);
    run(w, g, 10);
    const std::vector<Event> want = {
        {1, "header", 0x200, 0x02FFFFFF}, {1, "begin", 0x200, 2}, {2, "emit", 0x204, 0xAAAA},
        {3, "emit", 0x208, 0xBBBB},       {3, "complete", 0, 0},
    };
    EXPECT_EQ(g.log, want);
    EXPECT_EQ(w.steps, 3u);
}

TEST(OtWalker, OneAdvanceCoversManySteps) {
    Guest g;
    g.mem = {{0x10, 0x01000020}, {0x14, 0x1}, {0x20, 0x00000030}, {0x30, 0x02FFFFFF}, {0x34, 0x2}, {0x38, 0x3}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x10, GPU_LL_DEFAULT_NODE_LIMIT);
    // (1 + 1) + 1 + (1 + 2) cycles in all: 6.
    dma_gpu_ll_advance(&w, 5, &kOps, &g);
    // Five cycles cover the header and word of 0x10, the header of 0x20, then the header and first
    // word of 0x30. The word at 0x38 is left, one cycle away, and the second advance needs only
    // one of its five cycles.
    EXPECT_TRUE(w.active);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
    dma_gpu_ll_advance(&w, 5, &kOps, &g);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(g.log.back().what, "complete");
}

TEST(OtWalker, ShortAndEmptyAdvances) {
    Guest g;
    g.mem = {{0x0, 0xFFFFFF}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x0, GPU_LL_DEFAULT_NODE_LIMIT);
    // Set by hand to show how waiting time is used up: an advance of 0 takes nothing, 3 leaves 2,
    // and no callback runs until the count reaches 0.
    w.pending_cycles = 5;
    dma_gpu_ll_advance(&w, 0, &kOps, &g);
    EXPECT_EQ(w.pending_cycles, 5u);
    dma_gpu_ll_advance(&w, 3, &kOps, &g);
    EXPECT_EQ(w.pending_cycles, 2u);
    EXPECT_TRUE(g.log.empty());
    dma_gpu_ll_advance(&w, 2, nullptr, &g);  // no table: nothing
    // A table without read_word counts as no table at all. Neither call may use up waiting time,
    // so the 2 pending cycles are still there for the final advance, which reads the end marker
    // and finishes.
    GpuLinkedListOps no_read = kOps;
    no_read.read_word = nullptr;
    dma_gpu_ll_advance(&w, 2, &no_read, &g);
    EXPECT_EQ(w.pending_cycles, 2u);
    EXPECT_TRUE(g.log.empty());
    dma_gpu_ll_advance(&w, 2, &kOps, &g);
    EXPECT_FALSE(w.active);
}

TEST(OtWalker, RefusedNodeCostsTheSameButSendsNothing) {
    Guest g;
    g.accept = 0;
    g.mem = {{0x200, 0x02FFFFFF}, {0x204, 0xAAAA}, {0x208, 0xBBBB}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x200, GPU_LL_DEFAULT_NODE_LIMIT);
    run(w, g, 10);
    // One header cycle and two word cycles, as for an accepted node, so a refusal does not shift
    // the timing of what follows.
    EXPECT_EQ(g.now, 3u);
    for (const Event& e : g.log) EXPECT_NE(e.what, "emit");
    EXPECT_EQ(w.steps, 3u);
}

TEST(OtWalker, CyclicListEndsCutShortAtTheNodeLimit) {
    Guest g;
    g.mem = {{0x40, 0x01000050}, {0x44, 0x7}, {0x50, 0x00000040}};
    GpuLinkedList w;
    // The list alternates between 0x40, with one word, and 0x50, empty. Odd visits fall on 0x40,
    // so visit 1001 does too and the next node is 0x50. The walk needs 501 * 2 + 500 = 1502
    // cycles, far below the million given.
    dma_gpu_ll_start(&w, 0x40, 1001);
    dma_gpu_ll_advance(&w, 1000000, &kOps, &g);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.cut_short, 1);
    EXPECT_EQ(w.nodes_visited, 1001u);
    EXPECT_EQ(w.node_addr, 0x50u);  // the node that was not read
    ASSERT_FALSE(g.log.empty());
    // The cycle is 0 because the advance was called without run(); the 1 is the cut-short flag
    // passed to the complete callback.
    EXPECT_EQ(g.log.back(), (Event{0, "complete", 1, 0}));
}

TEST(OtWalker, UnknownStateEndsTheWalkCutShort) {
    Guest g;
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x0, 10);
    w.state = 7;
    dma_gpu_ll_advance(&w, 1, &kOps, &g);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.cut_short, 1);
    // Cancelling also clears the cut-short mark that the failed walk left behind.
    dma_gpu_ll_cancel(&w);
    EXPECT_EQ(w.cut_short, 0);
}

// ---- linked-list transfers of channel 2 ----

constexpr uint32_t kListStart = kBusy | kFromRam | kLinked;

class OtTransferTest : public DmaTest {
protected:
    GpuOtStats stats() {
        GpuOtStats s{};
        dma_debug_get_gpu_ot_stats(&s);
        return s;
    }
};

TEST_F(OtTransferTest, ClearedTableIsWalkedOverGuestTime) {
    // The channel 6 clear links each slot to the one 4 bytes below and ends the lowest with
    // 0xFFFFFF, which makes a list of 16 empty nodes starting at the highest address.
    start(6, 0x1003C, 16, kBusy | kBack);  // 16 empty slots, 0x1003C down to 0x10000
    // Bit 18 enables channel 2's interrupt and bit 23 is the master enable; the clear of channel 6
    // before it raises nothing that dma_irqs() would count.
    dma_write(kDicr, 0x00840000);
    start(2, 0x1003C, 0, kListStart);
    EXPECT_EQ(kv_test::fake::names({"gpu_ws_begin_linked_list", "gpu_ws_prepass_linked_list"}),
              (std::vector<std::string>{"gpu_ws_begin_linked_list", "gpu_ws_prepass_linked_list"}));
    EXPECT_EQ(kv_test::fake::calls_named("gpu_ws_prepass_linked_list").at(0).arg(0), 0x1003Cu);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    // One cycle per empty node: after 15 the last is still to be read, so the channel must stay
    // busy until the next single cycle.
    dma_advance(15);
    EXPECT_TRUE(busy(2));
    EXPECT_EQ(kv_test::fake::count("gpu_set_gp0_linked_list_node"), 15u);
    dma_advance(1);
    EXPECT_FALSE(busy(2));
    // The address register follows the walk and is left holding the end marker taken from the last
    // header.
    EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
    EXPECT_EQ(dma_irqs(), 1u);
    EXPECT_EQ(kv_test::fake::count("gpu_ws_end_linked_list"), 1u);
    GpuOtStats s = stats();
    EXPECT_EQ(s.walks_started, 1u);
    EXPECT_EQ(s.walks_completed, 1u);
    EXPECT_EQ(s.last_nodes, 16u);
}

TEST_F(OtTransferTest, PacketWordsReachTheGpuWithTheirSources) {
    put(0x500, 0x02000600);
    put(0x504, 0x11111111);
    put(0x508, 0x22222222);
    put(0x600, 0x01FFFFFF);
    put(0x604, 0x33333333);
    // The start address carries segment bits that the walk drops: the node is reported as 0x500
    // and its words as coming from 0x504 and 0x508.
    start(2, 0x80000500, 0, kListStart);
    dma_advance(100);
    EXPECT_FALSE(busy(2));
    std::vector<uint64_t> words, sources;
    for (const auto& c : kv_test::fake::calls_named("gpu_write_gp0")) words.push_back(c.arg(0));
    for (const auto& c : kv_test::fake::calls_named("gpu_set_gp0_source")) sources.push_back(c.arg(0));
    EXPECT_EQ(words, (std::vector<uint64_t>{0x11111111, 0x22222222, 0x33333333}));
    EXPECT_EQ(sources, (std::vector<uint64_t>{0x504, 0x508, 0x604}));
    // Index 1 is the second header, that of the node at 0x600. Header checks get the raw header
    // word, node checks the word count taken from it.
    EXPECT_EQ(kv_test::fake::calls_named("gpu_ws_validate_linked_list_header").at(1).args,
              (std::vector<uint64_t>{0x600, 0x01FFFFFF}));
    EXPECT_EQ(kv_test::fake::calls_named("gpu_ws_validate_linked_list_node").at(0).args,
              (std::vector<uint64_t>{0x500, 2}));
}

TEST_F(OtTransferTest, CyclicListIsCutShortAtTheLimit) {
    put(0x700, 0x00000710);
    put(0x710, 0x00000700);
    // The walk visits as many nodes as the limit allows, and every visit would add entries to the
    // call log.
    kv_test::fake::set_logging(false);
    start(2, 0x700, 0, kListStart);
    // Both nodes are empty and cost one cycle each, so one cycle short of the limit leaves one
    // visit to go. The address checked below rests on the limit being even: the last visit is then
    // to 0x710, whose link is 0x700.
    dma_advance(GPU_LL_DEFAULT_NODE_LIMIT - 1);
    EXPECT_TRUE(busy(2));
    dma_advance(10);
    kv_test::fake::set_logging(true);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(dma_read(madr(2)), 0x700u);  // the next node, not read
    GpuOtStats s = stats();
    EXPECT_EQ(s.last_nodes, GPU_LL_DEFAULT_NODE_LIMIT);
}

TEST_F(OtTransferTest, LongChainStopsAtTheFirstNodeNotRead) {
    // One node more than the limit. Node i sits at 4 * i, so the walk reads nodes 0 to limit - 1
    // and stops with the address of the last one, whose end marker it never reaches.
    const uint32_t nodes = GPU_LL_DEFAULT_NODE_LIMIT + 1;
    for (uint32_t i = 0; i < nodes; ++i) put(4 * i, i + 1 < nodes ? 4 * (i + 1) : 0xFFFFFF);
    kv_test::fake::set_logging(false);
    start(2, 0x0, 0, kListStart);
    dma_advance(nodes + 5);
    kv_test::fake::set_logging(true);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(dma_read(madr(2)), 4 * GPU_LL_DEFAULT_NODE_LIMIT);
}

TEST_F(OtTransferTest, CancelStopsTheWalkWithoutAnInterrupt) {
    start(6, 0x100, 64, kBusy | kBack);
    dma_write(kDicr, 0x00840000);
    // Set before the start, because the start records it as initiator_pc and the cancel records it
    // as last_store_pc.
    g_debug_last_store_pc = 0x80045678;
    start(2, 0x100, 0, kListStart);
    // Ten of the 64 empty nodes. The two CHCR reads that follow are counted as polls, so calling
    // busy() before the cancel would break the counts checked below.
    dma_advance(10);
    (void)dma_read(chcr(2));
    (void)dma_read(chcr(2));
    // The same mode bits without the busy bit: this write cancels the running walk.
    dma_write(chcr(2), kFromRam | kLinked);
    g_debug_last_store_pc = 0;
    EXPECT_FALSE(gpu_linked_list.active);
    // A cancelled walk still closes the list on the GPU side, exactly once, although no interrupt
    // is raised.
    EXPECT_EQ(kv_test::fake::count("gpu_ws_end_linked_list"), 1u);
    dma_advance(100);
    EXPECT_EQ(dma_irqs(), 0u);
    EXPECT_EQ(kv_test::fake::count("gpu_set_gp0_linked_list_node"), 10u);
    GpuOtStats s = stats();
    EXPECT_EQ(s.walks_cancelled, 1u);
    EXPECT_EQ(s.cancel_next, 1u);
    EXPECT_EQ(s.cancels[0].nodes, 10u);
    EXPECT_EQ(s.cancels[0].polls, 2u);
    EXPECT_EQ(s.cancels[0].last_store_pc, 0x80045678u);
    EXPECT_EQ(s.chcr_reads_during_walk, 2u);
    EXPECT_EQ(s.initiator_pc, 0x80045678u);
}

TEST_F(OtTransferTest, SecondStartIsIgnoredAndDisabledChannelWaits) {
    start(6, 0x100, 8, kBusy | kBack);
    start(2, 0x100, 0, kListStart);
    dma_advance(2);
    // A start while the walk runs must not begin again at 0x100: the counters show it ignored, and
    // the total of 8 nodes at the end shows that none was walked twice.
    dma_write(chcr(2), kListStart);
    EXPECT_EQ(stats().starts_ignored, 1u);
    EXPECT_EQ(stats().walks_started, 1u);

    // Clears channel 2's enable bit. The walk stays active but frozen: 100 cycles pass without a
    // node, and no internal event is forecast.
    dma_write(kDpcr, kAllEnabled & ~0x800u);
    dma_advance(100);
    EXPECT_TRUE(gpu_linked_list.active);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    dma_write(kDpcr, kAllEnabled);
    // Two of the 8 nodes were walked before the pause, so exactly 6 cycles remain.
    dma_advance(6);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ(kv_test::fake::count("gpu_set_gp0_linked_list_node"), 8u);
}

}  // namespace
}  // namespace dma_test
