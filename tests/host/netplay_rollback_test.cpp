// Two programs play the short demo in rollback mode over 127.0.0.1: episodes are shared (one
// peer begins, the other follows, both verify the same replay); a peer's altered digest is
// reported with its tick and both digests and the host's recovery runs; a RAM byte flipped on
// one peer is detected, both peers realign on a shared snapshot and agree again; a snapshot
// that gets no memory ends the match; a fork that comes back after a realignment is capped; a
// fault inside the movie is mended by a shared episode that loads the host's key frame.
// (The long match is in tests/rollback_match.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/rollback_match.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace rollback_match;
using namespace netplay_match;

// The bad-input paths on the short demo, without pads (no prediction is ever wrong).
TEST(NetplayRollback, AlteredPeerDigestIsReportedAndRecovered) {
    TempDir dir;
    // Each peer's first replay stops admitting three ticks in (on both, so neither waits out the
    // other's POST first): after 5 s each gives the episode up and plays on from there.
    Match m = play(dir, kDiscs + "demo.cue", {{"KV_TEST_RB_REPLAY_STALL", "3"}}, {}, {{"KV_TEST_RB_DIGEST_FLIP", "40"}},
                   "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    // (A recovery that lands in the movie heals by key frame, a replay of no ticks: nothing to hold.)
    const auto replayed_ticks = [](const std::string& err) {
        const std::string key = "kelvaroth: rb replay ";
        for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
            unsigned from = 0, to = 0;
            if (std::sscanf(err.c_str() + at, "kelvaroth: rb replay %u..%u ", &from, &to) == 2 && from + 3 <= to) return true;
        }
        return false;
    };
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        if (!replayed_ticks(*err)) continue;
        EXPECT_EQ(count(*err, "kelvaroth: rb test replay stall sim="), 1) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb episode ABORT \xE2\x80\x94 replay stall (no finish_frame after resume)"), 1)
            << tail(*err);
        // The held replay never ran past its span: the watch ends it, not the span's end.
        EXPECT_EQ(count(*err, "kelvaroth: rb try_admit stall sim="), 0) << tail(*err);
    }
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    // The host names the tick and both digests; the guest's digest is the altered one.
    const size_t at = m.a.err.find("kelvaroth: rb FIRST CORE DIVERGE sim=40 local=");
    ASSERT_NE(at, std::string::npos) << tail(m.a.err);
    const size_t local_at = m.a.err.find("local=", at);
    const unsigned long local = std::stoul(m.a.err.substr(local_at + 6, 8), nullptr, 16);
    const size_t peer_at = m.a.err.find("peer=", at);
    ASSERT_NE(peer_at, std::string::npos);
    EXPECT_EQ(std::stoul(m.a.err.substr(peer_at + 5, 8), nullptr, 16), local ^ 0x5A5A5A5Au);
    EXPECT_NE(m.a.err.find("kelvaroth: rb hc-fork recovery begin t=40"), std::string::npos) << tail(m.a.err);
    EXPECT_GT(count(m.a.err, "kelvaroth: rb replay "), 0);
    EXPECT_EQ(count(m.b.err, "hc-fork recovery"), 0) << "only the host recovers";
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

// The guest's RAM differs on one peer from tick 24 on: the host sees the digests part, aborts
// and realigns both peers on the proven snapshot of tick 16, and the digests agree again.
TEST(NetplayRollback, FlippedRamByteIsDetectedRealignedAndAgreedAgain) {
    TempDir dir;
    Match m = play(dir, kDiscs + "demo.cue", {}, {}, {{"KV_TEST_RB_RAM_FLIP", "24"}}, "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_NE(m.b.err.find("kelvaroth: rb test RAM flip tick=24"), std::string::npos) << tail(m.b.err);
    EXPECT_EQ(m.a.err.find("kelvaroth: rb test RAM flip"), std::string::npos);
    EXPECT_NE(m.a.err.find("kelvaroth: rb FIRST CORE DIVERGE sim=24 "), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb realign queued tick=16 "), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb realign applied tick=16 "), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb realign agreed again through="), std::string::npos) << tail(m.a.err);
    // One realignment mends it; on a loaded machine the guest may have run into the movie,
    // whose denser snapshots evict its copy of tick 16: it cannot follow there, and the host's
    // key frame of the movie mends it next (a shared key-frame episode, or a realignment that
    // loads it when the episode cannot start).
    if (m.b.err.find("kelvaroth: rb peer abort realign live-ahead 16 (snap=16 live=") != std::string::npos) {
        EXPECT_EQ(count(m.a.err, "rb realign queued"), 1) << "one realignment mends it";
    } else {
        EXPECT_TRUE(m.b.err.find(" (media key frame)") != std::string::npos ||
                    m.b.err.find(" media_kf=1 (snaps=") != std::string::npos)
            << tail(m.b.err);
        EXPECT_LE(count(m.a.err, "rb realign queued"), 2) << tail(m.a.err);
    }
    // The devices are digested every 32nd tick only: tick 24's report carries zeros for them.
    const size_t fork = m.a.err.find("kelvaroth: rb FIRST CORE DIVERGE sim=24 ");
    ASSERT_NE(fork, std::string::npos);
    EXPECT_NE(m.a.err.substr(fork, m.a.err.find('\n', fork) - fork).find(" av=00000000 cd=00000000 "), std::string::npos);
    const size_t dig = m.a.err.find("kelvaroth: rb live dig local sim=32 ");
    ASSERT_NE(dig, std::string::npos) << tail(m.a.err);
    EXPECT_EQ(m.a.err.substr(dig, m.a.err.find('\n', dig) - dig).find(" av=00000000 "), std::string::npos);
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

// A fault no reload mends (the byte flips again whenever tick 24 runs on that peer): the fork
// comes back at the same tick after the realignment at 16, so the next one must load below 16
// (fork cap); only tick 0 is there, which the peer could not follow, so the match plays on with
// a cooldown instead of reloading the snapshot that did not cure it. (The storm that follows
// repeated requests is in the table test of the fork decision.)
TEST(NetplayRollback, ForkThatComesBackAfterARealignIsCappedBelowIt) {
    TempDir dir;
    // No offline run: the states part for good, by design.
    const int port = rb_port() + 2;
    const std::string disc = kDiscs + "demo.cue";
    const Env env = {{"PSX_NET_MODE", "rollback"}};
    Env env_b = env;
    env_b.push_back({"KV_TEST_RB_RAM_FLIP", "24+"});
    const auto t0 = Clock::now();
    Match m;
    m.a = spawn(dir / "a", peer_args(0, port, port + 1, disc), env);
    m.b = spawn(dir / "b", peer_args(1, port + 1, port, disc), env_b);
    wait(m.a, t0, 90);
    wait(m.b, t0, 90);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_EQ(count(m.b.err, "kelvaroth: rb test RAM flip tick=24"), 2) << tail(m.b.err);
    // A plain realignment is class 1: both peers hold rewinds back for 24 ticks.
    EXPECT_NE(m.a.err.find("(fork=24 realign=16 class=1)"), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.b.err.find("kelvaroth: rb rewind cooldown until sim="), std::string::npos) << tail(m.b.err);
    EXPECT_EQ(count(m.a.err, "kelvaroth: rb realign queued"), 1) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb fork cap \xE2\x80\x94 next load must be < 16 (resim diverge there)"),
              std::string::npos)
        << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb realign SKIPPED \xE2\x80\x94 no proven snap below fork 24 "),
              std::string::npos)
        << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb rewind cooldown until sim="), std::string::npos) << tail(m.a.err);
    EXPECT_EQ(m.a.err.find("kelvaroth: rb realign agreed again"), std::string::npos);
    // The peer is told (class 3, no realign tick) and arms the same cooldown.
    EXPECT_NE(m.b.err.find("kelvaroth: rb rewind cooldown until sim="), std::string::npos) << tail(m.b.err);
    EXPECT_NE(m.b.err.find("class=3)"), std::string::npos) << tail(m.b.err);
    EXPECT_NE(m.a.out.find("kelvaroth demo: frames done"), std::string::npos) << "played on to the end";
    EXPECT_NE(m.b.out.find("kelvaroth demo: frames done"), std::string::npos) << "played on to the end";
}

// The guest's RAM differs from tick 70 on, inside the movie (or from 45 on, before it starts:
// the fork's recovery is held back once the movie plays): no reload happens while it plays;
// once it ends the host asks for a post-movie heal, a shared episode both peers load one
// snapshot in, the host's (a media key frame). The guest holds the same bytes and says so, or
// (forced) the host sends it and the guest installs it. Both verify the loaded state with their
// POSTs, the heal goes live without a chain and the repair by key frames takes over; the digests
// agree again past the fault and the match ends in the offline state.
void movie_fault_is_mended_with_the_hosts_key_frame(bool sent, uint32_t fault) {
    TempDir dir;
    const std::string at = std::to_string(fault);
    Env b = {{"KV_TEST_RB_RAM_FLIP", at}};
    if (sent) b.push_back({"KV_TEST_RB_MEDIA_KF_MISS", "1"});
    Match m = play(dir, kDiscs + "demo.cue", {}, {{"PSX_NET_DIAG", "1"}, {"PSX_NET_DIAG_HZ", "30"}}, b, "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    const size_t movie = m.a.err.find("kelvaroth: rb FMV rewind-defer ON");
    const size_t settle = m.a.err.find("kelvaroth: rb FMV settle until sim=");
    const size_t recovery = m.a.err.find("kelvaroth: rb hc-fork recovery begin t=" + at + " ");
    ASSERT_NE(recovery, std::string::npos) << tail(m.a.err);
    EXPECT_LT(movie, settle);
    EXPECT_LT(settle, recovery) << "no reload while the movie plays";
    EXPECT_NE(m.a.err.find("kelvaroth: rb post-FMV heal KF requested"), std::string::npos) << tail(m.a.err);
    const size_t heal = m.a.err.find("kelvaroth: rb begin post-FMV heal KF ");
    ASSERT_NE(heal, std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.substr(heal, m.a.err.find('\n', heal) - heal).find(" mismatch=" + at + " "), std::string::npos)
        << tail(m.a.err);
    // One shared key-frame episode, no realignment.
    const size_t begun = m.a.err.find("kelvaroth: rb begin epoch=");
    ASSERT_NE(begun, std::string::npos) << tail(m.a.err);
    const std::string begin_line = m.a.err.substr(begun, m.a.err.find('\n', begun) - begun);
    EXPECT_NE(begin_line.find(" mismatch=" + at + " "), std::string::npos) << begin_line;
    EXPECT_NE(begin_line.find(" media_kf=1 heal=1 "), std::string::npos) << begin_line;
    const size_t followed = m.b.err.find("kelvaroth: rb follow epoch=");
    ASSERT_NE(followed, std::string::npos) << tail(m.b.err);
    EXPECT_NE(m.b.err.substr(followed, m.b.err.find('\n', followed) - followed).find(" media_kf=1 "), std::string::npos);
    EXPECT_NE(m.a.err.find("kelvaroth: rb MEDIA-KF probe load="), std::string::npos) << tail(m.a.err);
    if (sent) {
        EXPECT_NE(m.a.err.find("kelvaroth: rb MEDIA-KF transfer start load="), std::string::npos) << tail(m.a.err);
        EXPECT_NE(m.b.err.find("kelvaroth: rb MEDIA-KF installed load="), std::string::npos) << tail(m.b.err);
    } else {
        EXPECT_NE(m.a.err.find("kelvaroth: rb MEDIA-KF hash match load="), std::string::npos) << tail(m.a.err);
        EXPECT_NE(m.b.err.find(" match \xE2\x80\x94 local pin sealed"), std::string::npos) << tail(m.b.err);
        // The heal loads a state inside the movie, which had ended on the live timeline: the
        // passage takes the load in, and a key-frame episode goes on from it.
        const size_t applied = m.a.err.find("kelvaroth: rb snap applied tick=", begun);
        ASSERT_NE(applied, std::string::npos) << tail(m.a.err);
        EXPECT_NE(m.a.err.find("kelvaroth: rb FMV rewind-defer ON (depth24/mdec; media_kf=1)\n", applied),
                  std::string::npos)
            << tail(m.a.err);
    }
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_EQ(count(*err, "rb realign queued"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb ABORT"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "alone \xE2\x80\x94"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb FIRST CORE DIVERGE"), 1) << "no fork after the heal" << tail(*err);
    }
    // Both verified the key frame's state at its tick.
    const size_t post = m.a.err.find("kelvaroth: rb post match epoch=");
    ASSERT_NE(post, std::string::npos) << tail(m.a.err);
    const std::string post_line = m.a.err.substr(post, m.a.err.find('\n', post) - post);
    EXPECT_NE(m.b.err.find(post_line), std::string::npos) << post_line << tail(m.b.err);
    const size_t exit = m.a.err.find("kelvaroth: rb post-FMV heal KF tip=");
    ASSERT_NE(exit, std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("\xE2\x86\x92 Live (no ownership chain)", exit), std::string::npos);
    EXPECT_NE(m.a.err.find("kelvaroth: rb \xC2\xA7" "114 platform nondet keep-live pin=", exit), std::string::npos)
        << tail(m.a.err);
    // The digests confirm past the fault afterwards: the hash confirmation's resolved tick in
    // the last diagnostics record, written 30 times a second (at the default two the last one
    // can come before the confirmation in a match this short). (The agreed watermark follows it
    // only after the 300 ms holdoff that the heal's commit starts, which can outlast the rest of
    // this short match.)
    const std::string diag = TempDir::read(dir / "a" / "saves" / "netplay" / "net_diag.jsonl");
    const std::string key = "\"rb_resolved\":";
    const size_t last = diag.rfind(key);
    ASSERT_NE(last, std::string::npos) << "no diagnostics record";
    EXPECT_GT(std::stoul(diag.substr(last + key.size())), fault) << tail(m.a.err);
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

TEST(NetplayRollback, MovieFaultIsMendedWithTheHostsKeyFrameTheGuestHolds) {
    movie_fault_is_mended_with_the_hosts_key_frame(false, 70);
}

TEST(NetplayRollback, MovieFaultIsMendedWithTheHostsKeyFrameSentToTheGuest) {
    movie_fault_is_mended_with_the_hosts_key_frame(true, 45);
}

// Every post-match line ("epoch tip core av") a peer printed, in order.
std::vector<std::string> post_matches(const std::string& err) {
    std::vector<std::string> out;
    const std::string key = "kelvaroth: rb post match ";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1))
        out.push_back(err.substr(at + key.size(), err.find(" \xE2\x80\x94", at) - at - key.size()));
    return out;
}

// "epoch=E through=T" of each commit a peer sent to the other.
std::vector<std::string> commits_sent(const std::string& err) {
    std::vector<std::string> out;
    const std::string key = "kelvaroth: rb COMMIT sent ";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1))
        out.push_back(err.substr(at + key.size(), err.find('\n', at) - at - key.size()));
    return out;
}

// The number after `field` on each line that begins with `key`, in order.
std::vector<unsigned> numbers_after(const std::string& err, const std::string& key, const std::string& field) {
    std::vector<unsigned> out;
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        const size_t f = err.find(field, at), end = err.find('\n', at);
        if (f < end) out.push_back(unsigned(std::strtoul(err.c_str() + f + field.size(), nullptr, 10)));
    }
    return out;
}

// A peer's lines that open, follow or give up an episode, for a failure's message.
std::string episode_lines(const std::string& err) {
    std::string out = "\n--- episodes:\n";
    for (const char* key : {"kelvaroth: rb begin epoch=", "kelvaroth: rb follow epoch=", "kelvaroth: rb tie-break ",
                            "kelvaroth: rb episode ABORT", "kelvaroth: rb ABORT", "kelvaroth: rb BEGIN stashed"})
        for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1))
            out += err.substr(at, err.find('\n', at) - at + 1);
    return out;
}

// Both peers press buttons often on the short demo through a slow, jittery, lossy link: each
// misprediction opens an episode that the other peer follows (same load, same sealed inputs),
// both prove with their baselines that they loaded the same state, replay, and compare their
// digests at the agreed tick; every episode is verified alike on both sides. A proven tip is
// held, committed at once, or chained into the next span, as far as confirmed input reaches.
TEST(NetplayRollback, SharedEpisodesAreFollowedAndVerifiedOnBothPeers) {
    // Fourteen press edges, all before the movie: a slow, loaded machine lets the input delay hide
    // most of the link, so only some edges are guessed wrong, and a few could leave a match without
    // any episode. A press the peer learns of once the movie has begun is taken without a rewind
    // (a fork the key frame heals after the movie), which is not what this match is about.
    std::string p1, p2;
    for (int f = 10; f < 45; f += 11) p1 += std::to_string(f) + " ff7f\n" + std::to_string(f + 5) + " ffff\n";
    for (int f = 14; f < 45; f += 12) p2 += std::to_string(f) + " ffef\n" + std::to_string(f + 6) + " ffff\n";
    TempDir dir;
    // A long link: remote presses are guessed first even when a loaded machine runs slowly.
    const Env link = {{"RNET_SIM_LATENCY_MS", "200"}, {"RNET_SIM_JITTER_MS", "20"}, {"RNET_SIM_LOSS_PCT", "3"}};
    Match m = play(dir, kDiscs + "demo.cue", link, {}, {}, p1, p2, 90);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
    // Every proven tip that was not cut short was acted on: held, committed, or chained.
    EXPECT_GT(count(m.a.err, "kelvaroth: rb ownership ") + count(m.b.err, "kelvaroth: rb ownership "), 0)
        << tail(m.a.err) << tail(m.b.err);
    // Each episode one peer began, the other followed.
    const int begun = count(m.a.err, "kelvaroth: rb begin epoch=") + count(m.b.err, "kelvaroth: rb begin epoch=");
    const int followed = count(m.a.err, "kelvaroth: rb follow epoch=") + count(m.b.err, "kelvaroth: rb follow epoch=");
    // An episode begun on both sides at once: the higher seat yields and follows the other.
    const int yielded = count(m.a.err, "kelvaroth: rb tie-break YIELD") + count(m.b.err, "kelvaroth: rb tie-break YIELD");
    EXPECT_GT(begun, 0) << tail(m.a.err);
    EXPECT_EQ(followed + yielded, begun) << episode_lines(m.a.err) << episode_lines(m.b.err);
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_GT(count(*err, "kelvaroth: rb baseline sent load="), 0) << tail(*err);
        EXPECT_GT(count(*err, "kelvaroth: rb replay "), 0) << tail(*err);
        // The ring is made once with the default cadence; every load resumes the guest at the
        // present point, said with where the drive stood.
        EXPECT_EQ(count(*err, "kelvaroth: rb snap ring ready depth=40 snap_interval=16 tip_dense=8\n"), 1) << tail(*err);
        EXPECT_GT(count(*err, "kelvaroth: rb flush_resume pc=0x"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "flush_resume RETURNED"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "alone \xE2\x80\x94"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "DIVERGE"), 0) << tail(*err);
        // Every episode's load is applied, and each replayed tick's digest agrees with the peer's.
        EXPECT_GT(count(*err, "kelvaroth: rb snap applied tick="), 0) << tail(*err);
        EXPECT_EQ(count(*err, "resim core diverge"), 0) << tail(*err);
        // A fresh snapshot holds the state its tick finished with, and no replay runs past its span.
        EXPECT_EQ(count(*err, "SNAP-STALE"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb try_admit stall sim="), 0) << tail(*err);
        // A yielded episode is aborted on the wire: the peer drops late copies of its BEGIN.
        EXPECT_EQ(count(*err, "kelvaroth: rb tie-break YIELD our epoch="),
                  count(*err, "(tie-break yield (dual initiation))"))
            << tail(*err);
        // A verified replay holds its tip until the link is quiet, then commits it.
        EXPECT_GT(count(*err, "kelvaroth: rb episode commit through="), 0) << tail(*err);
        expect_holds_accounted(*err);
        // A shared replay stops at the span's tip and is verified there: every held tip is one
        // a POST was sent for, and live play goes on from the tick after it.
        const std::vector<unsigned> posted = numbers_after(*err, "kelvaroth: rb post sent ", " tip=");
        const std::vector<unsigned> holds = numbers_after(*err, "kelvaroth: rb tip-hold through=", "through=");
        for (unsigned t : holds)
            EXPECT_NE(std::find(posted.begin(), posted.end(), t), posted.end()) << "held tip " << t << tail(*err);
        // A verified tip is held with its pinned state (the next span may load it after the ring moved on).
        const std::vector<unsigned> matched = numbers_after(*err, "kelvaroth: rb post match ", " tip=");
        const std::vector<unsigned> kept = numbers_after(*err, "kelvaroth: rb tip-hold keep verify pin ", " tip=");
        for (unsigned t : holds) {
            if (std::find(matched.begin(), matched.end(), t) == matched.end()) continue;
            EXPECT_NE(std::find(kept.begin(), kept.end(), t), kept.end()) << "verified hold " << t << tail(*err);
        }
    }
    // A verified episode commits the agreed watermark on both peers; an episode opened on a load
    // both provably share starts without the baselines' round trip, and the late baselines agree.
    const int light_begun = count(m.a.err, " light=1 media_kf=") + count(m.b.err, " light=1 media_kf=");
    const int light_started = count(m.a.err, "kelvaroth: rb light-tip pinned baseline load=") +
                              count(m.b.err, "kelvaroth: rb light-tip pinned baseline load=") +
                              count(m.a.err, "kelvaroth: rb light-tip skip wait") + count(m.b.err, "kelvaroth: rb light-tip skip wait");
    EXPECT_GE(light_started, light_begun) << tail(m.a.err) << tail(m.b.err);
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_GT(count(*err, "kelvaroth: rb agreed COMMIT through="), 0) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb ABORT \xE2\x80\x94 baseline"), 0) << tail(*err);
    }
    const std::vector<std::string> a = post_matches(m.a.err), b = post_matches(m.b.err);
    EXPECT_EQ(int(a.size()), followed);
    EXPECT_EQ(a, b) << "the same epochs verified at the same tick with the same digests";
    // Each verified episode is committed through the same tick on both peers, and each tells the
    // other; a hold the match's end cut short may miss one side.
    const std::vector<std::string> ca = commits_sent(m.a.err), cb = commits_sent(m.b.err);
    EXPECT_GT(ca.size(), 0u) << tail(m.a.err);
    EXPECT_GT(cb.size(), 0u) << tail(m.b.err);
    const std::set<std::string> sa(ca.begin(), ca.end()), sb(cb.begin(), cb.end());
    size_t shared = 0;
    for (const std::string& c : sa) shared += sb.count(c);
    EXPECT_GE(shared + 1, std::max(sa.size(), sb.size())) << tail(m.a.err) << tail(m.b.err);
}

TEST(NetplayRollback, SnapshotWithoutMemoryEndsTheMatchWithItsReason) {
    TempDir dir;
    Match m = play(dir, kDiscs + "demo.cue", {}, {{"KV_TEST_RB_SNAP_FAIL", "30"}}, {}, "", "", 60);
    EXPECT_EQ(m.a.status, 1) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb snap save FAILED tick="), std::string::npos) << tail(m.a.err);
    EXPECT_NE(m.a.err.find("kelvaroth: netplay match ended: netplay_rb_snapshot_failed"), std::string::npos)
        << tail(m.a.err);
    EXPECT_EQ(m.a.out.find("kelvaroth demo: frames done"), std::string::npos) << "no drift on to the end";
    EXPECT_NE(m.b.status, 0) << "the peer sees the match end";
}

// The host saves slot 0 early on, while the boot program is still being read from the disc
// (a save in the middle of a sector read), and loads it again in a match over a slow link: both
// peers load it in one barrier (ticks run on with idle pads until it lands; the first tick after
// it does not wait for rows the load's resync dropped), start their rollback timeline afresh
// from it, and end in the offline state (no pads: from the saved state on the demo plays as
// before, the drive at its own pace).
// Every tick-keyed fault of the other matches would move with the restarted ticks: this one
// stands alone.
TEST(NetplayRollback, SynchronisedLoadStartsBothPeersOnAFreshTimeline) {
    TempDir dir;
    const Env link = {{"RNET_SIM_LATENCY_MS", "40"}, {"RNET_SIM_JITTER_MS", "10"}};
    Match m = play(dir, kDiscs + "demo.cue", link, {{"KV_TEST_NET_SAVE_LOAD", "13"}}, {}, "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_NE(m.a.err.find("kelvaroth: netplay save slot=0 \xE2\x80\x94 hashes match, skip transfer"), std::string::npos)
        << tail(m.a.err);
    // The host resends each probe until answered, over a jittery link: a resend that comes late
    // arms no second save and ends no barrier a second time.
    EXPECT_EQ(count(m.b.err, "kelvaroth: netplay guest save slot=0 \xE2\x80\x94 armed target sim="), 1) << tail(m.b.err);
    EXPECT_EQ(count(m.b.err, "kelvaroth: netplay guest save slot=0 \xE2\x80\x94 hashes match, skip transfer\n"), 1)
        << tail(m.b.err);
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_EQ(count(*err, "kelvaroth: netplay load slot=0 \xE2\x80\x94 peer ready, resuming lockstep\n"), 1)
            << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb timeline restarted (netplay load sync) "), 1) << tail(*err);
        EXPECT_EQ(count(*err, "savestate: SAVED slot 1 @ pc="), 1) << tail(*err);
        EXPECT_EQ(count(*err, "savestate: LOADED slot 1 -> resuming pc="), 1) << tail(*err);
        EXPECT_EQ(count(*err, "savestate: LOAD FAILED"), 0) << tail(*err);
        // The new timeline's ring starts empty: its first snapshot is of tick 0.
        const size_t at = err->find("kelvaroth: rb timeline restarted");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(err->find("kelvaroth: rb snap save ok tick=0 ", at), std::string::npos) << tail(*err);
        EXPECT_EQ(err->find("kelvaroth: rb snap save ok tick=0 ", at), err->find("kelvaroth: rb snap save ok tick=", at));
    }
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

// The rollback-only experiment switches on one peer through a recovery replay (where the engine
// admits the ticks itself): each says once that it is on, the other peer says nothing, and the
// match still ends in the offline state. With the SPU part digests on both peers, the live
// digest lines carry the same SPU parts on both.
TEST(NetplayRollback, DiagnosticAndExperimentSwitchesInARollbackMatch) {
    TempDir dir;
    const Env on = {{"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "1"}, {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "1"}};
    const Env link = {{"KV_TEST_RB_DIGEST_FLIP", "40"}, {"PSX_RB_SPU_PARTS", "1"}};
    Match m = play(dir, kDiscs + "demo.cue", link, on, {}, "", "", 60);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_EQ(count(m.a.err, "kelvaroth: start-bisect NO TipHold capture refresh\n"), 1) << tail(m.a.err);
    EXPECT_EQ(count(m.a.err, "kelvaroth: start-bisect NO Replay tip produce\n"), 1) << tail(m.a.err);
    EXPECT_EQ(count(m.b.err, "kelvaroth: start-bisect NO "), 0);
    EXPECT_GT(count(m.a.err, "kelvaroth: rb replay "), 0) << tail(m.a.err);
    for (const std::string* err : {&m.a.err, &m.b.err})
        EXPECT_EQ(count(*err, "kelvaroth: rb SPU part digests on (PSX_RB_SPU_PARTS=1"), 1) << tail(*err);
    const auto parts = [](const std::string& err, const char* tick) {
        const size_t at = err.find(std::string("kelvaroth: rb spu parts sim=") + tick + " regs=");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    for (const char* tick : {"32", "64"}) {
        EXPECT_FALSE(parts(m.a.err, tick).empty()) << tick << tail(m.a.err);
        EXPECT_EQ(parts(m.a.err, tick), parts(m.b.err, tick)) << tick;
    }
    EXPECT_EQ(last_state_line(m.a.out), last_state_line(m.o.out));
    EXPECT_EQ(last_state_line(m.b.out), last_state_line(m.o.out));
}

}  // namespace
