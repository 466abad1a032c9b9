// The netplay mod plan: the host's packages, features and options taken over for a match,
// proven by the portable fingerprint, and the user's own selection restored on failure.
#include "mods/runtime/mod_netplay.h"
#include "tests/mods/runtime_fixture.h"

#include <gmock/gmock.h>

using namespace KelvarothV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Plays a guest joining a netplay lobby: the static caps hold what the host announces, and the
// reader installed in SetUp copies them whenever the runtime asks. A test first sets a user
// selection, then fills in the caps and commits for netplay. The result is judged by the store's
// selection, the session fingerprint and the error text. A good plan replaces the selection in
// memory, while a failing one has to put the user's choice back.
ModLobbyCaps& lobby() {
    static ModLobbyCaps caps;
    return caps;
}

class Netplay : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        lobby() = ModLobbyCaps{};
        // Reset by its own call, so that a fingerprint from an earlier test cannot pass for the
        // result of this one.
        mod_runtime_set_session_plan_fp("");
        // Reads the caps at call time, so a test may change them after SetUp and still have them
        // seen by the next commit.
        mod_runtime_set_lobby_caps_reader([](ModLobbyCaps& c) {
            c = lobby();
            return true;
        });
        // Package p: features a (with an integer option n) and b; the user enabled b only.
        add("p", "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"b\"\nname = \"B\"\n"
                 "[[option]]\nfeature = \"a\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
                 "default = 1\n");
        ASSERT_TRUE(init());
        std::string err;
        ASSERT_TRUE(state().manager.set_feature_enabled("p", "b", true, &err)) << err;
    }
    void TearDown() override {
        mod_runtime_set_lobby_caps_reader(nullptr);
        RuntimeTest::TearDown();
    }
    // The portable fingerprint of the host's plan (a on with n = 7, b off), on a copy of this store.
    std::string host_fp() {
        // The manager is a value, so this copy holds the whole selection and assigning it back
        // undoes the three edits below. Nothing is saved to disk in between.
        const ModPackageManager saved = state().manager;
        std::string err;
        EXPECT_TRUE(state().manager.set_feature_enabled("p", "a", true, &err)) << err;
        EXPECT_TRUE(state().manager.set_feature_enabled("p", "b", false, &err)) << err;
        EXPECT_TRUE(state().manager.set_feature_option("p", "a", "n", "7", &err)) << err;
        const std::string fp = mod_runtime_plan_fingerprint_portable();
        state().manager = saved;
        return fp;
    }
    // Both halves matter: b alone would also be on if a takeover had added a without being undone.
    bool user_selection_intact() { return state().manager.feature_enabled("p", "b") && !state().manager.feature_enabled("p", "a"); }
};

}  // namespace

TEST_F(Netplay, TokenReaders) {
    std::string fid, settings;
    feat_token_split("a=n~3+m~", fid, settings);
    EXPECT_EQ(fid, "a");
    EXPECT_EQ(settings, "n~3+m~");
    feat_token_split("b", fid, settings);
    // The same strings are reused, so this also shows that a token without "=" empties the
    // settings left by the previous call.
    EXPECT_EQ(fid, "b");
    EXPECT_EQ(settings, "");
    EXPECT_TRUE(feat_csv_wants("a=n~3,b", "b"));
    // Whole ids are compared: "ab" begins with "a" but does not count as it.
    EXPECT_FALSE(feat_csv_wants("ab,c", "a"));
    EXPECT_FALSE(feat_csv_wants("", "a"));
}

TEST_F(Netplay, VanillaSessionClearsThePlan) {
    std::string err = "stale";
    // An ordinary commit comes first, so the netplay commit starts from a runtime that has already
    // committed the user's selection.
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    lobby().version = 2;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mod_runtime_commit_for_netplay(fs::path(), &err));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvaroth: mods cleared for netplay (vanilla session)\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    EXPECT_TRUE(user_selection_intact());
}

TEST_F(Netplay, HostPlanIsTakenOverAndProven) {
    const std::string fp = host_fp();
    ASSERT_EQ(fp.size(), 64u);
    // Confirms that the helper put the selection back; otherwise a would already be on and the
    // takeover would prove little.
    EXPECT_TRUE(user_selection_intact());
    lobby() = {1, fp, {{"p", "1.0.0", "a,a=n~7"}}};  // the second token's settings apply
    std::string err;
    ASSERT_TRUE(mod_runtime_commit_for_netplay(fs::path(), &err)) << err;
    EXPECT_TRUE(state().manager.feature_enabled("p", "a"));
    EXPECT_FALSE(state().manager.feature_enabled("p", "b"));  // left out by the host
    EXPECT_EQ(state().manager.feature_option_value("p", "a", "n"), "7");
    // The takeover stays in memory, so the user's saved selection is not overwritten by the
    // host's.
    EXPECT_FALSE(fs::exists(dir_ / "mods/state.toml"));
    EXPECT_EQ(mod_runtime_session_plan_fp(), fp);
}

TEST_F(Netplay, FailuresRestoreTheUsersSelection) {
    // The 64-character fingerprint gets the later rows past the missing-fingerprint check. An
    // empty version does not stop the lookup of p, so those rows fail at their features or
    // options: "=~3" has no option id, "=n3" has no "~", and 99 exceeds n's maximum of 9.
    const struct {
        ModLobbyCaps caps;
        std::string error;
    } cases[] = {
        {{1, "", {{"p", "1.0.0", "a"}}}, "Netplay mod plan is missing its fingerprint."},
        {{1, std::string(64, 'e'), {{"q", "", "a"}}}, "q is not installed"},
        {{1, std::string(64, 'e'), {{"p", "2.0.0", "a"}}}, "package version is not installed"},
        {{1, std::string(64, 'e'), {{"p", "", "a,zz"}}}, "p: unknown netplay feature zz"},
        {{1, std::string(64, 'e'), {{"p", "", "a=~3"}}}, "p/a: malformed option in netplay mod plan"},
        {{1, std::string(64, 'e'), {{"p", "", "a=n3"}}}, "p/a: malformed option in netplay mod plan"},
        {{1, std::string(64, 'e'), {{"p", "", "a=n~99"}}}, "invalid feature option value"},
    };
    for (const auto& c : cases) {
        lobby() = c.caps;
        std::string err;
        EXPECT_FALSE(mod_runtime_commit_for_netplay(fs::path(), &err));
        EXPECT_EQ(err, c.error);
        // The rows share one store, so a selection left changed by one failure would also distort
        // the next row.
        EXPECT_TRUE(user_selection_intact()) << c.error;
    }
    // A plan that resolves differently here: the verification names both fingerprints' heads.
    lobby() = {1, std::string(64, 'e'), {{"p", "", "a"}}};
    std::string err;
    EXPECT_FALSE(mod_runtime_commit_for_netplay(fs::path(), &err));
    EXPECT_THAT(err, testing::StartsWith("this machine resolves the session's mods differently from the host (host "
                                         "eeeeeeeeeeeeeeee, here "));
    // The local digits depend on the resolved plan, so just the length is compared: 16 characters
    // are shown for this machine, as for the host.
    EXPECT_EQ(err.size(), std::string("this machine resolves the session's mods differently from the host (host "
                                      "eeeeeeeeeeeeeeee, here 0123456789abcdef)")
                              .size());
    EXPECT_TRUE(user_selection_intact());
}
