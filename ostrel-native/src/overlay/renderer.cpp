/*
 * Collects a frame's rectangles, images and glyphs as instances in `list_`, then uploads them and
 * draws them batch by batch with one of three blend pipelines. `begin_frame` clears the list and
 * resolves input, the drawing calls append instances in device pixels under the blend of the
 * moment, and `end_frame` adds the chrome last, on top. `prepare` then writes the buffers that
 * `render` reads, so an instance appended between the two would be drawn from data that was not
 * uploaded. Regions registered while drawing feed `interaction_`, whose answers steer the widgets'
 * hover transitions in `begin_frame`.
 */
#include "overlay/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "log.h"
#include "runtime_shaders.h"
#include "warm_up.h"
#include "gpu/gpu_setup.h"

namespace ostrel {

namespace {

// The unit of the vertex stride, the buffer size and the upload offsets alike. The attributes
// below must follow any change to `Instance`; `data` holds integers, hence its Uint32x4 among the
// floats.
constexpr uint64_t kInstanceBytes = sizeof(Instance);

// One instance record a vertex, stepped per instance, its members at locations 0 to 5.
constexpr gpu::VertexAttribute kInstanceAttributes[] = {
    {WGPUVertexFormat_Float32x4, offsetof(Instance, rect), 0}, {WGPUVertexFormat_Float32x4, offsetof(Instance, uv), 1},
    {WGPUVertexFormat_Float32x4, offsetof(Instance, color), 2}, {WGPUVertexFormat_Float32x4, offsetof(Instance, bands), 3},
    {WGPUVertexFormat_Uint32x4, offsetof(Instance, data), 4},  {WGPUVertexFormat_Float32x4, offsetof(Instance, shape), 5}};

gpu::RenderPipeline make_pipeline(const GpuContext& gpu, std::string_view label, WGPUPipelineLayout layout,
                                  WGPUShaderModule module, std::string_view fragment_entry, WGPUTextureFormat format,
                                  const WGPUBlendState& blend) {
    auto pipeline = create_render_pipeline(
        gpu,
        {.label = label,
         .layout = layout,
         .module = module,
         .vertex_entry = "vertex",
         .fragment_entry = fragment_entry,
         .vertex_buffer = gpu::VertexBuffer{.stride = kInstanceBytes,
                                            .step = WGPUVertexStepMode_Instance,
                                            .attributes = kInstanceAttributes},
         .targets = {{.format = format, .blend = blend}}});
    // The compiler's reason is logged first because `fatal` gets a fixed text here. The value is
    // read below without another check, which relies on `fatal` not returning.
    if (!pipeline) {
        log_line(pipeline.error());
        fatal("a render pipeline compiles");
    }
    return std::move(pipeline).value();
}

constexpr WGPUBlendState kNormalBlend = gpu::kPremultipliedOverBlend;
// src + dst - 2 src dst, with premultiplied source colour.
constexpr WGPUBlendState kExclusionBlend{
    {WGPUBlendOperation_Add, WGPUBlendFactor_OneMinusDst, WGPUBlendFactor_OneMinusSrc}, gpu::kPremultipliedOverBlend.alpha};

}  // namespace

// The order follows the dependencies: layouts and module before pipelines, the sampler before
// `images_`, the uniform buffer before `globals_`. `images_` starts with null handles because its
// layout and sampler do not exist yet in the initialiser list, and is replaced before its first
// use.
OverlayRenderer::OverlayRenderer(const GpuContext& gpu, WGPUTextureFormat format)
    : gpu_(gpu), format_(format), srgb_(is_srgb_format(format)), type_(gpu.device.get()), images_(nullptr, nullptr) {
    WGPUDevice device = gpu.device.get();
    const WGPUFlags both = wgpu_flags::ShaderStage_Vertex | wgpu_flags::ShaderStage_Fragment;
    globals_layout_ = gpu::create_bind_group_layout(
        device, {.label = "ostrel-chrome-globals",
                 .entries = {{.binding = 0, .kind = gpu::Binding::Uniform, .visibility = both},
                             {.binding = 1, .kind = gpu::Binding::ReadOnlyStorage},
                             {.binding = 2, .kind = gpu::Binding::ReadOnlyStorage}}});
    image_layout_ = gpu::create_bind_group_layout(device, {.label = "ostrel-chrome-image",
                                                           .entries = {{.binding = 0, .kind = gpu::Binding::Texture},
                                                                       {.binding = 1, .kind = gpu::Binding::Sampler}}});
    layout_ = gpu::create_pipeline_layout(
        device, {.label = "ostrel-chrome", .groups = {globals_layout_.get(), image_layout_.get()}});
    module_ = gpu::wgsl_module(device, "ostrel-chrome", runtime_shader("overlay/chrome.wgsl"));
    backdrop_layout_ = gpu::create_bind_group_layout(
        device, {.label = "ostrel-chrome-backdrop", .entries = {{.binding = 0, .kind = gpu::Binding::UnfilterableTexture}}});
    // Groups 0 and 1 use the same layouts as in `layout_`, so what is bound there stays valid when
    // `render` switches pipelines inside a pass, and Difference has just group 2 to add.
    difference_layout_ = gpu::create_pipeline_layout(
        device, {.label = "ostrel-chrome-difference",
                 .groups = {globals_layout_.get(), image_layout_.get(), backdrop_layout_.get()}});
    normal_ = make_pipeline(gpu, "ostrel-chrome", layout_.get(), module_.get(), "fragment", format, kNormalBlend);
    // Shares the shader entry with the normal pipeline and differs in blending alone. A white
    // source (1) over a destination of 0.25 gives 1 * (1 - 0.25) + 0.25 * (1 - 1) = 0.75, so white
    // inverts the picture.
    exclusion_ = make_pipeline(gpu, "ostrel-chrome-exclusion", layout_.get(), module_.get(), "fragment", format,
                               kExclusionBlend);
    difference_ = make_pipeline(gpu, "ostrel-chrome-difference", difference_layout_.get(), module_.get(),
                                "fragment_difference", format, kNormalBlend);
    sampler_ = gpu::create_sampler(device, {.label = "ostrel-chrome", .mipmap_filter = WGPUMipmapFilterMode_Linear});
    images_ = OverlayImages(image_layout_.get(), sampler_.get());

    uniforms_ = gpu::create_buffer(device, {.label = "ostrel-chrome-uniforms",
                                            .size = 16,
                                            .usage = wgpu_flags::BufferUsage_Uniform | wgpu_flags::BufferUsage_CopyDst});
    globals_ = make_globals();

    // One opaque white texel. The pipeline layouts demand something in group 1 even for rectangles
    // and glyphs, which have no image, so `render` binds this for them.
    blank_ = gpu::create_texture(device, {.label = "ostrel-chrome-blank"});
    const uint32_t white = 0xFFFFFFFFu;
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = blank_.get();
    dst.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout layout{0, 4, 1};
    WGPUExtent3D extent{1, 1, 1};
    wgpuQueueWriteTexture(gpu.queue.get(), &dst, &white, 4, &layout, &extent);
    blank_view_ = gpu::default_view(blank_.get());
    blank_group_ = images_.group_for(device, blank_view_.get());

    instances_ = gpu::create_buffer(device, {.label = "ostrel-chrome-instances",
                                             .size = instance_capacity_ * kInstanceBytes,
                                             .usage = wgpu_flags::BufferUsage_Vertex | wgpu_flags::BufferUsage_CopyDst});
    shadow_.reserve(256);

    // The instance buffer holds zeros: each draw is of one empty rectangle.
    WarmUp warm(gpu, "ostrel-chrome-warm-up");
    const WGPUTextureView target = warm.scratch(format);
    const gpu::BindGroup backdrop = gpu::create_bind_group(
        device, {.label = "ostrel-chrome-backdrop",
                 .layout = backdrop_layout_.get(),
                 .entries = {{.binding = 0, .view = warm.scratch(WGPUTextureFormat_RGBA8Unorm,
                                                                  wgpu_flags::TextureUsage_TextureBinding)}}});
    // Each pipeline is used once before the first real frame. The scratch target has the overlay's
    // format because a pipeline may draw only into a pass whose target format matches its own.
    for (WGPURenderPipeline pipeline : {normal_.get(), exclusion_.get()}) {
        warm.draw({.pipeline = pipeline,
                   .target = target,
                   .groups = {globals_.get(), blank_group_.get()},
                   .vertices = instances_.get(),
                   .count = 6});
    }
    warm.draw({.pipeline = difference_.get(),
               .target = target,
               .groups = {globals_.get(), blank_group_.get(), backdrop.get()},
               .vertices = instances_.get(),
               .count = 6});
    warm.submit();
}

OverlayRenderer::~OverlayRenderer() = default;

// A bind group holds on to the very buffers it was made with, so it has to be made again whenever
// `type_` replaces its band or curve buffer; `prepare` does so.
gpu::BindGroup OverlayRenderer::make_globals() const {
    return gpu::create_bind_group(gpu_.device.get(),
                                  {.label = "ostrel-chrome-globals",
                                   .layout = globals_layout_.get(),
                                   .entries = {{.binding = 0, .buffer = uniforms_.get(), .size = 16},
                                               {.binding = 1, .buffer = type_.bands(), .size = type_.bands_size()},
                                               {.binding = 2, .buffer = type_.curves(), .size = type_.curves_size()}}});
}

// The frame is stored first because the transitions below start at its time and follow its
// reduced-motion flag. Blend and opacity go back to their defaults, but the backdrop stays until
// `set_backdrop` is called again.
void OverlayRenderer::begin_frame(const OverlayFrame& frame, const Input& input) {
    frame_ = frame;
    list_.clear();
    blend_ = Blend::Normal;
    opacity_ = 1.0f;
    if (chrome_) chrome_->begin_frame();
    interaction_.begin_frame(input, keyboard_);

    // A click on a link is the window's to open (a tool run opens nothing), and goes no further.
    link_clicked_ = nullptr;
    // A click on a widget without a link target is left in place for the caller to see through
    // `clicked`. `link_clicked_` points at the widget's own string and is reset at the next frame,
    // so it has to be read before then.
    if (auto clicked = interaction_.clicked()) {
        auto it = widgets_.find(*clicked);
        if (it != widgets_.end() && it->second.link_target) {
            link_clicked_ = &*it->second.link_target;
            interaction_.consume_click();
        }
    }

    const auto hovered = interaction_.hovered();
    const auto focused = interaction_.focused();
    for (auto& [id, w] : widgets_) {
        const float target = (hovered == id || focused == id) ? 1.0f : 0.0f;
        // Retargeting happens on a change only; setting the same target each frame would restart
        // the transition. Focus counts like hover, so a widget that loses the pointer while
        // focused stays at 1.
        if (target == w.hover.target) continue;
        w.hovered_or_focused = target > 0.5f;
        w.hover.duration = frame_.reduced_motion ? link_style_.reduced_motion_duration : link_style_.duration;
        w.hover.set_target(target, frame_.time);
    }
}

void OverlayRenderer::set_backdrop(WGPUTextureView view) {
    backdrop_ = gpu::create_bind_group(gpu_.device.get(), {.label = "ostrel-chrome-backdrop",
                                                           .layout = backdrop_layout_.get(),
                                                           .entries = {{.binding = 0, .view = view}}});
}

// The blend is recorded now, per instance, so a later `set_blend` leaves what is already in the
// list as it was.
void OverlayRenderer::append(const Instance& instance, TextureTag tag, uint32_t image) { list_.append(instance, tag, image, blend_); }

void OverlayRenderer::rect(const Rect& r, const Color& color, float border) {
    const float alpha = opacity_ * color.a;
    // Written as negated comparisons so that a NaN is rejected along with zero and negative
    // values.
    if (!(alpha > 0.0f) || !(r.width > 0.0f) || !(r.height > 0.0f)) return;
    const float s = frame_.scale;
    Instance i;
    // A stroked rectangle keeps its fractional device position, while a filled one is snapped. The
    // stroke width is scaled as well: a border of 1 at scale 1.5 becomes 1.5 device pixels, and 0
    // in that slot stands for a fill.
    if (border > 0.0f) {
        i.rect = {r.x * s, r.y * s, r.width * s, r.height * s};
    } else {
        i.rect = snapped_rect(r, s);
    }
    i.color = {color.r, color.g, color.b, alpha};
    i.data = {KIND_RECT, 0, 0, 0};
    i.shape = {0.0f, border > 0.0f ? border * s : 0.0f, 0.0f, 0.0f};
    append(i, TextureTag::None, 0);
}

void OverlayRenderer::image(uint32_t image, const Rect& r, const Color& color) {
    const float alpha = opacity_ * color.a;
    if (!(alpha > 0.0f) || !(r.width > 0.0f) || !(r.height > 0.0f)) return;
    Instance i;
    // Snapped by the same function as a filled rectangle, so an image and a fill given the same
    // box cover the same pixels.
    i.rect = snapped_rect(r, frame_.scale);
    i.uv = {0.0f, 0.0f, 1.0f, 1.0f};
    i.color = {color.r, color.g, color.b, alpha};
    i.data = {KIND_TINTED_IMAGE, 0, 0, 0};
    append(i, TextureTag::Image, image);
}

uint32_t OverlayRenderer::add_image(std::span<const uint8_t> svg) { return images_.add(svg); }

void OverlayRenderer::rasterise(uint32_t image, uint32_t width, uint32_t height) {
    images_.rasterise(gpu_, image, width, height);
}

uint32_t OverlayRenderer::add_font(std::span<const uint8_t> data, std::optional<float> weight) {
    return type_.add_font(data, weight);
}

TextId OverlayRenderer::text(const std::vector<Span>& spans, const TextStyle& style) {
    const auto [id, new_layout] = type_.text(spans, style);
    // A text asked for again has its links set already, so the loop is skipped and calling this
    // each frame stays cheap.
    if (new_layout) {
        // A new layout: its URL links open their URL when clicked.
        for (const auto& [link, url] : type_.layout(id).urls) {
            WidgetState& w = widget(link);
            if (w.link_target != url) w.link_target = url;
        }
    }
    return id;
}

// Takes two passes over the layout: glyph quads first, then link regions with their underlines,
// which therefore lie over the glyphs. Regions are registered only here, so a link that is not
// drawn in a frame cannot be hovered or clicked through this text in the next.
void OverlayRenderer::draw_text(TextId id, const Color& color, float x, float y) {
    const Layout& t = type_.layout(id);
    const float s = frame_.scale;
    const bool fade = link_style_.kind == LinkStyle::Kind::Fade;
    for (const LaidGlyph& g : t.glyphs) {
        const glyphs::GlyphEntry& e = type_.glyph(g.font, g.glyph);
        if (!e.has_outline) continue;
        // A span's own colour wins over the colour passed in. The underline below picks its colour
        // by the same rule.
        Color c = t.span_colors[g.span].value_or(color);
        if (fade) {
            if (const auto& link = t.span_links[g.span]) {
                const float h = widget(*link).hover.value(frame_.time);
                // Moves the alpha from the span's own towards the hover alpha: from 0.6 to 1.0 at
                // h = 0.5 it is 0.6 + 0.4 * 0.5 = 0.8. The overlay's opacity is multiplied in
                // afterwards, so it dims hovered links too.
                c.a = c.a + (link_style_.hover_alpha - c.a) * h;
            }
        }
        const float alpha = c.a * opacity_;
        if (!(alpha > 0.0f)) continue;
        const GlyphQuad q = glyph_quad(e, g.x, g.baseline, t.size, s, x, y);
        Instance i;
        i.rect = q.rect;
        i.uv = q.uv;
        i.color = {c.r, c.g, c.b, alpha};
        i.bands = q.bands;
        i.data = q.data;
        append(i, TextureTag::None, 0);
    }
    for (const LinkRegion& r : t.regions) {
        const Rect box{r.x + x, r.y + y, r.width, r.height};
        region(r.id, box, r.ring);
        const float h = widget(r.id).hover.value(frame_.time);
        if (link_style_.kind == LinkStyle::Kind::Underline && h > 0.0f) {
            // For a box at x = 100, 80 wide, h = 0.25 gives a line of 20: it starts at 100 while
            // the link is hovered or focused, and at 100 + 80 - 20 = 160 once it is not.
            const float w = h * box.width;
            // Grows from the left while hovered or focused, retracts to the right after.
            const float left = widget(r.id).hovered_or_focused ? box.x : box.x + box.width - w;
            rect(Rect{left, box.y + box.height - 1.0f, w, 1.0f}, t.span_colors[r.span].value_or(color), 0.0f);
        }
    }
}

// Unlike `rect`, this leaves out `opacity_`, so the ring shows at the alpha of its colour whatever
// opacity is set.
void OverlayRenderer::focus_ring(const Rect& r, const Color& color) {
    if (!(color.a > 0.0f)) return;
    const float s = frame_.scale;
    const float stroke = std::max(1.0f, round_half_away(s));
    const float left = round_half_away(r.x * s), top = round_half_away(r.y * s);
    // Both edges are rounded on their own and the width follows from them. The lower bound leaves
    // at least one pixel open between the strokes: with a stroke of 2, a box of no width still
    // becomes 2 * 2 + 1 = 5 pixels wide.
    const float right = std::max(round_half_away((r.x + r.width) * s), left + 2 * stroke + 1);
    const float bottom = std::max(round_half_away((r.y + r.height) * s), top + 2 * stroke + 1);
    Instance i;
    i.rect = {left, top, right - left, bottom - top};
    i.color = {color.r, color.g, color.b, color.a};
    i.data = {KIND_RECT, 0, 0, 0};
    i.shape = {0.0f, stroke, 0.0f, 0.0f};
    append(i, TextureTag::None, 0);
}

std::optional<Region> OverlayRenderer::focused_region() const {
    const auto focus = interaction_.focused();
    if (!focus) return std::nullopt;
    // Several regions may carry the same id; the first one in the list is returned.
    for (const Region& r : interaction_.regions()) {
        if (r.id == *focus) return r;
    }
    return std::nullopt;
}

void OverlayRenderer::set_chrome(const Chrome& chrome) {
    link_style_ = chrome.link_style;  // before the links' widgets are made
    chrome_.emplace(*this, chrome);
    // Takes effect at the next `begin_frame`, which hands the flag to `interaction_`.
    keyboard_ = true;
}

void OverlayRenderer::start_chrome_fade(double now, bool reduced_motion) {
    if (chrome_) chrome_->start_fade(now, reduced_motion);
}

std::vector<Rect> OverlayRenderer::chrome_boxes() const { return chrome_ ? chrome_->boxes(*this) : std::vector<Rect>{}; }

float OverlayRenderer::chrome_bottom() const { return chrome_ ? chrome_->bottom(*this) : 0.0f; }

void OverlayRenderer::end_frame() {
    if (chrome_) chrome_->draw(*this);
}

// Creates the state on first use. The curve is chosen from the link style of that moment and is
// not revisited, which is why `set_chrome` sets the style before anything else; the duration is
// refreshed at each retarget in `begin_frame`.
WidgetState& OverlayRenderer::widget(uint32_t id) {
    auto it = widgets_.find(id);
    if (it != widgets_.end()) return it->second;
    WidgetState w;
    w.hover.curve = link_style_.kind == LinkStyle::Kind::Fade ? kEase : kUnderlineCurve;
    w.hover.duration = frame_.reduced_motion ? link_style_.reduced_motion_duration : link_style_.duration;
    return widgets_.emplace(id, std::move(w)).first->second;
}

// Queue writes land before command buffers submitted after them, so this has to run before the
// frame's passes are submitted. It brings the glyph data, the uniforms and the instances up to
// date in turn, writing the last two only where they differ from their CPU copies.
void OverlayRenderer::prepare() {
    report_ = PrepareReport{};
    const Typesetter::Upload glyphs = type_.upload(gpu_.device.get(), gpu_.queue.get());
    report_.band_bytes = glyphs.band_bytes;
    report_.curve_bytes = glyphs.curve_bytes;
    if (glyphs.replaced) globals_ = make_globals();

    const std::array<float, 4> values{static_cast<float>(frame_.width), static_cast<float>(frame_.height),
                                      srgb_ ? 1.0f : 0.0f, 0.0f};
    // The copy is empty until the first call, which forces the first write. After that a write
    // follows only a change of output size, as the sRGB flag is fixed at construction.
    if (!uniform_copy_ || *uniform_copy_ != values) {
        wgpuQueueWriteBuffer(gpu_.queue.get(), uniforms_.get(), 0, values.data(), sizeof(values));
        uniform_copy_ = values;
        report_.uniforms = true;
    }

    const std::vector<Instance>& current = list_.instances();
    if (instance_capacity_ < current.size()) {
        instance_capacity_ = grown_capacity(current.size());
        instances_ = gpu::create_buffer(gpu_.device.get(),
                                        {.label = "ostrel-chrome-instances",
                                         .size = instance_capacity_ * kInstanceBytes,
                                         .usage = wgpu_flags::BufferUsage_Vertex | wgpu_flags::BufferUsage_CopyDst});
        // The new buffer holds none of the old instances. Were the shadow kept, unchanged ones
        // would be skipped as already uploaded and drawn from empty memory.
        shadow_.clear();
        report_.instance_buffer_replaced = true;
    }
    // The range is half open and counts instances. With 96-byte instances, first = 3 and last = 5
    // give an offset of 288 and 192 bytes; an empty range writes nothing.
    const InstanceRange range = dirty_range(current, shadow_);
    if (range.last > range.first) {
        report_.instance_offset = range.first * kInstanceBytes;
        report_.instance_bytes = (range.last - range.first) * kInstanceBytes;
        wgpuQueueWriteBuffer(gpu_.queue.get(), instances_.get(), report_.instance_offset, current.data() + range.first,
                             report_.instance_bytes);
    }
    shadow_.assign(current.begin(), current.end());
}

// Walks the batches in order, which keeps the painter's order, and remembers the pipeline and
// group 1 so that neighbouring batches with the same state set nothing again. The pass must be
// open, on a target of the overlay's format.
void OverlayRenderer::render(WGPURenderPassEncoder pass) {
    const std::vector<Batch>& batches = list_.batches();
    if (list_.instances().empty()) return;
    wgpuRenderPassEncoderSetBindGroup(pass, 0, globals_.get(), 0, nullptr);
    wgpuRenderPassEncoderSetVertexBuffer(pass, 0, instances_.get(), 0, instance_capacity_ * kInstanceBytes);
    std::optional<Blend> last_blend;
    // What group 1 holds: nothing yet, the blank texture, or an image.
    enum class Bound : uint8_t { Nothing, Blank, Image } bound = Bound::Nothing;
    uint32_t bound_image = 0;
    for (const Batch& b : batches) {
        Blend blend = b.blend;
        // The fallback replaces the blend before it is compared with the last one, so it shares
        // the pipeline with neighbouring Exclusion batches. The warning is printed once per
        // renderer, not once per frame.
        if (blend == Blend::Difference && !backdrop_) {
            if (!difference_warned_) {
                std::fputs("[ostrel-native] Blend::Difference needs overlay.set_backdrop(…): drawing "
                           "Blend::Exclusion until it has one\n",
                           stderr);
                difference_warned_ = true;
            }
            blend = Blend::Exclusion;
        }
        // The empty optional equals no blend, so the first batch always sets a pipeline.
        if (last_blend != blend) {
            switch (blend) {
                case Blend::Normal: wgpuRenderPassEncoderSetPipeline(pass, normal_.get()); break;
                case Blend::Exclusion: wgpuRenderPassEncoderSetPipeline(pass, exclusion_.get()); break;
                case Blend::Difference:
                    wgpuRenderPassEncoderSetPipeline(pass, difference_.get());
                    wgpuRenderPassEncoderSetBindGroup(pass, 2, backdrop_.get(), 0, nullptr);
                    break;
            }
            last_blend = blend;
        }
        if (b.tag == TextureTag::None) {
            if (bound != Bound::Blank) {
                wgpuRenderPassEncoderSetBindGroup(pass, 1, blank_group_.get(), 0, nullptr);
                bound = Bound::Blank;
            }
        } else if (bound != Bound::Image || bound_image != b.image) {
            WGPUBindGroup group = images_.group(b.image);
            // An image without a raster yet has no group; the blank one keeps the draw valid.
            wgpuRenderPassEncoderSetBindGroup(pass, 1, group ? group : blank_group_.get(), 0, nullptr);
            bound = Bound::Image;
            bound_image = b.image;
        }
        // Six vertices make the two triangles of a quad. The batch's first index goes in as the
        // first instance, so the vertex buffer stays bound at offset 0 for the whole pass.
        wgpuRenderPassEncoderDraw(pass, 6, b.end - b.first, 0, b.first);
    }
}

}  // namespace ostrel
