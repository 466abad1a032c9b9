/*
 * Checks how load_game_config reads the widescreen tables: which values it stores, which defaults
 * it fills in, which boundary inputs it accepts and the exact message for the inputs it rejects.
 * Each test hands a TOML fragment to the fixture, which appends it to a minimal valid config,
 * writes that to a temporary file and loads it. The aspect-cone table needs many keys at once, so
 * two helpers build a valid one that a test then changes in one or two places. The last two tests
 * are lists of cases run through one helper that turns the outcome of a load into a string.
 */
#include "config/game_config.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace KelvarothV4;

namespace {

// The text ends inside the [recompiler] table, so a fragment appended to it must open with its own
// table header; a bare key would land in [recompiler] instead.
const std::string kBase =
    "[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n"
    "[recompiler]\nseeds = \"s\"\n";

// GoogleTest builds a new fixture object for each TEST_F, so tests don't share a directory. Within
// one test each load uses the same file name, so the case loops count on write replacing the
// previous text. TEST_F bodies are subclasses of the fixture, which is why protected access is
// enough.
class Widescreen : public ::testing::Test {
protected:
    TempDir tmp;
    // Must name the same file that load writes, because many expected messages start with this
    // path.
    std::string p() const { return (tmp / "game.toml").string(); }
    // Exceptions pass straight through, so a test that calls this directly fails when the config
    // is rejected. Tests that expect a rejection go through error instead.
    GameConfig load(const std::string& tables) const {
        return load_game_config(tmp.write("game.toml", kBase + tables));
    }
    // The runtime_error text, "" when the file loads, "<library>" for the TOML library's errors.
    std::string error(const std::string& tables) const {
        // The more specific handler has to come first: std::runtime_error derives from
        // std::exception, so in the other order its text would be lost. The split also shows who
        // raised the error, and it works only while the TOML library's exceptions are not
        // runtime_errors themselves.
        try {
            load(tables);
        } catch (const std::runtime_error& e) {
            return e.what();
        } catch (const std::exception&) {
            // The library's wording is not compared, so the cases don't depend on how it phrases
            // its messages.
            return "<library>";
        }
        return "";
    }
};

// [widescreen.cull.aspect_cone] with one SLTI site; `over` replaces keys, an empty value drops one.
std::string cone(std::map<std::string, std::string> over = {}, const std::string& sites = "") {
    // A complete set of required keys, held as raw TOML text, so string values carry their own
    // quotes. The smallest capacity is 10, which makes 9 the largest queue_reserve that passes,
    // and the masks 1, 2 and 4 share no bits.
    std::map<std::string, std::string> keys = {
        {"forward_addr", "\"80100000\""},
        {"object_type_offset", "4"},
        {"object_reg", "4"},
        {"x_reg", "5"},
        {"z_reg", "6"},
        {"y_reg", "7"},
        {"queue_count_addrs", "[\"80100010\", \"80100012\", \"80100014\"]"},
        {"queue_capacities", "[10, 20, 30]"},
        {"queue_type_masks", "[\"1\", \"2\", \"4\"]"},
    };
    // Also adds keys that are not in the defaults, such as hysteresis_pixels or queue_reserve.
    for (auto& [k, v] : over) keys[k] = v;
    std::string t = "[widescreen.cull.aspect_cone]\n";
    // The map is walked in sorted key order, so the text is the same on each run whatever order
    // the overrides were given in.
    for (auto& [k, v] : keys)
        if (!v.empty()) t += k + " = " + v + "\n";
    // The sites text must follow the plain keys, because a [[...sites]] header ends the parent
    // table and later keys would belong to the site. An empty argument selects the default site,
    // so a caller that wants no site at all has to pass something harmless, such as the TOML
    // comment "#\n".
    t += sites.empty() ? "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80012340\"\nexpected = \"28410300\"\n" : sites;
    return t;
}

// Builds one site entry. `extra` is appended inside that entry, so it can set cosine_threshold or
// override a register for this site alone; each line in it needs its own newline. Entries can be
// joined with + to make a list. Address and instruction word are hex digits without a 0x prefix.
std::string cone_site(const std::string& address, const std::string& expected, const std::string& extra = "") {
    return "[[widescreen.cull.aspect_cone.sites]]\naddress = \"" + address + "\"\nexpected = \"" + expected + "\"\n" +
           extra;
}

}  // namespace

// An empty fragment leaves only the base config, so each value here comes from the loader's
// defaults.
TEST_F(Widescreen, DefaultsWithoutTable) {
    GameConfig c = load("");
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.widescreen_offer);
    EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
    EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
    EXPECT_EQ(c.bg2d_ring_cols, 64u);
    EXPECT_EQ(c.bg2d_layer_count, 3u);
    EXPECT_EQ(c.bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(c.bg2d_packet_cap, 1000u);
    EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.bg2d_layer_stride_addr, 0x8008EC10u);
    // An init function that is not configured reads as 0.
    EXPECT_EQ(c.bg2d_init_func, 0u);
    EXPECT_TRUE(c.sprite_tag_funcs.empty());
    EXPECT_TRUE(c.aspect_cone_sites.empty());
}

// Sets most keys to something other than their default, so a key that is ignored shows up as a
// wrong value. 80012340 appears both under signed_x_bound and under cull.keep and still loads:
// duplicates are checked within one list, not across lists. Several values sit on the edge of
// their range, such as scale 400, guard 256 and reserve 9 against a smallest capacity of 10.
TEST_F(Widescreen, MainPath) {
    GameConfig c = load(
        "[widescreen]\nsprite_tag_funcs = [\"80020000\"]\nsprite_anchor_addr = \"80030000\"\nfull_2d = true\n"
        "gameplay_state_addr = \"800F0000\"\ngameplay_state_values = [\"1\", \"2\"]\nnative_wide = false\n"
        "nw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100100\"\nnw_textured_edge_scale = 400\n"
        "offer = false\noffer_ultrawide = true\nadaptive_view = true\n"
        "[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"3C01FFFF\"\n"
        "[widescreen.cull]\nbias_sites = [\"80010000\", \"80010004\"]\nbranch_keep_sites = [\"80010008\"]\n"
        "guard_pixels = 256\nactivation_guard_pixels = 0\nscreen_w_imms = []\nscreen_h_imms = [\"F0\"]\n"
        "auto_screen_x = true\n"
        "[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"0043082B\"\nresult = 1\n"
        "[[widescreen.cull.angle]]\naddress = \"80012344\"\nexpected = \"240103FF\"\n" +
        cone({{"hysteresis_pixels", "256"}, {"queue_reserve", "9"}},
             cone_site("80012348", "28410300") + cone_site("8001234C", "0043082A", "cosine_threshold = 1023\nx_reg = 31\n"
                                                                                 "queue_guard = false\n")) +
        "[widescreen.bg2d]\ncount_site = \"80040000\"\nlayer_base = \"80050000\"\nring_cols = 128\npacket_cap = 1\n"
        "init_func = \"80060000\"\n"
        "[widescreen.backdrop]\nx_sites = [\"80070000\"]\nunsquash_funcs = [\"80070004\"]\n"
        "[widescreen.dome]\ncall_sites = [\"80080000\"]\n");
    EXPECT_EQ(c.sprite_anchor_addr, 0x80030000u);
    EXPECT_TRUE(c.full_2d);
    EXPECT_EQ(c.gameplay_state_values, (std::vector<uint32_t>{1, 2}));
    // The default is true, so false proves that the key was read; the same holds for
    // widescreen_offer below.
    EXPECT_FALSE(c.native_wide);
    EXPECT_EQ(c.nw_left_hud_packet_hi, 0x80100100u);
    EXPECT_EQ(c.nw_textured_edge_scale, 400);
    EXPECT_FALSE(c.widescreen_offer);
    EXPECT_TRUE(c.offer_ultrawide);
    EXPECT_TRUE(c.adaptive_view);
    // ASSERT rather than EXPECT: it leaves the test when the size is wrong, so the indexing that
    // follows never reads past the end. The other size checks before an index do the same.
    ASSERT_EQ(c.signed_x_bound_sites.size(), 1u);
    EXPECT_EQ(c.signed_x_bound_sites[0].expected, 0x3C01FFFFu);
    EXPECT_EQ(c.cull_bias_sites.size(), 2u);
    EXPECT_EQ(c.cull_branch_keep_sites, std::vector<uint32_t>{0x80010008u});
    EXPECT_EQ(c.cull_guard_pixels, 256u);
    // An explicit empty list replaces the default 0x140 and 0x141 instead of falling back to them.
    EXPECT_TRUE(c.cull_screen_w_imms.empty());
    EXPECT_EQ(c.cull_screen_h_imms, std::vector<uint32_t>{0xF0});
    EXPECT_TRUE(c.cull_auto_screen_x);
    ASSERT_EQ(c.cull_keep_sites.size(), 1u);
    EXPECT_EQ(c.cull_keep_sites[0].result, 1);
    ASSERT_EQ(c.cull_angle_sites.size(), 1u);
    EXPECT_EQ(c.aspect_cone_forward_addr, 0x80100000u);
    EXPECT_EQ(c.aspect_cone_hysteresis_pixels, 256u);
    EXPECT_EQ(c.aspect_cone_queue_reserve, 9u);
    EXPECT_EQ(c.aspect_cone_queue_capacities[2], 30u);
    EXPECT_EQ(c.aspect_cone_queue_type_masks[2], 4u);
    ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
    // The low 16 bits of 0x28410300 are 0x0300, which is 768.
    EXPECT_EQ(c.aspect_cone_sites[0].cosine_threshold, 768);  // the SLTI's own immediate
    EXPECT_EQ(c.aspect_cone_sites[0].x_reg, 5u);              // from the table
    // Neither the table nor this site sets queue_guard, so true is the default.
    EXPECT_TRUE(c.aspect_cone_sites[0].queue_guard);
    // SLT compares two registers and holds no immediate, so the site has to supply the threshold
    // itself.
    EXPECT_EQ(c.aspect_cone_sites[1].cosine_threshold, 1023);
    // The site's own x_reg wins over the 5 given by the table.
    EXPECT_EQ(c.aspect_cone_sites[1].x_reg, 31u);
    EXPECT_FALSE(c.aspect_cone_sites[1].queue_guard);
    EXPECT_EQ(c.bg2d_count_site, 0x80040000u);
    EXPECT_EQ(c.bg2d_layer_base, 0x80050000u);
    // Defaults apply key by key: the bg2d table is present but has no ring_base, so the default
    // stays next to the overridden layer_base.
    EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.bg2d_ring_cols, 128u);
    EXPECT_EQ(c.bg2d_packet_cap, 1u);
    EXPECT_EQ(c.bg2d_init_func, 0x80060000u);
    EXPECT_EQ(c.backdrop_unsquash_funcs, std::vector<uint32_t>{0x80070004u});
    EXPECT_EQ(c.dome_call_sites, std::vector<uint32_t>{0x80080000u});
}

// Inputs on the permitted side of a limit; most have a rejected neighbour in ErrorTexts. A
// ring_cols of 1 counts as a power of two, and 4294967295 is the largest 32-bit layer_count. The
// keep and signed_x_bound lists take the odd address 80012341, while angle and cone sites must be
// instruction-aligned. A zero sprite_anchor_addr is fine as long as no sprite_tag_funcs need it.
// An explicit `sites = []` loads, although leaving the sites key out is an error.
TEST_F(Widescreen, AcceptedEdges) {
    struct Case {
        std::string tables;
    } cases[] = {
        {"[widescreen]\nnw_textured_edge_scale = 0\n"},
        {"[widescreen]\nnw_textured_edge_scale = 100\n"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"200103FF\"\n"},  // ADDI
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"24010001\"\n"},
        {"[[widescreen.cull.keep]]\naddress = \"80012341\"\nexpected = \"28410001\"\nresult = 0\n"},  // no alignment
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"2C410001\"\nresult = 0\n"},  // SLTIU
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"0043082A\"\nresult = 0\n"},  // SLT
        {"[[widescreen.signed_x_bound]]\naddress = \"80012341\"\nexpected = \"3C000000\"\n"},
        {"[widescreen.bg2d]\nring_cols = 1\nlayer_count = 4294967295\n"},
        {"[widescreen]\nsprite_anchor_addr = \"0\"\n"},
        {cone({{"queue_reserve", "9"}, {"queue_capacities", "[10, 32767, 10]"}})},
        {cone({}, cone_site("80012340", "28410001") + cone_site("80012344", "28410001"))},
        {cone({}, "sites = []\n")},
    };
    // The fragment is streamed into the failure message because the loop gives no other hint of
    // which case failed.
    for (const Case& c : cases) EXPECT_EQ(error(c.tables), "") << c.tables;
}

// Pins the full message text, so rewording one in the loader means changing it here too. Duplicate
// rows use 80012340 with A0012340 or 00012340: these differ only in the top address bits and count
// as the same place, and the message shows the second address as written. In the packet range row,
// 80000000 to 10 is reversed only when full unsigned addresses are compared; with the top bits
// dropped it would be 0 to 10.
TEST_F(Widescreen, ErrorTexts) {
    // The this-> is needed: the local p is already in scope in its own initializer and hides the
    // member function.
    const std::string p = this->p();
    const std::string ac = p + ": [widescreen.cull.aspect_cone]";
    const std::string acs = p + ": [[widescreen.cull.aspect_cone.sites]]";
    // A row that breaks several rules also pins the order of the checks. An empty
    // gameplay_state_values without its address reports the missing partner, not the empty list,
    // and a capacity of -1 is reported as negative before the [1, 32767] range is tested. The word
    // 0043086A is SLT with a nonzero shift field, and 28418000 has an immediate outside [1, 1023]
    // whether read as signed or unsigned. Messages about bg2d numbers and bad hex strings carry no
    // file path, so those rows leave out the prefix.
    struct Case {
        std::string tables;
        std::string want;
    } cases[] = {
        {"[widescreen]\nsprite_tag_funcs = [\"80020000\"]\n", p + ": [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\nsprite_tag_funcs = [\"80020000\"]\nsprite_anchor_addr = \"0\"\n",
         p + ": [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\ngameplay_state_values = []\n",
         p + ": [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {"[widescreen]\ngameplay_state_addr = \"800F0000\"\n",
         p + ": [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {"[widescreen]\ngameplay_state_addr = \"800F0000\"\ngameplay_state_values = []\n",
         p + ": [widescreen] gameplay_state_values must not be empty"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"1\"\n",
         p + ": [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
         p + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"80000000\"\nnw_left_hud_packet_hi = \"10\"\n",
         p + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
        {"[widescreen]\nnw_textured_edge_scale = 99\n", p + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale = 401\n", p + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"24010001\"\n",
         p + ": [[widescreen.signed_x_bound]] expected must be LUI"},
        {"[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"3C010001\"\n"
         "[[widescreen.signed_x_bound]]\naddress = \"A0012340\"\nexpected = \"3C010002\"\n",
         p + ": duplicate [[widescreen.signed_x_bound]] address 0xA0012340"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"24010001\"\nresult = 0\n",
         p + ": [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"0043082C\"\nresult = 0\n",
         p + ": [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"28410001\"\nresult = 2\n",
         p + ": [[widescreen.cull.keep]] result must be 0 or 1"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"28410001\"\nresult = -1\n",
         p + ": [[widescreen.cull.keep]] result must be 0 or 1"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"28410001\"\nresult = 0\n"
         "[[widescreen.cull.keep]]\naddress = \"00012340\"\nexpected = \"28410001\"\nresult = 1\n",
         p + ": duplicate [[widescreen.cull.keep]] address 0x00012340"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"244103FF\"\n",
         p + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"24010000\"\n",
         p + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"24010400\"\n",
         p + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"2401FFFF\"\n",
         p + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"24010001\"\n"
         "[[widescreen.cull.angle]]\naddress = \"80012342\"\nexpected = \"24010001\"\n",
         p + ": cull-angle address 0x80012342 is not instruction-aligned"},
        {"[[widescreen.cull.angle]]\naddress = \"80012340\"\nexpected = \"24010001\"\n"
         "[[widescreen.cull.angle]]\naddress = \"A0012340\"\nexpected = \"24010002\"\n",
         p + ": duplicate cull-angle address 0xA0012340"},
        {cone({{"object_type_offset", "65536"}}), ac + " object_type_offset must be in [0, 65535]"},
        {cone({{"object_type_offset", "-1"}}), ac + " object_type_offset must be in [0, 65535]"},
        {cone({{"z_reg", "32"}}), ac + " register indices must be in [0, 31]"},
        {cone({{"y_reg", "-1"}}), ac + " register indices must be in [0, 31]"},
        {cone({{"hysteresis_pixels", "257"}}), ac + " hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {cone({{"queue_reserve", "-1"}}), ac + " hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {cone({{"forward_addr", "\"80100001\""}}), ac + " forward_addr must be halfword-aligned"},
        {cone({{"queue_count_addrs", "[\"2\", \"4\"]"}}), ac + " queue_count_addrs must contain exactly three values"},
        {cone({{"queue_capacities", "[1, 2]"}}), ac + " queue_capacities must contain exactly three values"},
        {cone({{"queue_capacities", "[1, 2, 3, 4]"}}), ac + " queue_capacities must contain exactly three values"},
        {cone({{"queue_type_masks", "[]"}}), ac + " queue_type_masks must contain exactly three values"},
        {cone({{"queue_capacities", "[10, -1, 10]"}}), ac + " queue_capacities values must be non-negative"},
        {cone({{"queue_count_addrs", "[\"2\", \"4\", \"7\"]"}}), ac + " queue_count_addrs values must be halfword-aligned"},
        {cone({{"queue_capacities", "[10, 32768, 10]"}}), ac + " queue_capacities values must be in [1, 32767]"},
        {cone({{"queue_capacities", "[0, 10, 10]"}}), ac + " queue_capacities values must be in [1, 32767]"},
        {cone({{"queue_reserve", "20"}}), ac + " queue_reserve must be smaller than every queue capacity"},
        {cone({{"queue_type_masks", "[\"1\", \"1\", \"4\"]"}}), ac + " queue_type_masks must not overlap"},
        {cone({{"queue_type_masks", "[\"1\", \"2\", \"3\"]"}}), ac + " queue_type_masks must not overlap"},
        {cone({}, "#\n"), ac + " requires at least one [[...sites]] entry"},
        {cone({}, cone_site("80012340", "2C410100")), acs + " expected must be signed SLTI or SLT"},
        {cone({}, cone_site("80012340", "0043082B", "cosine_threshold = 5\n")), acs + " expected must be signed SLTI or SLT"},
        {cone({}, cone_site("80012340", "0043086A", "cosine_threshold = 5\n")), acs + " expected must be signed SLTI or SLT"},
        {cone({}, cone_site("80012340", "0043082A")),
         acs + " cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone({}, cone_site("80012340", "28418000")),
         acs + " cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone({}, cone_site("80012340", "28410300", "cosine_threshold = 0\n")),
         acs + " cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone({}, cone_site("80012340", "28410300", "object_reg = 32\n")), acs + " object_reg must be in [0, 31]"},
        {cone({}, cone_site("80012340", "28410300", "y_reg = -3\n")), acs + " y_reg must be in [0, 31]"},
        {cone({}, cone_site("80012342", "28410300")), p + ": aspect-cone address 0x80012342 is not instruction-aligned"},
        {cone({}, cone_site("80012340", "28410300") + cone_site("00012340", "28410300")),
         p + ": duplicate aspect-cone address 0x00012340"},
        {"[widescreen.cull]\nguard_pixels = 257\n", p + ": [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nguard_pixels = -1\n", p + ": [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nactivation_guard_pixels = 300\n",
         p + ": [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        {"[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\npacket_cap = 0\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\npacket_cap = -5\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nlayer_count = 4294967296\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\ncap_site = \"q\"\n",
         "config field 'widescreen.bg2d.cap_site': expected hex string, got 'q' (no hexadecimal digits)"},
        {"[widescreen.cull]\nslti_lower_sites = [\"1\", \"g\"]\n",
         "config field 'widescreen.cull.slti_lower_sites': expected hex string, got 'g' (no hexadecimal digits)"},
        {cone({{"queue_type_masks", "[\"1\", \"2\", \"x\"]"}}),
         "config field 'widescreen.cull.aspect_cone.queue_type_masks': expected hex string, got 'x' (no hexadecimal "
         "digits)"},
        // Missing required keys and wrong types are the TOML library's.
        {cone({{"x_reg", ""}}), "<library>"},
        {cone({{"queue_capacities", ""}}), "<library>"},
        {"[[widescreen.cull.keep]]\naddress = \"80012340\"\nexpected = \"28410001\"\n", "<library>"},
        {"[widescreen]\nsprite_anchor_addr = 5\n", "<library>"},
        {"[widescreen.bg2d]\nring_cols = \"64\"\n", "<library>"},
        {"[widescreen]\nbackdrop = 1\n", "<library>"},
        {"[widescreen]\ncull = [1]\n", "<library>"},
    };
    // An input that loads by mistake gives "", which matches no row here, so it fails as well.
    for (const Case& c : cases) EXPECT_EQ(error(c.tables), c.want) << c.tables;
}
