/* The kernel: the services behind the A0, B0 and C0 call vectors and the C part of the
   exception handler. Runs from its RAM copy at 0x500. */
#include <stdarg.h>

#include "kernel.h"

/* Kernel variables (linked into the zero-filled kernel area, outside the code copy). */
ObPcb ob_pcb;
ObTcb ob_tcbs[OB_THREADS];
ObEvcb ob_evcbs[OB_EVENTS];
static u32 ob_rand_state;
static u8* ob_heap_next;
static u8* ob_heap_end;
static u32 ob_n_threads, ob_n_events;  /* set by ob_set_conf */
u32 ob_exc_stack[1024] __attribute__((aligned(8)));  /* 4 KiB */
u32 ob_in_exception;  /* set while the exception handler runs */

/* ---- Memory and strings ------------------------------------------------------------ */

void* memcpy(void* dst, const void* src, u32 n) {
    u8* d = dst;
    const u8* s = src;
    if (!d) return 0;
    while (n--) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, u32 n) {
    u8* d = dst;
    if (!d) return 0;
    while (n--) *d++ = (u8)c;
    return dst;
}

static void* ob_memmove(void* dst, const void* src, u32 n) {
    u8* d = dst;
    const u8* s = src;
    if (!d) return 0;
    if (d > s && d < s + n) {
        while (n--) d[n] = s[n];
    } else {
        while (n--) *d++ = *s++;
    }
    return dst;
}

static int ob_memcmp(const void* a, const void* b, u32 n) {
    const u8 *x = a, *y = b;
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

static void* ob_memchr(const void* p, int c, u32 n) {
    const u8* s = p;
    for (; n; --n, ++s)
        if (*s == (u8)c) return (void*)s;
    return 0;
}

static void ob_bcopy(const void* src, void* dst, u32 n) { memcpy(dst, src, n); }
static void ob_bzero(void* dst, u32 n) { memset(dst, 0, n); }
static int ob_bcmp(const void* a, const void* b, u32 n) { return ob_memcmp(a, b, n); }

static u32 ob_strlen(const char* s) {
    u32 n = 0;
    if (!s) return 0;
    while (s[n]) ++n;
    return n;
}

static int ob_strcmp(const char* a, const char* b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    while (*a && *a == *b) ++a, ++b;
    return (u8)*a - (u8)*b;
}

static int ob_strncmp(const char* a, const char* b, u32 n) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return (u8)*a - (u8)*b;
        if (!*a) break;
    }
    return 0;
}

static char* ob_strcpy(char* d, const char* s) {
    char* r = d;
    if (!d || !s) return 0;
    while ((*d++ = *s++)) {}
    return r;
}

static char* ob_strncpy(char* d, const char* s, u32 n) {
    char* r = d;
    if (!d || !s) return 0;
    while (n && *s) *d++ = *s++, --n;
    while (n--) *d++ = 0;
    return r;
}

static char* ob_strcat(char* d, const char* s) {
    if (!d || !s) return 0;
    ob_strcpy(d + ob_strlen(d), s);
    return d;
}

static char* ob_strncat(char* d, const char* s, u32 n) {
    char* p;
    if (!d || !s) return 0;
    p = d + ob_strlen(d);
    while (n-- && *s) *p++ = *s++;
    *p = 0;
    return d;
}

static char* ob_strchr(const char* s, int c) {
    if (!s) return 0;
    for (;; ++s) {
        if (*s == (char)c) return (char*)s;
        if (!*s) return 0;
    }
}

static char* ob_strrchr(const char* s, int c) {
    const char* last = 0;
    if (!s) return 0;
    for (;; ++s) {
        if (*s == (char)c) last = s;
        if (!*s) return (char*)last;
    }
}

static char* ob_strstr(const char* h, const char* n) {
    u32 ln;
    if (!h || !n) return 0;
    ln = ob_strlen(n);
    for (; *h; ++h)
        if (!ob_strncmp(h, n, ln)) return (char*)h;
    return ln ? 0 : (char*)h;
}

static int ob_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
static int ob_tolower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

static int ob_digit(int c, int base) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
    return v < base ? v : -1;
}

static long ob_strtol(const char* s, char** end, int base) {
    int neg = 0, d;
    unsigned long v = 0;
    if (!s) return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2, base = 16;
    else if (base == 0 && s[0] == '0') base = 8;
    else if (base == 0) base = 10;
    while ((d = ob_digit(*s, base)) >= 0) v = v * (unsigned)base + (unsigned)d, ++s;
    if (end) *end = (char*)s;
    return neg ? -(long)v : (long)v;
}

static int ob_atoi(const char* s) { return (int)ob_strtol(s, 0, 10); }
static int ob_abs(int v) { return v < 0 ? -v : v; }

static int ob_rand(void) {
    ob_rand_state = ob_rand_state * 1103515245u + 12345u;
    return (int)((ob_rand_state >> 16) & 0x7FFF);
}
static void ob_srand(u32 seed) { ob_rand_state = seed; }

/* A simple heap: allocations are carved from the area InitHeap gives; free keeps nothing. */
static void ob_init_heap(void* base, u32 size) {
    ob_heap_next = (u8*)(((u32)base + 7u) & ~7u);
    ob_heap_end = (u8*)base + size;
}

static void* ob_malloc(u32 n) {
    u8* p = ob_heap_next;
    n = (n + 7u) & ~7u;
    if (!p || n > (u32)(ob_heap_end - p)) return 0;
    ob_heap_next = p + n;
    return p;
}

static void ob_free(void* p) { (void)p; }

static void* ob_calloc(u32 count, u32 size) {
    void* p = ob_malloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
}

/* ---- Debug TTY ------------------------------------------------------------------------ */

static u32 ob_tty_total;  /* characters printed since boot, for printf's %n */

static int ob_putchar(int c) {
    volatile u32* len = (volatile u32*)OB_TTY_LOG;
    if (*len < OB_TTY_CAPACITY) {
        ((volatile u8*)(OB_TTY_LOG + 4))[*len] = (u8)c;
        *len = *len + 1;
    }
    *(volatile u8*)OB_TTY_UART = (u8)c;
    ++ob_tty_total;
    return c & 0xFF;
}

static int ob_puts(const char* s) {
    if (!s) s = "<NULL>";
    while (*s) ob_putchar(*s++);
    ob_putchar('\n');
    return 0;
}

static void ob_repeat(int c, int n) {
    while (n-- > 0) ob_putchar(c);
}

/* printf with the console's format set: flags - + space # 0, a width and a precision (each a
   number or *), the sizes h l L, and c s d i D u U o O p x X n %. */
int ob_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (!fmt) fmt = "<NULL>";
    for (; *fmt; ++fmt) {
        char digits[12];
        const char* body = digits;
        const char* prefix = "";
        int left = 0, zero = 0, alt = 0, half = 0, width = 0, prec = -1, n, zeros = 0, fill;
        char sign = 0;
        u32 v = 0, base = 0;
        if (*fmt != '%') {
            ob_putchar(*fmt);
            continue;
        }
        for (;;) {
            const char f = *++fmt;
            if (f == '-') left = 1;
            else if (f == '0') zero = 1;
            else if (f == '#') alt = 1;
            else if (f == '+') sign = '+';
            else if (f == ' ') sign = sign ? sign : ' ';
            else break;
        }
        if (*fmt == '*') {
            width = va_arg(ap, int), ++fmt;
            if (width < 0) left = 1, width = -width;
        }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        if (*fmt == '.') {
            prec = 0;
            if (*++fmt == '*') prec = va_arg(ap, int), ++fmt;
            while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
        }
        for (; *fmt == 'h' || *fmt == 'l' || *fmt == 'L'; ++fmt) half = *fmt == 'h';
        switch (*fmt) {
        case 0: --fmt; continue;
        case 'n': {
            void* p = va_arg(ap, void*);
            if (half) *(u16*)p = (u16)ob_tty_total;
            else *(u32*)p = ob_tty_total;
            continue;
        }
        case 'c': digits[0] = (char)va_arg(ap, int), n = 1, sign = 0; break;
        case 's':
            body = va_arg(ap, const char*);
            if (!body) body = "<NULL>";
            n = (int)ob_strlen(body);
            if (prec >= 0 && n > prec) n = prec;
            sign = 0;
            break;
        case 'd': case 'i': case 'D': {
            int x = va_arg(ap, int);
            if (half && *fmt != 'D') x = (short)x;
            if (x < 0) sign = '-';
            v = x < 0 ? 0u - (u32)x : (u32)x;
            base = 10;
            break;
        }
        case 'u': case 'U': base = 10; break;
        case 'o': case 'O': base = 8; break;
        case 'p': base = 16, zero = 1, width = width ? width : 8; break;
        case 'x': base = 16, prefix = alt ? "0x" : ""; break;
        case 'X': base = 16, prefix = alt ? "0X" : ""; break;
        default: digits[0] = *fmt, n = 1, sign = 0; break;
        }
        if (base) {
            if (*fmt != 'd' && *fmt != 'i' && *fmt != 'D') {
                v = va_arg(ap, u32), sign = 0;
                if (half && *fmt != 'U' && *fmt != 'O' && *fmt != 'p') v &= 0xFFFFu;
            }
            n = 0;
            body = digits + sizeof digits;
            if (v || prec != 0) do {
                    const u32 d = v % base;
                    *(char*)--body = (char)(d < 10 ? '0' + d : (*fmt == 'X' ? 'A' : 'a') + d - 10);
                    v /= base;
                    ++n;
                } while (v);
            if (prec > n) zeros = prec - n;
            if (base == 8 && alt && !zeros && (!n || *body != '0')) zeros = 1;
            if (prec >= 0) zero = 0;
        }
        if (!base) zero = 0;
        fill = width - n - zeros - (sign ? 1 : 0) - (int)ob_strlen(prefix);
        if (zero && !left && fill > 0) zeros += fill, fill = 0;
        if (!left) ob_repeat(' ', fill);
        if (sign) ob_putchar(sign);
        while (*prefix) ob_putchar(*prefix++);
        ob_repeat('0', zeros);
        while (n--) ob_putchar(*body++);
        if (left) ob_repeat(' ', fill);
    }
    va_end(ap);
    return 0;
}

/* ---- Events --------------------------------------------------------------------------- */

static ObEvcb* ob_event(u32 ev) {
    const u32 i = ev & 0xFFFFu;
    return (ev & 0xFFFF0000u) == 0xF1000000u && i < ob_n_events ? &ob_evcbs[i] : 0;
}

static u32 ob_open_event(u32 cls, u32 spec, u32 mode, u32 handler) {
    u32 i;
    for (i = 0; i < ob_n_events; ++i) {
        ObEvcb* e = &ob_evcbs[i];
        if (e->status != OB_EV_FREE) continue;
        e->cls = cls;
        e->spec = spec;
        e->mode = mode;
        e->handler = handler;
        e->status = OB_EV_DISABLED;
        return 0xF1000000u | i;
    }
    return 0xFFFFFFFFu;
}

static int ob_close_event(u32 ev) {
    ObEvcb* e = ob_event(ev);
    if (!e) return 0;
    e->status = OB_EV_FREE;
    return 1;
}

static int ob_enable_event(u32 ev) {
    ObEvcb* e = ob_event(ev);
    if (!e) return 0;
    if (e->status != OB_EV_FREE) e->status = OB_EV_ENABLED;
    return 1;
}

static int ob_disable_event(u32 ev) {
    ObEvcb* e = ob_event(ev);
    if (!e) return 0;
    if (e->status != OB_EV_FREE) e->status = OB_EV_DISABLED;
    return 1;
}

static int ob_test_event(u32 ev) {
    ObEvcb* e = ob_event(ev);
    if (!e || e->status != OB_EV_OCCURRED) return 0;
    e->status = OB_EV_ENABLED;
    return 1;
}

/* Waits for an enabled event to occur; 0 at once for a free or disabled event. */
static int ob_wait_event(u32 ev) {
    volatile ObEvcb* e = ob_event(ev);
    if (!e) return 0;
    for (;;) {
        const u32 s = e->status;
        if (s == OB_EV_OCCURRED) {
            e->status = OB_EV_ENABLED;
            return 1;
        }
        if (s != OB_EV_ENABLED) return 0;
    }
}

int ob_deliver_event(u32 cls, u32 spec) {
    u32 i;
    for (i = 0; i < OB_EVENTS; ++i) {
        ObEvcb* e = &ob_evcbs[i];
        if (e->status != OB_EV_ENABLED || e->cls != cls || e->spec != spec) continue;
        if (e->mode == OB_EV_MODE_CALL) {
            if (e->handler) ob_call_handler(e->handler);
        } else if (e->mode == OB_EV_MODE_MARK) {
            e->status = OB_EV_OCCURRED;
        }
    }
    return 0;
}

static int ob_undeliver_event(u32 cls, u32 spec) {
    u32 i;
    for (i = 0; i < OB_EVENTS; ++i) {
        ObEvcb* e = &ob_evcbs[i];
        if (e->status == OB_EV_OCCURRED && e->mode == OB_EV_MODE_MARK && e->cls == cls && e->spec == spec)
            e->status = OB_EV_ENABLED;
    }
    return 0;
}

/* ---- Threads -------------------------------------------------------------------------- */

static u32 ob_open_thread(u32 pc, u32 sp, u32 gp) {
    u32 i, r;
    for (i = 1; i < ob_n_threads; ++i) {
        ObTcb* t = &ob_tcbs[i];
        if (t->status == OB_TCB_IN_USE) continue;
        for (r = 0; r < 32; ++r) t->regs[r] = 0;
        t->regs[28] = gp;
        t->regs[29] = sp;
        t->regs[30] = sp;
        t->resume = pc;
        t->hi = t->lo = 0;
        t->sr = 0x404u;  /* interrupts on once the thread runs */
        t->cause = 0;
        t->status = OB_TCB_IN_USE;
        return 0xFF000000u | i;
    }
    return 0xFFFFFFFFu;
}

static ObTcb* ob_thread(u32 handle) {
    const u32 i = handle & 0xFFFFu;
    return (handle & 0xFFFF0000u) == 0xFF000000u && i < ob_n_threads ? &ob_tcbs[i] : 0;
}

static int ob_close_thread(u32 handle) {
    ObTcb* t = ob_thread(handle);
    if (!t) return 0;
    t->status = OB_TCB_FREE;
    return 1;
}

/* Outside an exception the switch is a system call; inside one the handler's return restores
   whichever thread is current, so naming the target is enough. */
static int ob_change_thread(u32 handle) {
    ObTcb* t = ob_thread(handle);
    if (!t || t->status != OB_TCB_IN_USE) return 0;
    if (ob_in_exception) {
        ob_pcb.current_tcb = (u32)t;
        return 1;
    }
    return ob_change_thread_sys((u32)t);
}

/* ---- Root counters -------------------------------------------------------------------- */

static u32 ob_timer_irq_bit(u32 t) { return t == 3 ? 1u : 1u << (4 + t); }

/* init_timer(t, target, flags): counts to target and restarts; flags bit 12 asks for the
   interrupt at target, bits 8-9 pick the clock source as in the mode register. */
static int ob_init_timer(u32 t, u32 target, u32 flags) {
    if (t > 3) return 0;
    if (t == 3) return 1;
    OB_TIMER_MODE(t) = 0;
    OB_TIMER_TARGET(t) = target & 0xFFFFu;
    OB_TIMER_MODE(t) = 0x48u | (flags & 0x300u) | ((flags & OB_RCNT_IRQ) ? 0x10u : 0u);
    return 1;
}

static u32 ob_get_timer(u32 t) { return t < 3 ? OB_TIMER_COUNT(t) & 0xFFFFu : 0; }

static int ob_enable_timer_irq(u32 t) {
    if (t > 3) return 0;
    OB_I_MASK = OB_I_MASK | ob_timer_irq_bit(t);
    return 1;
}

static int ob_disable_timer_irq(u32 t) {
    if (t > 3) return 0;
    OB_I_MASK = OB_I_MASK & ~ob_timer_irq_bit(t);
    return 1;
}

static int ob_restart_timer(u32 t) {
    if (t > 2) return 0;
    OB_TIMER_COUNT(t) = 0;
    return 1;
}

/* Table sizes as SYSTEM.CNF asks (TCB, EVENT), within the kernel's tables: the tables' sizes in
   low RAM follow. */
void ob_set_conf(u32 threads, u32 events) {
    ob_n_threads = threads < 1 ? 1 : threads > OB_THREADS ? OB_THREADS : threads;
    ob_n_events = events < 1 ? 1 : events > OB_EVENTS ? OB_EVENTS : events;
    OB_LOW(OB_TCB_SIZE_PTR) = ob_n_threads * sizeof ob_tcbs[0];
    OB_LOW(OB_EVCB_SIZE_PTR) = ob_n_events * sizeof ob_evcbs[0];
}

/* ---- Programs --------------------------------------------------------------------------- */

void ob_flush_cache(void) {}

/* Exec: clears the program's zero-filled area, then runs it (see ob_exec_jump). */
int ob_exec(void* exec_header, int argc, char** argv) {
    const u32* h = exec_header;
    if (!h) return 0;
    if (h[6] && h[7]) memset((void*)h[6], 0, h[7]);
    return ob_exec_jump(exec_header, argc, argv);
}

static void ob_return_zero(void) {}

static void* ob_get_b0_table(void);
static void* ob_get_c0_table(void);

/* ---- Exceptions ------------------------------------------------------------------------- */

/* Interrupt handler chains, four priorities (0 first). An element is {next, second function,
   first function, unused}: the first function is called, and when it returns non-zero the
   second is called with that value. */
typedef struct ObIntRP {
    struct ObIntRP* next;
    u32 func2;
    u32 func1;
    u32 unused;
} ObIntRP;

static ObIntRP* ob_int_chain[4];
static ObIntRP ob_default_irq_rp;

/* Exit buffer of the exception handler (setjmp layout: ra, sp, fp, s0..s7, gp): after the
   chains have run, the handler continues there with v0 = 1. The default one returns from the
   exception; HookEntryInt installs another. */
u32 ob_exit_default[12];
u32* ob_exit_ptr;

static int ob_deq_int_rp(u32 prio, ObIntRP* e) {
    ObIntRP** p;
    if (prio > 3 || !e) return 0;
    for (p = &ob_int_chain[prio]; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            e->next = 0;
            return 1;
        }
    }
    return 0;
}

static int ob_enq_int_rp(u32 prio, ObIntRP* e) {
    u32 i;
    if (prio > 3 || !e) return 0;
    /* An element sits in one chain at most: queuing it again moves it. */
    for (i = 0; i < 4; ++i) ob_deq_int_rp(i, e);
    e->next = ob_int_chain[prio];
    ob_int_chain[prio] = e;
    return 1;
}

/* Lines the kernel acknowledges after the chains once its own handler has served them:
   ChangeClearRCnt (C0 0Ah) for root counters 0 to 2 and the vertical blank (3), ChangeClearPAD
   (B0 5Bh) for the pad handler's vertical blank. A program with its own interrupt handler
   clears them and acknowledges those lines itself. */
static u32 ob_clear_rcnt[4];
static u32 ob_clear_pad;
static u32 ob_irq_served;  /* lines the kernel's handler served in this exception */

static u32 ob_change_clear_rcnt(u32 t, u32 flag) {
    u32 old;
    if (t > 3) return 0;
    old = ob_clear_rcnt[t];
    ob_clear_rcnt[t] = flag != 0;
    return old;
}

static u32 ob_change_clear_pad(u32 flag) {
    const u32 old = ob_clear_pad;
    ob_clear_pad = flag != 0;
    return old;
}

/* The kernel's own interrupt handler: vertical blank and root counters become events. The
   lines stay pending for the handlers after it; the exception handler acknowledges them. */
static u32 ob_default_irq(void) {
    const u32 pending = OB_I_STAT & OB_I_MASK;
    u32 t;
    if (pending & 1u) {
        if (ob_pad_vblank() && ob_clear_pad) ob_irq_served |= 1u;
        if (ob_clear_rcnt[3]) ob_irq_served |= 1u;
        ob_deliver_event(OB_EV_CLASS_RCNT(3), OB_EV_SPEC_INT);
    }
    for (t = 0; t < 3; ++t) {
        const u32 bit = 1u << (4 + t);
        if (pending & bit) {
            if (ob_clear_rcnt[t]) ob_irq_served |= bit;
            ob_deliver_event(OB_EV_CLASS_RCNT(t), OB_EV_SPEC_INT);
        }
    }
    return 0;
}

static int ob_enqueue_timer_vblank(u32 prio) {
    ob_default_irq_rp.func1 = (u32)ob_default_irq;
    ob_default_irq_rp.func2 = 0;
    return ob_enq_int_rp(prio, &ob_default_irq_rp);
}

static u32* ob_reset_entry_int(void) {
    ob_exit_ptr = ob_exit_default;
    return ob_exit_default;
}

static void ob_hook_entry_int(u32* buf) { ob_exit_ptr = buf ? buf : ob_exit_default; }

/* SystemErrorUnresolvedException (A0 40h): an exception nobody handles. Programs put their
   own in the A0 table; this one says so once and lets the program go on after the
   instruction. */
static void ob_unresolved_exception(void) {
    static u32 told;
    if (told++) return;
    ob_printf("OpenBIOS: unresolved exception, cause %08x at %08x\n", ((ObTcb*)ob_pcb.current_tcb)->cause,
              ((ObTcb*)ob_pcb.current_tcb)->resume);
}

/* A call the kernel has no function for: says so once per call on the TTY, returns 0. */
u32 ob_unimplemented(u32 table, u32 n) {
    static u8 told[3][32];
    u8* bits = n < 256 ? &told[table][n >> 3] : 0;
    if (!bits || !(*bits & (1u << (n & 7)))) {
        if (bits) *bits |= (u8)(1u << (n & 7));
        ob_printf("OpenBIOS: no function %c0 %02xh\n", "ABC"[table], n);
    }
    return 0;
}

/* The C part of the exception handler: runs the interrupt chains with the lines still
   pending, then acknowledges what the kernel was asked to; a system call (or any other
   exception) resumes after its instruction. */
void ob_exception_c(ObTcb* tcb) {
    const u32 code = (tcb->cause >> 2) & 0x1Fu;
    u32 prio;
    if (code != 0) {
        /* SYSCALL 1 to 3 never get here (the machine serves them); 0 does nothing, 4 and up
           deliver the "unknown syscall" event, any other exception "unknown exception" and
           goes to A0 40h, which a program may have replaced. */
        if (code != 8) {
            ob_deliver_event(OB_EV_CLASS_EXCEPTION, OB_EV_SPEC_UNKNOWN_EXC);
            ((void (*)(void))OB_LOW(OB_A0_TABLE + 0x40u * 4u))();
        } else if (tcb->regs[4] >= 4) {
            ob_deliver_event(OB_EV_CLASS_EXCEPTION, OB_EV_SPEC_UNKNOWN_SYSCALL);
        }
        tcb->resume += 4;
        return;
    }
    ob_irq_served = 0;
    for (prio = 0; prio < 4; ++prio) {
        ObIntRP* e = ob_int_chain[prio];
        while (e) {
            ObIntRP* next = e->next;
            if (e->func1) {
                const u32 v = ((u32 (*)(void))e->func1)();
                if (v && e->func2) ((void (*)(u32))e->func2)(v);
            }
            e = next;
        }
    }
    /* With the kernel's own exit nothing else would acknowledge a line, which would come back
       at once: take every pending one. A hook acknowledges its own. */
    {
        const u32 ack = ob_exit_ptr == ob_exit_default ? OB_I_STAT & OB_I_MASK : ob_irq_served;
        if (ack) OB_I_STAT = ~ack;
    }
}

/* ---- Call tables ------------------------------------------------------------------------ */

#define F(x) ((u32)(x))

const u32 ob_a0_table[OB_A0_COUNT] = {
    [0x00] = F(ob_open),     [0x01] = F(ob_lseek),    [0x02] = F(ob_read),
    [0x03] = F(ob_write),    [0x04] = F(ob_close),
    [0x0D] = F(ob_strtol),   [0x0E] = F(ob_abs),      [0x0F] = F(ob_abs),
    [0x10] = F(ob_atoi),     [0x11] = F(ob_atoi),
    [0x15] = F(ob_strcat),   [0x16] = F(ob_strncat),  [0x17] = F(ob_strcmp),
    [0x18] = F(ob_strncmp),  [0x19] = F(ob_strcpy),   [0x1A] = F(ob_strncpy),
    [0x1B] = F(ob_strlen),   [0x1C] = F(ob_strchr),   [0x1D] = F(ob_strrchr),
    [0x1E] = F(ob_strchr),   [0x1F] = F(ob_strrchr),  [0x24] = F(ob_strstr),
    [0x25] = F(ob_toupper),  [0x26] = F(ob_tolower),  [0x27] = F(ob_bcopy),
    [0x28] = F(ob_bzero),    [0x29] = F(ob_bcmp),     [0x2A] = F(memcpy),
    [0x2B] = F(memset),      [0x2C] = F(ob_memmove),  [0x2D] = F(ob_memcmp),
    [0x2E] = F(ob_memchr),   [0x2F] = F(ob_rand),     [0x30] = F(ob_srand),
    [0x33] = F(ob_malloc),   [0x34] = F(ob_free),     [0x37] = F(ob_calloc),
    [0x39] = F(ob_init_heap),
    [0x3C] = F(ob_putchar),  [0x3E] = F(ob_puts),     [0x3F] = F(ob_printf),
    [0x40] = F(ob_unresolved_exception),
    [0x43] = F(ob_exec),     [0x44] = F(ob_flush_cache),
    [0x54] = F(ob_cd_reinit), [0x55] = F(ob_bu_init), [0x56] = F(ob_cd_remove),
    [0x70] = F(ob_bu_init),  [0x71] = F(ob_cd_reinit), [0x72] = F(ob_cd_remove),
    [0xA4] = F(ob_cd_get_lbn), [0xAB] = F(ob_card_info),
};

const u32 ob_b0_table[0x60] = {
    [0x02] = F(ob_init_timer),      [0x03] = F(ob_get_timer),
    [0x04] = F(ob_enable_timer_irq), [0x05] = F(ob_disable_timer_irq),
    [0x06] = F(ob_restart_timer),   [0x07] = F(ob_deliver_event),
    [0x08] = F(ob_open_event),      [0x09] = F(ob_close_event),
    [0x0A] = F(ob_wait_event),      [0x0B] = F(ob_test_event),
    [0x0C] = F(ob_enable_event),    [0x0D] = F(ob_disable_event),
    [0x0E] = F(ob_open_thread),     [0x0F] = F(ob_close_thread),
    [0x10] = F(ob_change_thread),   [0x12] = F(ob_init_pad),
    [0x13] = F(ob_start_pad),       [0x14] = F(ob_stop_pad),
    [0x17] = F(ob_return_from_exception),
    [0x18] = F(ob_reset_entry_int), [0x19] = F(ob_hook_entry_int),
    [0x20] = F(ob_undeliver_event),
    [0x32] = F(ob_open),            [0x33] = F(ob_lseek),
    [0x34] = F(ob_read),            [0x35] = F(ob_write),
    [0x36] = F(ob_close),
    [0x42] = F(ob_firstfile),       [0x43] = F(ob_nextfile),
    [0x45] = F(ob_erase),
    [0x4A] = F(ob_init_card),       [0x4B] = F(ob_start_card),
    [0x4C] = F(ob_stop_card),       [0x4E] = F(ob_card_write),
    [0x4F] = F(ob_card_read),
    [0x5C] = F(ob_card_status),     [0x5D] = F(ob_card_status),
    [0x3D] = F(ob_putchar),         [0x3F] = F(ob_puts),
    [0x56] = F(ob_get_c0_table),    [0x57] = F(ob_get_b0_table),
    [0x5B] = F(ob_change_clear_pad),
};

const u32 ob_c0_table[0x20] = {
    [0x00] = F(ob_enqueue_timer_vblank), [0x01] = F(ob_return_zero),
    [0x02] = F(ob_enq_int_rp),      [0x03] = F(ob_deq_int_rp),
    [0x06] = F(ob_exception),       [0x0A] = F(ob_change_clear_rcnt),
    [0x0C] = F(ob_return_zero),     [0x0D] = F(ob_return_zero),
};

/* Kernel entry points the ROM code uses once the kernel is in RAM (see boot.c). */
const u32 ob_boot_table[OB_BOOT_COUNT] = {
    [OB_BOOT_EXCEPTION] = F(ob_exception), [OB_BOOT_A0] = F(ob_a0_entry),
    [OB_BOOT_B0] = F(ob_b0_entry),         [OB_BOOT_C0] = F(ob_c0_entry),
    [OB_BOOT_INIT] = F(ob_kernel_init),    [OB_BOOT_SET_SR] = F(ob_set_sr),
    [OB_BOOT_EXEC] = F(ob_exec),
};

static void* ob_get_b0_table(void) { return (void*)ob_b0_table; }
static void* ob_get_c0_table(void) { return (void*)ob_c0_table; }

/* ---- Set-up ----------------------------------------------------------------------------- */

void ob_kernel_init(void) {
    u32 i;
    *(volatile u32*)OB_TTY_LOG = 0;
    *(volatile u8*)OB_BOOT_FAILURE = 0;
    for (i = 0; i < OB_THREADS; ++i) ob_tcbs[i].status = OB_TCB_FREE;
    ob_tcbs[0].status = OB_TCB_IN_USE;
    ob_pcb.current_tcb = (u32)&ob_tcbs[0];
    OB_LOW(OB_PCB_PTR) = (u32)&ob_pcb;
    OB_LOW(OB_PCB_PTR + 4) = sizeof ob_pcb;
    OB_LOW(OB_TCB_PTR) = (u32)&ob_tcbs[0];
    OB_LOW(OB_EVCB_PTR) = (u32)&ob_evcbs[0];
    ob_rand_state = 1;
    ob_heap_next = ob_heap_end = 0;
    ob_set_conf(OB_THREADS, OB_EVENTS);
    ob_in_exception = 0;
    for (i = 0; i < 4; ++i) ob_int_chain[i] = 0;
    for (i = 0; i < 12; ++i) ob_exit_default[i] = 0;
    ob_exit_default[0] = (u32)ob_return_from_exception;
    ob_exit_default[1] = (u32)&ob_exc_stack[1022];
    ob_exit_ptr = ob_exit_default;
    for (i = 0; i < 4; ++i) ob_clear_rcnt[i] = 1;
    ob_clear_pad = 1;
    ob_tty_total = 0;
    /* The A0 table lives in low RAM, where programs patch it (A0 40h above all). */
    for (i = 0; i < OB_A0_COUNT; ++i) OB_LOW(OB_A0_TABLE + 4u * i) = ob_a0_table[i];
    ob_enqueue_timer_vblank(1);
}
