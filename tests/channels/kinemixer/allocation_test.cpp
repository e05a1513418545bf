// GetMatrix allocates nothing once its scratch list has grown: every heap
// allocation of the process is counted while whole frames are evaluated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tests/channels/kinemixer/kinemixer_test_util.h"

// The sanitizers bring their own allocator, which must see every pair of
// allocation and release: there the count is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef COUNTS_ALLOCATIONS
#define COUNTS_ALLOCATIONS 1
#endif

namespace {
std::size_t g_allocations = 0;
}  // namespace

#if COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

using namespace kinemixer_test;

TEST(BlendAllocations, NoneOnceTheContributionsHaveGrown) {
    if (!COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the sanitizers";
    Rig rig;
    const int masked = rig.Mask({0, 2});
    rig.blender->AddInstruction(rig.FileGroup(0, 50, true, 5, 20));
    rig.blender->AddTimedInstruction(rig.PoseGroup(std::vector<Pose>(Rig::kBones, Moved(1)), 0), 400);
    rig.blender->AddInstruction(rig.PoseGroup(std::vector<Pose>(Rig::kBones, TurnedZ(1)), 2, masked));
    const int oneShot = rig.FileGroup(1, 10, false);
    const std::size_t start = g_allocations;
    rig.blender->AddInstruction(oneShot);
    ASSERT_GT(g_allocations, start) << "the plug-in's allocations are counted";
    auto frame = [&] {
        rig.env.engine.BeginFrame(40);
        for (int bone = 0; bone < Rig::kBones; ++bone) rig.blender->GetMatrix(bone);
    };
    frame();
    const std::size_t before = g_allocations;
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_EQ(g_allocations, before);
    EXPECT_EQ(rig.blender->GetInstructionCount(), 3) << "the one-shot motion ended on the way";
}
