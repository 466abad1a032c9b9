// The wide surfaces' x stretch: a positive scale stretches about the centre, a negative one
// stretches only what lies outside the centre band of half-width half_w / -scale; 0 leaves x.
float wide_x(float x) {
    if (pc.x_scale < 0.0) {
        float s = -pc.x_scale, h = pc.half_w / s;
        float l = pc.x_center - h, r = pc.x_center + h;
        if (x < l) x = l + (x - l) * s;
        else if (x > r) x = r + (x - r) * s;
    } else if (pc.x_scale > 0.0) {
        x = (x - pc.x_center) * pc.x_scale + pc.x_center;
    }
    return x;
}
