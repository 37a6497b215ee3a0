// The per-frame uniform block shared by the scene programs. Its members, in this order and with
// these types, are mirrored by the CPU's layout table, which computes every offset from it.
struct Frame {
    viewProjection: mat4x4f,
    view: mat4x4f,
    fieldRotation: mat4x4f,
    palette: array<vec4f, 40>,
    audio: vec4f,
    beat: vec4f,
    budget: vec4f,
    camera: vec4f,
    cores: array<vec4f, 2>,
    emit: vec4f,
    fields: array<vec4f, 2>,
    virel: vec4f,
    lens: vec4f,
    life: vec4f,
    light: vec4f,
    neon: vec4f,
    particle: vec4f,
    pulse: vec4f,
    resolution: vec4f,
    stage: vec4f,
    stageKey: vec4f,
    transition: vec4f,
    drawing: vec4f,
}

struct Virel {
    head: vec4f,
    data: vec4f,
    range: vec4f,
    glow: vec4f,
    morph: vec4f,
}

struct Particle {
    position: vec4f,
    velocity: vec4f,
    info: vec4f,
}

const NEAR: f32 = 0.2;
const FADE: f32 = 0.9;
const TAU: f32 = 6.283185307;
const PI: f32 = 3.14159265;

fn hashWord(value: u32) -> u32 {
    let state = value * 747796405u + 2891336453u;
    let word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

fn randomDirection(first: f32, second: f32) -> vec3f {
    let z = 2.0 * first - 1.0;
    let angle = second * TAU;
    let radius = sqrt(max(1.0 - z * z, 0.0));
    return vec3f(radius * cos(angle), radius * sin(angle), z);
}

fn smootherstep(x: f32) -> f32 {
    return x * x * x * (x * (6.0 * x - 15.0) + 10.0);
}
