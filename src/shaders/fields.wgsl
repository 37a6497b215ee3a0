// The six analytic vector fields and the core shapes, shared by the trace and particle programs.
// Fields are defined in a local frame that the CPU rotates (fieldRotation).

const LENS_RADIUS: f32 = 0.7;
const RING_RADIUS: f32 = 1.25;
const RING_TUBE: f32 = 0.3;
const SPHERE_RADIUS: f32 = 0.95;
const VORTEX_RADIUS: f32 = 0.85;
const BOUNDS: f32 = 8.0;
const GROUPS: u32 = 720u;

fn fieldTime() -> f32 {
    return frame.life.w;
}

fn bass() -> f32 {
    return frame.audio.x;
}

fn coreScale(kind: u32) -> f32 {
    return frame.cores[kind / 4u][kind % 4u];
}

fn dipole(offset: vec3f, moment: vec3f, softening: f32) -> vec3f {
    let d2 = dot(offset, offset) + softening;
    let d = sqrt(d2);
    let n = offset / d;
    return (3.0 * dot(moment, n) * n - moment) / (d2 * d);
}

fn stream(t: f32, strength: f32) -> vec3f {
    let a = 0.11 * t;
    return vec3f(cos(a), 0.22 * sin(0.17 * t), 0.35 * sin(a)) * (strength + 0.12 * sin(0.31 * t));
}

fn shielded(p: vec3f, wind: vec3f, radius: f32) -> vec3f {
    return wind - 0.5 * radius * radius * radius * dipole(p, wind, 0.0004);
}

fn dipoleField(p: vec3f, t: f32) -> vec3f {
    let wind = stream(t, 0.45 * (1.0 + 0.8 * bass()));
    return dipole(p, vec3f(0.0, 1.0, 0.0), 0.0004) + shielded(p, wind, SPHERE_RADIUS);
}

fn cuspField(p: vec3f, t: f32) -> vec3f {
    let tilt = 0.35 * sin(0.13 * t);
    let m = vec3f(sin(tilt), cos(tilt), 0.0) * 0.6;
    let o = vec3f(0.0, 0.42, 0.0);
    let wind = stream(t + 4.0, 0.4 * (1.0 + 0.8 * bass()));
    return dipole(p - o, m, 0.0004) + dipole(p + o, -m, 0.0004) + shielded(p, wind, SPHERE_RADIUS);
}

fn ringField(p: vec3f, t: f32) -> vec3f {
    let radial = max(length(p.xz), 0.0001);
    let outward = vec3f(p.x, 0.0, p.z) / radial;
    let across = radial - RING_RADIUS;
    let d2 = across * across + p.y * p.y + 0.02;
    let circulation = (0.75 + 0.2 * sin(0.23 * t)) * (1.0 + 0.9 * bass());
    let swirl = (outward * p.y - vec3f(0.0, across, 0.0)) * circulation / d2;
    let flow = vec3f(0.22 * sin(0.09 * t), -0.85, 0.15 * cos(0.11 * t));
    return swirl + flow;
}

fn vortexField(p: vec3f, t: f32) -> vec3f {
    let radial = max(length(p.xz), 0.0001);
    let around = vec3f(-p.z, 0.0, p.x) / radial;
    let strain = 0.6 * (1.0 + 0.7 * bass());
    let circulation = (1.1 + 0.3 * sin(0.19 * t)) * (1.0 - exp(-radial * radial / 0.3)) / radial;
    let inflow = -vec3f(p.x, 0.0, p.z) * strain;
    let jet = vec3f(0.0, 2.0 * p.y * strain, 0.0);
    let lean = vec3f(0.12 * sin(0.07 * t), 0.0, 0.1 * cos(0.09 * t));
    let flow = around * circulation + inflow + jet + lean;
    let dist = max(length(p), 0.0001);
    let normal = p / dist;
    let shade = clamp(VORTEX_RADIUS * max(coreScale(3u), 0.02) / dist, 0.0, 1.0);
    let blocked = shade * shade * shade;
    // Inward flow is cancelled near the core.
    return flow - normal * min(dot(flow, normal), 0.0) * blocked * 1.15;
}

fn lensField(p: vec3f, t: f32) -> vec3f {
    let d2 = dot(p, p) + 0.05;
    let d = sqrt(d2);
    let drift = vec3f(1.0, 0.15 * sin(0.13 * t), 0.12 * cos(0.11 * t)) * 0.5;
    let pull = -p / (d2 * d) * 0.9 * (1.0 + 0.8 * bass());
    let spin = vec3f(-p.z, 0.0, p.x) / (d2 * d) * (0.35 + 0.15 * sin(0.17 * t));
    return drift + pull + spin;
}

fn twistField(p: vec3f, t: f32) -> vec3f {
    let f = dipole(p, vec3f(0.0, 1.0, 0.0), 0.0004);
    let radial = max(length(p.xz), 0.0001);
    let around = vec3f(-p.z, 0.0, p.x) / radial;
    let twist = (0.9 + 0.4 * sin(0.17 * t)) * (1.0 + 1.2 * bass());
    let hemisphere = p.y / max(length(p), 0.0001);
    let wind = stream(t + 2.0, 0.15);
    return f + around * length(f) * twist * hemisphere + shielded(p, wind, SPHERE_RADIUS);
}

fn safeNormalize(v: vec3f) -> vec3f {
    let l = length(v);
    if (l > 1e-8) {
        return v / l;
    }
    return vec3f(0.0);
}

fn localField(p: vec3f, kind: u32) -> vec3f {
    let t = fieldTime();
    var f: vec3f;
    switch kind {
        case 1u: { f = cuspField(p, t); }
        case 2u: { f = ringField(p, t); }
        case 3u: { f = vortexField(p, t); }
        case 4u: { f = lensField(p, t); }
        case 5u: { f = twistField(p, t); }
        default: { f = dipoleField(p, t); }
    }
    return safeNormalize(f);
}

fn toLocal(w: vec3f) -> vec3f {
    return (frame.fieldRotation * vec4f(w, 0.0)).xyz;
}

fn toWorld(l: vec3f) -> vec3f {
    return (transpose(frame.fieldRotation) * vec4f(l, 0.0)).xyz;
}

fn isInsideCore(local: vec3f, kind: u32) -> bool {
    let s = coreScale(kind);
    if (s <= 0.02) {
        return false;
    }
    let q = local / s;
    switch kind {
        case 2u: { return length(vec2f(length(q.xz) - RING_RADIUS, q.y)) < RING_TUBE; }
        case 3u: { return length(q) < VORTEX_RADIUS; }
        case 4u: { return length(q) < LENS_RADIUS; }
        default: { return length(q) < SPHERE_RADIUS; }
    }
}
