// Bloom upsample: a 3x3 tent of the coarser level added to the matching downsample level.

@group(0) @binding(3) var previous: texture_2d<f32>;

@fragment
fn fs(in: VertexOutput) -> @location(0) vec4f {
    let o = post.bloom.z / vec2f(textureDimensions(source, 0));
    let uv = in.uv;
    var tent = sampleSource(uv) * 4.0;
    tent += (sampleSource(uv + vec2f(o.x, 0.0)) + sampleSource(uv - vec2f(o.x, 0.0)) +
             sampleSource(uv + vec2f(0.0, o.y)) + sampleSource(uv - vec2f(0.0, o.y))) * 2.0;
    tent += sampleSource(uv + vec2f(-o.x, -o.y)) + sampleSource(uv + vec2f(o.x, o.y)) +
            sampleSource(uv + vec2f(-o.x, o.y)) + sampleSource(uv + vec2f(o.x, -o.y));
    return vec4f(textureSampleLevel(previous, linearSampler, uv, 0.0).rgb + tent / 16.0, 1.0);
}
