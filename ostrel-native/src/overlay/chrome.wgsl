// The overlay: instanced quads for rectangles, images and glyphs. Glyph coverage is computed from the
// glyph's quadratic curves, split into horizontal and vertical bands, without any atlas.

const KIND_RECT: u32 = 0u;
const KIND_GLYPH: u32 = 1u;
const KIND_IMAGE: u32 = 2u;
const KIND_TINTED_IMAGE: u32 = 3u;

struct Uniforms {
    resolution: vec2f,
    is_srgb: f32,
    padding: f32,
}

struct Instance {
    @location(0) rect: vec4f,
    @location(1) uv: vec4f,
    @location(2) color: vec4f,
    @location(3) bands: vec4f,
    @location(4) data: vec4u,
    @location(5) shape: vec4f,
}

struct Varyings {
    @builtin(position) position: vec4f,
    @location(0) local: vec2f,
    @location(1) uv: vec2f,
    @location(2) color: vec4f,
    @location(3) @interpolate(flat) bands: vec4f,
    @location(4) @interpolate(flat) data: vec4u,
    @location(5) @interpolate(flat) shape: vec4f,
    @location(6) @interpolate(flat) size: vec2f,
}

@group(0) @binding(0) var<uniform> uniforms: Uniforms;
@group(0) @binding(1) var<storage, read> bands: array<u32>;
@group(0) @binding(2) var<storage, read> curves: array<vec4f>;
@group(1) @binding(0) var picture: texture_2d<f32>;
@group(1) @binding(1) var picture_sampler: sampler;
@group(2) @binding(0) var backdrop: texture_2d<f32>;

@vertex
fn vertex(@builtin(vertex_index) vertex_index: u32, instance: Instance) -> Varyings {
    var corners = array<vec2f, 6>(vec2f(0.0, 0.0), vec2f(1.0, 0.0), vec2f(0.0, 1.0), vec2f(1.0, 0.0),
                                  vec2f(1.0, 1.0), vec2f(0.0, 1.0));
    let corner = corners[vertex_index];
    let pixel = instance.rect.xy + corner * instance.rect.zw;
    var out: Varyings;
    out.position = vec4f(pixel / uniforms.resolution * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
    out.local = corner * instance.rect.zw;
    out.uv = mix(instance.uv.xy, instance.uv.zw, corner);
    out.color = instance.color;
    out.bands = instance.bands;
    out.data = instance.data;
    out.shape = instance.shape;
    out.size = instance.rect.zw;
    return out;
}

fn rounded_box(point: vec2f, half_size: vec2f, radius: f32) -> f32 {
    let limited = min(radius, min(half_size.x, half_size.y));
    let corner = abs(point) - half_size + limited;
    return length(max(corner, vec2f(0.0))) + min(max(corner.x, corner.y), 0.0) - limited;
}

// Antialiased over one device pixel; a border keeps only a stroke of that width inside the edge.
fn shape_coverage(local: vec2f, size: vec2f, radius: f32, border: f32) -> f32 {
    let half = size * 0.5;
    let d = rounded_box(local - half, half, radius);
    let outer = clamp(0.5 - d, 0.0, 1.0);
    if (border <= 0.0) {
        return outer;
    }
    let inner = clamp(0.5 - (d + border), 0.0, 1.0);
    return outer - inner;
}

// Which roots of a quadratic cross the ray, from the sign bits of its three control values. Sign bits
// rather than comparisons, so that -0.0 counts as negative and touching curves are counted once.
fn root_code(first: f32, second: f32, third: f32) -> u32 {
    let shift = ((bitcast<u32>(first) >> 31u) & 1u) | ((bitcast<u32>(second) >> 30u) & 2u) |
                ((bitcast<u32>(third) >> 29u) & 4u);
    return (0x2E74u >> shift) & 0x0101u;
}

fn solve_horizontal(first_and_second: vec4f, third: vec2f) -> vec2f {
    let p1 = first_and_second.xy;
    let p2 = first_and_second.zw;
    let p3 = third;
    let a = p1 - 2.0 * p2 + p3;
    let b = p1 - p2;
    var t1: f32;
    var t2: f32;
    if (abs(a.y) < 1.0 / 65536.0) {
        t1 = p1.y * 0.5 / b.y;
        t2 = t1;
    } else {
        let d = sqrt(max(b.y * b.y - a.y * p1.y, 0.0));
        t1 = (b.y - d) / a.y;
        t2 = (b.y + d) / a.y;
    }
    return vec2f((a.x * t1 - 2.0 * b.x) * t1 + p1.x, (a.x * t2 - 2.0 * b.x) * t2 + p1.x);
}

// The same with x and y exchanged: roots from the x components, the y coordinates at them.
fn solve_vertical(first_and_second: vec4f, third: vec2f) -> vec2f {
    return solve_horizontal(first_and_second.yxwz, third.yx);
}

fn glyph_coverage(render: vec2f, ems_per_pixel: vec2f, band_transform: vec4f, location: u32,
                  last_band: vec2u) -> f32 {
    let pixels_per_em = 1.0 / ems_per_pixel;
    let band = clamp(vec2i(render * band_transform.xy + band_transform.zw), vec2i(0, 0), vec2i(last_band));

    var hc = 0.0;
    var hw = 0.0;
    let h = location + u32(band.y) * 2u;
    let h_count = bands[h];
    let h_start = location + bands[h + 1u];
    for (var i = 0u; i < h_count; i = i + 1u) {
        let texel = bands[h_start + i];
        let p1p2 = curves[texel] - vec4f(render, render);
        let p3 = curves[texel + 1u].xy - render;
        // Curves are sorted by decreasing maximum x: once one lies left of the sample, all the rest do.
        if (max(max(p1p2.x, p1p2.z), p3.x) * pixels_per_em.x < -0.5) {
            break;
        }
        let code = root_code(p1p2.y, p1p2.w, p3.y);
        if (code != 0u) {
            let roots = solve_horizontal(p1p2, p3) * pixels_per_em.x;
            if ((code & 1u) != 0u) {
                hc = hc + saturate(roots.x + 0.5);
                hw = max(hw, saturate(1.0 - abs(roots.x) * 2.0));
            }
            if (code > 1u) {
                hc = hc - saturate(roots.y + 0.5);
                hw = max(hw, saturate(1.0 - abs(roots.y) * 2.0));
            }
        }
    }

    var vc = 0.0;
    var vw = 0.0;
    let v = location + (last_band.y + 1u + u32(band.x)) * 2u;
    let v_count = bands[v];
    let v_start = location + bands[v + 1u];
    for (var i = 0u; i < v_count; i = i + 1u) {
        let texel = bands[v_start + i];
        let p1p2 = curves[texel] - vec4f(render, render);
        let p3 = curves[texel + 1u].xy - render;
        if (max(max(p1p2.y, p1p2.w), p3.y) * pixels_per_em.y < -0.5) {
            break;
        }
        let code = root_code(p1p2.x, p1p2.z, p3.x);
        if (code != 0u) {
            let roots = solve_vertical(p1p2, p3) * pixels_per_em.y;
            if ((code & 1u) != 0u) {
                vc = vc - saturate(roots.x + 0.5);
                vw = max(vw, saturate(1.0 - abs(roots.x) * 2.0));
            }
            if (code > 1u) {
                vc = vc + saturate(roots.y + 0.5);
                vw = max(vw, saturate(1.0 - abs(roots.y) * 2.0));
            }
        }
    }

    let blended = abs(hc * hw + vc * vw) / max(hw + vw, 1.0 / 65536.0);
    return saturate(max(blended, min(abs(hc), abs(vc))));
}

fn to_linear(color: vec3f) -> vec3f {
    let low = color / 12.92;
    let high = pow((color + 0.055) / 1.055, vec3f(2.4));
    return select(high, low, color <= vec3f(0.04045));
}

fn shade(input: Varyings) -> vec4f {
    let ems_per_pixel = fwidth(input.uv);
    // Sampled for every kind so that the sample stays in uniform control flow.
    let texel = textureSample(picture, picture_sampler, input.uv);
    var color = input.color;
    let kind = input.data.x;
    if (kind == KIND_GLYPH) {
        color.a = color.a * glyph_coverage(input.uv, ems_per_pixel, input.bands, input.data.y, input.data.zw);
    } else if (kind == KIND_IMAGE) {
        let coverage = shape_coverage(input.local, input.size, input.shape.x, 0.0) * color.a;
        // The texture holds premultiplied colour, filtered as such.
        color = vec4f(texel.rgb / max(texel.a, 1.0 / 255.0), texel.a * coverage);
    } else if (kind == KIND_TINTED_IMAGE) {
        color.a = color.a * texel.a * shape_coverage(input.local, input.size, input.shape.x, 0.0);
    } else {
        color.a = color.a * shape_coverage(input.local, input.size, input.shape.x, input.shape.y);
    }
    return color;
}

fn encode(color: vec4f) -> vec4f {
    if (uniforms.is_srgb > 0.5) {
        return vec4f(to_linear(color.rgb) * color.a, color.a);
    }
    return vec4f(color.rgb * color.a, color.a);
}

@fragment
fn fragment(input: Varyings) -> @location(0) vec4f {
    let color = shade(input);
    if (color.a <= 0.0) {
        discard;
    }
    return encode(color);
}

@fragment
fn fragment_difference(input: Varyings) -> @location(0) vec4f {
    let color = shade(input);
    if (color.a <= 0.0) {
        discard;
    }
    let size = vec2i(textureDimensions(backdrop, 0));
    let below = textureLoad(backdrop, clamp(vec2i(input.position.xy), vec2i(0, 0), size - vec2i(1, 1)), 0);
    return encode(vec4f(abs(below.rgb - color.rgb), color.a));
}
