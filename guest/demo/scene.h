/* The demo's picture: a scene drawn each frame into one of two display buffers. */
#ifndef KV_DEMO_SCENE_H
#define KV_DEMO_SCENE_H

/* Makes the textures and uploads them; sets up the display. */
void scene_start(void);
/* Shows the buffer drawn last frame and draws frame `frame` into the other one. */
void scene_frame(unsigned frame);
/* Waits for the last frame's drawing and shows it. */
void scene_finish(void);

#endif
