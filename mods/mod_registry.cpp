/*
 * Holds both process-wide tables as function-local statics, built on first use, so a static
 * initialiser in another file can register whatever the initialisation order. Registration checks
 * the id and the function before it touches a table, and lookups go through the same accessors.
 */
#include "mods/mod_registry.h"

namespace KelvarothV4 {

std::map<std::string, RegisteredPlugin>& registered_plugins() {
    static std::map<std::string, RegisteredPlugin> plugins;
    return plugins;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
    static std::map<std::string, ModBuiltinResolver> resolvers;
    return resolvers;
}

static bool register_hook(std::string_view id, ModPluginHook hook, ModPluginHook RegisteredPlugin::*slot) {
    if (!valid_mod_identifier(id) || !hook) return false;
    // Both hook kinds share one entry per id: operator[] creates it for whichever comes first, and
    // the slot test refuses only a second hook of the same kind.
    RegisteredPlugin& entry = registered_plugins()[std::string(id)];
    if (entry.*slot) return false;
    entry.*slot = hook;
    return true;
}

bool mod_register_activation_plugin(std::string_view id, ModPluginHook hook) {
    return register_hook(id, hook, &RegisteredPlugin::activation);
}

bool mod_register_vblank_plugin(std::string_view id, ModPluginHook hook) {
    return register_hook(id, hook, &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(std::string_view id) {
    const auto& plugins = registered_plugins();
    const auto it = plugins.find(std::string(id));
    return it != plugins.end() && (it->second.activation || it->second.vblank);
}

bool mod_register_builtin_resolver(std::string_view id, ModBuiltinResolver resolver) {
    if (!valid_mod_identifier(id) || !resolver) return false;
    return builtin_resolvers().emplace(std::string(id), std::move(resolver)).second;
}

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }
void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KelvarothV4
