#include "runtime/sio/pad_input.h"

#include "config/switches.h"

namespace {

int s_dev_any_input = -1;  // -1 not read yet

}  // namespace

int player_device_kind(const std::string& device) {
    if (device.empty() || device == "none") return 0;
    if (device == "keyboard") return 1;
    return 2;
}

bool dev_any_input_enabled() {
    if (s_dev_any_input < 0) {
        s_dev_any_input = kv::switch_on(kv::Switch::DevInput) ? 1 : 0;
    }
    return s_dev_any_input == 1;
}

void dev_any_input_forget() { s_dev_any_input = -1; }
