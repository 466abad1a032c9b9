// Process-wide registries of compiled-in plug-ins and built-in resolvers. Plug-in code
// registers from static initialisers, so both are complete before any manifest is resolved.
#pragma once

#include "mods/mod_resolution.h"

#include <map>
#include <string>
#include <string_view>

namespace KelvarothV4 {

using ModPluginHook = void (*)();

struct RegisteredPlugin {
    ModPluginHook activation = nullptr;
    ModPluginHook vblank = nullptr;
};

std::map<std::string, RegisteredPlugin>& registered_plugins();
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

// Each refuses an invalid id, a null hook or a hook already set for the id (the first wins).
bool mod_register_activation_plugin(std::string_view id, ModPluginHook hook);
bool mod_register_vblank_plugin(std::string_view id, ModPluginHook hook);
// True when the id carries at least one hook.
bool mod_plugin_registered(std::string_view id);
// Refuses an invalid id or an empty function; an id already present keeps its first function.
bool mod_register_builtin_resolver(std::string_view id, ModBuiltinResolver resolver);

void mod_clear_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

}  // namespace KelvarothV4
