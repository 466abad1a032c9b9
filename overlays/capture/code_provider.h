// The code provider: the one table through which the per-frame caller and autocapture reach
// background compilation without knowing how it is done.
#pragma once

namespace kv::ovl {

struct CodeProvider {
    const char* name;
    int (*configured)(void);
    int (*request)(void);
    int (*busy)(void);
    void (*poll)(void);
};

// The installed provider, or an empty one whose slots are null (never null itself).
const CodeProvider* code_provider_active(void);
void code_provider_install(const CodeProvider* provider);

}  // namespace kv::ovl
