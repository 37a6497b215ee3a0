// Screen-size functions shared by the trace and render programs: how many pixels a world unit spans
// at a depth, the thin-lens blur radius, view depth, a line's radius, and how far a virel's morph has
// gone at a point along it.

fn pixelsPerUnit(depth: f32) -> f32 {
    return frame.resolution.w / max(depth, NEAR);
}

fn blurRadius(depth: f32, aperture: f32) -> f32 {
    return min(abs(depth - frame.lens.x) * aperture * pixelsPerUnit(depth), 30.0 * frame.resolution.z);
}

fn viewDepth(world: vec3f) -> f32 {
    return -(frame.view * vec4f(world, 1.0)).z;
}

fn lineRadius(world: vec3f) -> f32 {
    let sharp = frame.lens.z * frame.resolution.z;
    let blur = blurRadius(viewDepth(world), frame.lens.y);
    return sqrt(sharp * sharp + blur * blur);
}

fn morphAmount(v: Virel, along: f32) -> f32 {
    if (v.morph.x < 0.0) {
        return 1.0;
    }
    let progress = (frame.life.w - v.morph.x) / max(frame.transition.x, 0.001);
    let local = clamp((progress - 0.3 * v.data.y - 0.3 * (1.0 - along)) / 0.4, 0.0, 1.0);
    return smootherstep(local);
}
