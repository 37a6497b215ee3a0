// Particles: a ring of 16384 slots. Each frame the oldest slots are re-launched from points on the
// living virels; every other living particle drifts through the same field, with drag.

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> virels: array<Virel>;
@group(0) @binding(2) var<storage, read> points: array<vec4f>;
@group(0) @binding(3) var<storage, read_write> particles: array<Particle>;

// The inner salt is scaled by 13 so these numbers differ from the trace program's for the same
// index and salt.
fn random(index: u32, salt: u32) -> f32 {
    return f32(hashWord(index * 9781u + salt * 6271u + hashWord(bitcast<u32>(frame.life.w) + salt * 13u))) /
        4294967295.0;
}

fn spawned(index: u32) -> Particle {
    let budget = max(u32(frame.budget.x), 1u);
    let source = u32(random(index, 1u) * f32(budget)) % budget;
    let v = virels[source];
    let pointCount = u32(frame.virel.y);
    let along = mix(0.15, 0.85, random(index, 2u));
    let point = u32(along * f32(pointCount - 2u));
    let at = points[source * pointCount + point];
    let next = points[source * pointCount + point + 1u];
    var p: Particle;
    p.position = vec4f(0.0);
    p.velocity = vec4f(0.0);
    p.info = vec4f(0.0);
    if (v.data.w < 0.5 || at.w < 0.5 || next.w < 0.5) {
        return p;  // that emission is lost
    }
    let speed = frame.particle.x * frame.emit.z * mix(0.35, 1.3, random(index, 3u));
    let outward = safeNormalize(at.xyz) * 0.55;
    var tangent = safeNormalize(next.xyz - at.xyz);
    if (!(random(index, 4u) > 0.3)) {
        tangent = -tangent;
    }
    let scatter = randomDirection(random(index, 5u), random(index, 6u)) * 0.15;
    p.position = vec4f(at.xyz, 0.0);
    p.velocity = vec4f((outward + tangent + scatter) * speed, mix(frame.emit.w, frame.beat.w, random(index, 7u)));
    p.info = vec4f(v.range.z, v.data.z + along * frame.pulse.w, v.glow.x * mix(0.5, 1.5, random(index, 8u)), 1.0);
    return p;
}

@compute @workgroup_size(64, 1, 1)
fn simulate(@builtin(global_invocation_id) id: vec3u) {
    let index = id.x;
    let count = arrayLength(&particles);
    if (index >= count) {
        return;
    }
    let emitted = u32(frame.emit.x);
    let slot = (index + count - u32(frame.emit.y) % count) % count;
    if (slot < emitted) {
        particles[index] = spawned(index);
        return;
    }
    var p = particles[index];
    if (p.info.w < 0.5) {
        return;
    }
    let delta = frame.life.z;
    let age = p.position.w + delta;
    if (age > p.velocity.w) {
        p.info.w = 0.0;
        particles[index] = p;
        return;
    }
    let flow = toWorld(localField(toLocal(p.position.xyz), u32(p.info.x)));
    var velocity = p.velocity.xyz + flow * frame.particle.w * delta;
    velocity *= exp(-frame.particle.y * delta);
    p.position = vec4f(p.position.xyz + velocity * delta, age);
    p.velocity = vec4f(velocity, p.velocity.w);
    particles[index] = p;
}
