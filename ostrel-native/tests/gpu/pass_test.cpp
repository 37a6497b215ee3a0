#include "pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// What the analysis finds in a WGSL source: its bindings sorted by group and binding, whether an entry
// point reaches each one (through the functions it calls, not through comments, member names or
// functions nobody calls), the entry points, and sources it cannot read.
TEST(WgslAnalysis, BindingsTheirUseAndEntryPoints) {
    const char* source = R"(
        struct S { source: f32, other: f32 }   // member names are not references
        @group(0) @binding(2) var<uniform> s: S;
        @group(1) @binding(0) var tex: texture_2d<f32>;
        @group(0) @binding(1) var unusedSampler: sampler;
        @group(0) @binding(0) var<storage, read> data: array<f32>;
        /* a /* nested */ comment mentioning unusedSampler */
        fn helper(x: f32) -> f32 { return x * data[0]; }
        fn neverCalled() -> f32 { return f32(textureDimensions(tex).x); }
        fn viaHelper() -> f32 { return helper(2.0); }
        @fragment fn fs(@location(0) v: S) -> @location(0) vec4f {
            let q = v.source;  // a member access, not the binding called source
            return vec4f(viaHelper() + s.other + q);
        }
    )";
    auto module = analyse_wgsl(source);
    ASSERT_TRUE(module) << module.error();
    ASSERT_EQ(module->bindings.size(), 4u);
    // Sorted by group, then binding.
    EXPECT_EQ(module->bindings[0].name, "data");
    EXPECT_TRUE(module->bindings[0].used);
    EXPECT_EQ(module->bindings[1].name, "unusedSampler");
    EXPECT_FALSE(module->bindings[1].used);
    EXPECT_EQ(module->bindings[2].name, "s");
    EXPECT_TRUE(module->bindings[2].used);
    EXPECT_EQ(module->bindings[3].name, "tex");
    EXPECT_FALSE(module->bindings[3].used);
    EXPECT_EQ(module->entry_points, (std::vector<std::string>{"fs"}));

    EXPECT_FALSE(analyse_wgsl("fn broken() { return;"));
    EXPECT_FALSE(analyse_wgsl("/* never closed"));
}

}  // namespace
}  // namespace ostrel
