/* The demo title's fixed numbers, shared with the host-side test that runs it. */
#ifndef KV_DEMO_H
#define KV_DEMO_H

#define DEMO_FRAMES 60
/* A data file that begins with this word and a decimal number runs that many frames instead
   (at least 2); the demo's own disc carries none, longer matches use a disc that does. */
#define DEMO_FRAMES_WORD "frames "
#define DEMO_FRAMES_MAX 1000000u
/* What the demo prints once its frames have run (the checksum follows). */
#define DEMO_DONE_TEXT "kelvaroth demo: frames done"
/* The second line: one frame in root counter 2 ticks (system clock / 8), modulo 65536. */
#define DEMO_TICKS_TEXT "kelvaroth demo: frame ticks"

/* The disc, pad and card side (demo_io.c). */
#define DEMO_DATA_FILE "DEMO.DAT"
#define DEMO_DATA_BYTES 5000  /* room for the whole file (4,960 bytes) */
#define DEMO_DATA_TEXT "kelvaroth demo: data file"
#define DEMO_CDDA_TEXT "kelvaroth demo: CD-DA"
#define DEMO_XA_FILE "MUSIC.XA"
#define DEMO_XA_TEXT "kelvaroth demo: XA"
/* The object pad 1 moves (demo_pad.c): its direction buttons DEMO_OBJECT_STEP pixels per frame
   and direction, or, on an analog pad, its left stick in proportion (at most the same step)
   outside a dead zone round the centre. The object is a square of DEMO_OBJECT_SIZE pixels in
   DEMO_OBJECT_COLOUR centred on its place, kept on the 320 x 240 screen; printed at the end. */
#define DEMO_OBJECT_START_X 160
#define DEMO_OBJECT_START_Y 120
#define DEMO_OBJECT_STEP 2
#define DEMO_STICK_DEAD_ZONE 24
#define DEMO_OBJECT_SIZE 16
#define DEMO_OBJECT_COLOUR_R 255
#define DEMO_OBJECT_COLOUR_G 0
#define DEMO_OBJECT_COLOUR_B 255
#define DEMO_OBJECT_TEXT "kelvaroth demo: object at"
/* Pad 2 moves a second, undrawn object the same way; it is printed only once it has moved. */
#define DEMO_OBJECT2_TEXT "kelvaroth demo: object 2 at"
/* The save (demo_save.c): the one-block file DEMO_SAVE_FILE on the card in slot 1, a title frame,
   an icon frame, then the record frame: the magic, then the run count and the object's place,
   little-endian words at 8, 12 and 16. */
#define DEMO_SAVE_FILE "BAKVDEMO01SAVE"
#define DEMO_SAVE_RECORD_FRAME 2  /* within the file */
#define DEMO_SAVE_MAGIC "KVDEMOSV"
#define DEMO_SAVE_TEXT "kelvaroth demo: save"

/* The pads, the object and the save (demo_pad.c, demo_save.c). */
#ifndef __cplusplus
extern volatile int demo_object_x, demo_object_y;
extern unsigned demo_frames;
void demo_pad_start(void);
void demo_pad_frame(void);
/* The buttons held on the pads that answered this frame: pad 1 in the low half, pad 2 in the
   high half, a set bit for each pressed button. */
unsigned demo_pad_pressed(void);
void demo_pad_end(void);
void demo_object_draw(void);
void demo_save_load(void);
void demo_save_write(void);
#endif

/* The movie (movie.c): MOVIE.STR, made by kv_mkmovie with these numbers, read through the BIOS
   at start, then one picture every DEMO_MOVIE_HOLD frames from frame DEMO_MOVIE_FIRST_FRAME,
   decoded by the MDEC at 15 bits into VRAM at DEMO_MOVIE_VRAM_X/Y and copied onto the picture
   at DEMO_MOVIE_SCREEN_X/Y. It ends with one line: the pictures shown and a hash of every word
   the MDEC gave (h = h * 33 + word, from 0). */
#define DEMO_MOVIE_FILE "MOVIE.STR"
#define DEMO_MOVIE_TEXT "kelvaroth demo: movie"
#define DEMO_MOVIE_WIDTH 128
#define DEMO_MOVIE_HEIGHT 80
#define DEMO_MOVIE_FRAMES 8
#define DEMO_MOVIE_QSCALE 2
#define DEMO_MOVIE_BYTES 32768 /* room for the whole file */
#define DEMO_MOVIE_FIRST_FRAME 1
#define DEMO_MOVIE_HOLD 2
#define DEMO_MOVIE_VRAM_X 320
#define DEMO_MOVIE_VRAM_Y 0
#define DEMO_MOVIE_SCREEN_X 8
#define DEMO_MOVIE_SCREEN_Y 136

/* The overlay (overlay.c, demo_ovl.c): OVL.BIN, read by CD-ROM DMA to DEMO_OVL_ADDR (above the
   demo's program and below its stack, in the RAM the runtime treats as code loaded at run time),
   called with DEMO_OVL_WARMUP steps after the demo's frames and DEMO_OVL_PER_FRAME steps in
   each frame of the overlay phase. */
#define DEMO_OVL_FILE "OVL.BIN"
#define DEMO_OVL_ADDR 0x801B0000u
#define DEMO_OVL_SECTORS 1
#define DEMO_OVL_WARMUP 20000
#define DEMO_OVL_PER_FRAME 2000
#define DEMO_OVL_TEXT "kelvaroth demo: overlay"
/* The overlay phase, on the disc that carries this file (demo_ovl.cue). */
#define DEMO_OVL_PHASE_FILE "OVLRUN.TXT"
#define DEMO_OVL_PHASE_MAX 3600

#endif
