/* The shell: called once the kernel is up, returns to let the boot go on. Runs from its RAM
   copy at 0x30000. */
#include "kernel.h"

__attribute__((section(".text.shell_entry"))) int ob_shell(void) {
#ifdef OB_STANDIN
    ob_printf("OpenBIOS (stand-in image)\n");
#else
    ob_printf("OpenBIOS\n");
#endif
    return 0;
}
