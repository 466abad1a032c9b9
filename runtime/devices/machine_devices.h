// The machine's own devices behind the bus, for MachinePowerOn::devices: the serial port, the
// sound processor, the CD-ROM drive and the MDEC.
#pragma once

#include "runtime/core/device_ports.h"

DevicePorts machine_devices(void);
