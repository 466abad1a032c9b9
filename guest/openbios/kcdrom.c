/* The kernel's CD-ROM side: the drive driven through its registers by polling (its interrupt
   line stays masked), ISO9660 look-up and the "cdrom:" file calls. Runs from the kernel's RAM
   copy; the boot from the disc (bootdisc.c) runs from ROM on top of it. */
#include "kernel.h"

#define CD_REG(n) (*(volatile u8*)(0x1F801800u + (n)))
/* Polls before the drive counts as gone: far beyond its slowest answer (Init, 0x20000 cycles). */
#define CD_WAIT_LIMIT 0x00400000u
#define CD_FILES OB_CD_FILES
#define CD_FIRST_FD OB_CD_FIRST_FD

typedef struct {
    u32 lba, size, pos, open;
} ObCdFile;

static u8 ob_cd_sector[2048];
static u8 ob_cd_response[16];
static ObCdFile ob_cd_files[CD_FILES];
u8 ob_exe_header[2048];
char ob_cnf_text[2048];
u32 ob_cd_removed;

/* ---- The drive ------------------------------------------------------------------------ */

static void cd_ack(void) {
    CD_REG(0) = 1;
    CD_REG(3) = 0x5F;  /* every interrupt, and the parameter FIFO emptied */
}

/* Waits for the drive's next interrupt (1 to 5; 0 when none comes) and takes its response.
   The interrupt is left unacknowledged so that a sector can be read first. */
static u32 cd_wait(void) {
    u32 n, t = 0, r = 0;
    for (n = 0; n < CD_WAIT_LIMIT; ++n) {
        CD_REG(0) = 1;
        t = CD_REG(3) & 7u;
        if (t) break;
    }
    while ((CD_REG(0) & 0x20u) && r < sizeof ob_cd_response) ob_cd_response[r++] = CD_REG(1);
    return t;
}

/* Sends a command: 1 once the drive accepted it (INT3) and, with `second`, completed it (INT2).
   Sector interrupts of a read still running are acknowledged and passed over. */
static int cd_command(u32 cmd, const u8* param, u32 n, int second) {
    u32 t, i;
    cd_ack();
    CD_REG(0) = 0;
    for (i = 0; i < n; ++i) CD_REG(2) = param[i];
    CD_REG(1) = (u8)cmd;
    do {
        t = cd_wait();
        cd_ack();
    } while (t == 1);
    if (t != 3) return 0;
    if (!second) return 1;
    do {
        t = cd_wait();
        cd_ack();
    } while (t == 1);
    return t == 2;
}

static u8 cd_bcd(u32 v) { return (u8)((v / 10u) << 4 | v % 10u); }

/* Reads `count` sectors of 2,048 bytes from `lba` at double speed; bytes [skip, skip + len)
   of that stream go to dst. 1 when every sector came. */
int ob_cd_read(u32 lba, u32 count, u8* dst, u32 skip, u32 len) {
    const u32 a = lba + 150u;
    const u8 mode = 0x80;
    u8 loc[3];
    u32 s, i, at = 0;
    int ok = 1;
    loc[0] = cd_bcd(a / 4500u);
    loc[1] = cd_bcd(a / 75u % 60u);
    loc[2] = cd_bcd(a % 75u);
    if (!cd_command(0x0E, &mode, 1, 0) || !cd_command(0x02, loc, 3, 0) || !cd_command(0x06, 0, 0, 0)) return 0;
    for (s = 0; s < count && ok; ++s) {
        if (cd_wait() != 1) {
            ok = 0;
            break;
        }
        CD_REG(0) = 0;
        CD_REG(3) = 0x80;  /* the sector to the data FIFO */
        for (i = 0; i < 2048u; ++i, ++at) {
            const u8 b = CD_REG(2);
            if (at >= skip && at - skip < len) dst[at - skip] = b;
        }
        CD_REG(3) = 0;
        cd_ack();
    }
    if (!ok) cd_ack();
    cd_command(0x09, 0, 0, 1);  /* pause */
    return ok;
}

/* Init; 1 when a disc is in the drive. */
int ob_cd_init(void) {
    if (!cd_command(0x0A, 0, 0, 1)) return 0;
    if (!cd_command(0x01, 0, 0, 0) || (ob_cd_response[0] & 0x10u)) return 0;  /* lid open, no disc */
    cd_command(0x0C, 0, 0, 0);  /* demute: CD audio reaches the sound chip */
    return 1;
}

/* ---- ISO9660 -------------------------------------------------------------------------- */

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
int ob_upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
int ob_is_sep(char c) { return c == '\\' || c == '/'; }

/* Finds a file by path ("\DIR\NAME.EXT;1"; case and version do not matter). 1 with its first
   sector and size; 0 when it is not there, -1 when the disc cannot be read. */
int ob_cd_find(const char* path, u32* lba, u32* size) {
    u32 dir, dir_size, s;
    if (!ob_cd_read(16, 1, ob_cd_sector, 0, 2048)) return -1;
    if (ob_cd_sector[0] != 1 || ob_cd_sector[1] != 'C' || ob_cd_sector[2] != 'D' || ob_cd_sector[3] != '0' ||
        ob_cd_sector[4] != '0' || ob_cd_sector[5] != '1')
        return -1;
    dir = le32(ob_cd_sector + 156 + 2);
    dir_size = le32(ob_cd_sector + 156 + 10);
    for (;;) {
        const char* name;
        u32 n = 0, found = 0, is_dir = 0;
        while (ob_is_sep(*path)) ++path;
        name = path;
        while (name[n] && !ob_is_sep(name[n]) && name[n] != ';') ++n;
        if (!n) return 0;
        for (s = 0; s < (dir_size + 2047u) / 2048u && !found; ++s) {
            u32 off = 0;
            if (!ob_cd_read(dir + s, 1, ob_cd_sector, 0, 2048)) return -1;
            while (off + 33u < 2048u && !found) {
                const u8* r = ob_cd_sector + off;
                const u32 len = r[0], nlen = r[32];
                u32 i, m = 0;
                if (len < 34u || off + len > 2048u || 33u + nlen > len) break;
                while (m < nlen && r[33 + m] != ';') ++m;
                if (m == n) {
                    for (i = 0; i < n && ob_upper(r[33 + i]) == ob_upper(name[i]); ++i) {}
                    if (i == n) {
                        found = 1;
                        *lba = le32(r + 2);
                        *size = le32(r + 10);
                        is_dir = (r[25] & 2u) != 0;
                    }
                }
                off += len;
            }
        }
        if (!found) return 0;
        path = name + n;
        if (*path == ';') while (*path && !ob_is_sep(*path)) ++path;
        while (ob_is_sep(*path)) ++path;
        if (!*path) return is_dir ? 0 : 1;
        if (!is_dir) return 0;
        dir = *lba;
        dir_size = *size;
    }
}

/* "cdrom:\PATH" or "cdrom:PATH": the path after the device name, or 0 for another device. */
const char* ob_cd_path(const char* name) {
    const char* dev = "CDROM:";
    u32 i;
    if (!name) return 0;
    for (i = 0; dev[i]; ++i)
        if (ob_upper(name[i]) != dev[i]) return 0;
    return name + i;
}

/* ---- File calls ----------------------------------------------------------------------- */

static ObCdFile* cd_file(int fd) {
    const u32 i = (u32)(fd - CD_FIRST_FD);
    return i < CD_FILES && ob_cd_files[i].open ? &ob_cd_files[i] : 0;
}

/* open(name, mode): read-only files of the disc; -1 when absent, for writing, or all taken.
   Memory-card names go to the card's file system. */
int ob_open(const char* name, u32 mode) {
    const char* path = ob_cd_path(name);
    u32 i, lba, size;
    if (!path) return ob_card_open(name, mode);
    if ((mode & 2u) || ob_cd_removed) return -1;
    for (i = 0; i < CD_FILES && ob_cd_files[i].open; ++i) {}
    if (i == CD_FILES || ob_cd_find(path, &lba, &size) != 1) return -1;
    ob_cd_files[i].lba = lba;
    ob_cd_files[i].size = size;
    ob_cd_files[i].pos = 0;
    ob_cd_files[i].open = 1;
    return (int)i + CD_FIRST_FD;
}

/* lseek(fd, offset, from): from the start (0) or the current place (1); the new place, or -1
   outside the file. */
int ob_lseek(int fd, int offset, u32 from) {
    ObCdFile* f = cd_file(fd);
    u32 to, size, *pos = f ? &f->pos : ob_card_file_place(fd, &size);
    if (!pos || from > 1) return -1;
    if (f) size = f->size;
    to = (from ? *pos : 0) + (u32)offset;
    if ((offset < 0 && to > (from ? *pos : 0)) || to > size) return -1;
    *pos = to;
    return (int)to;
}

/* read(fd, dst, length): bytes read (fewer at the end of the file), or -1. */
int ob_read(int fd, u8* dst, u32 len) {
    ObCdFile* f = cd_file(fd);
    u32 skip;
    if (!f) return ob_card_rw(fd, dst, len, 0);
    if (!dst || ob_cd_removed) return -1;
    if (len > f->size - f->pos) len = f->size - f->pos;
    if (!len) return 0;
    skip = f->pos % 2048u;
    if (!ob_cd_read(f->lba + f->pos / 2048u, (skip + len + 2047u) / 2048u, dst, skip, len)) return -1;
    f->pos += len;
    return (int)len;
}

/* write(fd, src, length): memory-card files only. */
int ob_write(int fd, const u8* src, u32 len) { return ob_card_rw(fd, (u8*)src, len, 1); }

int ob_close(int fd) {
    ObCdFile* f = cd_file(fd);
    if (!f) return ob_card_close(fd);
    f->open = 0;
    return fd;
}

/* CdGetLbn(name): the first sector of a file of the disc ("\NAME.EXT;1", with or without the
   device name), or -1 when it is not there. */
int ob_cd_get_lbn(const char* name) {
    const char* path = ob_cd_path(name);
    u32 lba, size;
    if (!path) path = name;
    return path && !ob_cd_removed && ob_cd_find(path, &lba, &size) == 1 ? (int)lba : -1;
}

/* _96_remove: the kernel lets go of the drive so that a program can drive it with its own
   interrupt handler; "cdrom:" calls fail until _96_init takes it back. */
void ob_cd_remove(void) { ob_cd_removed = 1; }

/* _96_init: the kernel takes the drive back, forgets its open files and starts the drive. */
void ob_cd_reinit(void) {
    u32 i;
    ob_cd_removed = 0;
    for (i = 0; i < CD_FILES; ++i) ob_cd_files[i].open = 0;
    ob_cd_init();
}
