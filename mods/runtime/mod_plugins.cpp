// The committed plan's plug-in hooks, the hooks at guest function entries and the services
// plug-in code calls.
#include "mods/runtime/mod_runtime_state.h"

#include <cstring>
#include <string>
#include <vector>

namespace KelvarothV4 {

namespace {

// Name and address together identify an entry, so one name may hook several addresses.
struct FunctionEntryPlugin {
    std::string name;
    uint32_t addr;
    ModFunctionEntryCallback callback;
};

// One list for the whole process, filled by registration and not tied to a plan. The local static
// is built on first use, so plug-ins may register during static initialization.
std::vector<FunctionEntryPlugin>& function_entry_plugins() {
    static std::vector<FunctionEntryPlugin> plugins;
    return plugins;
}

// All three are needed: a plan can resolve correctly and still be refused later, when the running
// game fails its guards.
bool plan_in_force() {
    const RuntimeMods& s = mod_runtime_state();
    return s.initialized && s.committed_plan.ok && !s.plan_refused;
}

// The member pointer picks which hook to run, so activation and vblank share one walk in the
// plan's order.
void run_plan_hooks(ModPluginHook RegisteredPlugin::*slot) {
    if (!plan_in_force()) return;
    RuntimeMods& s = mod_runtime_state();
    const auto& registry = registered_plugins();
    for (const ModResolution::Plugin& record : s.committed_plan.plugins) {
        const auto it = registry.find(record.id);
        // A plug-in the plan names but nobody registered is skipped silently, as is one without
        // this kind of hook.
        if (it == registry.end() || !(it->second.*slot)) continue;
        // Tells psx_mod_current_resource_path whose resources to search. It is set only around the
        // call, so a lookup made after the hook returns finds no current plug-in and fails.
        s.current_plugin = &record;
        (it->second.*slot)();
        s.current_plugin = nullptr;
    }
}

// Calls a hook by id without asking whether a plan is in force and without setting current_plugin.
void invoke(std::string_view id, ModPluginHook RegisteredPlugin::*slot) {
    const auto& registry = registered_plugins();
    const auto it = registry.find(std::string(id));
    if (it != registry.end() && it->second.*slot) (it->second.*slot)();
}

// Copies text and its terminator when it fits; otherwise leaves an empty text.
int copy_out(const std::string& text, char* out, uint32_t size) {
    // The terminator needs room too: "abc" fits in 4 bytes, while a size of 3 gives an empty text
    // and 0. Nothing is ever cut short. Callers must pass a size of at least 1, since out[0] is
    // written either way.
    if (text.empty() || text.size() + 1 > size) {
        out[0] = '\0';
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

void mod_runtime_activate_plugins() { run_plan_hooks(&RegisteredPlugin::activation); }
void mod_runtime_on_vblank() { run_plan_hooks(&RegisteredPlugin::vblank); }
void mod_invoke_activation_plugin(std::string_view id) { invoke(id, &RegisteredPlugin::activation); }
void mod_invoke_vblank_plugin(std::string_view id) { invoke(id, &RegisteredPlugin::vblank); }
void mod_clear_function_entry_plugins_for_tests() { function_entry_plugins().clear(); }

}  // namespace KelvarothV4

using namespace KelvarothV4;

extern "C" {

int psx_mod_register_activation_plugin(const char* id, void (*hook)(void)) {
    return id && mod_register_activation_plugin(id, hook) ? 1 : 0;
}

int psx_mod_register_vblank_plugin(const char* id, void (*hook)(void)) {
    return id && mod_register_vblank_plugin(id, hook) ? 1 : 0;
}

int psx_mod_register_function_entry_plugin(const char* name, uint32_t addr, void (*callback)(CPUState*, uint32_t)) {
    if (!name || !*name || !callback || addr == 0) return 0;
    auto& list = function_entry_plugins();
    // Only an exact repeat of name and address is refused; different names may share an address
    // and run in the order they were registered.
    for (const FunctionEntryPlugin& p : list)
        if (p.addr == addr && p.name == name) return 0;
    list.push_back({name, addr, callback});
    return 1;
}

void mod_runtime_function_entry(CPUState* cpu, uint32_t addr) {
    // These callbacks have no record in the plan, so a refused plan stops them but the absence of
    // a plan does not.
    if (!cpu || mod_runtime_state().plan_refused) return;
    // By index: a callback may register another one.
    auto& list = function_entry_plugins();
    // The size is read again on each turn, so an entry that a callback adds for this same address
    // still runs in this walk.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].addr == addr) list[i].callback(cpu, addr);
}

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t size) {
    // Emptied before the other checks, so a caller that ignores the result still reads a
    // terminated text.
    if (out && size) out[0] = '\0';
    if (!package_id || !feature_id || !option_id || !out || size == 0 || !plan_in_force()) return 0;
    // An option whose value is empty also returns 0, so the caller cannot tell it from an unknown
    // one.
    return copy_out(mod_runtime_state().manager.feature_option_value(package_id, feature_id, option_id), out, size);
}

int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size) {
    if (out && size) out[0] = '\0';
    const RuntimeMods& s = mod_runtime_state();
    if (!out || size == 0 || !resource_id || !*resource_id || !plan_in_force() || !s.current_plugin) return 0;
    // The package and feature of the running plug-in must match as well, so two features may use
    // the same resource id without seeing each other's files.
    for (const ModResolution::Resource& r : s.committed_plan.resources)
        if (r.package_id == s.current_plugin->package_id && r.feature == s.current_plugin->feature &&
            r.id == resource_id)
            return copy_out(r.path.string(), out, size);
    return 0;
}

// Reads give 0 and writes do nothing when the host has not installed the accessor. Each width has
// its own accessor and is not pieced together from bytes.
uint8_t psx_mod_read_byte(uint32_t addr) { return mod_guest().read8 ? mod_guest().read8(addr) : 0; }
uint16_t psx_mod_read_half(uint32_t addr) { return mod_guest().read16 ? mod_guest().read16(addr) : 0; }
uint32_t psx_mod_read_word(uint32_t addr) { return mod_guest().read32 ? mod_guest().read32(addr) : 0; }

void psx_mod_write_byte(uint32_t addr, uint8_t value) {
    if (mod_guest().write8) mod_guest().write8(addr, value);
}
void psx_mod_write_half(uint32_t addr, uint16_t value) {
    if (mod_guest().write16) mod_guest().write16(addr, value);
}
void psx_mod_write_word(uint32_t addr, uint32_t value) {
    if (mod_guest().write32) mod_guest().write32(addr, value);
}

// For words that hold instructions: the plain writes above do not call mark_code. The mark covers
// 4 bytes at the masked address and follows the write.
void psx_mod_write_code_word(uint32_t addr, uint32_t value) {
    psx_mod_write_word(addr, value);
    if (mod_guest().mark_code) mod_guest().mark_code(addr & 0x1FFFFFFFu, 4);
}

// Without an installed allocator the result is 0, so callers must check for it before using the
// address.
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t align) {
    return mod_guest().alloc_memory ? mod_guest().alloc_memory(size, align) : 0;
}
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t align) {
    return mod_guest().alloc_gpu_dma_memory ? mod_guest().alloc_gpu_dma_memory(size, align) : 0;
}
uint32_t psx_mod_widescreen_x_margin(void) { return mod_guest().ws_x_margin ? mod_guest().ws_x_margin() : 0; }
uint32_t psx_mod_display_width(void) { return mod_guest().display_width ? mod_guest().display_width() : 0; }
uint32_t psx_mod_display_height(void) { return mod_guest().display_height ? mod_guest().display_height() : 0; }
// Reports not started when the host gives no answer.
int psx_mod_game_started(void) { return mod_guest().game_started ? mod_guest().game_started() : 0; }

}  // extern "C"
