// kv_codegen overlay-compile: the background compiler's child (capture file in, modules out).
#pragma once

namespace kv::codegen {

int run_overlay_compile(int argc, char** argv);

}  // namespace kv::codegen
