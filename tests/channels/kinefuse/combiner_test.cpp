// The combiner as the host and the blender see it: made by the engine from
// its plug-in file (which loads the library plug-in it links), linked to
// libraries, and called only through the library interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/kinefuse/combiner.h"
#include "host/scene/scene.h"
#include "tests/channels/kinebank/library_records.h"

using namespace kinebank_test;

namespace {

// One child position of a combiner in a table case.
struct Child {
    int groups = 0;            // groups 0..groups-1, group k pairing motion k
    std::vector<int> removed;  // groups removed again (their entries stay empty)
    bool reference = true;     // whether the library has a reference set
    bool empty = false;        // an empty child position instead of a library
};

// Members are given in declaration order (groups, removed, reference, empty), so adding or moving
// a field in Child changes what this and the next two helpers set.
Child Library(int groups, std::vector<int> removed = {}) { return {groups, std::move(removed), true, false}; }
Child NoReference(int groups) { return {groups, {}, false, false}; }
// The reference flag stays true here because Link still builds and links a real library for the
// position before clearing it, and NewLibrary takes the ordinary path for that short-lived link.
Child Empty() { return {0, {}, true, true}; }

// Combined index `index` gives group `local` of the child at position `child`
// (-1: no group).
struct Lookup {
    // May lie outside the combined range on purpose: -1 and the index one past the end must both
    // answer null. When child is -1, local is not read.
    int index;
    int child;
    int local;
};

struct Case {
    const char* name;
    std::vector<Child> children;
    // Counts entries, not live groups: Library(2, {1}) followed by Library(3) expects 5, because
    // the removed group's entry still takes up an index.
    int count;
    std::vector<Lookup> lookups;
    int referenceFrom;  // the child position whose reference set is answered, -1: none
};

class Combiner : public ::testing::Test {
protected:
    // Returns null after recording a failure, since gtest's ASSERT macros work only in functions
    // returning void. A caller that wants to stop at a missing plug-in has to assert on the result
    // itself.
    Zyn_Kinebank* NewCombiner() {
        Orn_Channel* channel = env.engine.CreateChannelOfType(kKinefuseType, 0, 0);
        EXPECT_NE(channel, nullptr) << "the Kinefuse plug-in was not found in " VELMORA_PLUGIN_BUILD_DIR;
        return static_cast<Zyn_Kinebank*>(channel);
    }

    // A library of `child.groups` groups over link motions and one dummy set.
    Zyn_Kinebank* NewLibrary(const Child& child) {
        // The order matters: the dummy set comes first, then motion k, then group k, because each
        // group refers to motion k and to set 0 by index.
        Zyn_Kinebank* library = env.NewLibrary();
        if (child.reference) {
            EXPECT_TRUE(LibraryRecord().Reference({"Hip", "Spine"}).LoadInto(library));
            library->AddDummySet("Main Motion");
        } else {
            // Without a reference set no dummy set can be made; a loaded
            // record brings one.
            EXPECT_TRUE(LibraryRecord().Value(tag::kDummySetCount, 1).Tag(tag::kDummySet).LoadInto(library));
        }
        // One motion and one group are added per pass, so group k and motion k share an index. The
        // table test relies on this when it compares a group's motion with GetMotion(l.local).
        for (int k = 0; k < child.groups; ++k) {
            EXPECT_TRUE(library->AddNewMotionFromChild(k, -1));
            EXPECT_TRUE(library->AddNewMotionDummyGroup(k, 0));
        }
        // Removal comes after all groups exist and leaves an empty entry behind, so the numbers in
        // `removed` stay valid whatever their order.
        for (int k : child.removed) library->RemoveMotionDummyGroup(k);
        return library;
    }

    // Links `children` to `combiner`; returns them by position
    // (null for an empty position).
    std::vector<Zyn_Kinebank*> Link(Zyn_Kinebank* combiner, const std::vector<Child>& children) {
        // The combiner must have no children yet: position i in the returned vector matches link
        // position i only when linking starts from zero.
        std::vector<Zyn_Kinebank*> linked;
        for (const Child& child : children) {
            Zyn_Kinebank* library = NewLibrary(child);
            EXPECT_TRUE(combiner->SetChild(library, 0, -1));
            if (child.empty) {
                // The library was just appended but not yet pushed to `linked`, so linked.size()
                // is its position. With one child before it, size is 1 and position 1 is cleared.
                // Clearing keeps the position, so later children do not move down.
                EXPECT_TRUE(combiner->SetChild(nullptr, 0, static_cast<int>(linked.size())));
                library = nullptr;
            }
            linked.push_back(library);
        }
        return linked;
    }

    // gtest builds a new fixture for each test, so every test starts with its own engine and
    // message list.
    TestEngine env;
};

}  // namespace

TEST_F(Combiner, TypeRecordAndTheOneLinkOfLibraries) {
    Zyn_Kinebank* combiner = NewCombiner();
    ASSERT_NE(combiner, nullptr);
    const ChannelType* type = combiner->GetChannelType();
    EXPECT_STREQ(type->name, "Kinefuse");
    EXPECT_EQ(type->typeGUID, kKinefuseType);
    EXPECT_EQ(type->baseTypeGUID, kKinebankType);
    EXPECT_EQ(type->flags, 0);
    EXPECT_STREQ(combiner->GetChannelName(), "Kinefuse");
    EXPECT_EQ(combiner->GetChannelFromChannel(kKinebankType), combiner) << "a combiner is a library";

    // Fatal, because link type 0 is read next.
    ASSERT_EQ(combiner->GetChildCreationCount(), 1) << "the library's \"Motion Sets\" link is replaced";
    const ChildCreation* link = combiner->GetChildCreateType(0);
    EXPECT_STREQ(link->linkName, "Kinebank");
    EXPECT_STREQ(link->channelType.name, "Kinebank");
    EXPECT_EQ(link->channelType.typeGUID, kKinebankType);
    // Compared with a default ChildCreation, so the test asks that the link leave this field at
    // its default without fixing the value here.
    EXPECT_EQ(link->channelType.baseTypeGUID, ChildCreation().channelType.baseTypeGUID);
    EXPECT_EQ(link->childPosition, -1);
    EXPECT_FALSE(link->required);
    EXPECT_FALSE(link->hidden);

    // Libraries and combiners are linked; a matrix channel is not.
    EXPECT_TRUE(combiner->SetChild(env.NewLibrary(), 0, -1));
    // Accepted by a link that names the library type, since a combiner's type has that type as its
    // base.
    EXPECT_TRUE(combiner->SetChild(NewCombiner(), 0, -1));
    Zyn_DX8_MatrixInterpolateSet set;
    EXPECT_FALSE(combiner->SetChild(&set, 0, -1));
    // The count stays at 2, so the refused channel did not leave an empty position behind either.
    EXPECT_EQ(combiner->GetChildCount(), 2);
}

TEST_F(Combiner, GroupsOfTheChildrenInChildOrder) {
    // Indices run through the children in order, less the entries of those before: with 2 and 3
    // groups, index 3 is 3 - 2 = 1 in the second library. Empty positions and libraries without
    // groups take up no indices. The reference set comes from the first linked child alone: an
    // empty position is skipped, but a first child without a set ends the search with null, even
    // if a later child has one.
    const std::vector<Case> cases = {
        {"no children", {}, 0, {{0, -1, 0}, {-1, -1, 0}, {1, -1, 0}}, -1},
        {"2 and 3 groups",
         {Library(2), Library(3)},
         5,
         {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 1, 2}, {5, -1, 0}, {-1, -1, 0}},
         0},
        {"an empty position between them",
         {Library(2), Empty(), Library(3)},
         5,
         {{0, 0, 0}, {1, 0, 1}, {2, 2, 0}, {3, 2, 1}, {4, 2, 2}, {5, -1, 0}},
         0},
        {"a removed group in the first library",
         {Library(2, {1}), Library(3)},
         5,
         {{0, 0, 0}, {1, -1, 0}, {2, 1, 0}, {4, 1, 2}, {5, -1, 0}},
         0},
        {"a library without groups adds nothing", {Library(0), Library(2)}, 2, {{0, 1, 0}, {1, 1, 1}, {2, -1, 0}}, 0},
        {"first child without a reference set", {NoReference(1), Library(2)}, 3, {{0, 0, 0}, {1, 1, 0}}, -1},
        {"the first position empty", {Empty(), Library(1), NoReference(1)}, 2, {{0, 1, 0}, {1, 2, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zyn_Kinebank* combiner = NewCombiner();
        ASSERT_NE(combiner, nullptr);
        std::vector<Zyn_Kinebank*> children = Link(combiner, c.children);

        EXPECT_EQ(combiner->GetMotionDummyGroupCount(), c.count);
        for (const Lookup& l : c.lookups) {
            SCOPED_TRACE("combined index " + std::to_string(l.index));
            Zyn_Kinebank* child = l.child >= 0 ? children[static_cast<std::size_t>(l.child)] : nullptr;
            // The expected group is read straight from the child, and the checks below compare
            // pointers: the combiner has to hand out the child's own objects, not copies. Without
            // a group, all three lookups must answer null.
            MotionDummyGroup* group = child ? child->GetMotionDummyGroup(l.local) : nullptr;
            EXPECT_EQ(combiner->GetMotionDummyGroup(l.index), group);
            EXPECT_EQ(combiner->GetMotionFromMotionDummyGroup(l.index), group ? group->GetMotion() : nullptr);
            EXPECT_EQ(combiner->GetDummyFromMotionDummyGroup(l.index), group ? group->GetDummySet() : nullptr);
            if (group) {
                // The group answers from its own library.
                EXPECT_EQ(group->GetMotion(), child->GetMotion(l.local));
                EXPECT_EQ(group->GetDummySet(), child->GetDummySet(0));
            }
        }
        ReferenceSet* reference =
            c.referenceFrom >= 0 ? children[static_cast<std::size_t>(c.referenceFrom)]->GetReferenceSet() : nullptr;
        // Without this check, a child that wrongly had no reference set would match a combiner
        // answering null, and the case would pass while testing nothing.
        if (c.referenceFrom >= 0) {
            EXPECT_NE(reference, nullptr);
        }
        EXPECT_EQ(combiner->GetReferenceSet(), reference);

        // Everything else answers from the combiner's own empty state.
        EXPECT_FALSE(combiner->GetIfReferenceSetIsLoaded());
        EXPECT_EQ(combiner->GetReferenceSetInterpolateSet(), nullptr);
        EXPECT_EQ(combiner->GetMotionCount(), 0);
        EXPECT_EQ(combiner->GetDummySetCount(), 0);
        EXPECT_EQ(combiner->GetMotion(0), nullptr);
        EXPECT_EQ(combiner->GetDummySet(0), nullptr);
        // Fails even where the children have motions and sets, because the indices refer to the
        // combiner's own lists, which are empty.
        EXPECT_FALSE(combiner->AddNewMotionDummyGroup(0, 0));
        combiner->Release();  // holds nothing, releases nothing of its children
        // Asked again after Release, so the links and the children's groups must have survived it.
        EXPECT_EQ(combiner->GetMotionDummyGroupCount(), c.count);
    }
}

TEST_F(Combiner, AnswersFollowTheLinks) {
    Zyn_Kinebank* combiner = NewCombiner();
    std::vector<Zyn_Kinebank*> children = Link(combiner, {Library(2), Library(3)});
    EXPECT_EQ(combiner->GetMotionDummyGroup(2), children[1]->GetMotionDummyGroup(0));
    // A group added to the first library moves the second's groups up.
    ASSERT_TRUE(children[0]->AddNewMotionDummyGroup(0, 0));
    // Nothing is called on the combiner between the change and this question, so a total or offset
    // kept from before would fail here. The first library now has 3 entries, which makes 3 + 3 =
    // 6, and the second starts at index 3 instead of 2.
    EXPECT_EQ(combiner->GetMotionDummyGroupCount(), 6);
    EXPECT_EQ(combiner->GetMotionDummyGroup(2), children[0]->GetMotionDummyGroup(2));
    EXPECT_EQ(combiner->GetMotionDummyGroup(3), children[1]->GetMotionDummyGroup(0));
    // A destroyed library leaves its position empty.
    env.engine.DestroyChannel(children[0]);
    // Only the second library's 3 groups remain, and they start at index 0. The pointer in
    // children[0] is dangling from here on and must not be used.
    EXPECT_EQ(combiner->GetMotionDummyGroupCount(), 3);
    EXPECT_EQ(combiner->GetMotionDummyGroup(0), children[1]->GetMotionDummyGroup(0));
    // The reference set moves on to the next linked library, as it does for a position that was
    // cleared by hand.
    EXPECT_EQ(combiner->GetReferenceSet(), children[1]->GetReferenceSet());
}

TEST_F(Combiner, CombinerOfCombiners) {
    Zyn_Kinebank* inner = NewCombiner();
    std::vector<Zyn_Kinebank*> innerChildren = Link(inner, {Library(2), Library(3)});
    Zyn_Kinebank* outer = NewCombiner();
    std::vector<Zyn_Kinebank*> outerChildren = Link(outer, {NoReference(1)});
    // outer: [library of 1 group without a reference set, inner, library of 2]
    ASSERT_TRUE(outer->SetChild(inner, 0, -1));
    Zyn_Kinebank* last = NewLibrary(Library(2));
    ASSERT_TRUE(outer->SetChild(last, 0, -1));

    // The layout is index 0 for the first library, 1 to 5 for the inner combiner (2 + 3) and 6 to
    // 7 for the last library, 8 in all.
    EXPECT_EQ(outer->GetMotionDummyGroupCount(), 8);
    EXPECT_EQ(outer->GetMotionDummyGroup(0), outerChildren[0]->GetMotionDummyGroup(0));
    EXPECT_EQ(outer->GetMotionDummyGroup(1), innerChildren[0]->GetMotionDummyGroup(0));
    // Resolved in two steps: 5 - 1 = 4 within the inner combiner, then 4 - 2 = 2 in its second
    // library.
    EXPECT_EQ(outer->GetMotionDummyGroup(5), innerChildren[1]->GetMotionDummyGroup(2));
    EXPECT_EQ(outer->GetMotionDummyGroup(6), last->GetMotionDummyGroup(0));
    // Index 4 becomes 3 in the inner combiner and 1 in its second library, whose group 1 pairs
    // motion 1.
    EXPECT_EQ(outer->GetMotionFromMotionDummyGroup(4), innerChildren[1]->GetMotion(1));
    EXPECT_EQ(outer->GetMotionDummyGroup(8), nullptr);
    EXPECT_EQ(outer->GetReferenceSet(), nullptr) << "the first child has none";
    // With position 0 cleared, the inner combiner is the first linked child, so the question
    // passes through it to its own first library.
    outer->SetChild(nullptr, 0, 0);
    EXPECT_EQ(outer->GetReferenceSet(), innerChildren[0]->GetReferenceSet()) << "through the inner combiner";
}

TEST_F(Combiner, RecordIsTheBaseChannelRecordOnly) {
    Zyn_Kinebank* combiner = NewCombiner();
    Link(combiner, {Library(2), Library(3)});
    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(combiner->SaveChannel(saver));
    Orn_Channel base;
    // A combiner made by the engine carries its type name as channel name, so the plain channel
    // needs the same name for the two records to match byte for byte.
    base.SetChannelName("Kinefuse");
    OrnFileSaver expected;
    expected.OpenMemory();
    ASSERT_TRUE(base.SaveChannel(expected));
    const Bytes bytes = BytesOf(saver);
    EXPECT_EQ(bytes, BytesOf(expected));
    // The loop variable does not hide the namespace in the list, because name lookup before ::
    // ignores variables. These checks also name the offending tag, which the byte comparison above
    // would not.
    for (const char* tag : {tag::kMotionCount, tag::kDummySetCount, tag::kGroupCount, tag::kReferenceSet})
        EXPECT_EQ(TagOffset(bytes, tag), std::string::npos) << tag;

    // Loading reads the name and no library chunk, and keeps the links.
    LibraryRecord record;
    // A library's record with a reference set and one motion, so the checks below would notice if
    // the combiner took in any of it.
    record.Reference({"Hip"}).MotionCount(1).LinkMotion(0).Value(tag::kDummySetCount, 0).Value(tag::kGroupCount, 0);
    ASSERT_TRUE(record.LoadInto(combiner));
    EXPECT_STREQ(combiner->GetChannelName(), "");
    EXPECT_FALSE(combiner->GetIfReferenceSetIsLoaded());
    EXPECT_EQ(combiner->GetMotionCount(), 0);
    // Still 2 + 3: loading a record replaces the name but leaves the children linked.
    EXPECT_EQ(combiner->GetMotionDummyGroupCount(), 5);

    OrnFileSaver damaged;  // a name block larger than any name
    damaged.OpenMemory();
    std::vector<char> huge(8192, 'x');
    damaged.SaveChunk("OCNA", huge.data(), static_cast<std::uint32_t>(huge.size()));
    // The failure to read the name has to come back through the combiner's own load and not be
    // swallowed there.
    EXPECT_FALSE(LoadFrom(*combiner, damaged));
}

TEST_F(Combiner, SceneKeepsTheCombinedLibraries) {
    velmora::Scene scene(&env.engine);
    Zyn_Kinebank* combiner = nullptr;
    {
        Zyn_Kinebank* first = NewLibrary(Library(2));
        // Group 0 is removed so that the saved scene holds an empty group entry, which must still
        // count after loading.
        Zyn_Kinebank* second = NewLibrary(Library(3, {0}));
        scene.AddChannel(first);
        scene.AddChannel(second);
        combiner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
        ASSERT_NE(combiner, nullptr);
        combiner->SetChannelName("Both");
        // The second library is linked twice and its first link is then cleared, which leaves a
        // gap with a used position after it. A save that dropped empty positions would move the
        // last link to position 1.
        for (Zyn_Kinebank* child : {first, second, second}) ASSERT_TRUE(combiner->SetChild(child, 0, -1));
        ASSERT_TRUE(combiner->SetChild(nullptr, 0, 1));  // [first, empty, second]
    }
    std::vector<std::uint8_t> saved;
    velmora::Status result = scene.SaveToMemory(saved);
    ASSERT_TRUE(result) << result.error;

    velmora::Scene loaded(&env.engine);
    result = loaded.LoadFromMemory(saved.data(), saved.size(), "combined.vscn");
    ASSERT_TRUE(result) << result.error;
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
    ASSERT_EQ(loaded.GetChannelCount(), 3);
    // Channels come back in the order they were added: both libraries, then the combiner.
    auto* first = static_cast<Zyn_Kinebank*>(loaded.GetChannel(0));
    auto* second = static_cast<Zyn_Kinebank*>(loaded.GetChannel(1));
    auto* again = static_cast<Zyn_Kinebank*>(loaded.GetChannel(2));
    EXPECT_EQ(again->GetChannelType()->typeGUID, kKinefuseType);
    EXPECT_STREQ(again->GetChannelName(), "Both");
    ASSERT_EQ(again->GetChildCount(), 3);
    // Links must lead to the channels of the loaded scene, not to the originals, which are still
    // alive in the same engine.
    EXPECT_EQ(again->GetChild(0), first);
    EXPECT_EQ(again->GetChild(1), nullptr);
    EXPECT_EQ(again->GetChild(2), second);
    EXPECT_EQ(again->GetMotionDummyGroupCount(), 5);
    EXPECT_EQ(again->GetMotionDummyGroup(1), first->GetMotionDummyGroup(1));
    // Combined index 2 is entry 0 of the second library, since the first has 2 entries and the gap
    // adds none.
    EXPECT_EQ(again->GetMotionDummyGroup(2), nullptr) << "the second library's removed group";
    EXPECT_EQ(again->GetMotionDummyGroup(4), second->GetMotionDummyGroup(2));
    EXPECT_EQ(again->GetReferenceSet(), first->GetReferenceSet());

    std::vector<std::uint8_t> resaved;
    ASSERT_TRUE(loaded.SaveToMemory(resaved));
    // Saving the loaded scene must give identical bytes, which catches anything lost or reordered
    // that the checks above do not ask about.
    EXPECT_EQ(resaved, saved);
}

TEST_F(Combiner, CombinersInACycleAreRefusedAndNeverLoadedSo) {
    velmora::Scene scene(&env.engine);
    // The order of creation fixes the channel indices used further down: library 0, outer 1, inner
    // 2.
    Zyn_Kinebank* library = NewLibrary(Library(2));
    scene.AddChannel(library);
    auto* outer = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    auto* inner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(outer->SetChild(inner, 0, -1));
    ASSERT_TRUE(inner->SetChild(library, 0, -1));
    // Covers both kinds of cycle: through the outer combiner, which already links to the inner
    // one, and the inner combiner linked to itself.
    for (Zyn_Kinebank* back : {outer, inner}) {
        // Cleared on each pass, so a warning from the first cannot satisfy the check in the
        // second.
        env.messages.clear();
        EXPECT_FALSE(inner->SetChild(back, 0, -1));
        // Tries to replace the library at position 0, where the call before tried to append. A
        // refused replacement must keep the old link, which the counts after the loop confirm.
        EXPECT_FALSE(inner->SetChild(back, 0, 0));
        EXPECT_TRUE(env.HasMessage(MessageLevel::Warning, "link refused")) << "no message";
    }
    EXPECT_EQ(inner->GetChildCount(), 1);
    EXPECT_EQ(outer->GetMotionDummyGroupCount(), 2);

    // A damaged file that links the inner combiner's library slot to the
    // outer combiner: the slot loads empty and every lookup ends.
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(scene.SaveToMemory(bytes));
    // The link table's last entry is the inner combiner's only slot; the
    // child index is its last field, just before the end marker.
    const std::size_t child = bytes.size() - 8 - 4;
    std::int32_t index;
    // Copied with memcpy because the offset into the byte buffer need not be aligned for a 32-bit
    // integer.
    std::memcpy(&index, bytes.data() + child, 4);
    // Guards the computed offset: if the file layout changes, the test stops here instead of
    // overwriting some other field.
    ASSERT_EQ(index, 0) << "the library is channel 0";
    index = 1;  // the outer combiner
    std::memcpy(bytes.data() + child, &index, 4);

    velmora::Scene loaded(&env.engine);
    velmora::Status result = loaded.LoadFromMemory(bytes.data(), bytes.size(), "cycle.vscn");
    // The load as a whole succeeds: the cycle costs one link and one warning, not the scene.
    ASSERT_TRUE(result) << result.error;
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("would make a cycle of links"), std::string::npos) << result.warnings[0];
    auto* loadedOuter = static_cast<Zyn_Kinebank*>(loaded.GetChannel(1));
    auto* loadedInner = static_cast<Zyn_Kinebank*>(loaded.GetChannel(2));
    // Only the link that would close the cycle is dropped, and the one from outer to inner stays.
    EXPECT_EQ(loadedOuter->GetChild(0), loadedInner);
    EXPECT_EQ(loadedInner->GetChild(0), nullptr);
    // The outer combiner asks the inner one, whose only position is empty, so the total is 0. With
    // the cycle in place, these three calls would go round between the two combiners.
    EXPECT_EQ(loadedOuter->GetMotionDummyGroupCount(), 0);
    EXPECT_EQ(loadedOuter->GetMotionDummyGroup(0), nullptr);
    EXPECT_EQ(loadedOuter->GetReferenceSet(), nullptr);
}
