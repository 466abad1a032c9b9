// The machine's own devices in the core's device ports, for the fuzz targets that drive the
// core and its devices without a machine power-on.
#include "runtime/devices/machine_devices.h"

namespace {

[[maybe_unused]] const bool s_installed = (device_ports_install(machine_devices()), true);

}  // namespace
