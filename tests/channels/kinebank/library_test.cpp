// The library channel as the host and the blender see it: loaded from the
// plug-in file by the engine, called only through its virtual operations.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"
#include "tests/channels/kinebank/library_records.h"

using namespace kinebank_test;

// Checked while compiling, so a copy constructor or assignment that becomes usable stops the build
// instead of failing a test run.
static_assert(!std::is_copy_constructible_v<Zyn_Kinebank>, "a library must not be copied");
static_assert(!std::is_copy_assignable_v<Zyn_Kinebank>, "a library must not be copied");

namespace {

// Gives an empty entry a printable name, so a string check on a motion that is missing fails with
// a readable text instead of calling through null.
const char* NameOf(MotionSet* motion) { return motion ? motion->GetName() : "(none)"; }

// gtest builds a new fixture for each test, so no test sees the engine messages, boxes or library
// entries of another.
class Library : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use the
    // library pointer without checking it again.
    void SetUp() override {
        library = env.NewLibrary();
        ASSERT_NE(library, nullptr);
    }

    // A reference set of `matrices` bones, loaded the way a scene gives it.
    void LoadReference(int matrices) {
        // Loading releases the motions, dummy sets and groups the library held, so a test calls
        // this before it adds its own. ASSERT returns from this helper and not from the calling
        // test.
        ASSERT_TRUE(LibraryRecord().Reference(BoneNames(matrices)).LoadInto(library));
        ASSERT_TRUE(library->GetIfReferenceSetIsLoaded());
    }

    // Motions 0..n-1 linked at positions 0..n-1.
    void AddLinkMotions(int n) {
        // The first argument is the link position and -1 asks for the first empty entry, or a new
        // one at the end. Position and entry number therefore agree only in a library without
        // motions: with one file motion already at entry 0, positions 0 and 1 land in entries 1
        // and 2.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(library->AddNewMotionFromChild(i, -1));
    }

    TestEngine env;
    Zyn_Kinebank* library = nullptr;
};

}  // namespace

TEST(KinebankPlugin, GetTypeFillsOneStaticRecord) {
    // RTLD_NOW resolves the plug-in's functions at once, so a missing symbol fails here with a
    // dlerror text rather than at some later call. RTLD_LOCAL keeps its symbols out of later
    // lookups, so the two entry points are fetched through the handle.
    void* handle = dlopen(KINEBANK_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getType = reinterpret_cast<GetTypeFunction>(dlsym(handle, "GetType"));
    auto initDll = reinterpret_cast<InitDLLFunction>(dlsym(handle, "InitDLL"));
    ASSERT_NE(getType, nullptr);
    ASSERT_NE(initDll, nullptr);
    ChannelType* first = getType();
    // Spoiling the record between the two calls shows that GetType fills it in again on each call.
    // A record filled once would still say "scribbled" below, although the pointers would be
    // equal.
    std::strcpy(first->name, "scribbled");
    ChannelType* second = getType();
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second->name, "Kinebank");
    EXPECT_EQ(second->typeGUID, kKinebankType);
    EXPECT_EQ(second->baseTypeGUID, kKinebankType);
    EXPECT_EQ(second->flags, 0);

    TestEngine env;
    Orn_Channel* channel = initDll();
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ(channel->GetChannelName(), "Kinebank");
    delete channel;  // the host destroys channels through the virtual destructor
    // Closing comes after the delete because the channel was made by the plug-in's InitDLL, and
    // its destructor can be code that goes away with the plug-in.
    dlclose(handle);
}

TEST_F(Library, NewLibraryIsEmptyAndHasOneOpenLink) {
    EXPECT_STREQ(library->GetChannelName(), "Kinebank");
    EXPECT_EQ(library->GetChannelType()->typeGUID, kKinebankType);
    ASSERT_EQ(library->GetChildCreationCount(), 1);
    const ChildCreation* link = library->GetChildCreateType(0);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link->linkName, "Motion Sets");
    // A child position of -1 marks the link as open, so it takes children at changing positions; a
    // fixed link has its own number here, as the player's link 0 further down does.
    EXPECT_EQ(link->childPosition, -1);
    EXPECT_STREQ(link->channelType.name, "MotionSet");
    EXPECT_EQ(link->channelType.typeGUID, dx8::kMatrixInterpolateSetType);
    // Compared with a freshly made record: the library sets the type GUID of its link but leaves
    // the base type at its default.
    EXPECT_EQ(link->channelType.baseTypeGUID, ChildCreation().channelType.baseTypeGUID);

    EXPECT_EQ(library->GetMotionCount(), 0);
    EXPECT_EQ(library->GetDummySetCount(), 0);
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 0);
    EXPECT_FALSE(library->GetIfReferenceSetIsLoaded());
    EXPECT_EQ(library->GetReferenceSet(), nullptr);
    EXPECT_EQ(library->GetReferenceSetInterpolateSet(), nullptr);
    EXPECT_EQ(library->GetReferenceSetSkinnedCharacter(), nullptr);
    EXPECT_EQ(library->GetReferenceSetObjectData(), nullptr);
    // Even a set without matrices does not fit while there is no reference set. Two empty sides do
    // not count as a match.
    Zyn_DX8_MatrixInterpolateSet set;
    EXPECT_FALSE(library->InterpolateSetFitsToReferenceSet(&set));
    EXPECT_FALSE(library->MotionFitsToReferenceSet(nullptr));
    // With empty lists, 0 is already one past the end, so the three values cover below, at and
    // beyond the bound.
    for (int index : {-1, 0, 1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(library->GetMotion(index), nullptr);
        EXPECT_EQ(library->GetDummySet(index), nullptr);
        EXPECT_EQ(library->GetMotionDummyGroup(index), nullptr);
        EXPECT_EQ(library->GetMotionFromMotionDummyGroup(index), nullptr);
        EXPECT_EQ(library->GetDummyFromMotionDummyGroup(index), nullptr);
    }
}

TEST_F(Library, LookupsOutsideTheListsFindNothing) {
    LoadReference(3);
    library->AddDummySet("X");
    AddLinkMotions(2);
    // The lists now have different lengths: two motions, one dummy set and one group. Index 1 is
    // thus a real motion but out of range for the dummy sets and groups, which is why the loop
    // leaves it out for GetMotion alone. The group pairs motion 1 with dummy set 0, so mixing up
    // the two numbers would show.
    ASSERT_TRUE(library->AddNewMotionDummyGroup(1, 0));
    for (int index : {-1, 1, 2, 1000, -1000}) {
        SCOPED_TRACE(index);
        if (index != 1) {
            EXPECT_EQ(library->GetMotion(index), nullptr);
        }
        EXPECT_EQ(library->GetDummySet(index), nullptr);
        EXPECT_EQ(library->GetMotionDummyGroup(index), nullptr);
        EXPECT_EQ(library->GetMotionFromMotionDummyGroup(index), nullptr);
        EXPECT_EQ(library->GetDummyFromMotionDummyGroup(index), nullptr);
    }
    EXPECT_EQ(library->GetMotionFromMotionDummyGroup(0), library->GetMotion(1));
    EXPECT_EQ(library->GetDummyFromMotionDummyGroup(0), library->GetDummySet(0));
    // A group pointed at a dummy set that does not exist.
    library->GetMotionDummyGroup(0)->SetDummySetIndex(5);
    // The group index 0 is valid here and the stored dummy set number 5 is not, so the lookup has
    // to check both numbers.
    EXPECT_EQ(library->GetDummyFromMotionDummyGroup(0), nullptr);
}

TEST_F(Library, AddDummySetWithoutReferenceSetAddsNothing) {
    // A dummy set holds one flag per matrix of the reference set, so without one there is nothing
    // to size it by. The call returns no result; the warning and the unchanged count are what tell
    // the caller.
    library->AddDummySet("Upper Body");
    EXPECT_EQ(library->GetDummySetCount(), 0);
    EXPECT_TRUE(env.HasMessage(MessageLevel::Warning, "no reference set"));

    LoadReference(24);
    library->AddDummySet("Upper Body");
    ASSERT_EQ(library->GetDummySetCount(), 1);
    DummySet* set = library->GetDummySet(0);
    EXPECT_STREQ(set->GetName(), "Upper Body");
    // The size comes from the 24 bones of the reference set, and a new dummy set starts with all
    // of them active.
    EXPECT_EQ(set->GetMatrixCount(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_TRUE(set->GetMatrixActive(i));
}

TEST_F(Library, RemovingAMotionLeavesAnEmptyEntryAndDropsItsGroups) {
    LoadReference(2);
    library->AddDummySet("X");
    AddLinkMotions(4);  // A B C D
    // Groups 0 to 3 now hold motions 2, 1, 2 and 3. Removing motion 2 must empty groups 0 and 2
    // and leave 1 and 3 in place.
    for (int motion : {2, 1, 2, 3}) ASSERT_TRUE(library->AddNewMotionDummyGroup(motion, 0));

    library->RemoveMotion(2);
    // The count includes empty entries. Groups refer to motions by number, so closing the gap
    // would make group 3 point at the wrong motion.
    EXPECT_EQ(library->GetMotionCount(), 4);
    EXPECT_EQ(library->GetMotion(2), nullptr);
    EXPECT_STREQ(NameOf(library->GetMotion(3)), "Channel at Link Position 3");
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 4);
    EXPECT_EQ(library->GetMotionDummyGroup(0), nullptr);
    EXPECT_EQ(library->GetMotionDummyGroup(2), nullptr);
    ASSERT_NE(library->GetMotionDummyGroup(1), nullptr);
    ASSERT_NE(library->GetMotionDummyGroup(3), nullptr);
    EXPECT_EQ(library->GetMotionDummyGroup(3)->GetMotionIndex(), 3);

    library->RemoveMotion(2);  // already empty: nothing
    library->RemoveMotion(-1);
    // With four entries, 4 is the first number past the end.
    library->RemoveMotion(4);
    EXPECT_EQ(library->GetMotionCount(), 4);
    EXPECT_NE(library->GetMotionDummyGroup(1), nullptr);

    // New motions and groups fill the first empty entry.
    ASSERT_TRUE(library->AddNewMotionFromChild(9, -1));
    EXPECT_EQ(library->GetMotionCount(), 4);
    EXPECT_STREQ(NameOf(library->GetMotion(2)), "Channel at Link Position 9");
    EXPECT_EQ(library->GetMotionDummyGroup(0), nullptr) << "removed groups do not come back";
    // Groups 0 and 2 are empty at this point. The next two additions fill them in that order, and
    // the third finds no gap and makes the list grow from 4 to 5.
    ASSERT_TRUE(library->AddNewMotionDummyGroup(2, 0));
    ASSERT_NE(library->GetMotionDummyGroup(0), nullptr);
    EXPECT_EQ(library->GetMotionDummyGroup(0)->GetMotionIndex(), 2);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(2, 0));
    EXPECT_NE(library->GetMotionDummyGroup(2), nullptr);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(0, 0));
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 5);
}

TEST_F(Library, ReleaseCorrespondingGroupsDropsOnlyThatMotionsGroups) {
    LoadReference(2);
    library->AddDummySet("X");
    AddLinkMotions(3);
    // Motion 0 is in groups 0, 2 and 4, so the release has to go through the whole list and not
    // stop at the first match.
    for (int motion : {0, 1, 0, 2, 0}) ASSERT_TRUE(library->AddNewMotionDummyGroup(motion, 0));
    library->ReleaseCorrespondingMotionDummyGroups(0);
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 5);
    const bool expectPresent[] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(library->GetMotionDummyGroup(i) != nullptr, expectPresent[i]) << i;
    EXPECT_NE(library->GetMotion(0), nullptr) << "the motion itself stays";
    library->ReleaseCorrespondingMotionDummyGroups(7);  // no group: nothing
    EXPECT_NE(library->GetMotionDummyGroup(1), nullptr);
}

// The second argument of AddNewMotionFromChild is -1 for a free entry, or the number of an
// existing entry to store into. Storing over an entry keeps its groups, whereas RemoveMotion drops
// them.
TEST_F(Library, StoringByReplaceIndex) {
    LoadReference(2);
    library->AddDummySet("X");
    AddLinkMotions(4);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(1, 0));

    // Replacing motion 1 keeps the group, which now pairs the new motion.
    ASSERT_TRUE(library->AddNewMotionFromChild(7, 1));
    EXPECT_EQ(library->GetMotionCount(), 4);
    EXPECT_STREQ(NameOf(library->GetMotion(1)), "Channel at Link Position 7");
    // The group stores the number 1 and not a pointer, so it finds the new motion without being
    // changed.
    EXPECT_EQ(library->GetMotionFromMotionDummyGroup(0), library->GetMotion(1));

    // An index that names no entry is refused, and nothing changes.
    for (int replaceIndex : {4, 5, 1000, -2, -1000}) {
        SCOPED_TRACE(replaceIndex);
        EXPECT_FALSE(library->AddNewMotionFromChild(8, replaceIndex));
        EXPECT_EQ(library->GetMotionCount(), 4);
    }

    // Replacing an empty entry fills it.
    library->RemoveMotion(3);
    ASSERT_TRUE(library->AddNewMotionFromChild(6, 3));
    EXPECT_STREQ(NameOf(library->GetMotion(3)), "Channel at Link Position 6");
}

TEST_F(Library, AddingAGroupNeedsAMotionAndADummySet) {
    LoadReference(2);
    library->AddDummySet("X");
    library->AddDummySet("Y");
    AddLinkMotions(3);
    library->RemoveMotion(1);
    struct Case {
        // Motion 1 is in range but was emptied above, so a range check alone would let {1, 0}
        // through. {3, 0} and {0, 2} are one past the three motions and two dummy sets, and -1
        // does not stand for "no motion" or "no set".
        int motion, dummySet;
    } refused[] = {{-1, 0}, {3, 0}, {1000, 0}, {1, 0}, {0, -1}, {0, 2}, {0, 1000}, {-1, -1}};
    for (const Case& c : refused) {
        SCOPED_TRACE(::testing::Message() << c.motion << "," << c.dummySet);
        EXPECT_FALSE(library->AddNewMotionDummyGroup(c.motion, c.dummySet));
        EXPECT_EQ(library->GetMotionDummyGroupCount(), 0);
    }
    ASSERT_TRUE(library->AddNewMotionDummyGroup(2, 1));
    MotionDummyGroup* group = library->GetMotionDummyGroup(0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetMotionIndex(), 2);
    EXPECT_EQ(group->GetDummySetIndex(), 1);
    EXPECT_FALSE(group->GetLooping());
    EXPECT_EQ(group->priority, 0);
    EXPECT_EQ(group->GetMotion(), library->GetMotion(2));
    EXPECT_STREQ(group->GetDummySetName(), "Y");
    // Several groups may pair the same motion and set.
    EXPECT_TRUE(library->AddNewMotionDummyGroup(2, 1));
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 2);
}

TEST_F(Library, RemovedGroupEntryIsReused) {
    LoadReference(2);
    library->AddDummySet("X");
    AddLinkMotions(2);
    // The remainder gives motions 0, 1 and 0, so group 1 is the one that pairs motion 1.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(library->AddNewMotionDummyGroup(i % 2, 0));
    library->RemoveMotionDummyGroup(1);
    library->RemoveMotionDummyGroup(1);  // already empty
    library->RemoveMotionDummyGroup(-1);
    library->RemoveMotionDummyGroup(3);
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 3);
    EXPECT_EQ(library->GetMotionDummyGroup(1), nullptr);
    EXPECT_EQ(library->GetMotionFromMotionDummyGroup(1), nullptr);
    EXPECT_EQ(library->GetDummyFromMotionDummyGroup(1), nullptr);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(1, 0));
    // The new group goes into the emptied entry 1, so the count stays at 3 and groups 0 and 2 keep
    // their numbers.
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 3);
    ASSERT_NE(library->GetMotionDummyGroup(1), nullptr);
    EXPECT_EQ(library->GetMotionDummyGroup(1)->GetMotionIndex(), 1);
}

// Dummy sets behave differently from motions and groups: removal moves the later sets down by one
// instead of leaving an empty entry. A group's stored number is not adjusted, so it can come to
// mean another set.
TEST_F(Library, RemovingADummySetClosesTheGap) {
    LoadReference(3);
    for (const char* name : {"X", "Y", "Z"}) library->AddDummySet(name);
    AddLinkMotions(1);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(0, 1));
    EXPECT_STREQ(library->GetDummyFromMotionDummyGroup(0)->GetName(), "Y");

    library->RemoveDummySet(0);
    ASSERT_EQ(library->GetDummySetCount(), 2);
    EXPECT_STREQ(library->GetDummySet(0)->GetName(), "Y");
    EXPECT_STREQ(library->GetDummySet(1)->GetName(), "Z");
    EXPECT_EQ(library->GetMotionDummyGroup(0)->GetDummySetIndex(), 1) << "groups keep their numbers";
    EXPECT_STREQ(library->GetDummyFromMotionDummyGroup(0)->GetName(), "Z");

    for (int index : {-1, 2, 1000}) library->RemoveDummySet(index);
    EXPECT_EQ(library->GetDummySetCount(), 2);
    // The list is now Y, Z. Removing Z leaves Y at 0, so the group's number 1 is past the end: the
    // lookup gives null and the name falls back to "No Name".
    library->RemoveDummySet(1);
    EXPECT_EQ(library->GetDummyFromMotionDummyGroup(0), nullptr);
    EXPECT_STREQ(library->GetMotionDummyGroup(0)->GetDummySetName(), "No Name");
}

TEST_F(Library, ReleaseEmptiesEverythingButTheReferenceSet) {
    LoadReference(2);
    library->AddDummySet("X");
    AddLinkMotions(3);
    // Leaves an empty entry in the middle, so Release has to cope with null motions as well.
    library->RemoveMotion(1);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(0, 0));
    // Release clears the entries themselves, unlike the single removals of motions and groups, so
    // the counts drop to 0. The reference set stays until another is loaded or an import fails.
    library->Release();
    EXPECT_EQ(library->GetMotionCount(), 0);
    EXPECT_EQ(library->GetDummySetCount(), 0);
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 0);
    EXPECT_TRUE(library->GetIfReferenceSetIsLoaded());
    library->Release();  // on an empty library
    EXPECT_EQ(library->GetMotionCount(), 0);
}

TEST_F(Library, SubsetAndReloadNeedAFileMotion) {
    ASSERT_TRUE(
        LibraryRecord().Reference(BoneNames(2)).MotionCount(1).FileMotion("Walk", BoneNames(2)).LoadInto(library));
    AddLinkMotions(1);  // motion 1
    struct Case {
        int source;
    } refused[] = {{1}, {2}, {-1}, {1000}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.source);
        EXPECT_FALSE(library->AddNewSubsetMotion(c.source, 10, 20));
        EXPECT_FALSE(library->ReloadMotionFromXFile("walk.x", c.source));
        EXPECT_EQ(library->GetMotionCount(), 2);
    }
    ASSERT_TRUE(library->AddNewSubsetMotion(0, 10, 20));
    ASSERT_EQ(library->GetMotionCount(), 3);
    // The name is built from the source's name and the frame range, so a subset can be told from
    // its source and from other ranges.
    EXPECT_STREQ(NameOf(library->GetMotion(2)), "Walk from frame 10 to frame 20");
    EXPECT_FALSE(library->AddNewSubsetMotion(2, 0, 5)) << "a subset is no source";
    EXPECT_TRUE(library->ReloadMotionFromXFile("walk.x", 0));

    // A new subset fills the first empty entry.
    library->RemoveMotion(1);
    ASSERT_TRUE(library->AddNewSubsetMotion(0, 0, 5));
    EXPECT_STREQ(NameOf(library->GetMotion(1)), "Walk from frame 0 to frame 5");
    library->RemoveMotion(0);
    EXPECT_FALSE(library->AddNewSubsetMotion(0, 0, 5)) << "empty entry";
    library->UpdateXFileMotions();  // skips the empty entry
}

TEST_F(Library, FailedReferenceSetImportLeavesNoReferenceSet) {
    LoadReference(3);
    library->AddDummySet("X");
    AddLinkMotions(1);
    // The earlier reference set is not kept as a fallback when the import fails. The dummy sets
    // and motions made for it remain, so code that uses them must not take a reference set for
    // granted.
    EXPECT_FALSE(library->SetReferenceSet("/nonexistent/reference.x"));
    EXPECT_FALSE(library->GetIfReferenceSetIsLoaded());
    EXPECT_EQ(library->GetReferenceSet(), nullptr);
    EXPECT_EQ(library->GetDummySetCount(), 1) << "dummy sets are untouched";
    EXPECT_EQ(library->GetMotionCount(), 1);
    EXPECT_EQ(library->GetReferenceSetInterpolateSet(), nullptr);
}

TEST_F(Library, XFileMotionNeedsAReferenceSet) {
    EXPECT_FALSE(library->AddNewMotionFromXFile("/nonexistent/walk.x", -1));
    EXPECT_EQ(library->GetMotionCount(), 0);
    // The size is checked with ASSERT because the next lines read the first box, and it also shows
    // that one failure raises one box.
    ASSERT_EQ(env.boxes.size(), 1u);
    EXPECT_EQ(env.boxes[0].caption, "Motion could not be imported");
    EXPECT_EQ(env.boxes[0].style, ORN_MB_OK | ORN_MB_ICONERROR);
}

TEST_F(Library, LinkMotionReadsTheChannelAtItsPosition) {
    auto* set = static_cast<Zyn_DX8_MatrixInterpolateSet*>(
        env.engine.CreateChannelOfType(dx8::kMatrixInterpolateSetType, 0, 0));
    ASSERT_NE(set, nullptr);
    // Without a highest tick the matrices get no keys and keep their rest translation (i, 0, 0).
    // Matrix 2 therefore reads 2 in _41 at any frame, including frame 3.
    FillSet(*set, BoneNames(3));
    ASSERT_TRUE(library->SetChild(set, 0, -1));
    ASSERT_TRUE(library->AddNewMotionFromChild(0, -1));
    // No child was linked at position 2. The motion is still created: the position is looked up
    // when the motion is read, not checked when it is added.
    ASSERT_TRUE(library->AddNewMotionFromChild(2, -1));
    MotionSet* linked = library->GetMotion(0);
    MotionSet* unlinked = library->GetMotion(1);
    EXPECT_EQ(linked->GetInterpolateSet(), set);
    linked->SetCurrentFrame(3.0f);
    EXPECT_EQ(linked->GetMatrix(2), set->GetMatrixFromTime(3.0f, 2));
    EXPECT_EQ(linked->GetMatrix(2)._41, 2.0f);
    EXPECT_EQ(unlinked->GetInterpolateSet(), nullptr);
    EXPECT_EQ(unlinked->GetMatrix(2), D3DXMATRIX());
    // Without a channel the motion gives neutral values, here the identity rotation, so a caller
    // can use the results without first asking whether the link is filled.
    EXPECT_EQ(unlinked->GetQuaternion(2), D3DXQUATERNION(0, 0, 0, 1));
    EXPECT_STREQ(unlinked->GetName(), "Channel at Link Position 2");
    // Relinking takes effect at once.
    library->RemoveChild(set);
    // The motion keeps the link position and not the channel pointer, so it does not hold on to a
    // set that was unlinked.
    EXPECT_EQ(linked->GetInterpolateSet(), nullptr);
}

// ---------------------------------------------------------------- persistence

namespace {

// The tags of the library's own chunks after its base record, in order.
std::vector<std::string> TopLevelTags(const Bytes& stream) {
    OrnFileLoader loader;
    loader.SetBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()), false);
    // A plain channel reads the base record and leaves the loader at the first chunk that the
    // library wrote itself.
    Orn_Channel().LoadChannel(loader, nullptr);
    std::vector<std::string> tags;
    // Tags are four characters without a closing zero, so the length is passed along when the
    // string is made.
    char tag[4];
    while (loader.PeekTag(tag) && loader.SkipChunk()) tags.emplace_back(tag, 4);
    return tags;
}

}  // namespace

// The counts are written even when they are 0, in the order motions, dummy sets, groups. No
// reference set tag comes before them, because there is no such set to save.
TEST_F(Library, EmptyLibrarySavesThreeZeroCounts) {
    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(library->SaveChannel(saver));
    Bytes bytes = BytesOf(saver);
    EXPECT_EQ(TopLevelTags(bytes),
              (std::vector<std::string>{tag::kMotionCount, tag::kDummySetCount, tag::kGroupCount}));
    for (const char* tag : {tag::kMotionCount, tag::kDummySetCount, tag::kGroupCount}) {
        Chunk chunk;
        ASSERT_TRUE(FindChunk(bytes, tag, chunk)) << tag;
        EXPECT_EQ(chunk.data, BytesOfValue(std::int32_t{0})) << tag;
    }
}

// The library is filled so that each index matters: a file motion at 0, a gap at 1, a link motion
// at 2, a subset at 3, and a gap at group 0. Dropping the gaps on saving would shift the motion
// numbers stored in the groups.
TEST_F(Library, SaveAndLoadKeepKindsIndicesAndEmptyEntries) {
    ASSERT_TRUE(
        LibraryRecord().Reference(BoneNames(3)).MotionCount(1).FileMotion("Walk", BoneNames(3)).LoadInto(library));
    AddLinkMotions(2);                                   // 1, 2
    ASSERT_TRUE(library->AddNewSubsetMotion(0, 5, 15));  // 3
    library->RemoveMotion(1);
    for (const char* name : {"X", "Y"}) library->AddDummySet(name);
    library->GetDummySet(1)->SetMatrixActive(2, false);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(0, 1));
    ASSERT_TRUE(library->AddNewMotionDummyGroup(3, 0));
    ASSERT_TRUE(library->AddNewMotionDummyGroup(2, 0));
    library->GetMotionDummyGroup(1)->SetLooping(true);
    library->GetMotionDummyGroup(1)->priority = 7;
    library->RemoveMotionDummyGroup(0);
    library->GetMotion(0)->loopStartPosition = 2.5f;

    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(library->SaveChannel(saver));
    Bytes bytes = BytesOf(saver);
    EXPECT_EQ(TopLevelTags(bytes).front(), tag::kReferenceSet);

    Zyn_Kinebank* copy = env.NewLibrary();
    ASSERT_TRUE(LoadFrom(*copy, saver));
    ASSERT_TRUE(copy->GetIfReferenceSetIsLoaded());
    EXPECT_EQ(copy->GetReferenceSet()->GetMatrixCount(), 3);
    ASSERT_EQ(copy->GetMotionCount(), 4);
    EXPECT_EQ(copy->GetMotion(1), nullptr);
    ASSERT_NE(copy->GetMotion(0), nullptr);
    EXPECT_STREQ(copy->GetMotion(0)->GetName(), "Walk");
    EXPECT_TRUE(copy->GetMotion(0)->IsKeyframed());
    // The file motion record is 4800 ticks long by default, and that comes out as a length of 25
    // frames.
    EXPECT_EQ(copy->GetMotion(0)->length, 25.0f);
    EXPECT_EQ(copy->GetMotion(0)->loopStartPosition, 2.5f);
    // Entry 2 was linked at position 1, so this also shows that the link position is saved apart
    // from the entry number.
    EXPECT_STREQ(copy->GetMotion(2)->GetName(), "Channel at Link Position 1");
    EXPECT_FALSE(copy->GetMotion(2)->HasLength());
    EXPECT_STREQ(copy->GetMotion(3)->GetName(), "Walk from frame 5 to frame 15");
    // The length is the distance between the two frames, 15 - 5 = 10, not the 11 frames counted
    // with both ends.
    EXPECT_EQ(copy->GetMotion(3)->length, 10.0f);
    EXPECT_FALSE(copy->AddNewSubsetMotion(3, 0, 1)) << "still a subset, not a file motion";
    EXPECT_FALSE(copy->AddNewSubsetMotion(2, 0, 1)) << "still a link motion";

    ASSERT_EQ(copy->GetDummySetCount(), 2);
    EXPECT_STREQ(copy->GetDummySet(1)->GetName(), "Y");
    EXPECT_FALSE(copy->GetDummySet(1)->GetMatrixActive(2));
    EXPECT_TRUE(copy->GetDummySet(1)->GetMatrixActive(1));

    ASSERT_EQ(copy->GetMotionDummyGroupCount(), 3);
    EXPECT_EQ(copy->GetMotionDummyGroup(0), nullptr);
    MotionDummyGroup* group = copy->GetMotionDummyGroup(1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetMotionIndex(), 3);
    EXPECT_TRUE(group->GetLooping());
    EXPECT_EQ(group->priority, 7);
    EXPECT_EQ(group->GetMotion(), copy->GetMotion(3)) << "a loaded group resolves through its new library";

    // Saving the loaded library gives the same record.
    OrnFileSaver again;
    again.OpenMemory();
    ASSERT_TRUE(copy->SaveChannel(again));
    // Comparing the bytes also covers fields that the checks above do not read one by one.
    EXPECT_EQ(BytesOf(again), bytes);
}

TEST_F(Library, LoadingToleratesShortAndOddRecords) {
    // A count larger than the entries that follow, and no group list.
    LibraryRecord record;
    // The count promises three motions but two entries follow. The next chunk is the dummy set
    // count, which is no motion entry, so the list ends at 2 and the chunk is left for the next
    // step to read.
    record.MotionCount(3).LinkMotion(0).EmptyMotion().Value(tag::kDummySetCount, 1).Tag(tag::kNoDummySet);
    ASSERT_TRUE(record.LoadInto(library));
    EXPECT_EQ(library->GetMotionCount(), 2);
    EXPECT_NE(library->GetMotion(0), nullptr);
    EXPECT_EQ(library->GetMotion(1), nullptr);
    EXPECT_EQ(library->GetDummySetCount(), 1);
    EXPECT_EQ(library->GetDummySet(0), nullptr);
    EXPECT_EQ(library->GetMotionDummyGroupCount(), 0);

    // Loading replaces what was held; an unknown motion kind is reported and skipped.
    LibraryRecord odd;
    // The kind "MSXX" is unknown and stays unread, so the loader finds no motion tag in its place
    // and stops. The link motion behind it is not reached, yet the load as a whole succeeds.
    odd.MotionCount(3).Tag(tag::kMotion).Tag("MSXX").LinkMotion(4);
    ASSERT_TRUE(odd.LoadInto(library));
    EXPECT_TRUE(env.HasMessage(MessageLevel::Debug, "WHAT THE FUCK!!!!111"));
    EXPECT_EQ(library->GetMotionCount(), 0) << "the unread record ends the list";
    EXPECT_EQ(library->GetDummySetCount(), 0);

    // A huge count over an empty list ends at once.
    LibraryRecord huge;
    // This is the largest 32-bit signed count. The loader has to stop at the first entry that is
    // not there; looping or reserving memory by the number itself would hang or run out.
    huge.MotionCount(0x7FFFFFFF).Value(tag::kGroupCount, 0x7FFFFFFF);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(huge.LoadInto(library));
    // The limit is generous, meant to tell an early stop from two billion empty rounds and not to
    // measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(library->GetMotionCount(), 0);
}

// A reference set whose object data chunk is damaged still loads a character
// whose children are what their links declare: the object data (or nothing)
// at child 0, the interpolate set at child 1, nothing else.
TEST_F(Library, DamagedObjectDataStillGivesAConsistentCharacter) {
    struct Case {
        const char* what;
        const char* objectDataTag;  // the tag the object data is saved under
        std::uint32_t objectDataVersion;
        bool objectData;  // whether the set holds an object data channel
    } cases[] = {
        {"intact", "RSOD", 1, true},
        {"tag damaged", "RSOX", 1, false},
        {"record refused", "RSOD", 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryRecord record;
        record.Reference({"Hip", "Knee"});
        record.Tag("RSSC");
        Zyn_DX8_SkinnedCharacter().SaveChannel(record.saver);
        record.Tag(c.objectDataTag);
        Orn_Channel().SaveChannel(record.saver);
        record.saver.SaveValue("ODVR", c.objectDataVersion);
        // Release keeps the reference set, so each case loads over the one before. The second case
        // thus also shows that object data from the first does not linger.
        library->Release();
        ASSERT_TRUE(record.LoadInto(library));
        Zyn_DX8_SkinnedCharacter* character = library->GetReferenceSetSkinnedCharacter();
        ASSERT_NE(character, nullptr);
        Zyn_DX8_MatrixInterpolateSet* set = library->GetReferenceSetInterpolateSet();
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->GetMatrixCount(), 2);
        EXPECT_EQ(library->GetReferenceSetObjectData() != nullptr, c.objectData);
        // Holds in all three cases: when there is no object data, both sides are null, and the
        // interpolate set must still be at child 1 rather than move up.
        EXPECT_EQ(character->GetChild(0), library->GetReferenceSetObjectData());
        EXPECT_EQ(character->GetChild(1), set);
        EXPECT_LE(character->GetChildCount(), 2);
    }
}

namespace {

constexpr GUID kPlayerType = velmora::MakeGuid("7E57C0DE-00B1-4000-8000-0000000000B1");

// A channel that plays a library as the blender will: its fixed link 0 is
// typed for the library, and playing calls a library operation on whatever
// library the link gives.
struct Player : Orn_Channel {
    // The child position 0 makes this a fixed link, so the library sits at a known place and Play
    // can ask for it directly.
    Player() {
        ChildCreation record;
        record.channelType.typeGUID = kKinebankType;
        record.childPosition = 0;
        record.SetLinkName("Kinebank");
        SetChildCreateType(record, 0);
    }
    // The library's motion count, or -1 without a library.
    int Play() {
        Orn_Channel* linked = GetChildFromLinkPosition(0, 0);
        // Asking the channel for the library type is what makes the cast below valid. A
        // placeholder answers null here, so Play gives -1 instead of calling library operations on
        // something else.
        Orn_Channel* library = linked ? linked->GetChannelFromChannel(kKinebankType) : nullptr;
        return library ? static_cast<Zyn_Kinebank*>(library)->GetMotionCount() : -1;
    }
};

// Types belong to one engine, so this runs for each new TestEngine before its scene creates or
// loads a player.
void RegisterPlayer(EngineInterface& engine) {
    ChannelType record;
    record.SetName("Player");
    record.typeGUID = kPlayerType;
    record.baseTypeGUID = kPlayerType;
    engine.RegisterType(
        record, [] { return new Player; }, "built-in");
}

}  // namespace

// A scene whose library cannot be made (its plug-in is missing, or it refuses
// its record) keeps the library as a placeholder that never passes for one:
// the player's library link is empty for live code, playing does not crash,
// and the scene saves again byte for byte.
TEST(LibraryScene, PlaceholderOfALibraryNeverPassesForOne) {
    // Declared outside the block so that the bytes outlive the first engine and scene; the loads
    // below have nothing else to go on.
    Bytes saved;
    {
        TestEngine env;
        RegisterPlayer(env.engine);
        velmora::Scene scene(&env.engine);
        // The library is created before the player, which makes them channels 0 and 1 when the
        // scene is loaded again.
        Orn_Channel* library = scene.CreateChannel(kKinebankType);
        ASSERT_NE(library, nullptr);
        auto* player = static_cast<Player*>(scene.CreateChannel(kPlayerType));
        ASSERT_TRUE(LibraryRecord().Reference({"Hip"}).MotionCount(1).LinkMotion(0).LoadInto(library));
        ASSERT_TRUE(player->SetChild(library, 0, 0));
        EXPECT_EQ(player->Play(), 1);
        ASSERT_TRUE(scene.SaveToMemory(saved));
    }
    // The same scene with the library's base record turned into a marker,
    // which the library refuses.
    Bytes refused = saved;
    const std::size_t name = TagOffset(refused, "OCNA");
    ASSERT_NE(name, std::string::npos);
    const std::uint32_t marker = ORN_MARKER_SIZE;
    // The four bytes after the tag hold the chunk's size. memcpy is used because the offset need
    // not be aligned for a 32-bit write.
    std::memcpy(refused.data() + name + 4, &marker, 4);

    struct Case {
        const char* what;
        bool plugins;
        const Bytes* bytes;
    } cases[] = {{"no plug-in", false, &saved}, {"refused record", true, &refused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine env;
        // The search path has to be emptied before the scene is loaded, so that the library type
        // cannot be found.
        if (!c.plugins) env.engine.SetPluginSearchPath({});
        RegisterPlayer(env.engine);
        velmora::Scene loaded(&env.engine);
        auto result = loaded.LoadFromMemory(c.bytes->data(), c.bytes->size(), "library.vsc");
        ASSERT_TRUE(result) << result.error;
        // One warning, for the library; the player loads without complaint even though its link
        // has no usable target.
        ASSERT_EQ(result.warnings.size(), 1u);
        Orn_Channel* placeholder = loaded.GetChannel(0);
        ASSERT_NE(dynamic_cast<velmora::UnknownChannel*>(placeholder), nullptr);
        EXPECT_NE(placeholder->GetChannelType()->typeGUID, kKinebankType);
        EXPECT_EQ(placeholder->GetChannelFromChannel(kKinebankType), nullptr);
        EXPECT_FALSE(env.engine.IsTypeOf(placeholder->GetChannelType()->typeGUID, kKinebankType));
        auto* player = static_cast<Player*>(loaded.GetChannel(1));
        // Live code sees an empty link, but the connection is not lost: the byte comparison below
        // would fail if saving left it out.
        EXPECT_EQ(player->GetChild(0), nullptr);
        EXPECT_FALSE(player->LinkAccepts(0, placeholder));
        EXPECT_EQ(player->Play(), -1);
        Bytes again;
        ASSERT_TRUE(loaded.SaveToMemory(again));
        // For the refused record this compares with the altered bytes, so the placeholder has to
        // write back what it was given, marker included, and not a repaired record.
        EXPECT_EQ(again, *c.bytes) << "saved again byte for byte";
    }
}
