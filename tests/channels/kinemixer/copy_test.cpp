// Copying a blender, which only code that links the blender's objects can
// do: a copy owns copies of the instructions, bound to itself.
#include <gtest/gtest.h>

#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;

TEST(BlenderCopy, CopiesOwnTheirInstructions) {
    Rig rig;
    Zyn_Kinemixer original;
    ASSERT_TRUE(original.SetChild(rig.library, 1, 0));
    Zyn_Kinemixer* blender = &original;

    const int group = rig.FileGroup(0, 50, true);
    blender->AddInstruction(group);
    blender->GoToFrame(group, 9);
    {
        // The copy lives in an inner block, so the last check of the test also shows that
        // destroying it leaves the original's instruction alone.
        Zyn_Kinemixer copy(*blender);
        ASSERT_EQ(copy.GetInstructionCount(), 1);
        EXPECT_NE(copy.GetInstruction(0), blender->GetInstruction(0));
        EXPECT_EQ(copy.GetAnimationCurrentFrame(group), 9.0f);
        EXPECT_EQ(copy.GetChild(1), nullptr) << "links are not copied";
        ASSERT_TRUE(copy.SetChild(rig.library, 1, 0));
        rig.env.engine.BeginFrame(40);
        // Instructions advance when their blender is asked for a matrix. Only the copy is asked,
        // so its instruction steps from 9 to 10 while the original stays at 9.
        copy.GetMatrix(0);
        EXPECT_EQ(copy.GetAnimationCurrentFrame(group), 10.0f);
        EXPECT_EQ(blender->GetAnimationCurrentFrame(group), 9.0f);
        Zyn_Kinemixer assigned;
        ASSERT_TRUE(assigned.SetChild(rig.library, 1, 0));
        assigned.AddInstruction(group);
        assigned.GoToFrame(group, 3);
        // The target already plays the same group at frame 3. Assignment replaces that instruction
        // and does not add to it, giving frame 10 and a count of 1.
        assigned = copy;
        EXPECT_EQ(assigned.GetAnimationCurrentFrame(group), 10.0f);
        EXPECT_EQ(assigned.GetInstructionCount(), 1);
    }
    EXPECT_EQ(blender->GetInstructionCount(), 1);
}
