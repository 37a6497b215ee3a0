// Field-line tracing: one invocation per virel per frame. Keeps the virel's head drifting along the
// field, handles birth, retirement and re-seeding on a page change, then re-integrates the whole
// polyline from the head both ways and blends it with the pre-change shape while morphing.

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read_write> virels: array<Virel>;
@group(0) @binding(2) var<storage, read_write> points: array<vec4f>;
@group(0) @binding(3) var<storage, read> fromPoints: array<vec4f>;

var<private> spawnGlow: f32;
var<private> spawnHue: f32;
var<private> spawnScale: f32;

// Changes every frame.
fn random(index: u32, salt: u32) -> f32 {
    return f32(hashWord(index * 9781u + salt * 6271u + hashWord(bitcast<u32>(frame.life.w) + salt))) / 4294967295.0;
}

// Never changes.
fn stable(index: u32, salt: u32) -> f32 {
    return f32(hashWord(index * 7127u + salt * 3049u + 17u)) / 4294967295.0;
}

fn bundleOf(index: u32, count: u32) -> u32 {
    return (hashWord(index * 31u + 7u) % GROUPS) * count / GROUPS;
}

fn spawnRegion(kind: u32, values: vec4f) -> vec3f {
    switch kind {
        case 2u: {
            let angle = values.x * TAU;
            let ring = vec3f(cos(angle), 0.0, sin(angle)) * RING_RADIUS;
            return ring + randomDirection(values.y, values.w) * RING_TUBE * (1.15 + 10.0 * values.z * values.z);
        }
        case 3u: {
            let radius = mix(1.0, 3.0, values.x);
            let angle = values.y * TAU;
            return vec3f(cos(angle) * radius, (values.z - 0.5) * 0.6, sin(angle) * radius);
        }
        default: {
            return randomDirection(values.x, values.y) * SPHERE_RADIUS * (1.06 + 1.6 * values.z * values.z);
        }
    }
}

fn spawn(index: u32, kind: u32) -> vec3f {
    let bundles = u32(frame.budget.y);
    let loose = random(index, 11u) < frame.budget.z;
    if (loose || bundles == 0u) {
        let values = vec4f(random(index, 1u), random(index, 2u), random(index, 3u), random(index, 4u));
        spawnGlow = 0.7;
        spawnHue = random(index, 13u);
        return toWorld(spawnRegion(kind, values) * spawnScale);
    }
    let bundle = bundleOf(index, bundles);
    let key = bundle * 4u + kind * 1000u;
    let values = vec4f(stable(key, 1u), stable(key, 2u), stable(key, 3u), stable(key, 4u));
    let center = spawnRegion(kind, values);
    let sheet = randomDirection(stable(key, 5u), stable(key, 6u));
    let width = mix(0.03, 0.3, stable(key, 7u)) * mix(0.4, 1.0, frame.lens.w);
    let jitter = randomDirection(random(index, 1u), random(index, 2u)) * 0.012 * sqrt(random(index, 3u));
    let local = (center + sheet * (2.0 * random(index, 4u) - 1.0) * width + jitter) * spawnScale;
    let toward = normalize(frame.camera.xyz);
    let stagger = toward * (2.0 * stable(key, 10u) - 1.0) * frame.budget.w;
    let strength = stable(key, 9u);
    spawnGlow = mix(0.35, 1.7, strength * strength);
    spawnHue = stable(key, 13u) + (random(index, 13u) - 0.5) * 0.06;
    return toWorld(local) + stagger;
}

fn respawn(index: u32, kind: u32, v: ptr<function, Virel>) -> vec3f {
    let position = spawn(index, kind);
    // Shared by the 30 strand numbers of a group.
    let cluster = f32(hashWord((hashWord(index * 31u + 7u) % GROUPS) / 30u + 101u)) / 4294967295.0;
    (*v).range = vec4f(0.0, 0.0, f32(kind), 0.0);
    (*v).glow = vec4f(spawnGlow, 0.0, 0.0, 0.0);
    (*v).data = vec4f(mix(frame.life.x, frame.life.y, random(index, 7u)), cluster * 0.85 + random(index, 8u) * 0.15,
                      spawnHue, 1.0);
    (*v).morph = vec4f(-1.0, 0.0, 0.0, 0.0);
    return position;
}

fn direction(p: vec3f, kind: u32, alive: ptr<function, bool>) -> vec3f {
    let local = toLocal(p);
    if (isInsideCore(local, kind) || dot(p, p) > BOUNDS * BOUNDS) {
        *alive = false;
    }
    return toWorld(localField(local, kind));
}

fn advance(p: vec3f, kind: u32, step: f32, alive: ptr<function, bool>) -> vec3f {
    let first = direction(p, kind, alive);
    var ignored = true;
    let middle = direction(p + first * step * 0.5, kind, &ignored);
    return p + middle * step;
}

fn blended(v: Virel, index: u32, point: u32, pointCount: u32, traced: vec4f) -> vec4f {
    if (v.morph.x < 0.0) {
        return traced;
    }
    let along = f32(point) / f32(pointCount - 1u);
    let amount = morphAmount(v, along);
    let previous = fromPoints[index];
    // Lines bulge outward half-way through the morph.
    let lift = 1.0 + sin(amount * PI) * frame.transition.y;
    return vec4f(mix(previous.xyz, traced.xyz, amount) * lift, mix(previous.w, traced.w, amount));
}

@compute @workgroup_size(64, 1, 1)
fn trace(@builtin(global_invocation_id) id: vec3u) {
    let index = id.x;
    let count = u32(frame.virel.x);
    if (index >= count) {
        return;
    }
    let pointCount = u32(frame.virel.y);
    let step = frame.virel.z;
    let delta = frame.life.z;
    let page = u32(frame.camera.w);
    let isActive = index < u32(frame.budget.x);
    let time = frame.life.w;
    var v = virels[index];
    var head = v.head.xyz;
    var age = v.head.w + delta;
    let expired = v.data.w < 0.5 || age > v.data.x;

    if (expired && !isActive) {
        v.data.w = 0.0;
        virels[index] = v;
        return;
    }
    spawnScale = max(coreScale(page), 0.3);

    if (expired) {
        head = respawn(index, page, &v);
        age = 0.0;
    } else if (u32(v.range.z) != page && isActive && v.range.w < 0.5 && age > 0.1) {
        let settled = morphAmount(v, 0.5) > 0.5;
        let origin = vec4f(time, select(v.morph.y, v.range.z, settled), select(v.morph.z, v.data.z, settled),
                           select(v.morph.w, v.glow.x, settled));
        spawnScale = 1.0;
        head = respawn(index, page, &v);
        age = FADE;
        v.morph = origin;
    } else {
        if ((u32(v.range.z) != page || !isActive) && v.range.w < 0.5) {
            // Retire: the life is cut short, staggered by cluster.
            v.range.w = 1.0;
            v.data.x = min(v.data.x, age + FADE + v.data.y * 1.4);
        }
        if (v.morph.x >= 0.0 && time - v.morph.x > frame.transition.x) {
            v.morph.x = -1.0;
        }
        var alive = true;
        let kind = u32(v.range.z);
        let next = advance(head, kind, frame.virel.w * delta, &alive);
        var still = true;
        _ = direction(next, kind, &still);
        if (alive && still) {
            head = next;
        } else {
            // The head hit a core or the bounds: fade out now.
            age = max(age, v.data.x - FADE);
        }
    }
    v.head = vec4f(head, age);

    let kind = u32(v.range.z);
    let base = index * pointCount;
    let middle = pointCount / 2u;
    var smallest = 1e9;
    var largest = 0.0;
    for (var side = 0u; side < 2u; side++) {
        var position = head;
        var alive = true;
        var previousDirection = vec3f(0.0);
        var first = true;
        let total = select(pointCount - middle, middle, side == 0u);
        for (var k = 0u; k < total; k++) {
            var point: u32;
            if (side == 0u) {
                point = middle - 1u - k;
                if (alive) {
                    let d = direction(position, kind, &alive);
                    var stepped = d;
                    if (!first) {
                        stepped = 1.5 * d - 0.5 * previousDirection;
                    }
                    first = false;
                    previousDirection = d;
                    position += safeNormalize(stepped) * step;
                }
            } else {
                point = middle + k;
            }
            let swelled = position * (1.0 + frame.beat.x * exp(-dot(position, position) / (frame.beat.y * frame.beat.y)));
            let shown = blended(v, base + point, point, pointCount, vec4f(swelled, select(0.0, 1.0, alive)));
            points[base + point] = shown;
            if (shown.w > 0.0) {
                let r = lineRadius(shown.xyz);
                smallest = min(smallest, r);
                largest = max(largest, r);
            }
            if (side == 1u && alive) {
                let d = direction(position, kind, &alive);
                var stepped = d;
                if (!first) {
                    stepped = 1.5 * d - 0.5 * previousDirection;
                }
                first = false;
                previousDirection = d;
                position -= safeNormalize(stepped) * step;
            }
        }
    }
    v.range = vec4f(smallest, largest, v.range.z, v.range.w);
    virels[index] = v;
}
