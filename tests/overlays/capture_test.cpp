// The capture store: DMA blocks once the game has started, snapshots written as capture
// windows over executed pages, the content-addressed history and the journal; and autocapture's
// gates, spacing and futility back-off.
#include <thread>

#include "overlays/capture/autocapture.h"
#include "overlays/capture/capture_store.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "tests/overlays/ovl_fixture.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace ovl_test {
namespace {

// Takes a RAM offset, not an address, and sets two bits: the instruction's in the given bitmap and
// its page's in the executed-page bitmap, even when the first is the dispatch bitmap. For 0x101000
// that is word 0x2020, bit 0, and for page 257 word 8, bit 1.
void mark(uint32_t* bitmap, uint32_t off) {
    bitmap[off >> 7] |= 1u << ((off >> 2) & 31);
    g_dirty_ram_exec_page_bitmap[(off >> 12) >> 5] |= 1u << ((off >> 12) & 31);
}

// Starts each test with an empty store, clear bitmaps and a game that has not started. A test
// calls activate(), marks what was executed, writes a snapshot and then inspects the files.
class Capture : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        overlay_capture_reset();
        overlay_autocapture_reset();
        debug_tap_install(nullptr);  // the core's own game-start detection answers
        // The bitmaps are globals, so bits left by an earlier test would add windows to this
        // test's snapshots.
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
        g_game_start.started = 0;
        path_ = root_.path() / "cap" / "overlay_captures.json";
        fs::create_directories(path_.parent_path());
        ASSERT_EQ(overlay_capture_set_path(path_.c_str()), 1);
        overlay_capture_set_enabled(1);
    }
    void TearDown() override {
        overlay_capture_reset();
        overlay_autocapture_reset();
        debug_tap_install(kv_test::fake::debug_tap());
        OverlayTest::TearDown();
    }
    // The game has started and a first block came: snapshots are allowed from now on.
    void activate() {
        // The order matters: a block that comes before the start is ignored and would leave the
        // store inactive. No test here marks code at 0x1F0000, so the block does not disturb the
        // windows they check.
        g_game_start.started = 1;
        const uint8_t b[4] = {1, 2, 3, 4};
        kv::ovl::overlay_capture_on_dma(0x1F0000, 4, b);
        ASSERT_EQ(overlay_capture_active(), 1);
    }
    fs::path hist_dir() const { return fs::path(path_.string() + ".d"); }
    int hist_files() const {
        int n = 0;
        // With the error code, a history folder that has not been created yet counts as 0 files
        // instead of throwing.
        std::error_code ec;
        for (auto it = fs::directory_iterator(hist_dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    fs::path path_;
};

// A block is identified by its starting offset alone.
TEST_F(Capture, BlocksCountOnlyAfterTheGameStartedAndReplaceByOffset) {
    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    kv::ovl::overlay_capture_on_dma(0x100000, 8, a);
    EXPECT_EQ(overlay_capture_count(), 0u);
    EXPECT_EQ(overlay_capture_active(), 0);
    g_game_start.started = 1;
    kv::ovl::overlay_capture_on_dma(0x100000, 8, a);
    EXPECT_EQ(overlay_capture_active(), 1);
    kv::ovl::overlay_capture_on_dma(0x100000, 8, a);  // the same block again
    kv::ovl::overlay_capture_on_dma(0x100000, 8, b);  // new bytes at the same offset
    // Three blocks came at one offset since the start, and they make one entry that holds the last
    // bytes.
    EXPECT_EQ(overlay_capture_count(), 1u);
    const uint8_t* got = nullptr;
    ASSERT_TRUE(overlay_capture_block(0, nullptr, nullptr, &got));
    EXPECT_EQ(got[0], 9);
    // The loop adds 4095 offsets to the one already stored, which makes 4096. The first of them,
    // 0x100004, lies inside the earlier 8-byte block and still gets an entry of its own.
    for (uint32_t i = 1; i < 4096; ++i) kv::ovl::overlay_capture_on_dma(0x100000 + i * 4, 4, a);
    EXPECT_EQ(overlay_capture_count(), 4096u);
    kv::ovl::overlay_capture_on_dma(0x180000, 4, a);  // the 4097th offset is dropped
    EXPECT_EQ(overlay_capture_count(), 4096u);
}

// A window is a run of executed pages plus, where RAM goes on, the one word after it as a guard.
TEST_F(Capture, WindowsCoverExecutedPagesWithTheirGuardWord) {
    activate();
    // Real code goes into RAM so that the encoded bytes can be compared at the end.
    std::memcpy(memory_get_ram_ptr() + 0x100000, words_.data(), words_.size() * 4);
    mark(g_dirty_ram_exec_pc_bitmap, 0x100000);
    mark(g_dirty_ram_exec_pc_bitmap, 0x100004);
    mark(g_dirty_ram_dispatch_pc_bitmap, 0x100000);
    mark(g_dirty_ram_exec_pc_bitmap, 0x101000);   // the guard word of the window below
    mark(g_dirty_ram_exec_pc_bitmap, 0xF000);     // page 15 and page 16: two windows
    mark(g_dirty_ram_exec_pc_bitmap, 0x10000);
    mark(g_dirty_ram_exec_pc_bitmap, 0x1FF000);   // the last page: no guard
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::string t = read_text(path_);
    ASSERT_EQ(t.rfind("[\n  {\n    \"schema\": \"kelvaroth overlay capture v2\",\n", 0), 0u) << t;
    // One page and its guard word: 4096 + 4 = 4100. The next page is executed as well but is not
    // merged, so it appears as a window of its own at 0x80010000.
    EXPECT_NE(t.find("\"load_addr\": \"0x8000F000\",\n    \"size\": 4100,\n    \"guard_bytes\": 4,"), std::string::npos);
    EXPECT_NE(t.find("\"load_addr\": \"0x80010000\""), std::string::npos);
    // Pages 0x100 and 0x101 are neighbours and do merge: 2 * 4096 + 4 = 8196.
    EXPECT_NE(t.find("\"load_addr\": \"0x80100000\",\n    \"size\": 8196,\n    \"guard_bytes\": 4,"), std::string::npos);
    // Executed addresses are listed in ascending order. The one marked in the dispatch bitmap as
    // well appears as a dispatch entry and as a seed.
    EXPECT_NE(t.find("\"executed_pcs\": [\"0x80100000\", \"0x80100004\", \"0x80101000\"],\n"
                     "    \"dispatch_entry_pcs\": [\"0x80100000\"],\n    \"function_entry_pcs\": [],\n"
                     "    \"seeds\": [\"0x80100000\"]\n  }"),
              std::string::npos)
        << t;
    // This window ends at 0x200000, the end of RAM, so there is no following word to guard with.
    EXPECT_NE(t.find("\"load_addr\": \"0x801FF000\",\n    \"size\": 4096,\n    \"guard_bytes\": 0,"), std::string::npos);
    // The window's first bytes are the code, in Base64.
    std::string b64;
    // Six bytes are used because Base64 turns each 3 bytes into 4 characters: a multiple of 3
    // encodes without padding, so the text is a true prefix of the whole window's encoding.
    base64_encode_append(std::string_view(reinterpret_cast<const char*>(words_.data()), 6), b64);
    EXPECT_NE(t.find("\"bytes_b64\": \"" + b64), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 6), "  }\n]\n");
}

TEST_F(Capture, TheSameContentIsStoredOnceAndJournalledOnce) {
    // The space and the slash in the game id each become an underscore in the journal.
    overlay_capture_configure_history(1, nullptr, "a b/c");
    activate();
    mark(g_dirty_ram_exec_pc_bitmap, 0x120000);
    const uint64_t id1 = overlay_capture_write_json();
    // Nothing changed since the first write, so the same id comes back and names the same history
    // file.
    const uint64_t id2 = overlay_capture_write_json();
    ASSERT_NE(id1, 0u);
    EXPECT_EQ(id1, id2);
    EXPECT_EQ(hist_files(), 1);
    char name[32];
    // The history file is named by the id as 16 upper-case hex digits. The journal check below
    // takes just those 16 characters, without the extension.
    std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)id1);
    EXPECT_TRUE(fs::exists(hist_dir() / name));
    const std::string journal = read_text(path_.parent_path() / "overlay_captures.addendum.jsonl");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    EXPECT_EQ(journal.rfind("{\"schema\":\"kelvaroth overlay capture addendum v1\",\"game\":\"a_b_c\",", 0), 0u) << journal;
    EXPECT_NE(journal.find("\"reason\":\"shutdown-or-manual\",\"fnv64\":\"" + std::string(name, 16) + "\",\"captures\":[{"),
              std::string::npos)
        << journal;
    // Other content: a second history file and journal line.
    mark(g_dirty_ram_exec_pc_bitmap, 0x130000);
    // One more executed page changes the content, and so the id.
    EXPECT_NE(overlay_capture_write_json(), id1);
    EXPECT_EQ(hist_files(), 2);
}

// Snapshots are numbered when they are taken, so a slow writer can commit them out of order
// without the older one winning.
TEST_F(Capture, AnOlderSnapshotCommittedLateDoesNotReplaceTheLatestFile) {
    activate();
    mark(g_dirty_ram_exec_pc_bitmap, 0x120000);
    // Taken before 0x140000 is marked, so it has both less content and the earlier sequence
    // number.
    CaptureSnapshot* old = capture_snapshot_create(0, 0x200000);
    ASSERT_NE(old, nullptr);
    mark(g_dirty_ram_exec_pc_bitmap, 0x140000);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::string latest = read_text(path_);
    // The late commit still succeeds with a nonzero id, because the old content belongs in the
    // history even though the latest file must stay as it is.
    EXPECT_NE(write_and_commit_snapshot(old->word_count, old->page_bitmap, old->dispatch_bitmap, old->exec_bitmap,
                                        old->ram, "autocap", old->sequence),
              0u);
    // The snapshot belongs to the caller, and committing it does not free it.
    capture_snapshot_free(old);
    EXPECT_EQ(read_text(path_), latest);
    EXPECT_EQ(hist_files(), 2);
}

TEST_F(Capture, ADmaOverExecutedCodePreservesItAndStartsANewEpoch) {
    activate();
    mark(g_dirty_ram_exec_pc_bitmap, 0x150000);
    kv::ovl::overlay_capture_before_dma(0x160000, 2048);  // pages without executed code: nothing happens
    EXPECT_EQ(hist_files(), 0);
    // The call comes before the transfer because the old code must be copied while RAM still holds
    // it.
    kv::ovl::overlay_capture_before_dma(0x150000, 2048);
    // The executed bits are cleared by the time the call returns, before the file has to exist, so
    // what runs after the transfer is recorded separately.
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x150000 >> 7], 0u);
    // The file is written in the background, and looking for it without this wait would be a race.
    overlay_capture_wait_pending();  // the preserve writer drains its queue
    EXPECT_EQ(hist_files(), 1);
    EXPECT_NE(read_text(path_).find("\"load_addr\": \"0x80150000\""), std::string::npos);
}

// A path that is too long is refused, with 767 characters as the longest accepted. A game id is
// cut to 63 characters instead, and an empty one becomes UNKNOWN.
TEST_F(Capture, PathAndGameIdLimits) {
    EXPECT_EQ(overlay_capture_set_path(std::string(767, 'a').c_str()), 1);
    EXPECT_EQ(overlay_capture_set_path(std::string(768, 'a').c_str()), 0);
    overlay_capture_configure_history(0, nullptr, std::string(70, 'g').c_str());
    EXPECT_EQ(std::string(overlay_capture_history_game_id()), std::string(63, 'g'));
    overlay_capture_configure_history(0, nullptr, "");
    EXPECT_STREQ(overlay_capture_history_game_id(), "UNKNOWN");
}

// ---- autocapture ----

uint64_t s_now = 100000;
uint64_t fake_now() { return s_now; }
// s_requests counts refused requests too; s_accept is the answer the provider gives, 1 to accept
// and 0 to refuse.
int s_requests = 0, s_accept = 1;
int fake_request() {
    ++s_requests;
    return s_accept;
}
int fake_busy() { return 0; }
// This provider never reports itself busy, so a running job does not hold back a request.
const CodeProvider kFake{"fake", nullptr, &fake_request, &fake_busy, nullptr};

// Adds a hand-moved clock, a frame counter and a counting provider to the capture fixture, so each
// gate can be passed or blocked on purpose.
class Autocap : public Capture {
protected:
    void SetUp() override {
        // The base SetUp resets autocapture, so the clock and the provider are installed after it.
        Capture::SetUp();
        s_now = 100000;
        s_requests = 0;
        s_accept = 1;
        overlay_autocapture_set_clock(&fake_now);
        code_provider_install(&kFake);
        s_frame_count = 1000;
        g_dirty_window_dispatches = 0;
        g_dirty_ram_insns_run = 0;
    }
    // One frame: a tick after the frame counter moved on.
    void frame(uint64_t n = 1) {
        // The counter jumps n frames at once and a single tick follows; the frames in between get
        // none.
        s_frame_count += n;
        overlay_autocapture_tick();
    }
    // Ticks until the writer has committed and its result went to the provider.
    void settle() {
        // Waits for both the writer (ws) and its job to go idle. State 1 means the writer is still
        // at work, so the loop sleeps before the tick that picks up its result. Each further round
        // also moves the frame counter by one, which counts towards intervals and retry delays.
        for (int i = 0; i < 2000; ++i) {
            int ws = 0, job = 0;
            overlay_autocapture_get_gates(nullptr, &ws, &job, nullptr, nullptr, nullptr);
            if (ws == 0 && !job) return;
            if (ws == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            frame();
        }
        FAIL() << "the writer never finished";
    }
};

TEST_F(Autocap, SamplesOnlyWithEnoughInterpretedWork) {
    overlay_autocapture_set_enabled(1);
    frame();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");  // the game has not started
    activate();
    mark(g_dirty_ram_exec_pc_bitmap, 0x120000);
    // Both counters stand one below what suffices: 128 dispatches do in this test, and 100000
    // instructions in the tests below. Reaching either one is enough.
    g_dirty_window_dispatches = 127;
    g_dirty_ram_insns_run = 99999;
    frame();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");  // sampled, too little work
    EXPECT_EQ(hist_files(), 0);
    // Frame 119 after the sample is still inside the 120-frame spacing, so the gate is the
    // interval and not the amount of work.
    frame(119);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
    g_dirty_window_dispatches += 128;
    frame(1);  // 120 frames after the last sample
    settle();
    EXPECT_EQ(hist_files(), 1);
    EXPECT_EQ(s_requests, 1);
    int triggers = 0;
    overlay_autocapture_get_status(nullptr, &triggers, nullptr);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x120000 >> 7], 0u);  // the next snapshot starts afresh
}

TEST_F(Autocap, AFutileRequestBacksOffAndAnAcceptedOneResets) {
    overlay_autocapture_set_enabled(1);
    activate();
    // One full round. The page is marked again because each snapshot clears the executed bits, and
    // the large jumps of clock and frame counter keep spacing and back-off from blocking the
    // sample.
    auto snapshot_round = [&] {
        mark(g_dirty_ram_exec_pc_bitmap, 0x120000);
        g_dirty_ram_insns_run += 100000;
        s_now += 1000000;
        frame(100000);
        settle();
    };
    snapshot_round();
    ASSERT_EQ(s_requests, 1);
    uint32_t backoff = 0, futile = 0;
    // Repeating known content makes each round futile, and the back-off doubles: 2, 4, 8 for i =
    // 1, 2, 3.
    for (int i = 1; i <= 3; ++i) {
        snapshot_round();  // the same content, nothing new registered
        overlay_autocapture_get_futility(&backoff, &futile);
        EXPECT_EQ(futile, uint32_t(i));
        EXPECT_EQ(backoff, 1u << i);
    }
    // The three futile rounds sent no request, so the count is still the first round's.
    EXPECT_EQ(s_requests, 1);
    mark(g_dirty_ram_exec_pc_bitmap, 0x170000);  // new content
    snapshot_round();
    EXPECT_EQ(s_requests, 2);
    overlay_autocapture_get_futility(&backoff, nullptr);
    // A request for new content was accepted, which puts the factor back from 8 to 1.
    EXPECT_EQ(backoff, 1u);
}

TEST_F(Autocap, ARefusedRequestIsRetriedAfterAGrowingDelay) {
    overlay_autocapture_set_enabled(1);
    activate();
    // The provider refuses until the test sets this back to 1.
    s_accept = 0;
    mark(g_dirty_ram_exec_pc_bitmap, 0x120000);
    g_dirty_ram_insns_run = 100000;
    frame();
    settle();
    EXPECT_EQ(s_requests, 1);
    int pending = 0, attempts = 0;
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, &attempts);
    // The refused request is kept pending, so no new snapshot is needed to send it again.
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(attempts, 1);
    frame(5);
    EXPECT_EQ(s_requests, 1);  // 6 frames after the refusal
    frame(1);
    EXPECT_EQ(s_requests, 2);
    s_accept = 1;
    // Twelve frames are enough for the second wait, and the accepted request clears the pending
    // state.
    frame(12);
    EXPECT_EQ(s_requests, 3);
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, nullptr);
    EXPECT_EQ(pending, 0);
}

}  // namespace
}  // namespace ovl_test
