/* The boot from the disc, run from ROM once the shell is done (only the boot uses it, so it
   stays out of the kernel's RAM copy): SYSTEM.CNF, the program through the drive, Exec. */
#include "kernel.h"

/* ---- Boot ----------------------------------------------------------------------------- */

static void boot_failed(const char* what, const char* name) {
    char* out = (char*)OB_BOOT_FAILURE;
    u32 n = 0;
    const char* parts[2];
    u32 p;
    parts[0] = what;
    parts[1] = name;
    for (p = 0; p < 2; ++p)
        while (parts[p] && *parts[p] && n + 1 < OB_BOOT_FAILURE_CAPACITY) out[n++] = *parts[p]++;
    out[n] = 0;
    ob_printf("OpenBIOS: cannot boot the disc: %s\n", out);
}

/* The value of `key` in SYSTEM.CNF ("KEY = VALUE" lines), copied up to a blank; 0 when absent. */
static const char* cnf_value(const char* key, char* out, u32 cap) {
    const char* line = ob_cnf_text;
    while (*line) {
        const char* p = line;
        u32 i;
        while (*p == ' ' || *p == '\t') ++p;
        for (i = 0; key[i] && ob_upper(p[i]) == key[i]; ++i) {}
        if (!key[i]) {
            p += i;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p == '=') {
                ++p;
                while (*p == ' ' || *p == '\t') ++p;
                for (i = 0; i + 1 < cap && p[i] && p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n'; ++i)
                    out[i] = p[i];
                out[i] = 0;
                return out;
            }
        }
        while (*line && *line != '\n') ++line;
        if (*line) ++line;
    }
    return 0;
}

static u32 cnf_hex(const char* key, u32 fallback) {
    char v[16];
    u32 r = 0, i;
    if (!cnf_value(key, v, sizeof v) || !v[0]) return fallback;
    for (i = 0; v[i]; ++i) {
        const int c = ob_upper(v[i]);
        if (c >= '0' && c <= '9') r = r << 4 | (u32)(c - '0');
        else if (c >= 'A' && c <= 'F') r = r << 4 | (u32)(c - 'A' + 10);
        else return fallback;
    }
    return r;
}

/* Boots the disc as a console does once its shell is done: SYSTEM.CNF names the program
   (BOOT), the kernel's table sizes (TCB, EVENT) and the stack (STACK, for a program whose
   header names none); the program is loaded through the drive and executed. Returns when
   there is no disc, when the boot fails (the reason left at OB_BOOT_FAILURE), or when the
   program returns. */
int ob_boot_disc(void) {
    char boot[64];
    const char* path;
    u32 lba, size, load, bytes, stack;
    int r;
    u32* h = (u32*)(ob_exe_header + 0x10);
    if (!ob_cd_init()) {
        ob_printf("OpenBIOS: no disc\n");
        return 0;
    }
    r = ob_cd_find("SYSTEM.CNF", &lba, &size);
    if (r != 1) {
        boot_failed(r ? "the disc cannot be read" : "no SYSTEM.CNF on the disc", 0);
        return 0;
    }
    if (size >= sizeof ob_cnf_text) size = sizeof ob_cnf_text - 1;
    if (!ob_cd_read(lba, 1, (u8*)ob_cnf_text, 0, size)) {
        boot_failed("cannot read SYSTEM.CNF", 0);
        return 0;
    }
    ob_cnf_text[size] = 0;
    path = cnf_value("BOOT", boot, sizeof boot);
    if (path) path = ob_cd_path(path);
    while (path && ob_is_sep(*path)) ++path;
    if (!path || !*path) {
        boot_failed("SYSTEM.CNF names no boot file (no BOOT line)", 0);
        return 0;
    }
    ob_set_conf(cnf_hex("TCB", OB_THREADS), cnf_hex("EVENT", OB_EVENTS));
    stack = cnf_hex("STACK", 0);
    r = ob_cd_find(path, &lba, &size);
    if (r != 1) {
        boot_failed(r ? "the disc cannot be read: " : "no file on the disc: ", path);
        return 0;
    }
    if (size < 2048u || !ob_cd_read(lba, 1, ob_exe_header, 0, 2048)) {
        boot_failed("not a program: ", path);
        return 0;
    }
    load = h[2];
    bytes = h[3];
    /* A program goes to RAM above the kernel's area and below the boot stack's page. */
    if (ob_exe_header[0] != 'P' || ob_exe_header[1] != 'S' || ob_exe_header[2] != '-' || ob_exe_header[3] != 'X' ||
        ob_exe_header[5] != 'E' || ob_exe_header[6] != 'X' || ob_exe_header[7] != 'E') {
        boot_failed("not a program: ", path);
        return 0;
    }
    if ((load & 0x1FFFFFFFu) < 0x10000u || (load & 0x1FFFFFFFu) >= 0x1FF000u || !bytes ||
        bytes > 0x1FF000u - (load & 0x1FFFFFFFu) || bytes > size - 2048u) {
        boot_failed("the program does not fit the RAM a program may use: ", path);
        return 0;
    }
    if (!ob_cd_read(lba + 1u, (bytes + 2047u) / 2048u, (u8*)(0x80000000u | (load & 0x1FFFFFu)), 0, bytes)) {
        boot_failed("the disc cannot be read: ", path);
        return 0;
    }
    if (!h[8] && stack) h[8] = stack, h[9] = 0;
    ob_flush_cache();
    return ob_exec(h, 0, 0);
}
