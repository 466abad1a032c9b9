/* Runs on the open BIOS as a booted program: calls the kernel's library, events, threads and
   interrupt-driven events, and leaves what it saw at KV_RESULTS (see OBT_* below). */
#include "../abi.h"
#include "tests/kvtest.h"
#include "selftest.h"

unsigned bios_strlen(const char*);
int bios_strcmp(const char*, const char*);
void* bios_memcpy(void*, const void*, unsigned);
void* bios_memset(void*, int, unsigned);
int bios_printf(const char*, ...);
int bios_init_timer(unsigned, unsigned, unsigned);
unsigned bios_get_timer(unsigned);
int bios_enable_timer_irq(unsigned);
int bios_disable_timer_irq(unsigned);
int bios_deliver_event(unsigned, unsigned);
unsigned bios_open_event(unsigned, unsigned, unsigned, void (*)(void));
int bios_close_event(unsigned);
int bios_wait_event(unsigned);
int bios_test_event(unsigned);
int bios_enable_event(unsigned);
unsigned bios_open_thread(void (*)(void), unsigned, unsigned);
int bios_close_thread(unsigned);
int bios_change_thread(unsigned);
int bios_init_pad(unsigned char*, unsigned, unsigned char*, unsigned);
int bios_start_pad(void);
void bios_stop_pad(void);
void bios_return_from_exception(void);
unsigned* bios_reset_entry_int(void);
void bios_hook_entry_int(unsigned*);
int bios_sys_enq_int_rp(unsigned, unsigned*);
int bios_sys_deq_int_rp(unsigned, unsigned*);
unsigned bios_unknown(void);
void enter_critical(void);
void exit_critical(void);
void bios_syscall(unsigned);

static volatile unsigned handler_calls;
static volatile unsigned vblank_calls;
static volatile unsigned thread_log;   /* one nibble per step: 1 main, 2 thread */
static volatile unsigned thread_done;
static unsigned thread_stack[256];
static unsigned char pad1[34], pad2[34];

static volatile unsigned chain_first_calls, chain_second_calls, chain_second_value, hook_calls;
static unsigned chain_element[4];
static unsigned hook_buf[12];
static unsigned hook_stack[128];

static void on_event(void) { ++handler_calls; }

/* An interrupt chain element: the first function answers 7 while the vertical blank is
   pending, which makes the kernel call the second one with 7. */
static unsigned chain_first(void) {
    ++chain_first_calls;
    return (*(volatile unsigned*)0x1F801070u & 1u) ? 7u : 0u;
}
static void chain_second(unsigned v) {
    ++chain_second_calls;
    chain_second_value = v;
}

/* The exception exit hook: runs after the chains, then returns from the exception itself. */
static void exit_hook(void) {
    ++hook_calls;
    bios_return_from_exception();
}
static volatile unsigned irq_switch_armed, irq_switch_result, irq_thread_ran;
static unsigned first_thread, irq_thread_handle;
static unsigned irq_thread_stack[256];

/* The vertical blank handler runs inside the exception handler; once armed, it switches to
   irq_thread, which the exception's return then runs. */
static void on_vblank(void) {
    ++vblank_calls;
    if (irq_switch_armed) {
        irq_switch_armed = 0;
        irq_switch_result = (unsigned)bios_change_thread(irq_thread_handle);
    }
}

static void irq_thread(void) {
    irq_thread_ran = 1;
    bios_change_thread(0xFF000000u);   /* back to the interrupted program */
    bios_change_thread(first_thread);  /* after the program has ended: let that thread end */
    KV_RESULTS[OBT_IRQ_THREAD_DONE] = 1;
}

static void log_step(unsigned who) { thread_log = (thread_log << 4) | who; }

static void thread_main(void) {
    while (!thread_done) {
        log_step(2);
        bios_change_thread(0xFF000000u);
    }
    KV_RESULTS[OBT_THREAD_FINISHED] = 1;
}

int main(void) {
    volatile unsigned* r = KV_RESULTS;
    char a[8], b[8];
    unsigned ev, ev_call, h, i, hits, n;

    r[OBT_BOOTED] = OBT_BOOTED_MAGIC;

    /* Library. */
    r[OBT_STRLEN] = bios_strlen("openbios");
    r[OBT_STRCMP] = (unsigned)bios_strcmp("abc", "abd");
    bios_memset(a, 'x', 7);
    a[7] = 0;
    bios_memcpy(b, a, 8);
    r[OBT_MEM] = (unsigned)bios_strcmp(b, "xxxxxxx") == 0 && bios_memset(0, 0, 4) == 0;
    bios_printf("ob %d %s %x %05u\n", -42, "ok", 0xBEEFu, 7u);
    r[OBT_UNKNOWN] = bios_unknown();

    /* Events delivered by software. */
    ev = bios_open_event(0xF0000010u, 0x1u, OB_EV_MODE_MARK, 0);
    r[OBT_EVENT] = ev;
    bios_enable_event(ev);
    r[OBT_TEST_BEFORE] = (unsigned)bios_test_event(ev);
    bios_deliver_event(0xF0000010u, 0x1u);
    r[OBT_TEST_AFTER] = (unsigned)bios_test_event(ev);
    r[OBT_TEST_AGAIN] = (unsigned)bios_test_event(ev);
    ev_call = bios_open_event(0xF0000011u, 0x4u, OB_EV_MODE_CALL, on_event);
    bios_enable_event(ev_call);
    bios_deliver_event(0xF0000011u, 0x4u);
    bios_deliver_event(0xF0000011u, 0x8u);   /* other spec: not this event */
    bios_deliver_event(0xF0000011u, 0x4u);
    r[OBT_HANDLER_CALLS] = handler_calls;
    r[OBT_CLOSE_EVENT] = (unsigned)bios_close_event(ev) + (unsigned)bios_close_event(ev_call);
    r[OBT_TEST_CLOSED] = (unsigned)bios_test_event(ev);

    /* Threads. */
    h = first_thread = bios_open_thread(thread_main, (unsigned)&thread_stack[252], 0);
    r[OBT_THREAD] = h;
    for (i = 0; i < 3; ++i) {
        log_step(1);
        r[OBT_CHANGE_RESULT] = (unsigned)bios_change_thread(h);
    }
    r[OBT_THREAD_LOG] = thread_log;

    /* System calls the kernel has no function for: 0 does nothing, 4 and up deliver the
       "unknown syscall" event; both return after the SYSCALL. */
    ev = bios_open_event(OB_EV_CLASS_EXCEPTION, OB_EV_SPEC_UNKNOWN_SYSCALL, OB_EV_MODE_MARK, 0);
    bios_enable_event(ev);
    bios_syscall(0);
    r[OBT_SYSCALL_NONE] = 0x10u | (unsigned)bios_test_event(ev);
    bios_syscall(0x45u);
    r[OBT_SYSCALL_EVENT] = 0x10u | (unsigned)bios_test_event(ev);
    bios_close_event(ev);

    /* Interrupts: the vertical blank calls a handler, root counter 2 marks its event. */
    ev_call = bios_open_event(OB_EV_CLASS_RCNT(3), OB_EV_SPEC_INT, OB_EV_MODE_CALL, on_vblank);
    bios_enable_event(ev_call);
    ev = bios_open_event(OB_EV_CLASS_RCNT(2), OB_EV_SPEC_INT, OB_EV_MODE_MARK, 0);
    bios_enable_event(ev);
    bios_init_timer(2, 0x4000u, OB_RCNT_IRQ);
    bios_enable_timer_irq(2);
    bios_memset(pad1, 0x55, sizeof pad1);
    bios_memset(pad2, 0x55, sizeof pad2);
    bios_init_pad(pad1, sizeof pad1, pad2, sizeof pad2);
    bios_start_pad();
    chain_element[1] = (unsigned)chain_second;
    chain_element[2] = (unsigned)chain_first;
    r[OBT_ENQ] = (unsigned)bios_sys_enq_int_rp(0, chain_element);
    hook_buf[0] = (unsigned)exit_hook;
    hook_buf[1] = (unsigned)&hook_stack[124];
    bios_hook_entry_int(hook_buf);
    irq_thread_handle = bios_open_thread(irq_thread, (unsigned)&irq_thread_stack[252], 0);
    irq_switch_armed = 1;
    exit_critical();
    hits = 0;
    for (n = 0; n < 3000000u && (hits < 4 || vblank_calls < 3 || hook_calls < 2 || !irq_thread_ran); ++n) hits += (unsigned)bios_test_event(ev);
    r[OBT_RCNT_HITS] = hits;
    r[OBT_WAITED] = hits >= 4 ? (unsigned)bios_wait_event(ev) : 0;
    enter_critical();
    bios_disable_timer_irq(2);
    r[OBT_TIMER_VALUE] = bios_get_timer(2);
    r[OBT_TIMER_BAD] = (unsigned)bios_init_timer(4, 1, 0) | (unsigned)bios_enable_timer_irq(4) << 1 |
                       bios_get_timer(3) << 2;
    r[OBT_VBLANKS] = vblank_calls;
    bios_stop_pad();
    bios_reset_entry_int();
    r[OBT_DEQ] = (unsigned)bios_sys_deq_int_rp(0, chain_element) * 2 + (unsigned)bios_sys_deq_int_rp(0, chain_element);
    r[OBT_CHAIN_FIRST] = chain_first_calls;
    r[OBT_CHAIN_SECOND] = chain_second_calls;
    r[OBT_CHAIN_VALUE] = chain_second_value;
    r[OBT_HOOK] = hook_calls;
    r[OBT_IRQ_SWITCH] = irq_switch_result;
    r[OBT_IRQ_THREAD_RAN] = irq_thread_ran;
    r[OBT_PADS] = pad1[0] | (unsigned)pad1[1] << 8 | (unsigned)pad2[0] << 16 | (unsigned)pad2[1] << 24;

    /* The thread ends when it next runs: after this program has ended. */
    thread_done = 1;
    r[OBT_DONE] = OBT_DONE_MAGIC;
    return 0;
}
