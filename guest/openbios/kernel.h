/* Internal interface of the kernel (the part of the ROM copied to RAM 0x500 at reset) and of
   the ROM code that sets it up. */
#ifndef OPENBIOS_KERNEL_H
#define OPENBIOS_KERNEL_H

#include "abi.h"

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define OB_IO32(a) (*(volatile u32*)(a))
/* A word of the kernel's low RAM tables (KSEG0 form). */
#define OB_LOW(a) OB_IO32(0x80000000u | (a))
#define OB_I_STAT  OB_IO32(0x1F801070u)
#define OB_I_MASK  OB_IO32(0x1F801074u)
#define OB_TIMER_COUNT(t)  OB_IO32(0x1F801100u + 0x10u * (t))
#define OB_TIMER_MODE(t)   OB_IO32(0x1F801104u + 0x10u * (t))
#define OB_GPU_GP0 OB_IO32(0x1F801810u)
#define OB_GPU_GP1 OB_IO32(0x1F801814u)
#define OB_TIMER_TARGET(t) OB_IO32(0x1F801108u + 0x10u * (t))

/* Thread control block: the layout the machine reads when it switches threads. */
typedef struct {
    u32 status;
    u32 unused;
    u32 regs[32];   /* regs[n] holds rn; regs[0] is not used */
    u32 resume;     /* 0x88 */
    u32 hi, lo;     /* 0x8C, 0x90 */
    u32 sr;         /* 0x94, kept as an exception entry pushes it */
    u32 cause;      /* 0x98 */
    u32 pad[9];
} ObTcb;

typedef struct {
    u32 cls, status, spec, mode;
    u32 handler;
    u32 unused[2];
} ObEvcb;

typedef struct {
    u32 current_tcb;
} ObPcb;

/* Kernel variables: outside the copied kernel code (see openbios.ld). */
extern ObPcb ob_pcb;
extern ObTcb ob_tcbs[OB_THREADS];
extern ObEvcb ob_evcbs[OB_EVENTS];

/* Assembly entry points. */
void ob_exception(void);
void ob_return_from_exception(void);
void ob_a0_entry(void);
void ob_b0_entry(void);
void ob_c0_entry(void);
int ob_change_thread_sys(u32 tcb);
int ob_exec_jump(void* exec_header, int argc, char** argv);
void ob_set_sr(u32 sr);
void ob_call_handler(u32 handler);
u32 ob_unimplemented(u32 table, u32 n);

/* The ROM code reaches the kernel only through this table of entry points, read from the
   kernel's RAM copy, so that every kernel entry it uses is listed as data. */
enum {
    OB_BOOT_EXCEPTION, OB_BOOT_A0, OB_BOOT_B0, OB_BOOT_C0,
    OB_BOOT_INIT, OB_BOOT_SET_SR, OB_BOOT_EXEC, OB_BOOT_COUNT
};
extern const u32 ob_boot_table[OB_BOOT_COUNT];

/* Kernel C services. */
void ob_kernel_init(void);
int ob_printf(const char* fmt, ...);
int ob_exec(void* exec_header, int argc, char** argv);
void ob_flush_cache(void);
int ob_deliver_event(u32 cls, u32 spec);
void* memcpy(void* dst, const void* src, u32 n);
void* memset(void* dst, int c, u32 n);
void ob_set_conf(u32 threads, u32 events);

/* File handles: 0 and 1 are the console's input and output, then the disc's files, then the
   memory cards' files. */
#define OB_CD_FIRST_FD 2
#define OB_CD_FILES 4
#define OB_CARD_FIRST_FD (OB_CD_FIRST_FD + OB_CD_FILES)
#define OB_CARD_FILES 4

/* CD-ROM (kcdrom.c): the file calls ("cdrom:" files, "bu" ones passed on to kcard.c), the
   drive and the ISO9660 look-up the boot uses. */
int ob_open(const char* name, u32 mode);
int ob_lseek(int fd, int offset, u32 from);
int ob_read(int fd, u8* dst, u32 len);
int ob_write(int fd, const u8* src, u32 len);
int ob_close(int fd);
int ob_cd_get_lbn(const char* name);
int ob_cd_init(void);
int ob_cd_read(u32 lba, u32 count, u8* dst, u32 skip, u32 len);
int ob_cd_find(const char* path, u32* lba, u32* size);
const char* ob_cd_path(const char* name);
void ob_cd_remove(void);
void ob_cd_reinit(void);
int ob_upper(int c);
int ob_is_sep(char c);
extern u8 ob_exe_header[2048];
extern char ob_cnf_text[2048];
extern u32 ob_cd_removed;

/* The boot from the disc (bootdisc.c, ROM code). */
int ob_boot_disc(void);

/* Pads and memory cards (ksio.c). */
int ob_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
int ob_start_pad(void);
void ob_stop_pad(void);
int ob_pad_vblank(void);
int ob_init_card(u32 pad_enable);
int ob_start_card(void);
int ob_stop_card(void);
int ob_card_read(u32 port, u32 frame, u8* dst);
int ob_card_write(u32 port, u32 frame, u8* src);
int ob_card_info(u32 port);
u32 ob_card_status(u32 slot);
int ob_bu_init(void);
u32 ob_card_io(u32 slot, u32 frame, u8* data, int write);
extern u32 ob_card_started;

/* The memory cards' file system (kcard.c). */
int ob_card_open(const char* name, u32 mode);
int ob_card_rw(int fd, u8* buf, u32 len, int write);
u32* ob_card_file_place(int fd, u32* size);
int ob_card_close(int fd);
void* ob_firstfile(const char* pattern, u8* de);
void* ob_nextfile(u8* de);
int ob_erase(const char* name);
void ob_card_forget(u32 slot);

#endif
