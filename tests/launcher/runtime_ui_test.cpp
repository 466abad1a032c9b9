/*
 * Drives the runtime settings menu through its C interface and checks both its state and the
 * pixels it draws. A recording host supplies values by key through callbacks, the tests send input
 * or call the menu functions directly, and the results are read from the host's maps, the menu's
 * own fields or a pixel buffer. The menu keeps a raw pointer to the host and calls it even while
 * being destroyed, so the host has to be created first and outlive the menu. An item is reached by
 * opening the menu and then entering its section, the state in which many of the tests begin.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launcher/recomp_runtime_ui.h"

namespace {

// The host side of a menu: values and texts by key, with every callback recorded.
struct Host {
    // Filled by the tests before use and written by the set callbacks. Keys missing from values or
    // texts count as unreadable, and items are enabled unless listed in disabled.
    std::map<std::string, int32_t> values;
    std::map<std::string, std::string> texts;
    std::set<std::string> disabled, unreadable, refuse_set;
    std::vector<std::string> activated;
    // Holds the argument of each open callback in order, so one open and close reads {1, 0}.
    std::vector<int> open_changes;
    int saved = 0;

    static Host* of(void* u) { return static_cast<Host*>(u); }
    // Returns 0 without touching *out when the value cannot be given. The count check comes before
    // operator[], which would otherwise insert a zero for an unknown key.
    static int get(void* u, const RecompRuntimeUiItem* it, int32_t* out) {
        Host* h = of(u);
        if (h->unreadable.count(it->key) || !h->values.count(it->key)) return 0;
        *out = h->values[it->key];
        return 1;
    }
    // A refusal returns before the write, so the stored value stays as it was and a test can tell
    // a refused change from an accepted one.
    static int set(void* u, const RecompRuntimeUiItem* it, int32_t v) {
        Host* h = of(u);
        if (h->refuse_set.count(it->key)) return 0;
        h->values[it->key] = v;
        return 1;
    }
    // Records the key before deciding the result, so a failing action still shows up in activated.
    // The key "fails" is the one that reports failure.
    static int act(void* u, const RecompRuntimeUiItem* it) {
        of(u)->activated.push_back(it->key);
        return std::strcmp(it->key, "fails") != 0;
    }
    static int enabled(void* u, const RecompRuntimeUiItem* it) { return !of(u)->disabled.count(it->key); }
    static void on_saved(void* u) { ++of(u)->saved; }
    static void on_open(void* u, int open) { of(u)->open_changes.push_back(open); }
    // An unknown key returns 0 with buf untouched, which leaves the empty starting text to the
    // menu.
    static int get_text(void* u, const RecompRuntimeUiItem* it, char* buf, size_t cap) {
        Host* h = of(u);
        if (!h->texts.count(it->key)) return 0;
        // strncpy adds no terminator when the text has cap characters or more, so the
        // 200-character text test also shows that the menu ends its buffer itself.
        std::strncpy(buf, h->texts[it->key].c_str(), cap);
        return 1;
    }
    static int set_text(void* u, const RecompRuntimeUiItem* it, const char* text) {
        Host* h = of(u);
        if (h->refuse_set.count(it->key)) return 0;
        h->texts[it->key] = text;
        return 1;
    }

    // Wires the static callbacks to this object through user, so the Host must not move or die
    // while a menu made from the config exists. The value-initialised config leaves the fields not
    // set here zero or null, and tests may override fields on the returned copy.
    RecompRuntimeUiConfig config(const RecompRuntimeUiItem* items, size_t n) {
        RecompRuntimeUiConfig c{};
        c.items = items;
        c.item_count = n;
        c.user = this;
        c.get_value = get;
        c.set_value = set;
        c.activate = act;
        c.is_enabled = enabled;
        c.on_saved = on_saved;
        c.on_open_changed = on_open;
        c.get_text = get_text;
        c.set_text = set_text;
        c.system_id = "psx";
        return c;
    }
};

// Lets unique_ptr call the C destroy function. unique_ptr skips the deleter for a null pointer, so
// a failed creation needs no special handling.
struct MenuDeleter {
    void operator()(RecompRuntimeUi* ui) const { recomp_runtime_ui_destroy(ui); }
};
using Menu = std::unique_ptr<RecompRuntimeUi, MenuDeleter>;

const char* const kLabels3[] = {"Low", "Mid", "High"};
// Leaves out 1 so that a value and its index differ: index 1 means value 2. Code that mixed the
// two up would fail the choice cases.
const int32_t kSparse[] = {0, 2};

// Fills the struct by position, so the order here must match the field order in the header. The
// key serves as the third field too, and the fourth is an empty string. Strings and arrays are
// held by pointer and must outlive the item.
RecompRuntimeUiItem item(const char* key, const char* section, int32_t type, int32_t min = 0, int32_t max = 1,
                         int32_t step = 1, const char* const* labels = nullptr, size_t count = 0,
                         const int32_t* values = nullptr) {
    return RecompRuntimeUiItem{key, section, key, "", type, min, max, step, labels, count, values};
}

// A one-item menu, opened and inside its only section.
struct OneItem {
    Host host;
    RecompRuntimeUiItem it;
    Menu ui;
    // The start value goes in before the menu exists, so it is readable from the first call. The
    // config is taken from the member it, not from the parameter, which may be a temporary.
    explicit OneItem(const RecompRuntimeUiItem& i, int32_t start) : it(i) {
        host.values[i.key] = start;
        const RecompRuntimeUiConfig c = host.config(&it, 1);
        ui.reset(recomp_runtime_ui_create(&c));
        recomp_runtime_ui_open(ui.get());
        recomp_runtime_ui_enter_section(ui.get(), 0);
    }
};

// Covers both halves of a bad item list: a null pointer with count 1, then a valid pointer with
// count 0. The standard builder is refused when its flags and extras together give no items.
TEST(RuntimeUiMenu, CreationRefusesAMissingConfigOrEmptyItemList) {
    Host h;
    const RecompRuntimeUiItem one = item("a", "S", RECOMP_RUNTIME_UI_TOGGLE);
    RecompRuntimeUiConfig c = h.config(nullptr, 1);
    EXPECT_EQ(recomp_runtime_ui_create(nullptr), nullptr);
    EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
    c = h.config(&one, 0);
    EXPECT_EQ(recomp_runtime_ui_create(&c), nullptr);
    RecompRuntimeUiStandardConfig sc{};
    sc.base = h.config(nullptr, 0);
    EXPECT_EQ(recomp_runtime_ui_create_standard(&sc), nullptr);  // no flags, no extras
    EXPECT_EQ(recomp_runtime_ui_create_standard(nullptr), nullptr);
}

// The sections come out as Video {a, c}, Settings {b, d, e} and Audio {f}. A null name, an empty
// name and a literal "Settings" land in the same section, which takes its place from b, the first
// of them.
TEST(RuntimeUiMenu, SectionsAreKeptOnceInFirstOrderAndUnnamedItemsGoUnderSettings) {
    Host h;
    const RecompRuntimeUiItem items[] = {
        item("a", "Video", RECOMP_RUNTIME_UI_TOGGLE), item("b", nullptr, RECOMP_RUNTIME_UI_TOGGLE),
        item("c", "Video", RECOMP_RUNTIME_UI_TOGGLE), item("d", "", RECOMP_RUNTIME_UI_TOGGLE),
        item("e", "Settings", RECOMP_RUNTIME_UI_TOGGLE), item("f", "Audio", RECOMP_RUNTIME_UI_TOGGLE)};
    const RecompRuntimeUiConfig c = h.config(items, 6);
    Menu ui(recomp_runtime_ui_create(&c));
    ASSERT_TRUE(ui);
    ASSERT_EQ(ui->section_count, 3u);
    EXPECT_STREQ(ui->sections[0], "Video");
    EXPECT_STREQ(ui->sections[1], "Settings");
    EXPECT_STREQ(ui->sections[2], "Audio");
    EXPECT_EQ(recomp_runtime_ui_section_item_count(ui.get(), 1), 3u);
    EXPECT_STREQ(recomp_runtime_ui_section_item(ui.get(), 1, 1)->key, "d");
    EXPECT_STREQ(recomp_runtime_ui_section_item(ui.get(), 0, 1)->key, "c");
    // Indexes one past the end, and a null menu, give null or 0 rather than reading outside the
    // arrays.
    EXPECT_EQ(recomp_runtime_ui_section_item(ui.get(), 0, 2), nullptr);
    EXPECT_EQ(recomp_runtime_ui_section_item(ui.get(), 3, 0), nullptr);
    EXPECT_EQ(recomp_runtime_ui_section_item_count(ui.get(), 3), 0u);
    EXPECT_EQ(recomp_runtime_ui_section_item_count(nullptr, 0), 0u);
    EXPECT_EQ(recomp_runtime_ui_section_item(nullptr, 0, 0), nullptr);
}

// All flags give 17 built-in items and the extra makes 18, so the extra's section is the fifth and
// last. The second menu narrows the flags to show the limits and labels taken from the standard
// config.
TEST(RuntimeUiMenu, TheStandardMenuHoldsTheFlaggedItemsInTableOrderThenTheExtras) {
    Host h;
    const RecompRuntimeUiItem extra = item("input.rumble", "Input", RECOMP_RUNTIME_UI_TOGGLE);
    RecompRuntimeUiStandardConfig sc{};
    // The base list stays empty because the items come from the flags and extra_items.
    sc.base = h.config(nullptr, 0);
    sc.flags = RECOMP_RUNTIME_UI_STD_ALL;
    sc.view_mode_flags = 4;  // Adaptive only
    sc.extra_items = &extra;
    sc.extra_item_count = 1;
    Menu ui(recomp_runtime_ui_create_standard(&sc));
    ASSERT_TRUE(ui);
    ASSERT_EQ(ui->config.item_count, 18u);
    const char* keys[] = {"display.fullscreen", "display.window_scale", "display.view_mode",
                          "display.widescreen_hud", "graphics.integer_scale", "graphics.linear_filter",
                          "graphics.texture_filter", "graphics.fmv_filter", "graphics.resolution_scale",
                          "graphics.color_correction", "graphics.lcd_ghosting", "audio.enabled", "audio.volume",
                          "system.resume", "system.save_state", "system.load_state", "system.reset", "input.rumble"};
    for (size_t i = 0; i < 18; ++i) EXPECT_STREQ(ui->config.items[i].key, keys[i]) << i;
    ASSERT_EQ(ui->section_count, 5u);
    EXPECT_STREQ(ui->sections[4], "Input");
    // Native is present without a flag of its own, so bit 4 alone gives two choices. Adaptive
    // keeps the value 2 although it sits at index 1, so the stored value does not depend on which
    // other modes are offered.
    const RecompRuntimeUiItem& view = ui->config.items[2];
    ASSERT_EQ(view.choice_count, 2u);
    EXPECT_STREQ(view.choice_labels[1], "Adaptive");
    EXPECT_EQ(view.choice_values[1], 2);
    EXPECT_EQ(ui->config.items[1].max, 8);  // window scale default
    EXPECT_EQ(ui->config.items[12].step, 5);

    // The same config is reused with other fields. Mode flags 6 is bits 2 and 4, giving Native,
    // the fixed mode and Adaptive. An extra count of 0 drops the extra item even though its
    // pointer is still set.
    sc.flags = RECOMP_RUNTIME_UI_STD_WINDOW_SCALE | RECOMP_RUNTIME_UI_STD_VIEW_MODE;
    sc.view_mode_flags = 6;
    sc.window_scale_max = 3;
    sc.fixed_label = "Wide";
    sc.extra_item_count = 0;
    Menu two(recomp_runtime_ui_create_standard(&sc));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->config.item_count, 2u);
    EXPECT_EQ(two->config.items[0].max, 3);
    ASSERT_EQ(two->config.items[1].choice_count, 3u);
    EXPECT_STREQ(two->config.items[1].choice_labels[0], "Native");
    EXPECT_STREQ(two->config.items[1].choice_labels[1], "Wide");
}

// One row of the adjust table: the item and its start value, the arguments of the call, then the
// value expected in the host. saved stands for three effects that go together: the save callback,
// the "Saved" text and its 90 frames.
struct AdjustCase {
    const char* what;
    RecompRuntimeUiItem it;
    int32_t start;
    int direction, accept, repeat;
    int32_t want;
    bool saved;
};

// The table fixes how the next value is found. A range adds one step in the direction's sign and
// clamps: 3 - 5 = -2 becomes 0, and direction -5 with step 0 moves 4 to 3. A choice moves by index
// and wraps, so with values {0, 2} going forward from 2 gives 0. A result equal to the old value,
// such as 100 + 5 clamped to 100, is not saved.
TEST(RuntimeUiMenu, AdjustStepsEachKindAsItsRulesSay) {
    const AdjustCase cases[] = {
        {"toggle flips", item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0, 1, 0, 0, 1, true},
        {"toggle any non-zero is on", item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 7, -1, 0, 0, 0, true},
        {"toggle ignores repeat", item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0, 1, 0, 1, 0, false},
        {"range steps", item("r", "S", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5), 50, 1, 0, 1, 55, true},
        {"range at max stays, no status", item("r", "S", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5), 100, 1, 0, 0, 100,
         false},
        {"range clamps below", item("r", "S", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5), 3, -1, 0, 0, 0, true},
        {"range step below one is one", item("r", "S", RECOMP_RUNTIME_UI_RANGE, 1, 8, 0), 4, -5, 0, 0, 3, true},
        {"choice with values wraps forward", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, nullptr, 2, kSparse),
         2, 1, 0, 0, 0, true},
        {"choice with values wraps back", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, nullptr, 2, kSparse), 0,
         -1, 0, 0, 2, true},
        {"value not listed counts as index 0",
         item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, nullptr, 2, kSparse), 1, 1, 0, 0, 2, true},
        {"choice without values wraps", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, kLabels3, 3), 2, 1, 0, 0,
         0, true},
        {"choice count 0 uses the range", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 3, 5), 3, -1, 0, 0, 5, true},
        {"choice accept steps forward", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, kLabels3, 3), 0, 1, 1, 0,
         1, true},
        {"choice of no entries does nothing", item("c", "S", RECOMP_RUNTIME_UI_CHOICE, 5, 3), 4, 1, 0, 0, 4, false},
    };
    for (const AdjustCase& k : cases) {
        // A fresh menu and host per row keep the saved count and status of one case out of the
        // next.
        OneItem m(k.it, k.start);
        recomp_runtime_ui_adjust_current(m.ui.get(), k.direction, k.accept, k.repeat);
        EXPECT_EQ(m.host.values[k.it.key], k.want) << k.what;
        EXPECT_EQ(m.host.saved, k.saved ? 1 : 0) << k.what;
        EXPECT_EQ(m.ui->status_frames, k.saved ? 90 : 0) << k.what;
        if (k.saved) {
            EXPECT_STREQ(m.ui->status, "Saved") << k.what;
        }
    }
}

// Three host conditions must each stop a toggle: disabled, unreadable and refused on write. The
// input is still consumed in each, so a blocked item does not let the key press through.
TEST(RuntimeUiMenu, DisabledUnreadableOrRefusedItemsChangeNothingAndShowNoStatus) {
    for (int variant = 0; variant < 3; ++variant) {
        OneItem m(item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0);
        if (variant == 0) m.host.disabled.insert("t");
        if (variant == 1) m.host.unreadable.insert("t");
        if (variant == 2) m.host.refuse_set.insert("t");
        EXPECT_TRUE(recomp_runtime_ui_handle_input(m.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0));
        EXPECT_EQ(m.host.values["t"], 0) << variant;
        EXPECT_EQ(m.host.saved, 0) << variant;
        EXPECT_EQ(m.ui->status_frames, 0) << variant;
    }
    OneItem no_setter(item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0);
    // The menu's own config is changed after creation, which works because the callback is looked
    // up at the time of the adjustment.
    no_setter.ui->config.set_value = nullptr;
    recomp_runtime_ui_adjust_current(no_setter.ui.get(), 1, 1, 0);
    EXPECT_EQ(no_setter.host.values["t"], 0);
    EXPECT_EQ(no_setter.ui->status_frames, 0);
}

// Neither a direction key nor a repeated accept may run an action; the first real accept does.
// Success shows "Done" but does not call the save callback, since no value changed.
TEST(RuntimeUiMenu, ActionsRunOnAcceptOnlyAndSayDoneOnSuccess) {
    OneItem ok(item("go", "S", RECOMP_RUNTIME_UI_ACTION), 0);
    recomp_runtime_ui_handle_input(ok.ui.get(), RECOMP_RUNTIME_UI_INPUT_RIGHT, 1, 0);
    recomp_runtime_ui_handle_input(ok.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 1);
    EXPECT_TRUE(ok.host.activated.empty());
    recomp_runtime_ui_handle_input(ok.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
    ASSERT_EQ(ok.host.activated.size(), 1u);
    EXPECT_STREQ(ok.ui->status, "Done");
    EXPECT_EQ(ok.ui->status_frames, 90);
    EXPECT_EQ(ok.host.saved, 0);

    OneItem bad(item("fails", "S", RECOMP_RUNTIME_UI_ACTION), 0);
    recomp_runtime_ui_handle_input(bad.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
    EXPECT_EQ(bad.host.activated.size(), 1u);
    EXPECT_EQ(bad.ui->status_frames, 0);
}

// Follows a text item from accept, through the edit buffer, to the host. The 200 stored characters
// are cut to the 127 that fit before the terminator.
TEST(RuntimeUiMenu, TextEntryStartsWithTheStoredTextAndCommitsThroughTheHost) {
    OneItem m(item("name", "S", RECOMP_RUNTIME_UI_TEXT), 0);
    m.host.texts["name"] = std::string(200, 'x');
    recomp_runtime_ui_handle_input(m.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 1);  // repeat: no
    EXPECT_FALSE(recomp_runtime_ui_wants_text_input(m.ui.get()));
    recomp_runtime_ui_handle_input(m.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
    EXPECT_TRUE(recomp_runtime_ui_wants_text_input(m.ui.get()));
    EXPECT_EQ(std::strlen(m.ui->text_buffer), 127u);

    EXPECT_TRUE(recomp_runtime_ui_commit_text(m.ui.get(), &m.it, "Ada"));
    EXPECT_EQ(m.host.texts["name"], "Ada");
    EXPECT_STREQ(m.ui->status, "Saved");
    EXPECT_EQ(m.host.saved, 1);
    m.host.refuse_set.insert("name");
    // Cleared by hand, because the 90 frames from the earlier successful commit would hide whether
    // the refused one set a status.
    m.ui->status_frames = 0;
    EXPECT_FALSE(recomp_runtime_ui_commit_text(m.ui.get(), &m.it, "Bob"));
    EXPECT_EQ(m.ui->status_frames, 0);
    EXPECT_FALSE(recomp_runtime_ui_commit_text(nullptr, &m.it, "Bob"));

    // A text the host cannot give starts an empty edit; closing ends the entry.
    m.host.texts.clear();
    recomp_runtime_ui_handle_input(m.ui.get(), RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
    EXPECT_STREQ(m.ui->text_buffer, "");
    recomp_runtime_ui_handle_input(m.ui.get(), RECOMP_RUNTIME_UI_INPUT_MENU, 1, 0);
    EXPECT_FALSE(m.ui->text_entry);
    EXPECT_FALSE(recomp_runtime_ui_is_open(m.ui.get()));

    // Starts with other content so that the empty result proves the function wrote to the buffer
    // even without a menu.
    char buf[4] = "zzz";
    recomp_runtime_ui_current_text(nullptr, &m.it, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    recomp_runtime_ui_current_text(m.ui.get(), &m.it, nullptr, 4);  // no crash
}

// One long walk in which each step depends on the state left by the one before, so steps cannot be
// reordered or removed alone. An open menu consumes the input tried here, including releases and
// unknown codes, while a closed one reacts to a fresh menu press.
TEST(RuntimeUiMenu, InputOpensNavigatesWrapsAndCloses) {
    Host h;
    const RecompRuntimeUiItem items[] = {item("a", "One", RECOMP_RUNTIME_UI_TOGGLE),
                                         item("b", "One", RECOMP_RUNTIME_UI_TOGGLE),
                                         item("c", "Two", RECOMP_RUNTIME_UI_TOGGLE)};
    const RecompRuntimeUiConfig c = h.config(items, 3);
    Menu ui(recomp_runtime_ui_create(&c));
    RecompRuntimeUi* m = ui.get();
    const int MENU = RECOMP_RUNTIME_UI_INPUT_MENU, BACK = RECOMP_RUNTIME_UI_INPUT_BACK,
                 UP = RECOMP_RUNTIME_UI_INPUT_UP, DOWN = RECOMP_RUNTIME_UI_INPUT_DOWN,
                 ACCEPT = RECOMP_RUNTIME_UI_INPUT_ACCEPT;

    EXPECT_FALSE(recomp_runtime_ui_handle_input(nullptr, MENU, 1, 0));
    EXPECT_FALSE(recomp_runtime_ui_handle_input(m, DOWN, 1, 0));  // closed: not consumed
    EXPECT_FALSE(recomp_runtime_ui_handle_input(m, MENU, 1, 1));  // repeat does not open
    EXPECT_FALSE(recomp_runtime_ui_handle_input(m, MENU, 0, 0));
    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, MENU, 1, 0));
    EXPECT_EQ(h.open_changes, std::vector<int>{1});

    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, UP, 1, 0));  // first section -> last
    EXPECT_EQ(m->section, 1u);
    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, DOWN, 1, 0));
    EXPECT_EQ(m->section, 0u);
    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, ACCEPT, 0, 0));  // release: consumed, nothing else
    EXPECT_FALSE(m->in_section);
    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, ACCEPT, 1, 1));  // repeat does not enter
    EXPECT_FALSE(m->in_section);
    recomp_runtime_ui_handle_input(m, ACCEPT, 1, 0);
    EXPECT_TRUE(m->in_section);
    // Section One has two items, so up from item 0 wraps to item 1, and the repeated down wraps
    // back to 0.
    recomp_runtime_ui_handle_input(m, UP, 1, 0);
    EXPECT_EQ(m->item, 1u);
    recomp_runtime_ui_handle_input(m, DOWN, 1, 1);  // repeat still moves
    EXPECT_EQ(m->item, 0u);
    EXPECT_TRUE(recomp_runtime_ui_handle_input(m, 99, 1, 0));  // unknown: consumed
    recomp_runtime_ui_handle_input(m, BACK, 1, 1);  // repeat: ignored
    EXPECT_TRUE(m->in_section);
    // Moves to item 1 first, so that the 0 after going back shows a reset of the cursor and not
    // merely an unchanged value.
    recomp_runtime_ui_handle_input(m, DOWN, 1, 0);
    recomp_runtime_ui_handle_input(m, BACK, 1, 0);
    EXPECT_FALSE(m->in_section);
    EXPECT_EQ(m->item, 0u);
    EXPECT_TRUE(recomp_runtime_ui_is_open(m));
    recomp_runtime_ui_handle_input(m, BACK, 1, 0);
    EXPECT_FALSE(recomp_runtime_ui_is_open(m));
    EXPECT_EQ(h.open_changes, (std::vector<int>{1, 0}));

    // A bad section index inside a section: the item cursor resets.
    recomp_runtime_ui_open(m);
    m->in_section = 1;
    m->section = 7;
    m->item = 3;
    recomp_runtime_ui_handle_input(m, DOWN, 1, 0);
    EXPECT_EQ(m->item, 0u);
    recomp_runtime_ui_enter_section(m, 9);  // out of range: ignored
    EXPECT_EQ(m->section, 7u);
    // Destroying an open menu tells the host it closed.
    ui.reset();
    EXPECT_EQ(h.open_changes, (std::vector<int>{1, 0, 1, 0}));
}

// ---- software renderer ----------------------------------------------------------------------

struct Canvas {
    int w, h;
    std::vector<uint32_t> px;
    Canvas(int width, int height, uint32_t fill = 0xFFFFFFFFu) : w(width), h(height), px(size_t(w) * h, fill) {}
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
    // Pixels of one colour within a rectangle.
    int count(int x0, int y0, int x1, int y1, uint32_t c) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y) == c;
        return n;
    }
};

// Opaque colours compared exactly, so a change to the renderer's palette has to be repeated here.
constexpr uint32_t kPsText = 0xFFE8EBF5, kPsDim = 0xFF7D89A2, kPsAccent = 0xFF2D7CFF, kPsSelection = 0xFF202C45;

// Works the layout out at unit 2. The panel is 244 units, 488 pixels, and (640 - 488) / 2 puts it
// at x 76 to 563. Text starts 8 units further in, at 92, and the first row's text at 38 units, 76,
// with its bar 3 units above at 70.
TEST(RuntimeUiRender, A640By480FrameGetsUnitTwoAndA488PixelPanel) {
    OneItem m(item("audio.volume", "Audio", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5), 40);
    // Returns to the section list, because OneItem starts inside the section and would show the
    // item row instead.
    recomp_runtime_ui_leave_section(m.ui.get());
    Canvas c(640, 480);
    recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), 640, 480, 640 * 4);
    // Darkened outside the panel: 255 * 125 / 255.
    EXPECT_EQ(c.at(10, 240), 0xFF7D7D7Du);
    // Panel 488 wide from x 76: the accent frame two pixels thick on each side.
    EXPECT_EQ(c.at(76, 240), kPsAccent);
    EXPECT_EQ(c.at(77, 240), kPsAccent);
    EXPECT_EQ(c.at(563, 240), kPsAccent);
    EXPECT_EQ(c.at(75, 240), 0xFF7D7D7Du);
    EXPECT_EQ(c.at(564, 240), 0xFF7D7D7Du);
    EXPECT_EQ(c.at(300, 12), kPsAccent);   // top edge at 6u
    EXPECT_EQ(c.at(300, 467), kPsAccent);  // bottom edge ends at height - 6u
    // Inside, blended toward the panel colour: (125 + 14 * panel) / 15 per channel.
    EXPECT_EQ(c.at(80, 200), 0xFF000000u | ((125 + 14 * 0x12) / 15) << 16 | ((125 + 14 * 0x17) / 15) << 8 |
                                  ((125 + 14 * 0x25) / 15));
    // The title "Settings" in accent at (92, 28); the selected section row's bar from y 70.
    EXPECT_GT(c.count(92, 28, 92 + 48 * 2, 28 + 14, kPsAccent), 50);
    EXPECT_EQ(c.at(90, 70), kPsSelection);
    EXPECT_GT(c.count(92, 76, 200, 90, kPsText), 20);  // "Audio", cursor row of an enabled section
    EXPECT_GT(c.count(500, 76, 556, 90, kPsAccent), 5);  // ">" at the right
    // The footer hint in dim text at height - 31u.
    EXPECT_GT(c.count(92, 418, 556, 432, kPsDim), 100);
}

// Three rows cover a disabled item, an off toggle and a choice whose value 9 lies outside its
// three labels. The same menu is then drawn again to run the status countdown from 2 to 0.
TEST(RuntimeUiRender, ItemValuesColoursAndTheStatusCountdown) {
    Host h;
    const RecompRuntimeUiItem items[] = {
        item("on", "S", RECOMP_RUNTIME_UI_TOGGLE), item("off", "S", RECOMP_RUNTIME_UI_TOGGLE),
        item("missing", "S", RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, kLabels3, 3)};
    h.values = {{"on", 1}, {"off", 0}, {"missing", 9}};
    const RecompRuntimeUiConfig cfg = h.config(items, 3);
    Menu ui(recomp_runtime_ui_create(&cfg));
    recomp_runtime_ui_open(ui.get());
    recomp_runtime_ui_enter_section(ui.get(), 0);
    h.disabled.insert("on");
    ui->status_frames = 2;
    std::strcpy(ui->status, "Saved");

    // 200 rows high: unit 1, rows at 38, 53, 68.
    const int W = 320, H = 200;
    Canvas c(W, H, 0xFF000000u);
    recomp_runtime_ui_render_argb8888(ui.get(), c.px.data(), W, H, W * 4);
    // With a width of 320 the panel starts at 38 and values end at 274. They are right-aligned, so
    // a text of n glyphs starts at right - 6n: 12 pixels back for "ON", 18 for "OFF".
    const int X = (W - 244) / 2, right = X + 244 - 8;
    // Cursor row 0 is disabled: label dim, value ("ON", 2 glyphs) in accent.
    EXPECT_EQ(c.count(X + 8, 38, X + 60, 45, kPsText), 0);
    EXPECT_GT(c.count(X + 8, 38, X + 60, 45, kPsDim), 5);
    EXPECT_GT(c.count(right - 12, 38, right, 45, kPsAccent), 5);
    // Row 1: "OFF" in dim text; row 2: "?" for a value that names no choice.
    EXPECT_GT(c.count(right - 18, 53, right, 60, kPsDim), 5);
    EXPECT_EQ(c.count(right - 18, 53, right, 60, kPsAccent), 0);
    EXPECT_GT(c.count(right - 6, 68, right, 75, kPsDim), 3);
    EXPECT_EQ(c.count(right - 12, 68, right - 6, 75, kPsDim), 0);  // one glyph only
    // Status right-aligned at height - 18u, then gone after its frames.
    EXPECT_GT(c.count(right - 30, H - 18, right, H - 11, kPsAccent), 10);
    EXPECT_EQ(ui->status_frames, 1);
    recomp_runtime_ui_render_argb8888(ui.get(), c.px.data(), W, H, W * 4);
    // A new canvas is needed because the earlier draws left status pixels on c, and those would be
    // counted even if this call drew none.
    Canvas d(W, H, 0xFF000000u);
    recomp_runtime_ui_render_argb8888(ui.get(), d.px.data(), W, H, W * 4);
    EXPECT_EQ(ui->status_frames, 0);
    EXPECT_EQ(d.count(right - 30, H - 18, right, H - 11, kPsAccent), 0);
}

// The calls share one white canvas that is checked once at the end, so a single pixel written by
// any of them fails the test. The pitch of 1276 bytes is one pixel short of the 1280 a row needs.
TEST(RuntimeUiRender, NothingIsDrawnForAClosedMenuOrABadFrame) {
    OneItem m(item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0);
    Canvas c(320, 240);
    recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), 320, 240, 320 * 4 - 4);  // pitch too small
    recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), 0, 240, 320 * 4);
    recomp_runtime_ui_render_argb8888(m.ui.get(), nullptr, 320, 240, 320 * 4);
    recomp_runtime_ui_render_argb8888(nullptr, c.px.data(), 320, 240, 320 * 4);
    recomp_runtime_ui_close(m.ui.get());
    recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), 320, 240, 320 * 4);
    EXPECT_EQ(c.count(0, 0, 320, 240, 0xFFFFFFFFu), 320 * 240);
}

// The canvas is 320 pixels wide but the frame 300, which leaves 20 columns by 224 rows, 4480
// pixels, that must keep their fill. The fill's top byte is 0x12, so an alpha of 0xFF shows the
// pixel was written.
TEST(RuntimeUiRender, APitchWiderThanTheRowLeavesThePaddingAlone) {
    OneItem m(item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0);
    const int w = 300, h = 224, stride = 320;
    Canvas c(stride, h, 0x12345678u);
    recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), w, h, stride * 4);
    EXPECT_EQ(c.count(w, 0, stride, h, 0x12345678u), (stride - w) * h);
    EXPECT_EQ(c.at(0, 0) >> 24, 0xFFu);  // written pixels are opaque
}

// The panel has 244 - 16 = 228 pixels for text. The title takes 48, so "V1" with 12 fits beside
// it, while the long subtitle with 36 * 6 = 216 does not and moves from y 14 to y 24, pushing the
// rows down as well.
TEST(RuntimeUiRender, TheSubtitleTakesItsOwnLineWhenBothTextsDoNotFit) {
    for (const bool long_sub : {false, true}) {
        OneItem m(item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), 0);
        m.ui->config.subtitle = long_sub ? "A SUBTITLE FAR TOO LONG FOR ONE LINE" : "V1";
        recomp_runtime_ui_leave_section(m.ui.get());
        Canvas c(256, 224, 0xFF000000u);
        recomp_runtime_ui_render_argb8888(m.ui.get(), c.px.data(), 256, 224, 256 * 4);
        const int X = 6;
        // The selection bar of the first row sits 10u lower when the subtitle moved down.
        const int bar_y = long_sub ? 45 : 35;
        EXPECT_EQ(c.at(X + 10, bar_y), kPsSelection) << long_sub;
        EXPECT_NE(c.at(X + 10, long_sub ? 35 : 55), kPsSelection) << long_sub;
        EXPECT_GT(c.count(X + 8, long_sub ? 24 : 14, X + 244 - 8, long_sub ? 31 : 21, kPsDim), 5) << long_sub;
    }
}

TEST(RuntimeUiRender, TheListScrollsToKeepTheCursorRowVisible) {
    Host h;
    // The strings are all added before items takes their c_str() pointers. Growing the vector
    // afterwards could move them and leave those pointers dangling.
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) keys.push_back("k" + std::to_string(i));
    std::vector<RecompRuntimeUiItem> items;
    for (const std::string& k : keys) items.push_back(item(k.c_str(), "S", RECOMP_RUNTIME_UI_TOGGLE));
    const RecompRuntimeUiConfig cfg = h.config(items.data(), items.size());
    Menu ui(recomp_runtime_ui_create(&cfg));
    recomp_runtime_ui_open(ui.get());
    recomp_runtime_ui_enter_section(ui.get(), 0);
    // Sets the cursor directly instead of sending 29 inputs. With ten rows visible, items 20 to 29
    // are shown and the bar sits at y 38 + 9 * 15 - 3 = 170.
    ui->item = 29;
    // 224 high: (224 - 72) / 15 = 10 rows; the cursor is drawn on the last of them.
    Canvas c(256, 224, 0xFF000000u);
    recomp_runtime_ui_render_argb8888(ui.get(), c.px.data(), 256, 224, 256 * 4);
    EXPECT_EQ(c.at(16, 38 + 9 * 15 - 3), kPsSelection);
    EXPECT_NE(c.at(16, 38 - 3), kPsSelection);
}

// Calls the text routine alone, without a menu, on small canvases filled with 0 so that a written
// pixel stands out. The colour is passed without alpha and comes out opaque.
TEST(RuntimeUiRender, DrawTextUpperCasesSkipsHighBytesAndStopsAtTheLimit) {
    Canvas a(64, 16, 0), b(64, 16, 0);
    recomp_runtime_ui_draw_text(a.px.data(), 64, 16, 64 * 4, 0, 0, 2, 0xFF0000, "a", 64);
    // The literal is split because a hex escape takes in as many hex digits as follow, and the A
    // would become part of it.
    recomp_runtime_ui_draw_text(b.px.data(), 64, 16, 64 * 4, 0, 0, 2, 0xFF0000, "\xC3" "A", 64);
    EXPECT_EQ(a.px, b.px);
    // "A" at scale 2: its top row is columns 1..3, each a 2x2 square.
    EXPECT_EQ(a.at(0, 0), 0u);
    // At scale 2, columns 1 to 3 cover x 2 to 7 and the top row covers y 0 and 1, so (2, 0) and
    // (7, 1) are opposite corners of the lit area and x 8 is already clear.
    EXPECT_EQ(a.at(2, 0), 0xFFFF0000u);
    EXPECT_EQ(a.at(7, 1), 0xFFFF0000u);
    EXPECT_EQ(a.at(8, 0), 0u);
    // Stops before a character whose width would pass the limit: "AB" with limit 10 draws "A" only.
    Canvas c(64, 16, 0);
    // B would start at x 6 and its five columns would end at 11, past the limit of 10, so it is
    // left out whole rather than cut.
    recomp_runtime_ui_draw_text(c.px.data(), 64, 16, 64 * 4, 0, 0, 1, 0xFFFFFF, "AB", 10);
    EXPECT_EQ(c.count(6, 0, 12, 7, 0xFFFFFFFFu), 0);
    EXPECT_GT(c.count(0, 0, 5, 7, 0xFFFFFFFFu), 0);
    // A character outside the table draws the fallback box; drawing off the frame is clipped.
    Canvas d(8, 8, 0);
    recomp_runtime_ui_draw_text(d.px.data(), 8, 8, 8 * 4, 0, 0, 1, 0xFFFFFF, "~", 8);
    // The box is an outline of 5 by 7: five pixels on the top row, five on the bottom, and two
    // sides for the five rows between, 20 in all.
    EXPECT_EQ(d.count(0, 0, 5, 7, 0xFFFFFFFFu), 5 + 5 + 5 * 2);
    // At scale 3 the glyph is 15 by 21 pixels and starts at x -3, y 5, so it crosses the left,
    // right and bottom edges of the 8 by 8 frame.
    recomp_runtime_ui_draw_text(d.px.data(), 8, 8, 8 * 4, -3, 5, 3, 0xFFFFFF, "W", 100);  // no crash
}

}  // namespace
