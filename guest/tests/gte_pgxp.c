/* Projected screen words on their way into memory, for the precise-geometry shadows. Each
   vertex is projected with RTPS at a screen offset with a fraction, its SXY2 stored straight
   with SWC2 and, a second time, moved through MFC2 and SW. Results at 0x801F0000 (words):
   [0] 0x50475850, [1] the number of vertices, [3] 0x600DF00D at the end
   [4]        vertex 0's word plus 100 through an ADDU whose destination is its first operand
   [8 + 4 k]  vertex k: its VXY, its VZ, the word stored with SWC2, the word stored with SW */
#include "kvgte.h"
#include "kvtest.h"

#define NVERT 8

int main(void) {
    int k;
    KV_RESULTS[0] = 0x50475850u;
    KV_RESULTS[1] = NVERT;
    /* Identity rotation, no translation; the screen centre a quarter and an eighth of a pixel
       off the integer grid. */
    CTC2(0, 0x1000);
    CTC2(1, 0);
    CTC2(2, 0x1000);
    CTC2(3, 0);
    CTC2(4, 0x1000);
    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 0);
    CTC2(24, (160u << 16) + 0x4000u);
    CTC2(25, (120u << 16) + 0x2000u);
    CTC2(26, 300);
    for (k = 0; k < NVERT; ++k) {
        const int vx = -600 + 130 * k, vy = 100 - 31 * k, vz = 500 + 77 * k;
        const unsigned vxy = ((unsigned)vx & 0xFFFFu) | (unsigned)vy << 16;
        volatile unsigned* out = &KV_RESULTS[8 + 4 * k];
        unsigned w;
        MTC2(0, vxy);
        MTC2(1, vz);
        RTPS_SF();
        out[0] = vxy;
        out[1] = (unsigned)vz;
        SWC2(14, &out[2]);
        w = MFC2(14);
        out[3] = w;
    }
    {
        unsigned a = KV_RESULTS[8 + 2];
        __asm__ volatile("addu %0, %0, %1" : "+r"(a) : "r"(100u));
        KV_RESULTS[4] = a;
    }
    KV_RESULTS[3] = 0x600DF00Du;
    return 0;
}
