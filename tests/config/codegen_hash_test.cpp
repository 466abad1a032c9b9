/*
 * Pins down what overlay_codegen_config_hash depends on. The first test rebuilds the hashed bytes
 * of an empty configuration with a local hash and compares the exact value, so tag names, their
 * order and the number of words are all fixed by it. The other tests compare hashes with each
 * other: they vary list order, duplicates, address aliases and single fields, and expect the hash
 * to change or stay. All of them build on empty_config(), so a difference comes from what the test
 * itself sets.
 */
#include "config/codegen_hash.h"
#include "config/game_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace KelvarothV4;

namespace {

// Every list empty and every number 0.
GameConfig empty_config() {
    GameConfig c;
    // These two lists are emptied explicitly instead of trusting the defaults. A leftover entry
    // would alter the count that the first test expects to be 0.
    c.cull_screen_w_imms.clear();
    c.cull_screen_h_imms.clear();
    return c;
}

// The FNV-1a step: xor the byte in, then multiply by the 32-bit FNV prime modulo 2^32. The
// starting value is part of the result, so it has to equal the one in the hash under test.
struct Fnv {
    uint32_t h = 0x8FA669A6u;
    void byte(uint8_t b) { h = (h ^ b) * 16777619u; }
    // Low byte first whatever the host's byte order, so 0x80010000 goes in as 00, 00, 01, 80.
    void word(uint32_t w) {
        for (int i = 0; i < 4; ++i) byte(uint8_t(w >> (8 * i)));
    }
    void tag(const std::string& s) {
        for (char ch : s) byte(uint8_t(ch));
        // The closing zero marks where a tag ends; without it "ab" followed by "c" would feed the
        // same bytes as "a" followed by "bc".
        byte(0);
    }
};

}  // namespace

TEST(CodegenHash, EmptyConfigurationHashesEveryTagAndCount) {
    Fnv f;
    // The order of these tags is part of the expected value. An empty list gives its tag and a
    // count of 0, with no elements after it.
    for (const char* t : {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1",
                          "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub", "cull_vxrange",
                          "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
                          "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x", "backdrop_unsquash"}) {
        f.tag(t);
        f.word(0);
    }
    f.tag("flags");
    // Five words share this one tag, so position alone tells them apart and all five go in even
    // when they are 0.
    for (int i = 0; i < 5; ++i) f.word(0);
    for (const char* t : {"signed_x_bounds", "cull_keep", "cull_angle"}) {
        f.tag(t);
        f.word(0);
    }
    f.tag("aspect_cone");
    f.word(0);
    // These 17 words follow the site count directly, without tags of their own; adding or dropping
    // one changes the expected hash.
    for (int i = 0; i < 17; ++i) f.word(0);
    f.tag("instruction_patches");
    f.word(0);
    f.tag("load_charge_batch");
    f.word(0);
    f.word(0);
    EXPECT_EQ(overlay_codegen_config_hash(empty_config()), f.h);
}

TEST(CodegenHash, ListOrderAndDuplicates) {
    GameConfig a = empty_config(), b = empty_config();
    // Taken as sets, both lists are 0x80010000 and 0x80010004, so neither the order nor the
    // repeated 0x80010004 may show in the hash.
    a.cull_bias_sites = {0x80010000, 0x80010004};
    b.cull_bias_sites = {0x80010004, 0x80010000, 0x80010004};
    EXPECT_EQ(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));

    // The batch list ignores order but counts duplicates.
    a = empty_config();
    b = empty_config();
    a.load_charge_batch_funcs = {1, 2};
    b.load_charge_batch_funcs = {2, 1};
    EXPECT_EQ(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
    b.load_charge_batch_funcs = {2, 1, 1};
    EXPECT_NE(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));

    // Each list carries its tag and count, so moving values between lists matters.
    a = empty_config();
    b = empty_config();
    // Both sides hold the values 5 and 6 overall, and what differs is which list has which.
    // Sorting applies within a list, not across lists.
    a.cull_bias_sites = {5};
    a.cull_range_sites = {6};
    b.cull_bias_sites = {6};
    b.cull_range_sites = {5};
    EXPECT_NE(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
    b = empty_config();
    // The bare values now run 5, 6 on both sides. Counts of 1 and 1 against 2 and 0, and the tag
    // between the lists, keep them apart.
    b.cull_bias_sites = {5, 6};
    EXPECT_NE(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));

    // Site records sort the same whatever their file order.
    a = empty_config();
    b = empty_config();
    a.cull_keep_sites = {{0x80010000, 0x28410001, 1}, {0x80010004, 0x28410001, 0}};
    // Copies a's records in reverse, so a has to be filled first and the two sides differ in order
    // alone.
    b.cull_keep_sites = {a.cull_keep_sites[1], a.cull_keep_sites[0]};
    a.aspect_cone_sites = {{0x80020000, 0x28410300, 768, 4, 5, 6, 7, true}, {0x80020004, 0x0043082A, 5, 1, 2, 3, 4, false}};
    b.aspect_cone_sites = {a.aspect_cone_sites[1], a.aspect_cone_sites[0]};
    EXPECT_EQ(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
}

TEST(CodegenHash, PatchesByPhysicalAddress) {
    GameConfig a = empty_config(), b = empty_config();
    // The two sides differ in ids, notes, order and address segment. Dropping the top three
    // address bits turns 0x80010000 and 0xA0010000 into 0x00010000, and 0x80010004 into
    // 0x00010004, so the same two patches remain.
    a.patches = {{"one", 0x80010000, 1, 2, "note"}, {"two", 0x80010004, 3, 4, ""}};
    b.patches = {{"other", 0x00010004, 3, 4, "x"}, {"three", 0xA0010000, 1, 2, ""}};
    EXPECT_EQ(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
    // The patched word itself does count: this entry no longer equals its partner in a.
    b.patches[0].replacement = 5;
    EXPECT_NE(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));
}

TEST(CodegenHash, EveryTranslationItemCountsAndNothingElse) {
    const uint32_t base = overlay_codegen_config_hash(empty_config());
    struct Change {
        const char* what;
        std::function<void(GameConfig&)> apply;
    };
    // Changes that have to move the hash. Several of them add a record of nothing but zeros, such
    // as {{0, 0}}; the list count going from 0 to 1 is then enough to show it.
    const Change counted[] = {
        {"sprite_tag_funcs", [](GameConfig& c) { c.sprite_tag_funcs = {1}; }},
        {"mod_function_entry_funcs", [](GameConfig& c) { c.mod_function_entry_funcs = {1}; }},
        {"cull_branch_keep_sites", [](GameConfig& c) { c.cull_branch_keep_sites = {1}; }},
        {"cull_screen_w_imms", [](GameConfig& c) { c.cull_screen_w_imms = {0x140}; }},
        {"cull_screen_h_imms", [](GameConfig& c) { c.cull_screen_h_imms = {0xE0}; }},
        {"backdrop_x_sites", [](GameConfig& c) { c.backdrop_x_sites = {1}; }},
        {"backdrop_unsquash_funcs", [](GameConfig& c) { c.backdrop_unsquash_funcs = {1}; }},
        {"cull_auto_screen_x", [](GameConfig& c) { c.cull_auto_screen_x = true; }},
        {"cull_auto_backdrop", [](GameConfig& c) { c.cull_auto_backdrop = true; }},
        {"bg2d_init_func", [](GameConfig& c) { c.bg2d_init_func = 1; }},
        {"cull_guard_pixels", [](GameConfig& c) { c.cull_guard_pixels = 1; }},
        {"cull_activation_guard_pixels", [](GameConfig& c) { c.cull_activation_guard_pixels = 1; }},
        {"signed_x_bound_sites", [](GameConfig& c) { c.signed_x_bound_sites = {{0, 0}}; }},
        {"cull_keep result", [](GameConfig& c) { c.cull_keep_sites = {{0, 0, 1}}; }},
        {"cull_angle_sites", [](GameConfig& c) { c.cull_angle_sites = {{0, 0}}; }},
        {"aspect_cone queue_guard", [](GameConfig& c) { c.aspect_cone_sites = {{0, 0, 0, 0, 0, 0, 0, false}}; }},
        {"aspect_cone_forward_addr", [](GameConfig& c) { c.aspect_cone_forward_addr = 2; }},
        {"aspect_cone_queue_type_masks", [](GameConfig& c) { c.aspect_cone_queue_type_masks[2] = 1; }},
        {"aspect_cone_queue_capacities", [](GameConfig& c) { c.aspect_cone_queue_capacities[0] = 1; }},
        {"patches", [](GameConfig& c) { c.patches = {{"p", 0, 0, 0, ""}}; }},
        {"load_charge_batch", [](GameConfig& c) { c.load_charge_batch = true; }},
        {"load_charge_batch_funcs", [](GameConfig& c) { c.load_charge_batch_funcs = {0}; }},
    };
    for (const Change& ch : counted) {
        // A fresh configuration for each change, so that an earlier change cannot hide one that
        // has no effect.
        GameConfig c = empty_config();
        ch.apply(c);
        EXPECT_NE(overlay_codegen_config_hash(c), base) << ch.what;
    }
    // Changes that have to leave the hash alone. A new field that affects the hash belongs in the
    // table above, one that does not belongs here.
    const Change ignored[] = {
        {"name", [](GameConfig& c) { c.name = "other"; }},
        {"hot_funcs", [](GameConfig& c) { c.hot_funcs = {1}; }},
        {"data_shard_funcs", [](GameConfig& c) { c.data_shard_funcs = {1}; }},
        {"dome_call_sites", [](GameConfig& c) { c.dome_call_sites = {1}; }},
        {"native_wide", [](GameConfig& c) { c.native_wide = false; }},
        {"bg2d_ring_cols", [](GameConfig& c) { c.bg2d_ring_cols = 8; }},
        {"runtime", [](GameConfig& c) { c.runtime.supersampling = 4; }},
        {"patch id and note", [](GameConfig& c) { c.patches = {{"x", 0, 0, 0, "y"}}; }},
    };
    // The last ignored entry can vary a patch's id and note only by adding a patch, which moves
    // the hash by itself. Its reference is therefore this configuration, with the same patch under
    // another id and an empty note.
    GameConfig with_patch = empty_config();
    with_patch.patches = {{"p", 0, 0, 0, ""}};
    const uint32_t patched = overlay_codegen_config_hash(with_patch);
    for (const Change& ch : ignored) {
        GameConfig c = empty_config();
        ch.apply(c);
        EXPECT_EQ(overlay_codegen_config_hash(c), c.patches.empty() ? base : patched) << ch.what;
    }
}
