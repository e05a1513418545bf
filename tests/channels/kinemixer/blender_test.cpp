// The blender channel: its type record and links, the instruction
// operations, names from the reference set, persistence and copies.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/scene/scene.h"

#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;

namespace {

// Each test gets its own Rig, whose blender is linked to a library with two file motions and no
// groups yet, so group indexes start at 0. Tests add groups with FileGroup and start them on the
// blender. They then either call AdvanceTime on one instruction or render through rig.Frame, where
// the matrix request makes the blender advance its instructions and drop the finished ones. The
// rig must stay declared before the pointer, which is initialised from it.
class Blender : public ::testing::Test {
protected:
    Rig rig;
    Zyn_Kinemixer* blender = rig.blender;
};

}  // namespace

// The entry points as the host calls them: GetType refills one static
// record on every call; InitDLL makes a blender.
TEST(KinemixerPlugin, EntryPoints) {
    // Declared first so that it is destroyed last: the channel's code lives in this plug-in, so
    // the channel and the engine must be gone before dlclose runs.
    std::unique_ptr<void, int (*)(void*)> handle(dlopen(KINEMIXER_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL), dlclose);
    ASSERT_TRUE(handle) << dlerror();
    auto getType = reinterpret_cast<GetTypeFunction>(dlsym(handle.get(), "GetType"));
    auto initDll = reinterpret_cast<InitDLLFunction>(dlsym(handle.get(), "InitDLL"));
    ASSERT_TRUE(getType && initDll);
    ChannelType* record = getType();
    // Two fields are overwritten on purpose. The next GetType call has to return the same address
    // with both values restored, which shows that the record is refilled and not just filled once.
    record->flags = 7;
    record->baseTypeGUID = kKinemixerType;
    ASSERT_EQ(getType(), record);
    EXPECT_STREQ(record->name, "Kinemixer");
    EXPECT_EQ(record->typeGUID, kKinemixerType);
    EXPECT_EQ(record->baseTypeGUID, dx8::kMatrixInterpolateSetType);
    EXPECT_EQ(record->flags, 0);

    TestEngine env;
    std::unique_ptr<Orn_Channel> channel(initDll());
    ASSERT_TRUE(channel);
    EXPECT_STREQ(channel->GetChannelName(), "Kinemixer");
}

TEST_F(Blender, NewBlenderHasTwoLinksTheSharedTickChannelAndNoInstructions) {
    Zyn_Kinemixer* fresh = rig.NewBlender();
    struct Link {
        const char* name;
        const char* type;
        GUID guid;
    } links[] = {{"Time Scale Factor", "Value", dx8::kValueChannelType}, {"Kinebank", "Kinebank", kKinebankType}};
    // The table is in link order, so the index serves both as the position asked for and as the
    // childPosition expected back.
    for (int i = 0; i < 2; ++i) {
        const ChildCreation* link = fresh->GetChildCreateType(i);
        ASSERT_NE(link, nullptr) << i;
        EXPECT_STREQ(link->linkName, links[i].name);
        EXPECT_STREQ(link->channelType.name, links[i].type);
        EXPECT_EQ(link->channelType.typeGUID, links[i].guid);
        EXPECT_EQ(link->childPosition, i);
    }
    EXPECT_EQ(fresh->GetInstructionCount(), 0);
    EXPECT_EQ(fresh->GetInstruction(0), nullptr);
    EXPECT_NE(rig.env.engine.GetSharedChannel(dx8::kTickCountChannelType, kKinemixerTickChannelName), nullptr);
    // Both links take their channels; a library does not go at the value link.
    Orn_Channel* value = rig.env.engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0);
    EXPECT_TRUE(fresh->SetChild(value, 0, 0));
    EXPECT_FALSE(fresh->SetChild(rig.library, 0, 0));
    // The library just refused at link 0 is accepted here, so the refusal came from the link's
    // type and not from the library itself.
    EXPECT_TRUE(fresh->SetChild(rig.library, 1, 0));
    EXPECT_EQ(fresh->GetChild(1), rig.library);
}

TEST_F(Blender, AddInstructionNeedsAKnownGroupAndTakesOneInstructionPerGroup) {
    const int group = rig.FileGroup(0, 50, false);
    // Only this first call adds anything. The plain and the timed repeat find the group already
    // playing, and the last index has no group, so one count of 1 covers all three refusals.
    blender->AddInstruction(group);
    blender->AddInstruction(group);
    blender->AddTimedInstruction(group, 100);
    blender->AddInstruction(group + 1);  // no such group
    EXPECT_EQ(blender->GetInstructionCount(), 1);

    // Groups are looked up through the blender's own library link. An index that is valid in the
    // rig's library therefore means nothing to a blender without that link.
    Zyn_Kinemixer* unlinked = rig.NewBlender();
    unlinked->AddInstruction(group);
    EXPECT_EQ(unlinked->GetInstructionCount(), 0);
    EXPECT_EQ(unlinked->GetMotionDummyGroup(group), nullptr);
    EXPECT_EQ(unlinked->GetMotionDummyGroupCount(), 0);
    EXPECT_EQ(blender->GetMotionDummyGroup(group), rig.library->GetMotionDummyGroup(group));
    EXPECT_EQ(blender->GetMotionDummyGroupCount(), 1);
}

TEST_F(Blender, SetMotionCommandLeavesOneFreshInstruction) {
    for (int i = 0; i < 5; ++i) {
        // The rig starts without groups, so the five groups get indexes 0 to 4 and the loop
        // counter can be used as the group index below. They share the two file motions in turn.
        rig.FileGroup(i % 2, 50, false);
        blender->AddInstruction(i);
    }
    ASSERT_EQ(blender->GetInstructionCount(), 5);
    // Moves group 3 off frame 0 first. Finding it at frame 0 after the command proves that play
    // started afresh and that the old instruction was not simply kept.
    blender->GetInstruction(3)->GoToFrame(7);
    blender->SetMotionCommand(3);
    ASSERT_EQ(blender->GetInstructionCount(), 1);
    MotionInstruction* instruction = blender->GetInstruction(0);
    EXPECT_EQ(instruction->GetMotionDummyGroupIndex(), 3);
    EXPECT_EQ(instruction->GetCurrentFrame(), 0.0f);
    // The weight is read after the motion has been put at the instruction's frame, the same order
    // in which the blend asks for it.
    instruction->ApplyFrameToMotion();
    EXPECT_EQ(instruction->GetWeight(), 1.0f);
    EXPECT_FALSE(instruction->IsFadingOut());
    // A group the library does not have is taken, and ends on the next frame.
    blender->SetMotionCommand(42);
    EXPECT_TRUE(blender->IsInstructionActive(42));
    rig.Frame(40);
    EXPECT_EQ(blender->GetInstructionCount(), 0);
}

TEST_F(Blender, TimedStartFadesInOverItsFrames) {
    const int group = rig.FileGroup(0, 1000, false);
    blender->AddTimedInstruction(group, 500);  // 12.5 frames
    MotionInstruction* instruction = blender->GetInstruction(0);
    // One advance of 40 ms is one frame, so the fade-in has covered 1 of its 12.5 frames and the
    // weight is 0.08.
    instruction->AdvanceTime(40);
    instruction->ApplyFrameToMotion();
    EXPECT_FLOAT_EQ(instruction->GetWeight(), 1.0f / 12.5f);
}

TEST_F(Blender, RemoveInstructionCutsOrLetsTheMotionPlayOut) {
    // An instruction outlives RemoveInstruction only if its motion has a loop end to run past and
    // it has not finished yet. The other two rows each break one of these conditions.
    struct Case {
        const char* what;
        float loopEnd;
        bool finished;
        bool stays;
    } cases[] = {{"loop end", 40, false, true}, {"no loop end", -1, false, false}, {"finished", 40, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass adds another group on motion 0 and rewrites that motion's length and loop
        // points, which earlier groups share. SetMotionCommand then drops the previous pass's
        // instruction, so index 0 is the new one.
        const int group = rig.FileGroup(0, 50, true, 10, c.loopEnd);
        blender->SetMotionCommand(group);
        MotionInstruction* instruction = blender->GetInstruction(0);
        if (c.finished) {
            // A fade-out of no length finishes on the next advance. Advancing the instruction
            // directly, without rendering a frame, leaves it finished but still in the blender's
            // list, which is the state RemoveInstruction has to meet here.
            instruction->StartFadeOut(0);
            instruction->AdvanceTime(40);
        }
        blender->RemoveInstruction(group);
        ASSERT_EQ(blender->IsInstructionActive(group), c.stays);
        // The instruction pointer may be used further only if the blender still holds the
        // instruction.
        if (!c.stays) continue;
        // Looping stopped: play runs past the loop end to the end.
        instruction->GoToFrame(39);
        // 80 ms is 2 frames, so play goes from 39 to 41. Had it still been looping between 10 and
        // 40, it would have wrapped back by 30 frames to 11.
        instruction->AdvanceTime(80);
        EXPECT_EQ(instruction->GetCurrentFrame(), 41.0f);
        EXPECT_TRUE(blender->AnimationIsFadingOut(group));
    }
    rig.library->RemoveMotionDummyGroup(0);
    // SetMotionCommand does not check the group, so this puts an instruction for the removed group
    // in place. RemoveInstruction must then drop it without waiting for a frame to be rendered.
    blender->SetMotionCommand(0);
    blender->RemoveInstruction(0);
    EXPECT_EQ(blender->GetInstructionCount(), 0) << "a group that is gone is cut at once";
}

TEST_F(Blender, TimedRemovalEndsWithItsFadeOut) {
    const int group = rig.FileGroup(0, 1000, true);
    blender->AddInstruction(group);
    blender->TimedInstructionRemoval(group, 400);  // 10 frames
    EXPECT_TRUE(blender->AnimationIsFadingOut(group));
    for (int frame = 0; frame < 10; ++frame) {
        rig.Frame(40);
        ASSERT_TRUE(blender->IsInstructionActive(group)) << frame;
    }
    // After ten frames the fade has exactly 0 frames left, which still counts as playing. Only
    // this eleventh frame takes it below zero and ends the instruction.
    rig.Frame(40);
    EXPECT_FALSE(blender->IsInstructionActive(group));
    // A zero-length removal ends on the next frame, even with time stopped.
    blender->AddInstruction(group);
    blender->TimedInstructionRemoval(group, 0);
    rig.Frame(0);
    EXPECT_FALSE(blender->IsInstructionActive(group));
}

TEST_F(Blender, QueriesByGroupIndex) {
    const int looping = rig.FileGroup(0, 50, true);
    // Uses the second motion, because a second FileGroup call on motion 0 would overwrite the
    // length and loop points of the first group.
    const int once = rig.FileGroup(1, 50, false);
    EXPECT_TRUE(blender->IsAnimationLooping(looping)) << "read from the group, no instruction needed";
    EXPECT_FALSE(blender->IsAnimationLooping(once));
    EXPECT_FALSE(blender->IsAnimationLooping(7));
    // With no instruction for the group, the frame query answers 0 and the fading query false.
    EXPECT_EQ(blender->GetAnimationCurrentFrame(looping), 0.0f);
    EXPECT_FALSE(blender->AnimationIsFadingOut(looping));

    // The order matters: it puts the looping group at instruction 0 and the other at 1, and the
    // GetInstruction(1) calls below rely on that.
    blender->AddInstruction(looping);
    blender->AddInstruction(once);
    blender->GoToFrame(once, 12);
    blender->SetInstructionTimingModifier(once, 2);
    blender->SetInstructionBlendingModifier(once, 0.5f);
    blender->SetInstructionBlendingModifier(once, -1);  // ignored
    blender->GetInstruction(1)->SetPlaying(false);
    rig.Frame(40);
    EXPECT_EQ(blender->GetAnimationCurrentFrame(looping), 1.0f);
    EXPECT_EQ(blender->GetAnimationCurrentFrame(once), 12.0f) << "paused: not advanced";
    EXPECT_TRUE(blender->IsInstructionActive(once)) << "paused instructions stay";
    blender->GetInstruction(1)->SetPlaying(true);
    // At speed 2 one 40 ms frame moves play by 2, from 12 to 14. The speed was set before the
    // pause and survives it.
    rig.Frame(40);
    EXPECT_EQ(blender->GetAnimationCurrentFrame(once), 14.0f);
    blender->GetInstruction(1)->ApplyFrameToMotion();
    // Still 0.5, so the negative modifier left the earlier value in place and did not reset it to
    // 1.
    EXPECT_EQ(blender->GetInstruction(1)->GetWeight(), 0.5f);

    blender->RemoveInstructionInstantly(looping);
    EXPECT_FALSE(blender->IsInstructionActive(looping));
    EXPECT_EQ(blender->GetInstructionCount(), 1);
    blender->RemoveInstructionInstantly(looping);  // nothing left to remove
    EXPECT_EQ(blender->GetInstructionCount(), 1);
}

TEST_F(Blender, MatrixNamesAndValidityComeFromTheReferenceSet) {
    EXPECT_STREQ(blender->GetMatrixName(1), "Bone1");
    EXPECT_TRUE(blender->IsValidMatrix(Rig::kBones - 1));
    EXPECT_FALSE(blender->IsValidMatrix(Rig::kBones));
    Zyn_Kinemixer* unlinked = rig.NewBlender();
    EXPECT_STREQ(unlinked->GetMatrixName(5), "Unnamed Matrix");
    EXPECT_FALSE(unlinked->IsValidMatrix(5));
    // The interpolate set's own evaluation sees the blender's own (empty)
    // key data, not the reference set's matrices.
    EXPECT_EQ(blender->GetMatrixFromTime(3, 1), blender->GetDummyMatrix());
    EXPECT_EQ(blender->GetCurrentSlerpQuaterion(1), D3DXQUATERNION());
}

TEST_F(Blender, SavesOnlyTheBaseRecordAndLoadsWithoutInstructions) {
    blender->SetChannelName("Mixer A");
    // Gives the blender something to leave out: without an instruction, the byte comparison below
    // would not show that instructions are not saved.
    blender->AddInstruction(rig.FileGroup(0, 50, true));
    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(blender->SaveChannel(saver));
    OrnFileSaver base;
    base.OpenMemory();
    // The qualified call bypasses the virtual override and writes the base record alone, so equal
    // bytes mean that the blender adds nothing of its own.
    ASSERT_TRUE(blender->Orn_Channel::SaveChannel(base));
    EXPECT_EQ(kinebank_test::BytesOf(saver), kinebank_test::BytesOf(base));

    Zyn_Kinemixer* loaded = rig.NewBlender();
    ASSERT_TRUE(kinebank_test::LoadFrom(*loaded, saver));
    EXPECT_STREQ(loaded->GetChannelName(), "Mixer A");
    EXPECT_EQ(loaded->GetInstructionCount(), 0);
    // Release, which loading calls, keeps the instructions of a blender
    // that already has some.
    ASSERT_TRUE(kinebank_test::LoadFrom(*blender, saver));
    EXPECT_EQ(blender->GetInstructionCount(), 1);
}

// A scene saved with a blender playing a library, loaded where the library's
// plug-in is missing: the library is kept as a placeholder that the blender's
// library link never takes, the blender plays without it (no crash, no
// library operation on the placeholder), and the scene saves again byte for
// byte.
TEST(BlenderScene, PlaysWithoutTheLibraryPlugin) {
    // Lives outside both blocks, since the bytes are all that passes from the first engine and
    // scene to the second. The first pair is destroyed before the second is made.
    kinebank_test::Bytes saved;
    {
        TestEngine env;
        velmora::Scene scene(&env.engine);
        Orn_Channel* library = scene.CreateChannel(kKinebankType);
        auto* blender = static_cast<Zyn_Kinemixer*>(scene.CreateChannel(kKinemixerType));
        ASSERT_TRUE(library && blender);
        kinebank_test::LibraryRecord record;
        record.Reference(kinebank_test::BoneNames(2)).MotionCount(1).FileMotion("walk", kinebank_test::BoneNames(2));
        ASSERT_TRUE(record.LoadInto(library));
        ASSERT_TRUE(blender->SetChild(library, 1, 0));
        ASSERT_TRUE(scene.SaveToMemory(saved));
    }
    // A plug-in folder that holds the blender alone.
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / ("velmora_blender_alone_" + std::to_string(getpid()));
    // The process id in the name keeps parallel runs apart, and clearing the folder first removes
    // anything left by an earlier process with the same id.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(KINEMIXER_PLUGIN_FILE,
                                    dir / std::filesystem::path(KINEMIXER_PLUGIN_FILE).filename());
    {
        TestEngine env;
        // Must be set before the scene loads, so that the blender's type can be found and the
        // library's cannot.
        env.engine.SetPluginSearchPath({dir.string()});
        velmora::Scene loaded(&env.engine);
        auto result = loaded.LoadFromMemory(saved.data(), saved.size(), "blender.vsc");
        ASSERT_TRUE(result) << result.error;
        ASSERT_EQ(result.warnings.size(), 1u) << "the library is kept as a placeholder";
        // Channels come back in the order they were created: the library's place is 0 and the
        // blender's is 1.
        Orn_Channel* placeholder = loaded.GetChannel(0);
        EXPECT_EQ(placeholder->GetChannelFromChannel(kKinebankType), nullptr);
        // static_cast checks nothing at run time, so the channel is first asked for the blender
        // type, which gives null if it is something else.
        auto* blender = static_cast<Zyn_Kinemixer*>(loaded.GetChannel(1)->GetChannelFromChannel(kKinemixerType));
        ASSERT_NE(blender, nullptr);
        EXPECT_EQ(blender->GetChild(1), nullptr);
        EXPECT_EQ(blender->GetChildFromLinkPosition(1, 0), nullptr);
        blender->AddInstruction(0);
        EXPECT_EQ(blender->GetInstructionCount(), 0) << "no library, no group to play";
        EXPECT_EQ(blender->GetMotionDummyGroupCount(), 0);
        env.engine.BeginFrame(40);
        EXPECT_EQ(blender->GetMatrix(0), D3DXMATRIX());
        kinebank_test::Bytes again;
        ASSERT_TRUE(loaded.SaveToMemory(again));
        // Neither the refused instruction nor the rendered frame leaves a trace in the file, and
        // the placeholder still writes the library's data and its link.
        EXPECT_EQ(again, saved);
    }
    std::filesystem::remove_all(dir);
}
