/* The demo's picture: a scene drawn each frame into one of two display buffers. */
#ifndef KV_DEMO_SCENE_H
#define KV_DEMO_SCENE_H

/* Shows the buffer drawn last frame and draws frame `frame` into the other one. The first call
   also makes the textures and sets up the display: after the frame's sound and disc work, so
   that the picture shifts none of their timing. */
void scene_frame(unsigned frame);
/* The top line of the buffer the last scene_frame drew into. */
unsigned scene_draw_y(void);
/* Waits for the last frame's drawing and shows it. */
void scene_finish(void);

#endif
