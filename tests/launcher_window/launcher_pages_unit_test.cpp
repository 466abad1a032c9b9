// The set-up pages' rules without a window: pad-code labels from SDL's names, the Mods page's
// feature list (hidden features, search, stable order), the bulk switch with its undo, package
// search, the integer editor's parse and step grid, and the author line's link pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_widgets.h"
#include "launcher/launcher_model.h"

namespace {

TEST(ControllerPage, PadCodeLabels) {
    struct Case {
        int code;
        const char* want;
    } cases[] = {
        {0, "(unbound)"},       {-3, "(unbound)"},  {1, "a"},         {5, "select"},  // SDL's "back"
        {8, "l3"},              {10, "l1"},         {11, "r1"},       {7, "start"},
        {101, "leftx+"},        {100, "leftx-"},    {107, "righty+"}, {1000, "(unbound)"},
        {1003, "a + b"},        {1000 + (1 << 4) + (1 << 6), "select + start"},
    };
    for (const Case& c : cases) {
        char out[48];
        const int n = settings_pad_label(c.code, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.code;
        EXPECT_EQ(n, int(std::strlen(c.want)));
    }
    // A chord of every button is cut to the caller's 48 bytes, terminated.
    char out[48];
    EXPECT_GT(settings_pad_label(1000 + (1 << 21) - 1, out, sizeof out), 47);
    EXPECT_EQ(std::strlen(out), 47u);
    EXPECT_STREQ(settings_pad_button_label(-1), "button");
}

// A mod provider over a vector of features; feature_enable can be made to fail at one call.
struct FakeMods {
    std::vector<RecompLauncherCModFeature> features;
    int enable_calls = 0, fail_at = -1;
    std::vector<std::string> log;
    RecompLauncherCModProvider table{};

    static FakeMods* self(void* u) { return static_cast<FakeMods*>(u); }
    FakeMods() {
        table.user_data = this;
        table.feature_count = [](void* u) { return int(self(u)->features.size()); };
        table.feature_get = [](void* u, int i, RecompLauncherCModFeature* out) {
            if (i < 0 || i >= int(self(u)->features.size())) return 0;
            *out = self(u)->features[size_t(i)];
            return 1;
        };
        table.feature_enable = [](void* u, const char* pkg, const char* id, int on) {
            FakeMods* f = self(u);
            if (f->enable_calls++ == f->fail_at) return 0;
            for (auto& x : f->features)
                if (!std::strcmp(x.package_id, pkg) && !std::strcmp(x.id, id)) x.enabled = on;
            f->log.push_back(std::string(id) + (on ? "+" : "-"));
            return 1;
        };
        table.error = [](void*) { return "feature is locked"; };
    }
    void add(const char* pkg, const char* id, const char* name, const char* group, int enabled, int hidden = 0,
             int channel = 0) {
        RecompLauncherCModFeature f;
        std::memset(&f, 0, sizeof f);
        std::snprintf(f.package_id, sizeof f.package_id, "%s", pkg);
        std::snprintf(f.id, sizeof f.id, "%s", id);
        std::snprintf(f.name, sizeof f.name, "%s", name);
        std::snprintf(f.group, sizeof f.group, "%s", group);
        f.enabled = enabled;
        f.hidden = hidden;
        f.channel = channel;
        features.push_back(f);
    }
};

struct ModsModel {
    FakeMods mods;
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    ModsModel() {
        std::memset(m.get(), 0, sizeof *m);
        m->mod_provider = &mods.table;
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const ModFeatureListItem& i : mod_feature_list(m.get())) out.push_back(i.feature.id);
        return out;
    }
};

TEST(ModsPage, FeatureListHidesDisabledHiddenOnesSortsStablyAndSearches) {
    ModsModel t;
    t.mods.add("pk.b", "z", "Zoom", "Camera", 1);
    t.mods.add("pk.a", "y", "Zoom", "Camera", 1);    // same group and name: package id decides
    t.mods.add("pk.a", "x", "Zoom", "Camera", 1);    // same package too: feature id decides
    t.mods.add("pk.a", "g", "Alpha", "General", 1);  // "General" and "" are two groups
    t.mods.add("pk.a", "e", "Beta", "", 1);
    t.mods.add("pk.a", "h", "Ghost", "", 0, 1);       // hidden and off: not listed
    t.mods.add("pk.a", "q", "Quick", "Speed", 0, 0, 1);
    EXPECT_EQ(t.ids(), (std::vector<std::string>{"e", "x", "y", "z", "g", "q"}));

    // "exp" finds the experimental feature through the appended channel word only.
    std::snprintf(t.m->mod_search, sizeof t.m->mod_search, "%s", "EXP");
    EXPECT_EQ(t.ids(), (std::vector<std::string>{"q"}));
    std::snprintf(t.m->mod_search, sizeof t.m->mod_search, "%s", "zoo");
    EXPECT_EQ(t.ids(), (std::vector<std::string>{"x", "y", "z"}));

    // Enabling every feature lists the hidden one too.
    t.m->mod_search[0] = '\0';
    set_all_mod_features(t.m.get(), true);
    EXPECT_STREQ(t.m->mod_status, "All mod features enabled. Changes apply on PLAY.");
    EXPECT_EQ(t.ids().size(), 7u);

    t.m->mod_selected_feature = 42;
    mod_feature_list(t.m.get());
    EXPECT_EQ(t.m->mod_selected_feature, 6);
}

TEST(ModsPage, BulkSwitchUndoesEveryChangeWhenOneFails) {
    ModsModel t;
    for (const char* id : {"a", "b", "c", "d"}) t.mods.add("pk", id, id, "", 1);
    t.mods.features[1].enabled = 0;  // already off: not touched
    t.mods.fail_at = 2;              // the third change fails (feature "d")
    set_all_mod_features(t.m.get(), false);
    EXPECT_STREQ(t.m->mod_status, "feature is locked");
    EXPECT_EQ(t.mods.log, (std::vector<std::string>{"a-", "c-", "c+", "a+"}));
    for (const auto& f : t.mods.features) {
        if (std::strcmp(f.id, "b") != 0) {
            EXPECT_EQ(f.enabled, 1) << f.id;
        }
    }
    EXPECT_EQ(t.mods.features[1].enabled, 0);
}

TEST(ModsPage, PackageSearchIsCaseInsensitiveForAsciiOnly) {
    RecompLauncherCModPackage p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.name, sizeof p.name, "%s", "Widescreen HUD");
    std::snprintf(p.id, sizeof p.id, "%s", "kv.wide");
    std::snprintf(p.author, sizeof p.author, "%s", "Zoë");
    EXPECT_TRUE(mod_text_matches("", &p));
    EXPECT_TRUE(mod_text_matches("wIDEscreen hud", &p));
    EXPECT_TRUE(mod_text_matches("KV.WIDE", &p));
    EXPECT_TRUE(mod_text_matches("zoë", &p));
    EXPECT_FALSE(mod_text_matches("ZOË", &p));  // the two bytes of ë are compared as they are
    EXPECT_FALSE(mod_text_matches("hud widescreen", &p));
}

TEST(ModOptions, IntegerParseAndStepGrid) {
    struct Case {
        int64_t typed, min, max, step, want;
    } cases[] = {
        {57, 0, 100, 10, 50}, {250, 0, 100, 10, 100}, {57, 5, 100, 10, 55}, {-9, 0, 100, 10, 0},
        {7, 0, 100, 0, 7},    {7, 0, 100, 1, 7},      {3, 10, 5, 1, 10},    // min above max: min wins
        {INT64_MAX, INT64_MIN, INT64_MAX, 2, INT64_MAX - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mod_integer_commit(c.typed, c.min, c.max, c.step), c.want) << c.typed << " " << c.min << " " << c.step;
    EXPECT_EQ(mod_integer_parse("12abc", -4), -4);
    EXPECT_EQ(mod_integer_parse("", 3), 3);
    EXPECT_EQ(mod_integer_parse("99999999999999999999", 1), 1);
    EXPECT_EQ(mod_integer_parse("-12", 0), -12);
}

TEST(ModOptions, AuthorLineLinksEachNameWhereItFirstOccurs) {
    RecompLauncherCModAuthorLink links[3];
    std::memset(links, 0, sizeof links);
    std::snprintf(links[0].label, sizeof links[0].label, "%s", "Bob");
    std::snprintf(links[0].url, sizeof links[0].url, "%s", "https://b.example");
    std::snprintf(links[1].label, sizeof links[1].label, "%s", "Ann");
    std::snprintf(links[1].url, sizeof links[1].url, "%s", "https://a.example");
    std::snprintf(links[2].label, sizeof links[2].label, "%s", "Carl");  // not in the text: never drawn
    std::snprintf(links[2].url, sizeof links[2].url, "%s", "https://c.example");
    const auto pieces = mod_author_pieces("Ann and Bob", links, 3);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text, "Ann");
    EXPECT_EQ(pieces[0].link, 1);
    EXPECT_EQ(pieces[1].text, " and ");
    EXPECT_EQ(pieces[1].link, -1);
    EXPECT_EQ(pieces[2].text, "Bob");
    EXPECT_EQ(pieces[2].link, 0);
    const auto plain = mod_author_pieces("Ann", nullptr, 0);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].link, -1);
}

}  // namespace
