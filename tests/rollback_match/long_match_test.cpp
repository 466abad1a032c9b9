// Two programs play the whole long demo (its movie, its XA stream and 3,600 frames) in rollback
// mode over 127.0.0.1 through a slow (120 ms), jittery, lossy link with different scripted
// pads: predicted inputs are corrected by rewinding and resimulating, and both end in the state
// of the offline run fed both scripts. A refused BEGIN leaves the devices digesting alike.
// It runs alone: two busy programs for a minute would starve the timed tests beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/rollback_match.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace rollback_match;

std::string last_line_with(const std::string& out, const std::string& what) {
    const size_t at = out.rfind(what);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}
using namespace netplay_match;

// The rollback lines that tell how a refusal was handled, for a failure's message: the whole
// log's tail is mostly the link simulator's.
std::string story(const std::string& err) {
    std::string out;
    int lines = 0;
    for (size_t at = 0; at < err.size() && lines < 80;) {
        const size_t end = std::min(err.find('\n', at), err.size());
        const std::string line = err.substr(at, end - at);
        at = end + 1;
        if (line.rfind("kelvaroth: rb ", 0) != 0) continue;
        for (const char* word : {"NACK", "REFUSED", "realign", "RAM flip", "abort", "episode begin", "MEDIA-KF"})
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                ++lines;
                break;
            }
    }
    return out;
}

// The whole long demo: different scripted pads on both sides, a slow, jittery, lossy link.
TEST(NetplayRollback, LongMatchResimulatesAndEndsInTheOfflineState) {
    std::string p1, p2;
    for (int f = 100; f < 3600; f += 200)
        p1 += std::to_string(f) + " ff7f\n" + std::to_string(f + 60) + " ffff\n" + std::to_string(f + 100) +
              " ffdf\n" + std::to_string(f + 150) + " ffff\n";
    for (int f = 120; f < 3600; f += 240)
        p2 += std::to_string(f) + " ffef\n" + std::to_string(f + 40) + " ffff\n" + std::to_string(f + 90) +
              " ffbf\n" + std::to_string(f + 150) + " ffff\n";
    TempDir dir;
    const Env link = {{"RNET_SIM_LATENCY_MS", "120"}, {"RNET_SIM_JITTER_MS", "20"}, {"RNET_SIM_LOSS_PCT", "3"}};
    // The guest's RAM differs from tick 1950 on, after the movie: the host's first BEGIN is the
    // key-frame episode that heals it, and the guest refuses it, as when it lacks the snapshot.
    // The host falls back on the NACK and realigns both on its key frame; from then on the
    // peers' states must still digest alike, device for device, at every shared baseline.
    Match m = play(dir, kDiscs + "demo_long.cue", link, {},
                   {{"KV_TEST_RB_FOLLOW_REFUSE", "1"}, {"KV_TEST_RB_RAM_FLIP", "1950"}}, p1, p2, 240);
    EXPECT_EQ(m.a.status, 0) << tail(m.a.err);
    EXPECT_EQ(m.b.status, 0) << tail(m.b.err);
    EXPECT_EQ(m.o.status, 0) << tail(m.o.err);
    const std::string want = last_state_line(m.o.out);
    ASSERT_NE(want.find("frames done 3600/3600"), std::string::npos) << m.o.out;
    EXPECT_EQ(last_state_line(m.a.out), want);
    EXPECT_EQ(last_state_line(m.b.out), want);
    // The movie played to its end on every side, picture for picture.
    const std::string movie = last_line_with(m.o.out, "kelvaroth demo: movie ");
    ASSERT_NE(movie.find(" pictures "), std::string::npos) << m.o.out;
    EXPECT_EQ(last_line_with(m.a.out, "kelvaroth demo: movie "), movie);
    EXPECT_EQ(last_line_with(m.b.out, "kelvaroth demo: movie "), movie);
    // Predictions were corrected: episodes were begun, replayed and committed on the peers.
    const int commits = count(m.a.err, "kelvaroth: rb episode commit") + count(m.b.err, "kelvaroth: rb episode commit");
    const int replays = count(m.a.err, "kelvaroth: rb replay ") + count(m.b.err, "kelvaroth: rb replay ");
    EXPECT_GT(commits, 0) << tail(m.a.err);
    EXPECT_GT(replays, 0);
    // Both peers took part in the episodes: each side verified some against the other's digests.
    EXPECT_GT(count(m.a.err, "kelvaroth: rb post match "), 0) << tail(m.a.err);
    EXPECT_GT(count(m.b.err, "kelvaroth: rb post match "), 0) << tail(m.b.err);
    // The initiator grew spans that the follower was verifying: the follower went back to the
    // replay from its old tip, with the machine as it stood (no snapshot loaded).
    EXPECT_GT(count(m.a.err, "kelvaroth: rb tip-extend FOLLOW Verify\xE2\x86\x92Replay epoch=") +
                  count(m.b.err, "kelvaroth: rb tip-extend FOLLOW Verify\xE2\x86\x92Replay epoch="),
              0)
        << tail(m.b.err);
    EXPECT_NE(m.a.err.find("LINK SIMULATOR ENGAGED"), std::string::npos);
    EXPECT_EQ(count(m.b.err, " \xE2\x80\x94 test refusal"), 1) << tail(m.b.err);
    EXPECT_NE(m.a.err.find("kelvaroth: rb peer NACK epoch="), std::string::npos) << tail(m.a.err);
    // The refused heal is carried out at once, while the host still holds its load: one abort
    // tells the guest to realign on the host's key frame (it answers the refused episode's
    // probe there), and the guest realigns once. Left to the next fork recovery, the load could
    // be gone from the ring by then and the peers played on apart.
    EXPECT_EQ(count(m.b.err, "kelvaroth: rb test RAM flip tick=1950 "), 1) << tail(m.b.err);
    const size_t nacked = m.a.err.find("kelvaroth: rb peer NACK epoch=");
    ASSERT_NE(nacked, std::string::npos) << story(m.a.err);
    const std::string heal_key = "kelvaroth: rb NACK heal realign fork=1950 load=";
    const size_t heal = m.a.err.find(heal_key, nacked);
    // On a busy machine the refusal can meet another episode: the host may find its heal's own
    // snapshot gone and heal through a fork realignment instead, so that the refused BEGIN is a
    // later one, or it may have loaded the heal before the NACK came. Those take other paths,
    // and the end state above holds for them; the lines below are those of a heal refused
    // while still unloaded, the usual case.
    auto unloaded_heal = [&] {
        const size_t at = heal + heal_key.size();
        const std::string load = m.a.err.substr(at, m.a.err.find(' ', at) - at);
        EXPECT_NE(m.a.err.find("kelvaroth: rb realign agreed again through=", heal), std::string::npos) << story(m.a.err);
        const size_t refused = m.b.err.find(" \xE2\x80\x94 test refusal");
        ASSERT_NE(refused, std::string::npos) << story(m.b.err);
        const std::string follow = "kelvaroth: rb peer abort realign follow " + load + " (media key frame)";
        const size_t followed = m.b.err.find(follow, refused);
        ASSERT_NE(followed, std::string::npos) << follow << "\n" << story(m.b.err);
        EXPECT_NE(m.b.err.find("kelvaroth: rb MEDIA-KF probe answer ", followed), std::string::npos) << story(m.b.err);
        EXPECT_EQ(count(m.b.err, follow), 1) << story(m.b.err);
    };
    if (heal != std::string::npos)
        unloaded_heal();
    else
        std::fprintf(stderr, "the test refusal met another episode than an unloaded heal:\n%s---\n%s", story(m.a.err).c_str(),
                     story(m.b.err).c_str());
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_EQ(count(*err, "baseline ext mismatch"), 0) << tail(*err);
        // Replayed ticks digest as the peer's did, in shared episodes too.
        EXPECT_EQ(count(*err, "resim core diverge"), 0) << tail(*err);
        // Every replay went on to its end: none was given up as stalled.
        EXPECT_EQ(count(*err, "replay stall (no finish_frame"), 0) << tail(*err);
        EXPECT_EQ(count(*err, "kelvaroth: rb try_admit stall sim="), 0) << tail(*err);
        // A snapshot loaded right after its tick was replayed holds the state that tick left.
        EXPECT_EQ(count(*err, "SNAP-STALE"), 0) << tail(*err);
        // Snapshots copy only the VRAM rows written since the one before.
        EXPECT_GT(count(*err, " incr=1 (avg_dirty="), 0) << tail(*err);
        expect_holds_accounted(*err);
    }
    // An episode given up to the other seat's crossing one is aborted on the wire. A copy of its
    // BEGIN that overtook the abort (loss and jitter reorder them) may be followed, but only until
    // that abort ends it, or until the follower has verified and committed it (the initiator had
    // posted before it yielded): the follower never waits in vain for the handshake.
    for (const auto& [self, other] : {std::pair{&m.a.err, &m.b.err}, std::pair{&m.b.err, &m.a.err}}) {
        EXPECT_EQ(count(*self, "kelvaroth: rb tie-break YIELD our epoch="),
                  count(*self, "(tie-break yield (dual initiation))"))
            << tail(*self);
        const std::string key = "kelvaroth: rb tie-break YIELD our epoch=";
        for (size_t at = self->find(key); at != std::string::npos; at = self->find(key, at + 1)) {
            const std::string epoch = self->substr(at + key.size(), self->find(' ', at + key.size()) - at - key.size());
            const size_t followed = other->find("kelvaroth: rb follow epoch=" + epoch + " ");
            if (followed != std::string::npos) {
                const bool ended = other->find("peer abort epoch=" + epoch + " ", followed) != std::string::npos ||
                                   other->find("kelvaroth: rb COMMIT sent epoch=" + epoch + " ", followed) != std::string::npos;
                EXPECT_TRUE(ended) << "epoch " << epoch << "\n" << story(*other);
            }
        }
        EXPECT_EQ(count(*self, "kelvaroth: rb ready timeout"), 0) << tail(*self);
        // A late copy of a BEGIN (one that waited in the stash, too) never reopens an episode
        // this peer committed, however many episodes ago.
        for (const std::string follow : {"kelvaroth: rb follow epoch=", "kelvaroth: rb BEGIN unstash epoch="}) {
            for (size_t at = self->find(follow); at != std::string::npos; at = self->find(follow, at + 1)) {
                const std::string epoch =
                    self->substr(at + follow.size(), self->find(' ', at + follow.size()) - at - follow.size());
                const size_t committed = self->find("kelvaroth: rb COMMIT sent epoch=" + epoch + " ");
                EXPECT_TRUE(committed == std::string::npos || committed > at) << follow << epoch << tail(*self);
            }
        }
    }
    // The movie's XA stream runs under the media rules, and the lockstep after it is released
    // once the digests confirm, although they arrive a round trip late.
    for (const std::string* err : {&m.a.err, &m.b.err}) {
        EXPECT_NE(err->find("kelvaroth: rb FMV rewind-defer ON"), std::string::npos) << tail(*err);
        EXPECT_NE(err->find("; cores matched; invent off through unlock_grace"), std::string::npos) << tail(*err);
        EXPECT_EQ(err->find("FMV lockstep MAX unmatched"), std::string::npos) << tail(*err);
        // Admission pacing ran: its reports, and the input cushion rebuilt after episodes.
        EXPECT_GT(count(*err, "rbe: runway sim="), 0) << tail(*err);
        EXPECT_GT(count(*err, "rbe: phase ctrl slot="), 0);
        EXPECT_GT(count(*err, "rbe: cushion rebuilt "), 0);
    }
    // A delay change lands on both peers alike (one-sided it would split the inputs).
    auto delay_changes = [](const std::string& err) {
        std::string out;
        for (size_t at = err.find("rbe: delay committed"); at != std::string::npos;
             at = err.find("rbe: delay committed", at + 1))
            out += err.substr(at, err.find('\n', at) - at) + "\n";
        return out;
    };
    EXPECT_EQ(delay_changes(m.a.err), delay_changes(m.b.err));
}

}  // namespace
