/*
 * Turns one BIOS profile in TOML into a filled BiosConfig, or throws at the first thing it cannot
 * accept. The text is read under a size cap, checked, parsed and then walked table by table, so no
 * partly filled record reaches the caller. Relative paths in the profile resolve against the
 * project root found from the profile's own location, which is why that root is set before the
 * image, seeds and output paths are read. The small readers at the top decide what a missing key
 * means: a fallback, an exception or an absent list. Faults found by explicit checks and bad hex
 * values arrive as std::runtime_error, while missing required keys and wrong types keep the TOML
 * library's exception.
 */
#include "config/bios_profile.h"
#include "config/toml_parse.h"
#include "config/toml_guard.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/config_helpers.h"
#include "platform/platform.h"

namespace KelvarothV4 {

namespace {

namespace fs = std::filesystem;

// Profiles are a few kilobytes; anything near this is not a profile.
constexpr size_t kMaxProfileSize = 16u << 20;
template <typename T>
T opt(const toml::value& table, const std::string& key, T fallback)
{
    // The fallback covers absence only. A key that is present with the wrong type still throws, so
    // a quoted "false" for a boolean is an error and not the default.
    return table.contains(key) ? toml::find<T>(table, key) : fallback;
}

uint32_t hex(const toml::value& table, const std::string& key, std::string_view label)
{
    // Addresses are written as strings, so a bare TOML integer fails here with the library's type
    // error. The label serves only the message parse_hex builds.
    return parse_hex(toml::find<std::string>(table, key), label);
}

uint32_t opt_hex(const toml::value& table, const std::string& key, std::string_view label, uint32_t fallback)
{
    return table.contains(key) ? hex(table, key, label) : fallback;
}

// An optional array of tables, in file order.
const toml::array* table_array(const toml::value& table, const std::string& key)
{
    // The pointer refers into the parsed tree and is valid only while root lives. A missing key
    // gives null, an empty array gives a valid pointer and no iterations, and a value that is not
    // an array throws.
    return table.contains(key) ? &toml::find(table, key).as_array() : nullptr;
}

} // namespace

BiosConfig load_bios_config(const std::filesystem::path& path, BiosRomResolver resolve_rom)
{
    BiosConfig cfg;
    // The error_code overloads keep filesystem errors from throwing. If no absolute path can be
    // formed, the path as given is used, and an existence query that fails is reported as a file
    // not found.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec)
        abs = path;
    const std::string where = abs.string();
    if (!fs::exists(abs, ec))
        throw std::runtime_error(fmt::format("config file not found: {}", where));

    cfg.config_path = abs;
    // Must be set before rom_path, seeds_path and out_dir, which are all joined to it.
    cfg.project_root = find_project_root(abs);

    std::string text;
    std::string err;
    if (!platform_read_file(abs, text, kMaxProfileSize, &err))
        throw std::runtime_error(fmt::format("{}: {}", where, err));
    // Runs ahead of the parser, and its finding is reported in the same wording as a parser error.
    if (std::string problem = toml_text_problem(text); !problem.empty())
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", where, problem));
    toml::value root;
    try {
        std::istringstream in(text);
        // The parser gets the absolute path as the source name for its own messages. Only
        // exceptions thrown while parsing are converted to std::runtime_error; the lookups further
        // down lie outside this try block.
        root = KelvarothV4::parse_toml(in, where);
    } catch (const toml::exception& e) {
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", where, e.what()));
    }
    if (!root.is_table())
        throw std::runtime_error(fmt::format("TOML syntax error in {}: not a table", where));

    // Tested before the required blocks, so a file with [runtime] gets this explanation even when
    // [program] is missing too.
    if (root.contains("runtime"))
        throw std::runtime_error(fmt::format(
            "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. "
            "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is "
            "expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
            "deliver_event_ret enables the kernel-call HLE tier.)",
            where));

    // When both tables are present [program] wins and [game] is ignored. The same precedence
    // applies to 'rom' over 'exe' below.
    const char* program_key = root.contains("program") ? "program" : root.contains("game") ? "game" : nullptr;
    if (!program_key)
        throw std::runtime_error(fmt::format("{}: missing [program] (or [game]) block", where));
    const toml::value& program = toml::find(root, program_key);
    cfg.name = toml::find<std::string>(program, "name");
    cfg.id = opt<std::string>(program, "id", "");
    const char* rom_key = program.contains("rom") ? "rom" : program.contains("exe") ? "exe" : nullptr;
    if (!rom_key)
        throw std::runtime_error(fmt::format("{}: [program] missing 'rom' or 'exe' field", where));
    const std::string rom = toml::find<std::string>(program, rom_key);
    // Joining with an absolute path replaces the root, so a profile may name an image outside the
    // project. The resolver then receives this joined path, and whatever it returns is stored as
    // it is.
    cfg.rom_path = fs::absolute(cfg.project_root / rom, ec);
    if (resolve_rom) cfg.rom_path = resolve_rom(cfg.rom_path);
    cfg.load_address = hex(program, "load_address", "program.load_address");
    // Without its own key the entry point is the load address, so load_address has to be read
    // first.
    cfg.entry_pc = opt_hex(program, "entry_pc", "program.entry_pc", cfg.load_address);
    cfg.text_size = hex(program, "text_size", "program.text_size");
    if (program.contains("image")) {
        const toml::value& image = toml::find(program, "image");
        cfg.image_sha256 = opt<std::string>(image, "sha256", "");
        cfg.redistributable = opt<bool>(image, "redistributable", false);
    }

    if (!root.contains("recompiler"))
        throw std::runtime_error(fmt::format("{}: missing [recompiler] block", where));
    const toml::value& rec = toml::find(root, "recompiler");
    if (!rec.contains("seeds"))
        throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", where));
    cfg.seeds_path = fs::absolute(cfg.project_root / toml::find<std::string>(rec, "seeds"), ec);
    cfg.out_dir = fs::absolute(cfg.project_root / opt<std::string>(rec, "out_dir", "generated"), ec);
    cfg.strict = opt<bool>(rec, "strict", true);
    // The stem comes from the file name written in the profile, not from the resolver's result, so
    // output names stay the same wherever the image is found. For example "roms/bios.bin" gives
    // "bios".
    cfg.out_stem = rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                            : derive_out_stem(fs::path(rom).filename().string());

    if (const toml::array* list = table_array(rec, "bios_vectors")) {
        for (const toml::value& e : *list) {
            BiosVectorTable v;
            v.ram_addr = hex(e, "ram_addr", "bios_vectors.ram_addr");
            // Narrowing through uint32_t keeps the low 32 bits and lets a negative value survive:
            // -1 becomes 0xFFFFFFFF and then -1 again.
            v.index_reg = int32_t(uint32_t(toml::find<int64_t>(e, "index_reg")));
            v.table_rom_addr = hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
            v.table_count = uint32_t(toml::find<int64_t>(e, "table_count"));
            // Zero stands for a missing key, so an explicit "0x0" cannot be told apart from it.
            v.table_ram_addr = opt_hex(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
            cfg.vector_tables.push_back(v);
        }
    }
    if (const toml::array* list = table_array(rec, "bios_aliases")) {
        for (const toml::value& e : *list)
            cfg.aliases.push_back({hex(e, "ram_addr", "bios_aliases.ram_addr"),
                                   hex(e, "target_key", "bios_aliases.target_key")});
    }
    if (rec.contains("address_model")) {
        const toml::value& model = toml::find(rec, "address_model");
        // The mask is checked and not stored. The comparison is numeric, so "1fffffff" without a
        // prefix passes as well, and leaving the key out is accepted.
        if (model.contains("normalize_mask") &&
            hex(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
            throw std::runtime_error(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", where));
        if (const toml::array* list = table_array(model, "copy")) {
            for (const toml::value& e : *list) {
                BiosAddrCopy c;
                c.name = toml::find<std::string>(e, "name");
                c.rom_lo = hex(e, "rom_lo", "address_model.copy.rom_lo");
                c.rom_hi = hex(e, "rom_hi", "address_model.copy.rom_hi");
                c.ram_lo = hex(e, "ram_lo", "address_model.copy.ram_lo");
                c.runtime_base = hex(e, "runtime_base", "address_model.copy.runtime_base");
                const std::string key = toml::find<std::string>(e, "dispatch_key");
                // The match is exact and case-sensitive: "RAM" is rejected. After this test the
                // key can only be one of two words, which lets a single bool hold it.
                if (key != "ram" && key != "rom")
                    throw std::runtime_error(fmt::format(
                        "{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", where,
                        c.name, key));
                c.dispatch_from_ram = key == "ram";
                c.kernel_bless = opt<bool>(e, "kernel_bless", false);
                cfg.address_copies.push_back(std::move(c));
            }
        }
    }
    if (const toml::array* list = table_array(rec, "install_slots")) {
        // Each entry is a table with a ram_addr key, not a bare string, and file order is kept.
        for (const toml::value& e : *list)
            cfg.install_slots.push_back(hex(e, "ram_addr", "install_slots.ram_addr"));
    }
    if (rec.contains("runtime_exports")) {
        const toml::value& ex = toml::find(rec, "runtime_exports");
        // Both addresses stay 0 when their key, or the whole table, is absent.
        cfg.shell_entry_phys = opt_hex(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
        cfg.deliver_event_ret = opt_hex(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
    }
    return cfg;
}

}  // namespace KelvarothV4
