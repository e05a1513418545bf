// Linking the plug-in by its file name and deriving from the library class,
// as the combiner does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/scene/unknown_channel.h"
#include "tests/channels/kinebank/library_records.h"

using namespace kinebank_test;

namespace {

// Records the order of the releases that Release runs.
class RecordingLibrary : public Zyn_Kinebank {
public:
    void ReleaseAllDummies() override {
        calls.push_back("dummies");
        Zyn_Kinebank::ReleaseAllDummies();
    }
    void ReleaseAllMotionDummyGroups() override {
        calls.push_back("groups");
        Zyn_Kinebank::ReleaseAllMotionDummyGroups();
    }
    void ReleaseAllMotions() override {
        calls.push_back("motions");
        Zyn_Kinebank::ReleaseAllMotions();
    }
    void ReleaseCorrespondingMotionDummyGroups(int motionIndex) override {
        calls.push_back("corresponding " + std::to_string(motionIndex));
        Zyn_Kinebank::ReleaseCorrespondingMotionDummyGroups(motionIndex);
    }
    std::vector<std::string> calls;
};

}  // namespace

TEST(LinkedLibrary, ReleaseAndRemoveMotionUseVirtualCalls) {
    TestEngine env;
    RecordingLibrary library;
    ASSERT_TRUE(library.AddNewMotionFromChild(0, -1));
    library.RemoveMotion(0);
    library.Release();
    EXPECT_EQ(library.calls, (std::vector<std::string>{"corresponding 0", "dummies", "groups", "motions"}));
    // Loading releases first, through the same virtual call.
    library.calls.clear();
    ASSERT_TRUE(LibraryRecord().LoadInto(&library));
    EXPECT_EQ(library.calls, (std::vector<std::string>{"dummies", "groups", "motions"}));
}

TEST(LinkedLibrary, MatrixNamesComeFromTheReferenceSet) {
    TestEngine env;
    Zyn_Kinebank library;
    EXPECT_EQ(library.GetMatrixName(0), nullptr);
    EXPECT_FALSE(library.IsValidMatrix(0));
    ASSERT_TRUE(LibraryRecord().Reference({"Hip", "Spine"}).LoadInto(&library));
    EXPECT_STREQ(library.GetMatrixName(1), "Spine");
    EXPECT_TRUE(library.IsValidMatrix(1));
    EXPECT_FALSE(library.IsValidMatrix(2));
    EXPECT_EQ(library.GetMatrixName(2), nullptr);
}

// A derived library whose open link takes libraries (as the combiner's does).
class LibraryOfLibraries : public Zyn_Kinebank {
public:
    LibraryOfLibraries() {
        ChildCreation record;
        record.channelType.SetName("Kinebank");
        record.channelType.typeGUID = kKinebankType;
        record.childPosition = -1;
        record.SetLinkName("Kinebank");
        SetChildCreateType(record, 0);
    }
};

TEST(LinkedLibrary, ChannelThatIsNoInterpolateSetIsNoMotion) {
    TestEngine env;
    LibraryOfLibraries outer;
    ASSERT_TRUE(outer.SetChild(env.NewLibrary(), 0, -1));
    ASSERT_TRUE(outer.AddNewMotionFromChild(0, -1));
    EXPECT_EQ(outer.GetMotion(0)->GetInterpolateSet(), nullptr);
    EXPECT_EQ(outer.GetMotion(0)->GetMatrix(0), D3DXMATRIX());
}

// A scene keeps a channel whose record its plug-in refused as a placeholder
// that remembers the type GUID of the refused record. It is no interpolate
// set: the library's link does not take it, and no motion reads it as one.
TEST(LinkedLibrary, PlaceholderOfAnInterpolateSetIsNoMotion) {
    TestEngine env;
    Zyn_Kinebank library;
    ASSERT_TRUE(LibraryRecord().Reference({"Hip"}).LoadInto(&library));
    velmora::UnknownChannel placeholder(dx8::kMatrixInterpolateSetType, dx8::kMatrixInterpolateSetType, {});
    placeholder.engineInterface = &env.engine;
    EXPECT_EQ(placeholder.GetChannelFromChannel(dx8::kMatrixInterpolateSetType), nullptr);
    EXPECT_FALSE(library.SetChild(&placeholder, 0, -1));
    EXPECT_FALSE(library.SetChild(&placeholder, -1, -1));
    ASSERT_TRUE(library.AddNewMotionFromChild(0, -1));
    MotionSet* motion = library.GetMotion(0);
    ASSERT_EQ(motion->GetInterpolateSet(), nullptr);
    EXPECT_EQ(motion->GetMatrix(0), D3DXMATRIX());
    EXPECT_EQ(motion->GetQuaternion(0), D3DXQUATERNION());
    EXPECT_FALSE(library.MotionFitsToReferenceSet(motion));
}
