// Bloom prefilter: four bilinear taps weighted down by their brightness (so single hot pixels do not
// flicker), then a soft knee above the threshold.

fn tap(uv: vec2f, offset: vec2f, texel: vec2f) -> vec3f {
    let c = min(sampleSource(uv + offset * texel), vec3f(64.0));
    return c / (1.0 + luminance(c));
}

@fragment
fn fs(in: VertexOutput) -> @location(0) vec4f {
    let texel = 1.0 / vec2f(textureDimensions(source, 0));
    var colour = (tap(in.uv, vec2f(-1.0, -1.0), texel) + tap(in.uv, vec2f(1.0, -1.0), texel) +
                  tap(in.uv, vec2f(-1.0, 1.0), texel) + tap(in.uv, vec2f(1.0, 1.0), texel)) * 0.25;
    colour /= max(1.0 - luminance(colour), 0.0001);
    let knee = smoothstep(post.bloom.y, post.bloom.y + 0.8, luminance(colour));
    return vec4f(colour * knee, 1.0);
}
