/* The demo title's fixed numbers, shared with the host-side test that runs it. */
#ifndef KV_DEMO_H
#define KV_DEMO_H

#define DEMO_FRAMES 60
/* What the demo prints once its frames have run (the checksum follows). */
#define DEMO_DONE_TEXT "kelvaroth demo: frames done"

#endif
