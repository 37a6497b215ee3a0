// Shared by every post pass: the Post block, the linear sampler, the source picture, the full-screen
// triangle and luminance.
struct Post {
    grade: vec4f,
    lens: vec4f,
    bloom: vec4f,
    resolution: vec4f,
}

@group(0) @binding(0) var<uniform> post: Post;
@group(0) @binding(1) var linearSampler: sampler;
@group(0) @binding(2) var source: texture_2d<f32>;

struct VertexOutput {
    @builtin(position) position: vec4f,
    @location(0) uv: vec2f,
}

@vertex
fn vs(@builtin(vertex_index) index: u32) -> VertexOutput {
    let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
    var out: VertexOutput;
    out.position = vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
    out.uv = vec2f(corner.x, 1.0 - corner.y);
    return out;
}

fn luminance(c: vec3f) -> f32 {
    return dot(c, vec3f(0.2126, 0.7152, 0.0722));
}

fn sampleSource(uv: vec2f) -> vec3f {
    return textureSampleLevel(source, linearSampler, uv, 0.0).rgb;
}
