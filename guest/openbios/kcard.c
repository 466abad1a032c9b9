/* The memory-card file system behind "bu00:" (slot 1) and "bu10:" (slot 2): files of whole
   8 KiB blocks named in the card's directory (frames 1 to 15, one per block), read and written
   in 128-byte frames at 128-byte aligned places. Every call finishes before it returns. Each
   slot's directory is read once and kept until the card may have changed: a failed access,
   a new card seen by _card_info, a frame written around the file calls, or InitCARD. */
#include "kernel.h"

#define CARD_BLOCKS 15u
#define BLOCK_BYTES 0x2000u
#define NAME_MAX 20u
#define NO_BLOCK 0xFFu
/* Directory frame: allocation state at 0, size at 4, next block (0 to 14, 0xFFFF last) at 8,
   the name from 10; byte 127 is the XOR of the others. */
#define DIR_FIRST 0x51u
#define DIR_MIDDLE 0x52u
#define DIR_LAST 0x53u
#define DIR_FREE_FLAG 0xA0u  /* high nibble of a free or deleted entry */
#define OPEN_CREATE 0x200u

typedef struct {
    u32 size, pos, slot, open;
    u8 chain[CARD_BLOCKS];  /* the file's blocks in order (0 to 14 for blocks 1 to 15) */
} ObCardFile;

static u8 ob_dirs[2][CARD_BLOCKS][128];
static u32 ob_dir_valid[2];
static u8 (*ob_dir)[128];  /* the directory of ob_dir_slot */
static u32 ob_dir_slot;
static ObCardFile ob_card_files[OB_CARD_FILES];
static char ob_find_pattern[NAME_MAX + 1];
static u32 ob_find_slot, ob_find_next;

static u8 frame_xor(const u8* f) {
    u32 i, x = 0;
    for (i = 0; i < 127u; ++i) x ^= f[i];
    return (u8)x;
}

static u32 dir_next(u32 i) { return ob_dir[i][8] | (u32)ob_dir[i][9] << 8; }
static int dir_free(u32 i) { return (ob_dir[i][0] & 0xF0u) == DIR_FREE_FLAG; }

/* Reads the header frame and the directory of `slot`; 0 when the card does not answer or is
   not formatted. An entry whose checksum fails counts as neither free nor used. */
static int dir_load(u32 slot) {
    u32 i;
    ob_dir_slot = slot;
    ob_dir = ob_dirs[slot];
    if (ob_dir_valid[slot]) return 1;
    if (ob_card_io(slot, 0, ob_dir[0], 0) != OB_EV_SPEC_CARD_DONE || ob_dir[0][0] != 'M' || ob_dir[0][1] != 'C')
        return 0;
    for (i = 0; i < CARD_BLOCKS; ++i) {
        if (ob_card_io(slot, i + 1u, ob_dir[i], 0) != OB_EV_SPEC_CARD_DONE) return 0;
        if (frame_xor(ob_dir[i]) != ob_dir[i][127]) ob_dir[i][0] = 0;
    }
    ob_dir_valid[slot] = 1;
    return 1;
}

void ob_card_forget(u32 slot) { ob_dir_valid[slot] = 0; }

static int dir_put(u32 i) {
    ob_dir[i][127] = frame_xor(ob_dir[i]);
    return ob_card_io(ob_dir_slot, i + 1u, ob_dir[i], 1) == OB_EV_SPEC_CARD_DONE;
}

/* "bu00:NAME" or "bu10:NAME": the name after the device and its slot, or 0 for another device. */
static const char* card_path(const char* name, u32* slot) {
    if (!name || (name[0] | 0x20) != 'b' || (name[1] | 0x20) != 'u' || (name[2] != '0' && name[2] != '1') ||
        name[3] != '0' || name[4] != ':')
        return 0;
    *slot = (u32)(name[2] - '0');
    return name + 5;
}

/* Whether entry i names a file matching `pat`: '?' stands for any one character, '*' for all
   that follow. */
static int name_match(u32 i, const char* pat) {
    u32 k;
    if (ob_dir[i][0] != DIR_FIRST) return 0;
    for (k = 0; k <= NAME_MAX; ++k) {
        const char c = pat[k];
        const u8 n = k < NAME_MAX ? ob_dir[i][10u + k] : 0;
        if (c == '*') return 1;
        if (c == '?' ? !n : (u8)c != n) return 0;
        if (!c) return 1;
    }
    return 0;
}

/* The first entry of the file `name` in the loaded directory, or CARD_BLOCKS. */
static u32 dir_find(const char* name) {
    u32 i;
    for (i = 0; i < CARD_BLOCKS && !name_match(i, name); ++i) {}
    return i;
}

/* Allocates `blocks` free entries as the file `name`, the later entries written first so that
   the file shows only once all of it is on the card. The first entry, or CARD_BLOCKS. */
static u32 dir_create(const char* name, u32 blocks) {
    const u32 size = blocks * BLOCK_BYTES;
    u32 i, n = 0, len, first = CARD_BLOCKS, prev = CARD_BLOCKS;
    for (len = 0; len <= NAME_MAX && name[len]; ++len)
        if (name[len] == '?' || name[len] == '*') return CARD_BLOCKS;
    for (i = 0; i < CARD_BLOCKS; ++i) n += (u32)dir_free(i);
    if (!len || len > NAME_MAX || !blocks || blocks > n || dir_find(name) < CARD_BLOCKS) return CARD_BLOCKS;
    for (i = 0; blocks; ++i) {
        if (!dir_free(i)) continue;
        memset(ob_dir[i], 0, 128);
        ob_dir[i][8] = ob_dir[i][9] = 0xFF;
        ob_dir[i][0] = --blocks ? DIR_MIDDLE : DIR_LAST;
        if (prev == CARD_BLOCKS) {
            first = i;
            ob_dir[i][0] = DIR_FIRST;
            memcpy(ob_dir[i] + 10, name, len);
        } else {
            ob_dir[prev][8] = (u8)i;
            ob_dir[prev][9] = 0;
        }
        prev = i;
    }
    ob_dir[first][5] = (u8)(size >> 8);
    ob_dir[first][6] = (u8)(size >> 16);
    for (i = dir_next(first); i < CARD_BLOCKS; i = dir_next(i))
        if (!dir_put(i)) return CARD_BLOCKS;
    return dir_put(first) ? first : CARD_BLOCKS;
}

/* ---- File calls (reached through open, read, write, lseek and close) -------------------- */

static ObCardFile* card_file(int fd) {
    const u32 i = (u32)(fd - OB_CARD_FIRST_FD);
    return i < OB_CARD_FILES && ob_card_files[i].open ? &ob_card_files[i] : 0;
}

/* open("bu00:NAME", mode): an existing file, or with mode bit 9 a new one of mode >> 16 blocks.
   The handle, or -1: another device, no card, no such file (or one already there to create),
   no free blocks or handles. */
int ob_card_open(const char* name, u32 mode) {
    ObCardFile* f = ob_card_files;
    u32 slot, i, n = 0;
    name = card_path(name, &slot);
    while (f < ob_card_files + OB_CARD_FILES && f->open) ++f;
    if (!name || f == ob_card_files + OB_CARD_FILES || !ob_card_started || !dir_load(slot)) return -1;
    i = mode & OPEN_CREATE ? dir_create(name, mode >> 16) : dir_find(name);
    if (i == CARD_BLOCKS) return -1;
    f->size = ob_dir[i][4] | (u32)ob_dir[i][5] << 8 | (u32)ob_dir[i][6] << 16;
    /* A chain that runs short of the size, or loops, is a broken file: not opened. */
    for (; i < CARD_BLOCKS && n < CARD_BLOCKS; i = dir_next(i)) f->chain[n++] = (u8)i;
    if (!f->size || f->size % BLOCK_BYTES || f->size / BLOCK_BYTES > n) return -1;
    f->pos = 0;
    f->slot = slot;
    f->open = 1;
    return OB_CARD_FIRST_FD + (int)(f - ob_card_files);
}

/* read/write: whole frames at a frame-aligned place; the bytes moved (fewer at the end of the
   file), or -1 for a bad request or a card error. */
int ob_card_rw(int fd, u8* buf, u32 len, int write) {
    ObCardFile* f = card_file(fd);
    u32 done;
    if (!f || !buf || (len & 127u) || (f->pos & 127u)) return -1;
    if (len > f->size - f->pos) len = f->size - f->pos;
    for (done = 0; done < len; done += 128u, f->pos += 128u) {
        const u32 frame = (f->chain[f->pos / BLOCK_BYTES] + 1u) * 64u + f->pos % BLOCK_BYTES / 128u;
        if (ob_card_io(f->slot, frame, buf + done, write) != OB_EV_SPEC_CARD_DONE) return -1;
    }
    return (int)len;
}

u32* ob_card_file_place(int fd, u32* size) {
    ObCardFile* f = card_file(fd);
    if (!f) return 0;
    *size = f->size;
    return &f->pos;
}

int ob_card_close(int fd) {
    ObCardFile* f = card_file(fd);
    if (!f) return -1;
    f->open = 0;
    return fd;
}

/* ---- Directory calls ---------------------------------------------------------------------- */

/* nextfile(entry): the next file that matches firstfile's name, described in `de` (name, 0x50,
   size, 0, first sector, 0); 0 when there is none. */
void* ob_nextfile(u8* de) {
    u32* w = (u32*)de;
    if (!de || ob_find_slot > 1 || !dir_load(ob_find_slot)) return 0;
    while (ob_find_next < CARD_BLOCKS) {
        const u32 i = ob_find_next++;
        if (!name_match(i, ob_find_pattern)) continue;
        memcpy(de, ob_dir[i] + 10, NAME_MAX);
        w[5] = 0x50;
        w[6] = ob_dir[i][4] | (u32)ob_dir[i][5] << 8 | (u32)ob_dir[i][6] << 16;
        w[7] = 0;
        w[8] = (i + 1u) * 64u;
        w[9] = 0;
        return de;
    }
    return 0;
}

/* firstfile("bu00:NAME", entry): the first file that matches (wildcards as for open). */
void* ob_firstfile(const char* pattern, u8* de) {
    u32 slot, k;
    pattern = card_path(pattern, &slot);
    ob_find_slot = 2;
    if (!pattern || !de || !ob_card_started || !dir_load(slot)) return 0;
    for (k = 0; k < NAME_MAX && pattern[k]; ++k) ob_find_pattern[k] = pattern[k];
    ob_find_pattern[k] = 0;
    if (pattern[k]) return 0;
    ob_find_slot = slot;
    ob_find_next = 0;
    return ob_nextfile(de);
}

/* erase("bu00:NAME"): marks every block of the file deleted, its first entry first; 1 when done.
   A file that is open stays. */
int ob_erase(const char* name) {
    ObCardFile* f;
    u32 slot, i, first;
    name = card_path(name, &slot);
    if (!name || !ob_card_started || !dir_load(slot) || (first = dir_find(name)) == CARD_BLOCKS) return 0;
    for (f = ob_card_files; f < ob_card_files + OB_CARD_FILES; ++f)
        if (f->open && f->slot == slot && f->chain[0] == first) return 0;
    for (i = first; i < CARD_BLOCKS; i = dir_next(i)) {
        if ((ob_dir[i][0] & 0xF0u) != 0x50u) break;
        ob_dir[i][0] ^= 0xF0u;  /* 0x51..0x53 become 0xA1..0xA3 */
        if (!dir_put(i)) return 0;
    }
    return 1;
}
