// The host's netplay callback table: the slot order, which slots are offered, the match options'
// clamps, the chat line cleaning, refusals outside a lobby and the launch record's mapping to
// the session driver's settings.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "host/netplay_lobby.h"
#include "mods/runtime/mod_netplay.h"
#include "netplay/lobby/psx_lobby.h"
#include "tests/mods/runtime_fixture.h"

namespace {

using kv::host::g_lnch_netplay_callbacks;

// Pins the table's binary layout and which entries are filled. Offsets are counted in pointer
// widths: default_url sits one pointer in, so slot n lives at word n + 1, and create at 13 * p is
// slot 12. Inserting, removing or reordering a member shifts these offsets and breaks the test.
TEST(NetplayCallbacks, SlotOrderAndOfferedSlots) {
    constexpr size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, default_url), 1 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, create), 13 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, connecting), 45 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, push_match_caps), 56 * p);
    EXPECT_EQ(offsetof(RecompLauncherCNetplayCallbacks, seat_move_self), 64 * p);
    EXPECT_EQ(sizeof(RecompLauncherCNetplayCallbacks), 89 * p);
    kv::host::netplay_callbacks_install();
    // Reading the struct as a pointer array relies on the size check above: 89 words are the one
    // ahead of default_url plus slots 0 to 87.
    const void* const* slots = reinterpret_cast<const void* const*>(&g_lnch_netplay_callbacks);
    for (int slot = 0; slot <= 87; ++slot) {
        // The comparison below works both ways: slots 52 to 54, 61 and 62 must be null, and a null
        // in another slot fails just as a filled one here does.
        const bool empty = (slot >= 52 && slot <= 54) || slot == 61 || slot == 62;
        EXPECT_EQ(slots[slot + 1] == nullptr, empty) << "slot " << slot;
    }
    EXPECT_EQ(g_lnch_netplay_callbacks.user, nullptr);
}

TEST(NetplayCallbacks, OptionsClampAndRefusalsOutsideALobby) {
    kv::host::netplay_callbacks_install();
    auto& t = g_lnch_netplay_callbacks;
    // The refusals further down depend on not being in a lobby, so the connection is dropped
    // before anything is called.
    psx_lobby_disconnect();
    struct {
        void (*set)(void*, int);
        int (*get)(void*);
        // Each row writes `in` through the setter and expects `out` from the matching getter.
        // Input delay is held to 2..20 (1 becomes 2, 25 becomes 20, 7 passes), prediction to
        // 2..16, and a rollback of 5 reads back as the flag 1.
        int in, out;
    } clamps[] = {
        {t.input_delay_set, t.input_delay_get, 1, 2},         {t.input_delay_set, t.input_delay_get, 25, 20},
        {t.input_delay_set, t.input_delay_get, 7, 7},         {t.input_prediction_set, t.input_prediction_get, 40, 16},
        {t.input_prediction_set, t.input_prediction_get, 0, 2}, {t.rollback_set, t.rollback_get, 5, 1},
        {t.force_turn_set, t.force_turn_get, 1, 1},           {t.force_turn_set, t.force_turn_get, 0, 0},
    };
    for (auto& c : clamps) {
        c.set(nullptr, c.in);
        EXPECT_EQ(c.get(nullptr), c.out) << c.in;
    }
    EXPECT_EQ(t.chat_send(nullptr, "\x01\x02\r"), -1);
    EXPECT_EQ(t.chat_send(nullptr, "hi"), -1);  // not in a lobby
    EXPECT_EQ(t.server_chat_send(nullptr, "hi"), -1);
    EXPECT_EQ(t.kick_member(nullptr, 1), -1);
    EXPECT_EQ(t.move_member(nullptr, 1, 1), -1);
    EXPECT_EQ(t.allow_spectators_set(nullptr, 1), -1);
    EXPECT_EQ(t.lobby_max_slots(nullptr), 0);
    EXPECT_EQ(t.spectator_slot(nullptr, 0), -1);
    EXPECT_EQ(t.online_count(nullptr), 0);
    // LAN joins: an empty key is refused, an address that is no IPv4 has no lobby.
    char bind[64] = "";
    // The buffer goes in empty and comes back holding the default bind address although the key is
    // refused. The second join then receives that filled buffer, and its -3 keeps a bad address
    // distinct from the -1 of an empty key.
    EXPECT_EQ(t.join(nullptr, "lan:", "", bind), -1);
    EXPECT_STREQ(bind, "0.0.0.0:7778");
    EXPECT_EQ(t.join(nullptr, "lan:nowhere:7777", "", bind), -3);
    EXPECT_EQ(t.in_lobby(nullptr), 0);
    RecompLauncherCNetplayMember m{};
    EXPECT_EQ(t.member_get(nullptr, 0, &m), 0);
    EXPECT_EQ(t.member_get(nullptr, -1, &m), 0);
    RecompLauncherCNetplayLaunch l{};
    EXPECT_EQ(t.fill_launch(nullptr, &l), 0);
    EXPECT_EQ(l.valid, 0);
}

TEST(NetplayCallbacks, LaunchRecordBecomesTheMatchSettings) {
    RecompLauncherCNetplayLaunch l{};
    PsxNetplayConfig cfg{};
    // A zeroed record has valid == 0 and must be refused; the same record converts once valid is
    // set and the fields are filled.
    EXPECT_FALSE(kv::host::netplay_config_from_launch(l, &cfg));
    l.valid = 1;
    l.local_slot = 1;
    // With -1 here the resulting slot is still 1, taken from local_slot.
    l.input_player = -1;
    std::strcpy(l.bind, "0.0.0.0:0");
    std::strcpy(l.peer, "127.0.0.1:9100");
    // A session id of 0 does not pass through: the settings come out with session 1.
    l.session_id = 0;
    l.input_delay = 4;
    l.input_prediction = 8;
    l.slot_count = 2;
    l.player_count = 2;
    // Bits 0 and 1 mark slots 0 and 1 as occupied, which agrees with the slot count of 2 and
    // arrives as occupied_mask 3.
    l.slot_mask = 3;
    l.force_input_relay = 1;
    ASSERT_TRUE(kv::host::netplay_config_from_launch(l, &cfg));
    EXPECT_EQ(cfg.enabled, 1);
    EXPECT_EQ(cfg.slot, 1);
    EXPECT_EQ(cfg.session, 1u);
    EXPECT_EQ(cfg.delay, 4);
    EXPECT_EQ(cfg.force_input_relay, 1);
    EXPECT_EQ(cfg.occupied_mask, 3u);
    EXPECT_STREQ(cfg.peer, "127.0.0.1:9100");
    EXPECT_STREQ(cfg.bind, "0.0.0.0:0");
}

}  // namespace

namespace {

// Installed packages as a provider lists them: id, selected version, other versions, status.
struct FakePkg {
    // The strings are borrowed, not copied, so they must outlive g_pkgs; the tests use literals.
    const char* id;
    const char* version;
    std::vector<const char*> versions;
    // Null means the package has no status, while an empty string means it has one without text.
    // The two lead to different verdicts.
    const char* status;
};
// Kept at namespace scope because the provider's callbacks are lambdas without captures and ignore
// their context argument. They read the list when called, so it can be filled before or after the
// provider is built.
std::vector<FakePkg> g_pkgs;

RecompLauncherCModProvider fake_provider() {
    RecompLauncherCModProvider p{};
    p.package_count = [](void*) { return int(g_pkgs.size()); };
    // An index out of range returns 0 and leaves `out` untouched.
    p.package_get = [](void*, int i, RecompLauncherCModPackage* out) {
        if (i < 0 || i >= int(g_pkgs.size())) return 0;
        std::snprintf(out->id, sizeof out->id, "%s", g_pkgs[size_t(i)].id);
        std::snprintf(out->version, sizeof out->version, "%s", g_pkgs[size_t(i)].version);
        // The flag is reported apart from the text, so "" gives has_status 1 with an empty
        // status_text.
        out->has_status = g_pkgs[size_t(i)].status != nullptr;
        std::snprintf(out->status_text, sizeof out->status_text, "%s",
                      g_pkgs[size_t(i)].status ? g_pkgs[size_t(i)].status : "");
        return 1;
    };
    p.version_count = [](void*, const char* id) {
        for (const FakePkg& f : g_pkgs)
            if (std::strcmp(f.id, id) == 0) return int(f.versions.size());
        return 0;
    };
    // Finds the package by id first, then treats `i` as an index into that package's own versions;
    // an unknown id or a bad index gives 0.
    p.version_get = [](void*, const char* id, int i, RecompLauncherCModVersion* out) {
        for (const FakePkg& f : g_pkgs)
            if (std::strcmp(f.id, id) == 0 && i >= 0 && i < int(f.versions.size())) {
                std::snprintf(out->version, sizeof out->version, "%s", f.versions[size_t(i)]);
                return 1;
            }
        return 0;
    };
    return p;
}

// For "bigheads" the selected version is 1.2, yet 1.0 is usable because it is among the installed
// versions, and an empty version accepts the package as it is. "remix" 3.0 is in neither place and
// is a mismatch. "hud" has a status without text and gets the general message, whereas "voices"
// has its own text passed on.
TEST(NetplayCallbacks, LobbyModPackagesAreJudgedAgainstTheInstalledOnes) {
    g_pkgs = {{"bigheads", "1.2", {"1.0", "1.2"}, nullptr},
              {"remix", "2.0", {"2.0"}, nullptr},
              {"hud", "1.0", {"1.0"}, ""},
              {"voices", "1.0", {"1.0"}, "built for another dump"}};
    const RecompLauncherCModProvider p = fake_provider();
    struct Case {
        const char* id;
        const char* version;
        int usable;
        const char* status;
    } cases[] = {
        {"bigheads", "1.2", 1, ""},
        {"bigheads", "1.0", 1, ""},  // another installed version
        {"bigheads", "", 1, ""},
        {"remix", "3.0", 0, "version mismatch"},
        {"missing", "1.0", 0, "not installed"},
        {"", "1.0", 0, ""},
        {"hud", "1.0", 0, "does not match your game image"},
        {"voices", "1.0", 0, "built for another dump"},
    };
    for (const Case& c : cases) {
        // The stale text shows that the buffer is rewritten in every case, including the usable
        // ones that must leave it empty.
        char status[96] = "stale";
        EXPECT_EQ(kv::host::lobby_mod_package_usable(&p, c.id, c.version, status, sizeof status), c.usable) << c.id;
        EXPECT_STREQ(status, c.status) << c.id;
    }
    char status[96];
    // Without a provider, a package counts as not installed.
    EXPECT_EQ(kv::host::lobby_mod_package_usable(nullptr, "bigheads", "1.2", status, sizeof status), 0);
    EXPECT_STREQ(status, "not installed");
}

// The lobby's mod plan written from the enabled features: packages once each, feature texts
// with their option values, the portable fingerprint, and the refusals.
class LobbyModPlan : public mod_test::RuntimeTest {};

TEST_F(LobbyModPlan, EnabledFeaturesBecomeTheCapsPlan) {
    // Package p has three features, none on by default. Only "a" has options, n with default 1 and
    // m with default 2, so the plan text can show a default beside a changed value.
    add("p", "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"b\"\nname = \"B\"\n"
             "[[feature]]\nid = \"c\"\nname = \"C\"\n"
             "[[option]]\nfeature = \"a\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
             "[[option]]\nfeature = \"a\"\nid = \"m\"\nlabel = \"M\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 2\n");
    add("q", mod_test::kFeatureOn);
    ASSERT_TRUE(init());
    PsxLobbyMatchCaps caps{};
    // Leftovers in the record must be replaced, not added to: the count goes from 3 to 1.
    std::snprintf(caps.mod_plan_fp, sizeof caps.mod_plan_fp, "stale");
    caps.mod_count = 3;
    // q's feature is on by default; nothing of p yet.
    ASSERT_TRUE(kv::host::qe_np_fill_caps_mod_plan(&caps));
    ASSERT_EQ(caps.mod_count, 1);
    EXPECT_STREQ(caps.mods[0].id, "q");
    EXPECT_STREQ(caps.mods[0].ver, "1.0.0");
    EXPECT_STREQ(caps.mods[0].feats, "f");

    std::string err;
    // Feature "b" stays off, so its absence from the text below shows that only enabled features
    // are written.
    ASSERT_TRUE(state().manager.set_feature_enabled("p", "a", true, &err)) << err;
    ASSERT_TRUE(state().manager.set_feature_enabled("p", "c", true, &err)) << err;
    ASSERT_TRUE(state().manager.set_feature_option("p", "a", "m", "7", &err)) << err;
    ASSERT_TRUE(kv::host::qe_np_fill_caps_mod_plan(&caps));
    ASSERT_EQ(caps.mod_count, 2);
    // The order of packages in the plan is not relied on, so p is looked up by id.
    const PsxLobbyModPkg& p = std::string(caps.mods[0].id) == "p" ? caps.mods[0] : caps.mods[1];
    // Features are separated by commas, options follow "=" and are joined by "+", and "~" stands
    // between an option and its value. Here n keeps 1, m was set to 7, and "c" has no options.
    EXPECT_STREQ(p.feats, "a=n~1+m~7,c");
    EXPECT_STREQ(caps.mod_plan_fp, KelvarothV4::mod_runtime_plan_fingerprint_portable().substr(0, 71).c_str());
    // Two empty strings would also pass the comparison above, so the fingerprint must be shown to
    // exist.
    EXPECT_NE(caps.mod_plan_fp[0], '\0');

    // Nothing enabled: a vanilla plan, no fingerprint.
    for (const char* f : {"a", "c"}) ASSERT_TRUE(state().manager.set_feature_enabled("p", f, false, &err)) << err;
    ASSERT_TRUE(state().manager.set_feature_enabled("q", "f", false, &err)) << err;
    // An empty plan is a success, not a refusal, and it must clear the two packages and the
    // fingerprint left by the previous call.
    ASSERT_TRUE(kv::host::qe_np_fill_caps_mod_plan(&caps));
    EXPECT_EQ(caps.mod_count, 0);
    EXPECT_STREQ(caps.mod_plan_fp, "");
}

TEST_F(LobbyModPlan, ThirteenModsAreRefused) {
    // Creates m10 to m22, thirteen distinct ids with one enabled feature each.
    for (int i = 0; i < 13; ++i) add("m" + std::to_string(10 + i), mod_test::kFeatureOn);
    ASSERT_TRUE(init());
    PsxLobbyMatchCaps caps{};
    // Too many mods refuse the plan as a whole: the count stays 0 instead of listing those that
    // would fit, and no fingerprint is given.
    EXPECT_FALSE(kv::host::qe_np_fill_caps_mod_plan(&caps));
    EXPECT_EQ(caps.mod_count, 0);
    EXPECT_STREQ(caps.mod_plan_fp, "");
}

}  // namespace
