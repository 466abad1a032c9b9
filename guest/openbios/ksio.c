/* The kernel's pad and memory-card calls over the serial port: the pads are read at every
   vertical blank into the buffers InitPad names, a card frame is read or written within its
   call and the card event tells the result (the card's file system, kcard.c, moves its frames
   the same way). The port is driven by polling; its interrupt line stays masked and is
   acknowledged after every byte. */
#include "kernel.h"

#define SIO_DATA (*(volatile u8*)0x1F801040u)
#define SIO_STAT (*(volatile u16*)0x1F801044u)
#define SIO_MODE (*(volatile u16*)0x1F801048u)
#define SIO_CTRL (*(volatile u16*)0x1F80104Au)
#define SIO_BAUD (*(volatile u16*)0x1F80104Eu)
#define SIO_RX_READY 0x0002u
#define SIO_ACK 0x0080u
/* Polls for a byte's answer (1,088 cycles) and for the device's acknowledge (170 more). */
#define SIO_BYTE_LIMIT 0x4000u
#define SIO_ACK_LIMIT 0x200u

static u8* ob_pad_buf[2];
static u32 ob_pad_size[2];
static u32 ob_pad_started;
u32 ob_card_started;
/* Per slot, how the last card access ended, as _card_status tells it. */
static u8 ob_card_state[2];
#define CARD_READY 0x01u
#define CARD_TIMEOUT 0x11u
#define CARD_FAILED 0x21u

static void sio_select(u32 port) {
    SIO_MODE = 0x000D;  /* 8 bits, baud factor 1 */
    SIO_BAUD = 0x0088;
    SIO_CTRL = (u16)(0x1003u | (port << 13));  /* transmit, select, acknowledge interrupt */
}

static void sio_deselect(void) { SIO_CTRL = 0; }

/* Sends one byte and takes the answer; *acked tells whether the device wants the next one. */
static u32 sio_exchange(u32 out, int* acked) {
    u32 n, in;
    SIO_DATA = (u8)out;
    for (n = 0; n < SIO_BYTE_LIMIT && !(SIO_STAT & SIO_RX_READY); ++n) {}
    in = SIO_DATA;
    *acked = 0;
    for (n = 0; n < SIO_ACK_LIMIT; ++n) {
        if (SIO_STAT & SIO_ACK) {
            *acked = 1;
            break;
        }
    }
    SIO_CTRL = (u16)(SIO_CTRL | 0x10u);
    OB_I_STAT = ~0x80u;
    return in;
}

/* ---- Pads ------------------------------------------------------------------------------ */

/* One pad's answer into buf as the BIOS leaves it: 0x00 and the pad's id byte, then its data
   (buttons, active low, then the sticks); 0xFF when no pad answers. */
static void pad_read(u32 port, u8* buf, u32 size) {
    u32 id, n, i;
    int acked;
    sio_select(port);
    sio_exchange(0x01, &acked);
    if (!acked) {
        sio_deselect();
        buf[0] = 0xFF;
        return;
    }
    id = sio_exchange(0x42, &acked);
    if (acked) sio_exchange(0x00, &acked);  /* 0x5A */
    n = (id & 0x0Fu) * 2u;
    buf[1] = (u8)id;
    for (i = 0; i < n && acked; ++i) {
        const u32 b = sio_exchange(0x00, &acked);
        if (i + 2u < size) buf[i + 2u] = (u8)b;
    }
    sio_deselect();
    buf[0] = i == n ? 0x00 : 0xFF;
}

/* InitPad(buf1, size1, buf2, size2): the two buffers the vertical blank fills once the pads are
   started; each reads "no pad" until then. */
int ob_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2) {
    u32 p;
    ob_pad_buf[0] = buf1;
    ob_pad_size[0] = size1;
    ob_pad_buf[1] = buf2;
    ob_pad_size[1] = size2;
    ob_pad_started = 0;
    for (p = 0; p < 2; ++p)
        if (ob_pad_buf[p] && ob_pad_size[p] >= 2) ob_pad_buf[p][0] = 0xFF, ob_pad_buf[p][1] = 0x00;
    return 1;
}

int ob_start_pad(void) {
    ob_pad_started = 1;
    return 1;
}

void ob_stop_pad(void) { ob_pad_started = 0; }

/* The pads' part of a vertical blank: 1 when the pads are started (and were read). */
int ob_pad_vblank(void) {
    u32 p;
    if (!ob_pad_started) return 0;
    for (p = 0; p < 2; ++p)
        if (ob_pad_buf[p] && ob_pad_size[p] >= 2) pad_read(p, ob_pad_buf[p], ob_pad_size[p]);
    return 1;
}

/* ---- Memory cards ---------------------------------------------------------------------- */

/* One 128-byte frame to or from the card in `slot`: the card event's spec for the result. */
static u32 card_frame(u32 slot, u32 frame, u8* data, int write) {
    u32 i, sum = (frame >> 8) ^ (frame & 0xFFu), end;
    int acked;
    sio_select(slot);
    sio_exchange(0x81, &acked);
    if (!acked) {
        sio_deselect();
        return OB_EV_SPEC_CARD_TIMEOUT;
    }
    sio_exchange(write ? 'W' : 'R', &acked);
    if (acked) sio_exchange(0x00, &acked);  /* 0x5A */
    if (acked) sio_exchange(0x00, &acked);  /* 0x5D */
    if (acked) sio_exchange(frame >> 8, &acked);
    if (acked) sio_exchange(frame & 0xFFu, &acked);
    if (!write) {
        if (acked) sio_exchange(0x00, &acked);  /* 0x5C */
        if (acked) sio_exchange(0x00, &acked);  /* 0x5D */
        if (acked && sio_exchange(0x00, &acked) != (frame >> 8)) acked = 0;
        if (acked && sio_exchange(0x00, &acked) != (frame & 0xFFu)) acked = 0;
        for (i = 0; i < 128u && acked; ++i) {
            data[i] = (u8)sio_exchange(0x00, &acked);
            sum ^= data[i];
        }
        if (acked && sio_exchange(0x00, &acked) != sum) acked = 0;
    } else {
        for (i = 0; i < 128u && acked; ++i) {
            sio_exchange(data[i], &acked);
            sum ^= data[i];
        }
        if (acked) sio_exchange(sum, &acked);
        if (acked) sio_exchange(0x00, &acked);  /* 0x5C */
        if (acked) sio_exchange(0x00, &acked);  /* 0x5D */
    }
    end = acked ? sio_exchange(0x00, &acked) : 0;
    sio_deselect();
    return end == 0x47u ? OB_EV_SPEC_CARD_DONE : OB_EV_SPEC_CARD_ERROR;
}

/* A frame to or from the card with the vertical blank held off, whose pad reading shares the
   port; the slot's status follows the result. */
u32 ob_card_io(u32 slot, u32 frame, u8* data, int write) {
    const u32 mask = OB_I_MASK;
    u32 spec;
    OB_I_MASK = mask & ~1u;
    spec = card_frame(slot, frame, data, write);
    OB_I_MASK = mask;
    ob_card_state[slot] = spec == OB_EV_SPEC_CARD_DONE ? CARD_READY
                          : spec == OB_EV_SPEC_CARD_TIMEOUT ? CARD_TIMEOUT : CARD_FAILED;
    if (spec != OB_EV_SPEC_CARD_DONE) ob_card_forget(slot);
    return spec;
}

int ob_init_card(u32 pad_enable) {
    (void)pad_enable;
    ob_card_started = 0;
    ob_card_state[0] = ob_card_state[1] = CARD_READY;
    ob_card_forget(0);
    ob_card_forget(1);
    return 1;
}

int ob_start_card(void) {
    ob_card_started = 1;
    return 1;
}

int ob_stop_card(void) {
    ob_card_started = 0;
    return 1;
}

/* _card_read/_card_write(port, frame, buffer): port 0x00 or 0x10 names the slot. The transfer
   is done within the call and the card event then tells how it went. 0 when the call is
   refused. */
static int card_call(u32 port, u32 frame, u8* data, int write) {
    if (!ob_card_started || (port & ~0x10u) || frame > 0x3FFu || !data) return 0;
    if (write) ob_card_forget(port >> 4);
    ob_deliver_event(OB_EV_CLASS_CARD, ob_card_io(port >> 4, frame, data, write));
    return 1;
}

int ob_card_read(u32 port, u32 frame, u8* dst) { return card_call(port, frame, dst, 0); }
int ob_card_write(u32 port, u32 frame, u8* src) { return card_call(port, frame, src, 1); }

/* _card_info(port): asks the card for its FLAG (a read cut short after its command byte); the
   card event tells whether a card answers and whether it is new (not written to since it was
   put in). 0 when the call is refused. */
int ob_card_info(u32 port) {
    u32 slot = port >> 4, flag, spec = OB_EV_SPEC_CARD_TIMEOUT, mask;
    int acked;
    if (!ob_card_started || (port & ~0x10u)) return 0;
    mask = OB_I_MASK;
    OB_I_MASK = mask & ~1u;
    sio_select(slot);
    sio_exchange(0x81, &acked);
    if (acked) {
        flag = sio_exchange('R', &acked);
        spec = !acked ? OB_EV_SPEC_CARD_ERROR : (flag & 0x08u) ? OB_EV_SPEC_CARD_NEW : OB_EV_SPEC_CARD_DONE;
    }
    sio_deselect();
    OB_I_MASK = mask;
    ob_card_state[slot] = spec == OB_EV_SPEC_CARD_TIMEOUT ? CARD_TIMEOUT : spec == OB_EV_SPEC_CARD_ERROR ? CARD_FAILED
                                                                                                     : CARD_READY;
    if (spec != OB_EV_SPEC_CARD_DONE) ob_card_forget(slot);
    ob_deliver_event(OB_EV_CLASS_CARD, spec);
    return 1;
}

/* _card_status/_card_wait(slot): how the slot's last access ended (every access is over by the
   time its call returns, so the wait never waits). */
u32 ob_card_status(u32 slot) { return slot < 2 ? ob_card_state[slot] : CARD_FAILED; }

int ob_bu_init(void) { return 1; }
