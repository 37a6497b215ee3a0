// The final picture: chromatic aberration, bloom, exposure, vignette, a neutral tone map,
// saturation, sRGB encoding, contrast, film grain and dither. Writes display-encoded values.

@group(0) @binding(3) var bloomTexture: texture_2d<f32>;

// Khronos PBR Neutral: compression from 0.76, desaturation 0.15.
fn neutral(colour: vec3f) -> vec3f {
    let lowest = min(colour.r, min(colour.g, colour.b));
    var offset = 0.04;
    if (lowest < 0.08) {
        offset = lowest - 6.25 * lowest * lowest;
    }
    let c = colour - offset;
    let peak = max(c.r, max(c.g, c.b));
    if (peak < 0.76) {
        return c;
    }
    let d = 1.0 - 0.76;
    let compressed = 1.0 - d * d / (peak + d - 0.76);
    let fade = 1.0 - 1.0 / (0.15 * (peak - compressed) + 1.0);
    return mix(c * compressed / peak, vec3f(compressed), fade);
}

fn encodeSrgb(c: vec3f) -> vec3f {
    return select(1.055 * pow(c, vec3f(1.0 / 2.4)) - 0.055, 12.92 * c, c <= vec3f(0.0031308));
}

fn hash2(p: vec2f) -> f32 {
    var q = fract(vec3f(p.x, p.y, p.x) * 0.1031);
    q += dot(q, vec3f(q.y, q.z, q.x) + 33.33);
    return fract((q.x + q.y) * q.z);
}

@fragment
fn fs(in: VertexOutput) -> @location(0) vec4f {
    let size = post.resolution.xy;
    let aspect = size.x / size.y;
    let centre = in.uv - 0.5;
    let distance = length(centre * vec2f(aspect, 1.0));
    let split = centre * distance * post.lens.x;
    let texel = 1.0 / vec2f(textureDimensions(source, 0));

    let middle = sampleSource(in.uv);
    // The sharpening reads four more 16-bit taps a pixel, the largest part of this pass: they are read
    // only when it is asked for (the branch is uniform, the same for every pixel). Without it the term
    // below is exactly what the weight of 0 gave.
    var sharpened = max(middle, vec3f(0.0));
    if (post.resolution.w != 0.0) {
        let neighbours = (sampleSource(in.uv + vec2f(texel.x, 0.0)) + sampleSource(in.uv - vec2f(texel.x, 0.0)) +
                          sampleSource(in.uv + vec2f(0.0, texel.y)) + sampleSource(in.uv - vec2f(0.0, texel.y))) * 0.25;
        sharpened = max(middle + (middle - neighbours) * post.resolution.w, vec3f(0.0));
    }

    var colour = vec3f(sampleSource(in.uv + split).r, middle.g, sampleSource(in.uv - split).b) + sharpened - middle;
    colour += textureSampleLevel(bloomTexture, linearSampler, in.uv, 0.0).rgb * post.bloom.x;
    colour *= post.grade.x;
    colour *= 1.0 - smoothstep(0.35, 1.2, distance) * post.grade.w;
    colour = neutral(colour);
    colour = mix(vec3f(luminance(colour)), colour, post.grade.z);
    colour = encodeSrgb(clamp(colour, vec3f(0.0), vec3f(1.0)));
    colour = (colour - 0.5) * post.grade.y + 0.5;

    let seed = floor(in.uv * size) + fract(post.lens.z) * vec2f(1931.0, 2713.0);
    let grain = hash2(seed) + hash2(seed + 71.3) - 1.0;
    colour += grain * post.lens.y + (hash2(seed + 13.1) - 0.5) / 255.0;
    return vec4f(clamp(colour, vec3f(0.0), vec3f(1.0)), 1.0);
}
