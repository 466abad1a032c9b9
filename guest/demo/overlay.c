/* The demo's overlay: code the demo reads from the disc into RAM at run time (OVL.BIN, linked
   to run at DEMO_OVL_ADDR) and calls there. Plain integer work, so that the same words can run
   in the interpreter or compiled. */
unsigned ovl_mix(unsigned seed, unsigned n) __attribute__((section(".text.start")));

static unsigned step(unsigned h, unsigned i) {
    h ^= h << 7;
    h ^= h >> 9;
    return h + i * 0x01000193u;
}

unsigned ovl_mix(unsigned seed, unsigned n) {
    unsigned h = seed ^ 0x9E3779B9u, i;
    for (i = 0; i < n; ++i) h = step(h, i);
    return h;
}
