// Host-shell stand-ins: the netplay ending path.
#include "host/host_services.h"

extern "C" {

void netplay_soft_exit(const char*) {}

}  // extern "C"
