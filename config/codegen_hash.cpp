/*
 * Reduces the translation-relevant part of a GameConfig to one 32-bit number. A small accumulator
 * takes bytes, and everything larger is broken down to bytes in a fixed order. Lists and records
 * are copied and sorted first, then written behind a name and a count, so that moving lines in the
 * configuration file mostly leaves the result alone. The sequence of calls is itself part of the
 * result: renaming a tag, or moving, adding or dropping a call, gives other digests for unchanged
 * configurations.
 */
#include "config/codegen_hash.h"

#include "config/game_config.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

namespace KelvarothV4 {

namespace {

// Running 32-bit hash: each byte is xored in before the multiplication, which wraps modulo 2^32.
// The state depends on all earlier input, so callers must feed items in the same order every time.
class ConfigHash {
public:
    void byte(uint8_t b) { h_ = (h_ ^ b) * 16777619u; }
    void word(uint32_t w) {
        // Low byte first by shifting, so the digest does not depend on the host's byte order:
        // 0x01020304 goes in as 04 03 02 01.
        for (int i = 0; i < 4; ++i) byte(uint8_t(w >> (8 * i)));
    }
    void flag(bool f) { word(f ? 1u : 0u); }
    void tag(std::string_view name) {
        for (char c : name) byte(uint8_t(c));
        // The closing zero marks where the name ends, which keeps a tag such as "cull_slti"
        // distinct from the longer "cull_slti_lower".
        byte(0);
    }
    // Order and duplicates of a function list do not change what is translated.
    void words(std::string_view name, std::vector<uint32_t> list) {
        std::sort(list.begin(), list.end());
        // unique removes only neighbouring equals, so the sort has to come first: {8, 4, 8}
        // becomes {4, 8, 8} and then {4, 8}. The count written below is the one after removal,
        // here 2.
        list.erase(std::unique(list.begin(), list.end()), list.end());
        tag(name);
        word(uint32_t(list.size()));
        for (uint32_t w : list) word(w);
    }
    // Records as word tuples, sorted by their fields in order.
    template <size_t N>
    void records(std::string_view name, std::vector<std::array<uint32_t, N>> list) {
        // Sorting removes the effect of file order, but equal records all stay: a record listed
        // twice is counted and hashed twice.
        std::sort(list.begin(), list.end());
        tag(name);
        word(uint32_t(list.size()));
        for (const auto& r : list)
            for (uint32_t w : r) word(w);
    }
    uint32_t value() const { return h_; }

private:
    uint32_t h_ = 0x8FA669A6u;
};

}  // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c) {
    ConfigHash h;
    // An empty list still writes its tag and a zero count, so each list keeps its own place in the
    // stream.
    h.words("sprite_tag_funcs", c.sprite_tag_funcs);
    h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
    h.words("cull_bias", c.cull_bias_sites);
    h.words("cull_range", c.cull_range_sites);
    h.words("cull_a1", c.cull_a1_sites);
    h.words("cull_screen_x", c.cull_screen_x_sites);
    h.words("cull_slti", c.cull_slti_sites);
    h.words("cull_slti_lower", c.cull_slti_lower_sites);
    h.words("cull_bltz", c.cull_bltz_sites);
    h.words("cull_negsub", c.cull_negsub_sites);
    h.words("cull_vxrange", c.cull_vxrange_sites);
    h.words("cull_depth", c.cull_depth_sites);
    h.words("cull_plane_nx", c.cull_plane_nx_sites);
    h.words("cull_xclip_load", c.cull_xclip_load_sites);
    h.words("cull_nclip_keep", c.cull_nclip_keep_sites);
    h.words("cull_nclip_exact", c.cull_nclip_exact_sites);
    h.words("cull_branch_keep", c.cull_branch_keep_sites);
    h.words("cull_w_imms", c.cull_screen_w_imms);
    h.words("cull_h_imms", c.cull_screen_h_imms);
    h.words("backdrop_x", c.backdrop_x_sites);
    h.words("backdrop_unsquash", c.backdrop_unsquash_funcs);

    // The values under this tag have no names of their own and are identified by position alone.
    h.tag("flags");
    h.flag(c.cull_auto_screen_x);
    h.flag(c.cull_auto_backdrop);
    h.word(c.bg2d_init_func);
    h.word(c.cull_guard_pixels);
    h.word(c.cull_activation_guard_pixels);

    std::vector<std::array<uint32_t, 2>> bounds;
    for (const auto& s : c.signed_x_bound_sites) bounds.push_back({s.address, s.expected});
    h.records("signed_x_bounds", std::move(bounds));

    std::vector<std::array<uint32_t, 3>> keeps;
    for (const auto& s : c.cull_keep_sites) keeps.push_back({s.address, s.expected, uint32_t(s.result)});
    h.records("cull_keep", std::move(keeps));

    std::vector<std::array<uint32_t, 2>> angles;
    for (const auto& s : c.cull_angle_sites) angles.push_back({s.address, s.expected});
    h.records("cull_angle", std::move(angles));

    // Sorted by (address, expected) only; the later fields keep their relative order.
    std::vector<std::array<uint32_t, 8>> cones;
    for (const auto& s : c.aspect_cone_sites)
        cones.push_back({s.address, s.expected, uint32_t(s.cosine_threshold), s.object_reg, s.x_reg, s.z_reg,
                         s.y_reg, s.queue_guard ? 1u : 0u});
    // Two sites with equal address and expected word therefore hash differently when their order
    // in the file is swapped.
    std::stable_sort(cones.begin(), cones.end(), [](const auto& a, const auto& b) {
        return std::tie(a[0], a[1]) < std::tie(b[0], b[1]);
    });
    h.tag("aspect_cone");
    h.word(uint32_t(cones.size()));
    for (const auto& r : cones)
        for (uint32_t w : r) h.word(w);
    // These need no tag or count: the cone count above fixes where the records end, and exactly
    // eight words follow.
    for (uint32_t w : {c.aspect_cone_forward_addr, c.aspect_cone_object_type_offset, c.aspect_cone_object_reg,
                       c.aspect_cone_x_reg, c.aspect_cone_z_reg, c.aspect_cone_y_reg,
                       c.aspect_cone_hysteresis_pixels, c.aspect_cone_queue_reserve})
        h.word(w);
    // The three queue sequences go in as stored, unsorted and without a count, so the position of
    // each element matters.
    for (uint32_t w : c.aspect_cone_queue_count_addrs) h.word(w);
    for (uint32_t w : c.aspect_cone_queue_capacities) h.word(w);
    for (uint32_t w : c.aspect_cone_queue_type_masks) h.word(w);

    std::vector<std::array<uint32_t, 3>> patches;
    // The mask drops the top three address bits, so a patch at 0x80012340 and one at 0xA0012340
    // both hash as 0x00012340.
    for (const auto& p : c.patches) patches.push_back({p.address & 0x1FFFFFFFu, p.expected, p.replacement});
    h.records("instruction_patches", std::move(patches));

    h.tag("load_charge_batch");
    h.flag(c.load_charge_batch);
    // Sorted on a copy, as the configuration is const, but not passed through words(), which would
    // drop repeats: {4, 4} writes a count of 2 and differs from {4}.
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h.word(uint32_t(batch.size()));
    for (uint32_t w : batch) h.word(w);
    return h.value();
}

}  // namespace KelvarothV4
