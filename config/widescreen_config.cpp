/*
 * Copies the [widescreen] table of a parsed TOML document into a GameConfig the caller already
 * owns, checking ranges, paired keys and MIPS instruction words on the way. Control enters at
 * read_widescreen_tables, which wraps the config and the path text in a short-lived Reader; its
 * top method handles the flat keys and then descends into the nested tables. An absent nested
 * table is skipped and leaves its fields as the caller set them. A broken rule throws, and because
 * values are stored while reading goes on, a throw can leave the config partly filled.
 */
#include "config/widescreen_config.h"

#include "config/config_helpers.h"
#include "config/config_helpers_toml.h"
#include "config/game_config.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

namespace KelvarothV4 {

using config_detail::has_key;
using config_detail::read_hex;
using config_detail::read_hex_list;

namespace {

// Drops the top three address bits, so the cached, uncached and physical forms of one MIPS address
// compare equal: 0x80012340, 0xA0012340 and 0x00012340 all give 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// As kPhysMask, but the low two bits go too, which reduces an address to its instruction word.
constexpr uint32_t kSiteMask = 0x1FFFFFFCu;

// Nothing is added to the text, so a caller that wants the file named must put the path in the
// message itself.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// An absent key leaves the field untouched, which keeps the default or an earlier value. A value
// that is not a boolean throws from toml::find, not through fail.
void read_bool(const toml::value& t, const char* key, bool& field) {
    if (has_key(t, key)) field = toml::find<bool>(t, key);
}

// The key must exist, as toml::find throws otherwise; callers with an optional key test has_key
// first. The full 64 bits are returned so that range checks run before any narrowing cast.
int64_t int_key(const toml::value& t, const char* key) { return toml::find<int64_t>(t, key); }

// Negative numbers compare as huge ones, as the bounds are unsigned.
bool at_most(int64_t v, uint64_t limit) { return uint64_t(v) <= limit; }

// Holds references and owns nothing, so the path text and the config must outlive it. The path
// serves error messages alone.
struct Reader {
    const std::string& path;
    GameConfig& cfg;

    void widescreen(const toml::value& w) {
        if (has_key(w, "sprite_tag_funcs"))
            cfg.sprite_tag_funcs = read_hex_list(w, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
        if (has_key(w, "sprite_anchor_addr"))
            cfg.sprite_anchor_addr = read_hex(w, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
        // Tests the merged config, not just this table, so an anchor already in cfg satisfies the
        // rule. An anchor written as 0 counts as not set.
        if (cfg.sprite_anchor_addr == 0 && !cfg.sprite_tag_funcs.empty())
            fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path));
        read_bool(w, "hud_sprt_squash", cfg.hud_sprt_squash);
        read_bool(w, "auto_ui_squash", cfg.auto_ui_squash);
        read_bool(w, "full_2d", cfg.full_2d);
        read_bool(w, "gte_game_mode", cfg.gte_game_mode);
        read_bool(w, "precise_nclip", cfg.precise_nclip);

        const bool has_state = has_key(w, "gameplay_state_addr");
        const bool has_values = has_key(w, "gameplay_state_values");
        // The two flags differ exactly when one key is present without the other; both or neither
        // is fine.
        if (has_state != has_values)
            fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together",
                             path));
        if (has_state) {
            cfg.gameplay_state_addr = read_hex(w, "gameplay_state_addr", "widescreen.gameplay_state_addr");
            cfg.gameplay_state_values =
                read_hex_list(w, "gameplay_state_values", "widescreen.gameplay_state_values");
            // An empty list has to be refused separately, because the pairing test above looks at
            // the presence of the key and not at its contents.
            if (cfg.gameplay_state_values.empty())
                fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path));
        }

        read_bool(w, "native_wide", cfg.native_wide);
        read_bool(w, "nw_hud_corners", cfg.nw_hud_corners);
        const bool has_lo = has_key(w, "nw_left_hud_packet_lo");
        const bool has_hi = has_key(w, "nw_left_hud_packet_hi");
        if (has_lo != has_hi)
            fail(fmt::format(
                "{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", path));
        if (has_lo) {
            cfg.nw_left_hud_packet_lo = read_hex(w, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
            cfg.nw_left_hud_packet_hi = read_hex(w, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
            // The comparison is strict, so equal bounds are refused as well: lo 0x1000 with hi
            // 0x1000 fails, hi 0x1001 passes.
            if (!(cfg.nw_left_hud_packet_lo < cfg.nw_left_hud_packet_hi))
                fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path));
        }
        read_bool(w, "nw_backdrop", cfg.nw_backdrop);
        read_bool(w, "clear_reveal", cfg.clear_reveal);
        read_bool(w, "nw_flat_backdrop", cfg.nw_flat_backdrop);
        read_bool(w, "nw_phase_backdrop", cfg.nw_phase_backdrop);
        read_bool(w, "nw_textured_edges", cfg.nw_textured_edges);
        if (has_key(w, "nw_textured_edge_scale")) {
            int64_t v = int_key(w, "nw_textured_edge_scale");
            // Zero is accepted as a value apart from the range, so 0, 100 and 400 pass while 99,
            // 401 and -1 fail. The check precedes the cast to 32 bits, which could otherwise turn
            // a huge number into an acceptable one.
            if (v != 0 && (v < 100 || v > 400))
                fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path));
            cfg.nw_textured_edge_scale = int32_t(v);
        }
        read_bool(w, "nw_full_mirror", cfg.nw_full_mirror);
        if (has_key(w, "signed_x_bound")) signed_bounds(toml::find(w, "signed_x_bound"));
        read_bool(w, "offer", cfg.widescreen_offer);
        read_bool(w, "offer_ultrawide", cfg.offer_ultrawide);
        read_bool(w, "adaptive_view", cfg.adaptive_view);

        if (has_key(w, "cull")) cull(toml::find(w, "cull"));
        if (has_key(w, "bg2d")) bg2d(toml::find(w, "bg2d"));
        if (has_key(w, "backdrop")) {
            const toml::value& b = toml::find(w, "backdrop");
            // Assignment replaces whatever list the config held, unlike the site lists in cull(),
            // which are appended to.
            if (has_key(b, "x_sites")) cfg.backdrop_x_sites = read_hex_list(b, "x_sites", "widescreen.backdrop.x_sites");
            if (has_key(b, "unsquash_funcs"))
                cfg.backdrop_unsquash_funcs =
                    read_hex_list(b, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
        }
        if (has_key(w, "dome")) {
            const toml::value& d = toml::find(w, "dome");
            if (has_key(d, "call_sites"))
                cfg.dome_call_sites = read_hex_list(d, "call_sites", "widescreen.dome.call_sites");
        }
    }

    // Reads an array of tables, one site per entry. The duplicate set lives for this call, so it
    // compares entries of this list with each other and not with other site lists.
    void signed_bounds(const toml::value& list) {
        std::set<uint32_t> seen;
        for (const toml::value& e : list.as_array()) {
            WidescreenSignedBoundSite s;
            s.address = read_hex(e, "address", "widescreen.signed_x_bound.address");
            s.expected = read_hex(e, "expected", "widescreen.signed_x_bound.expected");
            // The top six bits are the MIPS opcode, and 0x0F there is LUI. 0x3C028001 masks to
            // 0x3C000000 and passes; 0x24020001 masks to 0x24000000 and fails.
            if ((s.expected & 0xFC000000u) != 0x3C000000u)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI", path));
            // insert() reports false in .second when the masked address is already there, so
            // 0x80012340 and 0xA0012340 are caught as one site. The message shows the address as
            // read, unmasked.
            if (!seen.insert(s.address & kPhysMask).second)
                fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, s.address));
            cfg.signed_x_bound_sites.push_back(s);
        }
    }

    void cull(const toml::value& c) {
        // Pairs a key name with a pointer to the config member that receives it. A further plain
        // address list needs one more row in the table below, and no new reading code.
        struct ListKey {
            const char* key;
            std::vector<uint32_t> GameConfig::*field;
        };
        static const ListKey kLists[] = {
            {"bias_sites", &GameConfig::cull_bias_sites},
            {"range_sites", &GameConfig::cull_range_sites},
            {"a1_sites", &GameConfig::cull_a1_sites},
            {"screen_x_sites", &GameConfig::cull_screen_x_sites},
            {"slti_sites", &GameConfig::cull_slti_sites},
            {"slti_lower_sites", &GameConfig::cull_slti_lower_sites},
            {"bltz_sites", &GameConfig::cull_bltz_sites},
            {"negsub_sites", &GameConfig::cull_negsub_sites},
            {"vxrange_sites", &GameConfig::cull_vxrange_sites},
            {"depth_sites", &GameConfig::cull_depth_sites},
            {"plane_nx_sites", &GameConfig::cull_plane_nx_sites},
            {"xclip_load_sites", &GameConfig::cull_xclip_load_sites},
            {"nclip_keep_sites", &GameConfig::cull_nclip_keep_sites},
            {"nclip_exact_sites", &GameConfig::cull_nclip_exact_sites},
            {"branch_keep_sites", &GameConfig::cull_branch_keep_sites},
        };
        for (const ListKey& l : kLists) {
            if (!has_key(c, l.key)) continue;
            // Values are added behind those already in the vector, without a duplicate check. The
            // parentheses around cfg.*l.field are required, since the call would otherwise bind
            // before the member pointer.
            for (uint32_t v : read_hex_list(c, l.key, fmt::format("widescreen.cull.{}", l.key)))
                (cfg.*l.field).push_back(v);
        }
        if (has_key(c, "keep")) keep_sites(toml::find(c, "keep"));
        if (has_key(c, "angle")) angle_sites(toml::find(c, "angle"));
        if (has_key(c, "aspect_cone")) aspect_cone(toml::find(c, "aspect_cone"));
        if (has_key(c, "guard_pixels")) {
            int64_t v = int_key(c, "guard_pixels");
            // at_most also rejects negatives: -1 becomes 2^64 - 1 in the unsigned comparison. The
            // cast below is therefore exact.
            if (!at_most(v, 256)) fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", path));
            cfg.cull_guard_pixels = uint32_t(v);
        }
        if (has_key(c, "activation_guard_pixels")) {
            int64_t v = int_key(c, "activation_guard_pixels");
            if (!at_most(v, 256))
                fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path));
            cfg.cull_activation_guard_pixels = uint32_t(v);
        }
        // These immediate lists replace the config's earlier contents, where the site lists above
        // extend them.
        if (has_key(c, "screen_w_imms"))
            cfg.cull_screen_w_imms = read_hex_list(c, "screen_w_imms", "widescreen.cull.screen_w_imms");
        if (has_key(c, "screen_h_imms"))
            cfg.cull_screen_h_imms = read_hex_list(c, "screen_h_imms", "widescreen.cull.screen_h_imms");
        read_bool(c, "auto_screen_x", cfg.cull_auto_screen_x);
        read_bool(c, "auto_backdrop", cfg.cull_auto_backdrop);
    }

    // Accepts set-on-less-than instructions, whose outcome is 0 or 1, and stores the outcome
    // wanted for each site.
    void keep_sites(const toml::value& list) {
        std::set<uint32_t> seen;
        for (const toml::value& e : list.as_array()) {
            WidescreenCullKeepSite s;
            s.address = read_hex(e, "address", "widescreen.cull.keep.address");
            s.expected = read_hex(e, "expected", "widescreen.cull.keep.expected");
            int64_t result = int_key(e, "result");
            // The mask leaves out the lowest opcode bit, so opcodes 0x0A (SLTI) and 0x0B (SLTIU)
            // both match: 0x2C620010 masks to 0x28000000.
            const bool slti = (s.expected & 0xF8000000u) == 0x28000000u;
            // Opcode 0 with function 0x2A or 0x2B, as the lowest function bit is ignored.
            // 0x0043102B (SLTU) masks to 0x2A and passes.
            const bool slt = (s.expected & 0xFC00003Eu) == 0x2Au;
            if (!slti && !slt)
                fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
            if (!at_most(result, 1)) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
            s.result = int32_t(result);
            if (!seen.insert(s.address & kPhysMask).second)
                fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, s.address));
            cfg.cull_keep_sites.push_back(s);
        }
    }

    // Accepts instructions that load a small positive constant into a register by adding it to
    // register zero.
    void angle_sites(const toml::value& list) {
        std::set<uint32_t> seen;
        for (const toml::value& e : list.as_array()) {
            WidescreenAngleSite s;
            s.address = read_hex(e, "address", "widescreen.cull.angle.address");
            s.expected = read_hex(e, "expected", "widescreen.cull.angle.expected");
            const uint32_t op = s.expected >> 26;
            // Sign-extends the low half as the CPU does, so 0xFFFF reads as -1 and falls to the
            // lower bound below.
            const int32_t imm = int16_t(uint16_t(s.expected & 0xFFFFu));
            // Opcodes 8 and 9 are ADDI and ADDIU, and the 0x03E00000 bits hold the source
            // register, which must be zero. 0x24020100 passes with immediate 256; 0x24420100 adds
            // to register 2 and is refused.
            if ((op != 8 && op != 9) || (s.expected & 0x03E00000u) != 0 || imm < 1 || imm > 1023)
                fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm "
                                 "in [1, 1023]",
                                 path));
            if (s.address % 4 != 0)
                fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, s.address));
            // Alignment was checked just above, so the two low bits this mask clears are already
            // zero, and the segment bits decide nothing.
            if (!seen.insert(s.address & kSiteMask).second)
                fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, s.address));
            cfg.cull_angle_sites.push_back(s);
        }
    }

    // Reads and checks the shared values first, stores them together, then walks the sites, which
    // fall back on the shared registers. Keys other than the two with a has_key test here must be
    // present.
    void aspect_cone(const toml::value& a) {
        const std::string where = fmt::format("{}: [widescreen.cull.aspect_cone]", path);
        const uint32_t forward = read_hex(a, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
        const int64_t type_offset = int_key(a, "object_type_offset");
        const int64_t object_reg = int_key(a, "object_reg");
        const int64_t x_reg = int_key(a, "x_reg");
        const int64_t z_reg = int_key(a, "z_reg");
        const int64_t y_reg = int_key(a, "y_reg");
        // An absent key yields 0, and that 0 is stored further down, so it overwrites an earlier
        // value in the config instead of keeping it.
        const int64_t hysteresis = has_key(a, "hysteresis_pixels") ? int_key(a, "hysteresis_pixels") : 0;
        const int64_t reserve = has_key(a, "queue_reserve") ? int_key(a, "queue_reserve") : 0;
        if (!(uint64_t(type_offset) < 65536u)) fail(where + " object_type_offset must be in [0, 65535]");
        // One test covers four registers, because a bit above the low five, or a sign bit,
        // survives the OR: 4 | 33 is 37 and fails, 31 | 16 is 31 and passes.
        if (!(uint64_t(object_reg | x_reg | z_reg | y_reg) < 32u))
            fail(where + " register indices must be in [0, 31]");
        if (!at_most(hysteresis, 256) || !at_most(reserve, 256))
            fail(where + " hysteresis_pixels and queue_reserve must be in [0, 256]");
        if (forward % 2 != 0) fail(where + " forward_addr must be halfword-aligned");

        // Reads a list of exactly three hex strings into a fixed array, one entry per queue. The
        // size check must come before the loop, which indexes the list without testing.
        auto three_strings = [&](const char* key) {
            auto list = toml::find<std::vector<std::string>>(a, key);
            if (list.size() != 3) fail(fmt::format("{} {} must contain exactly three values", where, key));
            std::array<uint32_t, 3> out{};
            const std::string label = fmt::format("widescreen.cull.aspect_cone.{}", key);
            for (size_t i = 0; i < 3; ++i) out[i] = parse_hex(list[i], label);
            return out;
        };
        const std::array<uint32_t, 3> counts = three_strings("queue_count_addrs");
        auto caps = toml::find<std::vector<int64_t>>(a, "queue_capacities");
        if (caps.size() != 3) fail(where + " queue_capacities must contain exactly three values");
        // Gives negatives their own message; a zero passes here and is stopped by the lower bound
        // in the queue loop.
        for (int64_t c : caps)
            if (c < 0) fail(where + " queue_capacities values must be non-negative");
        const std::array<uint32_t, 3> masks = three_strings("queue_type_masks");
        for (size_t q = 0; q < 3; ++q) {
            if (counts[q] % 2 != 0) fail(where + " queue_count_addrs values must be halfword-aligned");
            if (caps[q] < 1 || caps[q] > 32767) fail(where + " queue_capacities values must be in [1, 32767]");
            // Strictly smaller, so capacity minus reserve is at least 1: with capacity 32 a
            // reserve of 31 passes and 32 fails.
            if (!(reserve < caps[q])) fail(where + " queue_reserve must be smaller than every queue capacity");
            // Together with the next test this makes the masks pairwise disjoint: the second is
            // compared with the first, the third with the union of both. Masks 1, 2 and 3 fail at
            // the third, as (1 | 2) & 3 is 3.
            if (q == 1 && (masks[0] & masks[1]) != 0) fail(where + " queue_type_masks must not overlap");
            if (q == 2 && ((masks[0] | masks[1]) & masks[2]) != 0)
                fail(where + " queue_type_masks must not overlap");
        }
        // Storing starts after the shared values have passed, so a failure above leaves the
        // aspect-cone fields unchanged. A failure in the sites below does not undo it.
        cfg.aspect_cone_forward_addr = forward;
        cfg.aspect_cone_object_type_offset = uint32_t(type_offset);
        cfg.aspect_cone_object_reg = uint32_t(object_reg);
        cfg.aspect_cone_x_reg = uint32_t(x_reg);
        cfg.aspect_cone_z_reg = uint32_t(z_reg);
        cfg.aspect_cone_y_reg = uint32_t(y_reg);
        cfg.aspect_cone_hysteresis_pixels = uint32_t(hysteresis);
        cfg.aspect_cone_queue_reserve = uint32_t(reserve);
        cfg.aspect_cone_queue_count_addrs = counts;
        for (size_t q = 0; q < 3; ++q) cfg.aspect_cone_queue_capacities[q] = uint32_t(caps[q]);
        cfg.aspect_cone_queue_type_masks = masks;

        if (!has_key(a, "sites")) fail(where + " requires at least one [[...sites]] entry");
        std::set<uint32_t> seen;
        const std::string site_where = fmt::format("{}: [[widescreen.cull.aspect_cone.sites]]", path);
        for (const toml::value& e : toml::find(a, "sites").as_array()) {
            WidescreenAspectConeSite s;
            s.address = read_hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
            s.expected = read_hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
            const uint32_t op = s.expected >> 26;
            // Narrower than the keep list: opcode 0x0B (SLTIU) is refused, and an SLT must also
            // have its unused shift field, bits 6 to 10, at zero.
            const bool is_slti = op == 0x0A;
            const bool is_slt = op == 0 && (s.expected & 0x3Fu) == 0x2A && (s.expected & 0x7C0u) == 0;
            if (!is_slti && !is_slt) fail(site_where + " expected must be signed SLTI or SLT");
            int64_t threshold = 0;
            if (has_key(e, "cosine_threshold"))
                threshold = int_key(e, "cosine_threshold");
            else
                threshold = is_slti ? int64_t(s.expected & 0xFFFFu) : -1;
            if (threshold < 1 || threshold > 1023)
                fail(site_where + " cosine_threshold must be in [1, 1023] (and is required for SLT)");
            s.cosine_threshold = int32_t(threshold);
            // Lets a site override a register of the enclosing table. The fallback has already
            // passed the 0 to 31 check, so a failure here comes from the site's own key.
            auto reg = [&](const char* key, int64_t fallback) {
                int64_t r = has_key(e, key) ? int_key(e, key) : fallback;
                if (!at_most(r, 31)) fail(fmt::format("{} {} must be in [0, 31]", site_where, key));
                return uint32_t(r);
            };
            s.object_reg = reg("object_reg", object_reg);
            s.x_reg = reg("x_reg", x_reg);
            s.z_reg = reg("z_reg", z_reg);
            s.y_reg = reg("y_reg", y_reg);
            // Without the key the site keeps the default that its struct gives queue_guard.
            if (has_key(e, "queue_guard")) s.queue_guard = toml::find<bool>(e, "queue_guard");
            if (s.address % 4 != 0)
                fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
            if (!seen.insert(s.address & kSiteMask).second)
                fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address));
            cfg.aspect_cone_sites.push_back(s);
        }
    }

    void bg2d(const toml::value& b) {
        // An absent key leaves the field as it was, and the label is built from the key so that
        // messages name the exact setting.
        auto address = [&](const char* key, uint32_t& field) {
            if (has_key(b, key)) field = read_hex(b, key, fmt::format("widescreen.bg2d.{}", key));
        };
        auto count = [&](const char* key, uint32_t& field) {
            if (!has_key(b, key)) return;
            int64_t v = int_key(b, key);
            // Zero is refused along with negatives, and the upper bound is the largest value the
            // 32-bit field can hold.
            if (v < 1 || v > 0xFFFFFFFFll)
                fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
            field = uint32_t(v);
        };
        address("count_site", cfg.bg2d_count_site);
        address("startcol_site", cfg.bg2d_startcol_site);
        address("startx_site", cfg.bg2d_startx_site);
        address("stream_left_site", cfg.bg2d_stream_left_site);
        address("stream_right_site", cfg.bg2d_stream_right_site);
        address("bufbase_site", cfg.bg2d_bufbase_site);
        address("cap_site", cfg.bg2d_cap_site);
        address("layer_base", cfg.bg2d_layer_base);
        address("ring_base", cfg.bg2d_ring_base);
        address("map_size_addr", cfg.bg2d_map_size_addr);
        address("layer_stride_addr", cfg.bg2d_layer_stride_addr);
        count("ring_cols", cfg.bg2d_ring_cols);
        count("layer_count", cfg.bg2d_layer_count);
        count("layer_struct_stride", cfg.bg2d_layer_struct_stride);
        count("packet_cap", cfg.bg2d_packet_cap);
        // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32
        // and fails. The test runs on the stored value even when the key is absent, and a field
        // still at 0 passes.
        if ((cfg.bg2d_ring_cols & (cfg.bg2d_ring_cols - 1)) != 0)
            fail("widescreen.bg2d.ring_cols must be a power of two");
        address("init_func", cfg.bg2d_init_func);
    }
};

}  // namespace

// A document without the table is valid and changes nothing. The temporary Reader lasts until the
// end of the full statement, so its references stay valid throughout the read.
void read_widescreen_tables(const toml::value& document, const std::string& path_text, GameConfig& cfg) {
    if (!has_key(document, "widescreen")) return;
    Reader{path_text, cfg}.widescreen(toml::find(document, "widescreen"));
}

}  // namespace KelvarothV4
