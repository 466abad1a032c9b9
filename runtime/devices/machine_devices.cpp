/*
 * Calls each service's port getter and returns the four results together as one DevicePorts.
 */
#include "runtime/devices/machine_devices.h"

#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/sio/sio_services.h"
#include "runtime/spu/spu_services.h"

DevicePorts machine_devices(void) { return {sio_port(), spu_port(), cdrom_port(), mdec_port()}; }
