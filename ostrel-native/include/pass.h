// Full-screen render passes built from a WGSL source and a description of its bindings: the pipeline
// gets the layout the GPU API derives from the shader, and bind groups carry only the bindings the
// shader's entry points actually use (a derived layout holds nothing else). Which bindings are used is
// found by our own small analysis of the WGSL, following each entry point through the functions it
// calls. Compiling may run on worker threads; binding and recording on the main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "gpu.h"
#include "result.h"

namespace ostrel {

struct PassBinding {
    std::string_view name;  // the WGSL variable
    uint32_t group = 0;
    uint32_t binding = 0;
    uint32_t uniform_size = 0;  // bytes, for a uniform buffer; 0 otherwise
};

struct PassDescription {
    std::vector<PassBinding> bindings;
    std::string source;
    std::string label;
};

// A module-scope resource variable of a WGSL source and whether an entry point reaches it.
struct WgslBinding {
    std::string name;
    uint32_t group = 0;
    uint32_t binding = 0;
    bool used = false;
};

struct WgslModule {
    std::vector<WgslBinding> bindings;  // sorted by group, then binding
    std::vector<std::string> entry_points;
};

// Declared resource bindings, entry points and use; an error for text that does not hold together
// (unbalanced brackets, a binding without a name).
Result<WgslModule> analyse_wgsl(std::string_view source);

// One resource for a binding: exactly one of buffer, sampler, view is set.
struct PassResource {
    WGPUBuffer buffer = nullptr;
    uint64_t size = 0;
    WGPUSampler sampler = nullptr;
    WGPUTextureView view = nullptr;
};

class Pass {
public:
    static Result<Pass> compile(const GpuContext& gpu, const PassDescription& description, WGPUTextureFormat format);

    // resources: one per declared binding of group 0, in the description's order.
    gpu::BindGroup bind_group(WGPUDevice device, std::span<const PassResource> resources) const;

    WGPURenderPipeline pipeline() const { return pipeline_.get(); }
    const std::string& label() const { return label_; }
    const std::vector<WgslBinding>& bindings() const { return module_.bindings; }
    bool uses(std::string_view name) const;

private:
    std::string label_;
    std::vector<PassBinding> declared_;
    WgslModule module_;
    gpu::ShaderModule shader_;
    gpu::RenderPipeline pipeline_;
    gpu::BindGroupLayout layout_;
};

}  // namespace ostrel
