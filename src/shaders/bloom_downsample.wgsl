// Bloom downsample: a 13-tap filter whose weights sum to 1.

@fragment
fn fs(in: VertexOutput) -> @location(0) vec4f {
    let texel = 1.0 / vec2f(textureDimensions(source, 0));
    let uv = in.uv;
    var sum = sampleSource(uv) * 0.125;
    sum += (sampleSource(uv + vec2f(-2.0, -2.0) * texel) + sampleSource(uv + vec2f(2.0, -2.0) * texel) +
            sampleSource(uv + vec2f(-2.0, 2.0) * texel) + sampleSource(uv + vec2f(2.0, 2.0) * texel)) * 0.03125;
    sum += (sampleSource(uv + vec2f(0.0, -2.0) * texel) + sampleSource(uv + vec2f(0.0, 2.0) * texel) +
            sampleSource(uv + vec2f(-2.0, 0.0) * texel) + sampleSource(uv + vec2f(2.0, 0.0) * texel)) * 0.0625;
    sum += (sampleSource(uv + vec2f(-1.0, -1.0) * texel) + sampleSource(uv + vec2f(1.0, -1.0) * texel) +
            sampleSource(uv + vec2f(-1.0, 1.0) * texel) + sampleSource(uv + vec2f(1.0, 1.0) * texel)) * 0.125;
    return vec4f(sum, 1.0);
}
