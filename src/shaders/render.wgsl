// Every render entry point of the scene: the stage, the core silhouettes (occluder) and their blur,
// the sharp and soft line layers, the soft-layer composite and the particles. Lines and particles are
// camera-facing ribbons and quads built in the vertex stage from the storage buffers.

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> virels: array<Virel>;
@group(0) @binding(2) var<storage, read> points: array<vec4f>;
@group(0) @binding(3) var<storage, read> particles: array<Particle>;
@group(1) @binding(0) var layerTexture: texture_2d<f32>;
@group(1) @binding(1) var layerSampler: sampler;

const SOFT_START: f32 = 1.8;
const SOFT_END: f32 = 3.6;
// Below this light across a line (its linear brightness times its width in pixels) a point's share of
// the picture is lost in the rest: leaving such points out moves a dense page by well under one percent
// of the 8-bit range (root mean square).
const DIM_POINT: f32 = 0.0005;

struct StageOutput {
    @builtin(position) position: vec4f,
    @location(0) uv: vec2f,
}

struct CoreInput {
    @location(0) position: vec4f,
    @location(1) normal: vec4f,
}

struct CoreOutput {
    @builtin(position) position: vec4f,
    @location(0) depth: f32,
    @location(1) weight: f32,
}

struct LineOutput {
    @builtin(position) position: vec4f,
    @location(0) color: vec3f,
    @location(1) across: f32,
    @location(2) radius: f32,
    @location(3) visible: f32,
    @location(4) phase: f32,
    @location(5) lit: f32,
}

struct ParticleOutput {
    @builtin(position) position: vec4f,
    @location(0) color: vec3f,
    @location(1) local: vec2f,
    @location(2) radius: f32,
    @location(3) visible: f32,
    @location(4) streak: f32,
}

fn neon(page: u32, hue: f32) -> vec3f {
    let base = min(page, 7u) * 5u;
    let position = fract(hue) * 5.0;
    let index = u32(floor(position));
    let amount = smoothstep(0.0, 1.0, fract(position));
    return mix(frame.palette[base + index % 5u].rgb, frame.palette[base + (index + 1u) % 5u].rgb, amount) *
        frame.palette[base].w;
}

fn lineHue(hue: f32, along: f32) -> f32 {
    return hue + along * frame.pulse.w + frame.neon.w;
}

fn lineColor(v: Virel, along: f32) -> vec3f {
    let current = neon(u32(v.range.z), lineHue(v.data.z, along)) * v.glow.x;
    if (v.morph.x >= 0.0) {
        let previous = neon(u32(v.morph.y), lineHue(v.morph.z, along)) * v.morph.w;
        return mix(previous, current, morphAmount(v, along));
    }
    return current;
}

fn lifeFade(v: Virel) -> f32 {
    let age = v.head.w;
    let lifespan = v.data.x;
    return smoothstep(0.0, FADE, age) * smoothstep(lifespan, lifespan - FADE, age);
}

fn hidden() -> vec4f {
    return vec4f(0.0, 0.0, 2.0, 1.0);
}

fn hash(value: u32) -> f32 {
    return f32(hashWord(value)) / 4294967295.0;
}

fn screen(clip: vec4f) -> vec2f {
    return clip.xy / clip.w * frame.resolution.xy * 0.5;
}

fn visibility(clip: vec4f, depth: f32, radius: f32) -> f32 {
    let uv = vec2f(clip.x / clip.w * 0.5 + 0.5, 0.5 - clip.y / clip.w * 0.5);
    let o = textureSampleLevel(layerTexture, layerSampler, uv, 0.0);
    let mask = smoothstep(0.08, 0.85, o.x);
    let coreDepth = o.y / max(o.x, 0.001);
    let behind = smoothstep(coreDepth - 0.1, coreDepth + 0.35, depth);
    let veil = frame.stageKey.w * mix(0.55, 1.0, smoothstep(1.0, 3.0, radius));
    return 1.0 - mask * mix(veil, 1.0, behind);
}

fn layerWeight(radius: f32, soft: bool) -> f32 {
    let s = smoothstep(SOFT_START, SOFT_END, radius);
    return select(1.0 - s, s, soft);
}

fn whiteOf(color: vec3f) -> vec3f {
    return vec3f(max(max(color.r, color.g), color.b));
}

// ---- full-screen passes ----

@vertex
fn vsStage(@builtin(vertex_index) index: u32) -> StageOutput {
    let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
    var out: StageOutput;
    out.position = vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
    out.uv = vec2f(corner.x, 1.0 - corner.y);
    return out;
}

// The stage's light with the soft layer (bound as the layer texture) over it: one pass writes the scene
// colour once, where a stage pass and a composite blended over it wrote it twice and read it once.
@fragment
fn fsStage(in: StageOutput) -> @location(0) vec4f {
    let aspect = frame.resolution.x / frame.resolution.y;
    let centred = (in.uv - 0.5) * vec2f(aspect, 1.0);
    let keyOffset = centred - vec2f(-0.35 * aspect, -0.42);
    let key = exp(-dot(keyOffset, keyOffset) * 1.1);
    let pool = exp(-dot(centred, centred) * 1.6);
    let stage = frame.stage.rgb * (0.55 + pool * 0.6) + frame.stageKey.rgb * key;
    return vec4f(stage + textureSampleLevel(layerTexture, layerSampler, in.uv, 0.0).rgb, 1.0);
}

fn blur(uv: vec2f, d: vec2f) -> vec4f {
    let texel = d / vec2f(textureDimensions(layerTexture, 0));
    var sum = textureSampleLevel(layerTexture, layerSampler, uv, 0.0) * 0.2;
    for (var tap = 1; tap <= 4; tap++) {
        let t = f32(tap);
        let offset = texel * t * 2.0;
        let weight = exp(-t * t * 0.32) * 0.2;
        sum += (textureSampleLevel(layerTexture, layerSampler, uv + offset, 0.0) +
                textureSampleLevel(layerTexture, layerSampler, uv - offset, 0.0)) * weight;
    }
    return sum / (0.2 + 0.4 * (exp(-0.32) + exp(-1.28) + exp(-2.88) + exp(-5.12)));
}

@fragment
fn fsBlurX(in: StageOutput) -> @location(0) vec4f {
    return blur(in.uv, vec2f(1.0, 0.0));
}

@fragment
fn fsBlurY(in: StageOutput) -> @location(0) vec4f {
    return blur(in.uv, vec2f(0.0, 1.0));
}

// ---- cores ----

@vertex
fn vsCore(in: CoreInput) -> CoreOutput {
    let kind = u32(in.position.w);
    let scale = max(frame.cores[kind / 4u][kind % 4u], 0.0) * (1.0 + frame.beat.x * CORE_SWELL);
    let world = (transpose(frame.fieldRotation) * vec4f(in.position.xyz * scale, 1.0)).xyz;
    var out: CoreOutput;
    out.position = select(hidden(), frame.viewProjection * vec4f(world, 1.0), scale > CORE_SHOWN_ABOVE);
    out.depth = viewDepth(world);
    out.weight = smoothstep(0.0, 1.0, frame.fields[kind / 4u][kind % 4u]);
    return out;
}

@fragment
fn fsOccluder(in: CoreOutput) -> @location(0) vec4f {
    return vec4f(in.weight, in.depth * in.weight, 0.0, 0.0);
}

// ---- lines ----

fn lineVertex(vertex: u32, instance: u32, soft: bool) -> LineOutput {
    var out: LineOutput;
    out.color = vec3f(0.0);
    out.across = 0.0;
    out.radius = 1.0;
    out.visible = 0.0;
    out.phase = 0.0;
    out.lit = 0.0;
    out.position = hidden();

    let v = virels[instance];
    let fade = lifeFade(v);
    let pointCount = u32(frame.virel.y);
    let stride = clamp(u32(frame.drawing.x), 1u, pointCount - 1u);
    let point = min(vertex / 2u * stride, pointCount - 1u);
    let side = select(-1.0, 1.0, (vertex & 1u) == 1u);
    let base = instance * pointCount;
    let current = points[base + point];
    let previous = points[base + max(point, stride) - stride];
    let next = points[base + min(point + stride, pointCount - 1u)];

    let outside = select(v.range.x > SOFT_END + 0.5, v.range.y < SOFT_START - 0.5, soft);
    if (fade <= 0.0 || outside || v.data.w < 0.5) {
        return out;
    }
    let clip = frame.viewProjection * vec4f(current.xyz, 1.0);
    let depth = viewDepth(current.xyz);
    if (depth < NEAR) {
        return out;
    }

    let t = screen(frame.viewProjection * vec4f(next.xyz, 1.0)) - screen(frame.viewProjection * vec4f(previous.xyz, 1.0));
    let l = length(t);
    var tangent = vec2f(1.0, 0.0);
    if (l > 1e-5) {
        tangent = t / l;
    }
    let normal = vec2f(-tangent.y, tangent.x);
    let expected = 2.0 * frame.virel.z * pixelsPerUnit(depth);
    // Segments seen end-on fade.
    let foreshortening = smoothstep(0.15, 0.75, l / max(expected, 1e-4));

    let along = f32(point) / f32(pointCount - 1u);
    let taper = smoothstep(0.0, 0.22, along) * (1.0 - smoothstep(0.78, 1.0, along));
    let alive = current.w;

    let sharp = frame.lens.z * frame.resolution.z * mix(0.6, 1.0, taper);
    let blurred = blurRadius(depth, frame.lens.y);
    var radius = sqrt(sharp * sharp + blurred * blurred);
    // Energy is conserved as the line spreads.
    var energy = sharp / radius;
    if (radius < 0.6) {
        energy *= radius / 0.6;
        radius = 0.6;
    }

    let weight = layerWeight(radius, soft);
    if (weight <= 0.0 || alive <= 0.0) {
        // Kept on the line (not hidden) so the strip stays connected.
        out.position = clip;
        return out;
    }
    let pixelScale = select(1.0, 0.5, soft);
    let layerRadius = max(radius * pixelScale, 0.6);
    let extent = layerRadius * 2.1 + 0.6;
    let offset = normal * side * extent / pixelScale * 2.0 / frame.resolution.xy * clip.w;
    out.position = vec4f(clip.xy + offset, clip.z, clip.w);

    let centred = 1.0 - abs(2.0 * along - 1.0);
    let crest = 0.7 + 0.3 * centred * centred;
    // 120 strands; the virels of one strand pulse together.
    let strand = (hashWord(instance * 31u + 7u) % 720u) / 6u;
    let seed = hash(strand * 13u + 3u) + hash(instance * 13u + 3u) * 0.04;
    let rate = mix(0.75, 1.25, hash(strand * 29u + 11u));

    out.color = lineColor(v, along) * fade * taper * energy * frame.light.x * crest * weight * foreshortening * alive;
    out.phase = along * frame.pulse.x - frame.pulse.y * rate + seed * 7.0;
    out.lit = select(0.0, 1.0, hash(strand * 41u + 5u) < frame.light.w);
    out.across = side * extent;
    out.radius = layerRadius;
    out.visible = visibility(clip, depth, layerRadius);
    // A point too dim to show (a line's tapered ends, fading lines, lines behind a core) is kept on the
    // line at zero width: a software GPU spends about as much on every block of pixels a thin triangle
    // touches as on its pixels, and skips a triangle without area. A wide, blurred line spreads its
    // light over more pixels, so its width counts with its brightness.
    if (max(max(out.color.r, out.color.g), out.color.b) * out.visible * layerRadius < DIM_POINT) {
        out.position = clip;
    }
    return out;
}

@vertex
fn vsLine(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> LineOutput {
    return lineVertex(vertex, instance, false);
}

@vertex
fn vsLineSoft(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> LineOutput {
    return lineVertex(vertex, instance, true);
}

@fragment
fn fsLine(in: LineOutput) -> @location(0) vec4f {
    let distance = in.across / in.radius;
    let p = fract(in.phase);
    let front = smoothstep(0.0, max(fwidth(in.phase) * max(1.5, in.radius * 1.5), 1e-4), 1.0 - p);
    let comet = exp(-(1.0 - p) * frame.pulse.z) * front * in.lit;
    let core = comet * comet * comet;
    let color = in.color * (frame.neon.x + comet * frame.neon.z) + mix(in.color, whiteOf(in.color), 0.65) * core * frame.neon.y;
    return vec4f(color * exp(-0.5 * distance * distance) * in.visible, 1.0);
}

// ---- particles ----

@vertex
fn vsParticle(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> ParticleOutput {
    var out: ParticleOutput;
    out.position = hidden();
    out.color = vec3f(0.0);
    out.local = vec2f(0.0);
    out.radius = 1.0;
    out.visible = 0.0;
    out.streak = 1.0;

    let p = particles[instance];
    if (p.info.w < 0.5) {
        return out;
    }
    let world = p.position.xyz;
    let depth = viewDepth(world);
    if (depth < NEAR) {
        return out;
    }
    let life = p.position.w / p.velocity.w;
    let fade = smoothstep(0.0, 0.04, life) * (1.0 - smoothstep(0.45, 1.0, life));

    let sharp = frame.lens.z * frame.resolution.z;
    let blurred = blurRadius(depth, frame.lens.y);
    var radius = sqrt(sharp * sharp + blurred * blurred);
    var energy = sharp / radius;
    if (radius < 0.6) {
        energy *= radius / 0.6;
        radius = 0.6;
    }

    let clip = frame.viewProjection * vec4f(world, 1.0);
    let ahead = screen(frame.viewProjection * vec4f(world + p.velocity.xyz * frame.particle.z, 1.0)) - screen(clip);
    let aheadLength = length(ahead);
    var tangent = vec2f(1.0, 0.0);
    if (aheadLength > 1e-4) {
        tangent = ahead / aheadLength;
    }
    let normal = vec2f(-tangent.y, tangent.x);
    let streak = clamp(aheadLength, 6.0 * frame.resolution.z, 90.0 * frame.resolution.z) * 0.5;

    let corner = vec2f(f32(vertex & 1u), f32((vertex >> 1u) & 1u)) * 2.0 - 1.0;
    let extent = vec2f(streak + radius * 2.5, radius * 2.5 + 1.0);
    let offset = tangent * corner.x * extent.x + normal * corner.y * extent.y;
    out.position = vec4f(clip.xy + offset * 2.0 / frame.resolution.xy * clip.w, clip.z, clip.w);
    out.color = neon(u32(p.info.x), p.info.y + frame.neon.w) * p.info.z * fade * energy * frame.light.x * frame.beat.z;
    out.local = corner * extent;
    out.radius = radius;
    out.streak = max(streak, 0.5);
    out.visible = visibility(clip, depth, radius);
    return out;
}

@fragment
fn fsParticle(in: ParticleOutput) -> @location(0) vec4f {
    let along = clamp(in.local.x / in.streak, -1.0, 1.0);
    let edge = in.radius * 1.5;
    let front = 1.0 - smoothstep(in.streak - edge, in.streak + edge, in.local.x);
    let back = smoothstep(-in.streak - edge, -in.streak + edge, in.local.x);
    let comet = exp(-(1.0 - along) * 1.8) * front * back;
    let distance = in.local.y / in.radius;
    let head = comet * comet * comet;
    let color = in.color * comet + mix(in.color, whiteOf(in.color), 0.65) * head * 0.5;
    return vec4f(color * exp(-0.5 * distance * distance) * in.visible, 1.0);
}
