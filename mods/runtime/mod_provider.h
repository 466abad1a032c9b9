// The launcher's one way into the mod system: the provider table of plain C operations over
// the mod store and the runtime's plans (list, search, switch, options, resources, install,
// remove, commit). Every accepted change re-resolves the selection into the preview plan; the
// selection reaches state.toml only through `commit`. Main thread only.
#pragma once

#include "launcher/recomp_launcher_c.h"

// The program's one table (user_data null; the slots it does not offer are null).
RecompLauncherCModProvider* mod_runtime_launcher_provider();
