/*
 * Pins down how channels hold children, how a channel's base record is saved and loaded, how a
 * group owns channels, and how file names are completed in place. A parent declares links, each
 * with an accepted type; a fixed link has one reserved position in the flat child list, while an
 * open link takes any number of children. SetChild checks link, type and cycles, and a refusal
 * must leave the children as they were. The fixture registers four types with one engine, and its
 * tests create channels there and read the links back by flat position and by link.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel.h"
#include "host/engine/engine.h"
#include "host/stream/stream.h"

namespace {

constexpr GUID kRoot = velmora::MakeGuid("A0000000-0000-4000-8000-000000000001");
constexpr GUID kMiddle = velmora::MakeGuid("A0000000-0000-4000-8000-000000000002");  // base: root
constexpr GUID kLeaf = velmora::MakeGuid("A0000000-0000-4000-8000-000000000003");    // base: middle
constexpr GUID kOther = velmora::MakeGuid("A0000000-0000-4000-8000-000000000004");

TEST(ChannelRecordTest, DefaultsByValue) {
    ChildCreation record;
    std::uint8_t bytes[16];
    velmora::GuidToBytes(record.channelType.typeGUID, bytes);
    // A fresh record names no registered type: both GUIDs are filled with the byte 0x11 until the
    // caller sets them.
    for (std::uint8_t b : bytes) EXPECT_EQ(b, 0x11);
    velmora::GuidToBytes(record.channelType.baseTypeGUID, bytes);
    for (std::uint8_t b : bytes) EXPECT_EQ(b, 0x11);
    // A position of -1 makes the link open; zero or more fixes it to that place in the child list.
    EXPECT_EQ(record.childPosition, -1);
    EXPECT_FALSE(record.required);
    EXPECT_FALSE(record.hidden);
    // The names are arrays inside the record, so these sizes set the longest name: 99 and 79
    // characters plus the terminator, as the cuts below show.
    EXPECT_EQ(sizeof record.linkName, 100u);
    EXPECT_EQ(sizeof record.channelType.name, 80u);
    EXPECT_EQ(record.channelType.flags, 0);

    // Copies are independent values.
    ChildCreation copy = record;
    copy.SetLinkName("Motion Sets");
    copy.childPosition = 3;
    EXPECT_STREQ(record.linkName, "");
    EXPECT_EQ(record.childPosition, -1);

    // Over-long names are cut and stay terminated.
    const std::string longName(150, 'x');
    copy.SetLinkName(longName.c_str());
    EXPECT_EQ(std::strlen(copy.linkName), 99u);
    copy.channelType.SetName(longName.c_str());
    EXPECT_EQ(std::strlen(copy.channelType.name), 79u);
}

class ChildModelTest : public testing::Test {
protected:
    ChildModelTest() {
        // Root and Other name themselves as their base, which ends the chain of base types. Leaf
        // leads to Middle and then to Root, while Other leads to none of them.
        Register("Root", kRoot, kRoot);
        Register("Middle", kMiddle, kRoot);
        Register("Leaf", kLeaf, kMiddle);
        Register("Other", kOther, kOther);
    }
    void Register(const char* name, const GUID& type, const GUID& base) {
        ChannelType record;
        record.SetName(name);
        record.typeGUID = type;
        record.baseTypeGUID = base;
        // The factory makes a plain Orn_Channel for each of the four types, so the tests see
        // differences in type only, not in behaviour.
        engine.RegisterType(
            record, [] { return new Orn_Channel; }, "built-in");
    }
    Orn_Channel* Make(const GUID& type) { return engine.CreateChannelOfType(type, 0, 0); }
    // A parent with link 0 fixed at position 0 and open link 1 (declared
    // beyond an announced count of 1), both accepting `accepted`.
    Orn_Channel* MakeParent(const GUID& accepted) {
        // The parent is of the unrelated type, so its own type plays no part in what its links
        // accept.
        Orn_Channel* parent = Make(kOther);
        ChildCreation record;
        record.channelType.typeGUID = accepted;
        DeclareLinks(parent, record);
        return parent;
    }
    // Takes the record by value because it rewrites childPosition for each link; the cycle test
    // passes the same record for many nodes.
    static void DeclareLinks(Orn_Channel* parent, ChildCreation record) {
        parent->SetChildCreationCount(1);
        record.childPosition = 0;
        parent->SetChildCreateType(record, 0);
        record.childPosition = -1;
        parent->SetChildCreateType(record, 1);
    }

    EngineInterface engine;
    // Declared after the engine so that it is built once the engine exists and is gone before the
    // engine is destroyed.
    EngineBinding bind{&engine};
};

TEST_F(ChildModelTest, SlotBeyondTheAnnouncedCountIsAUsableLink) {
    Orn_Channel* parent = MakeParent(kRoot);
    // One link was announced, but declaring link 1 raised the count to 2. Numbers outside 0 and 1
    // give null below.
    ASSERT_EQ(parent->GetChildCreationCount(), 2);
    ASSERT_NE(parent->GetChildCreateType(1), nullptr);
    EXPECT_EQ(parent->GetChildCreateType(1)->childPosition, -1);
    EXPECT_EQ(parent->GetChildCreateType(2), nullptr);
    EXPECT_EQ(parent->GetChildCreateType(-1), nullptr);
    Orn_Channel* child = Make(kRoot);
    EXPECT_TRUE(parent->SetChild(child, 1, -1));
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), child);
}

TEST_F(ChildModelTest, EmptyChannelHasNoChildren) {
    Orn_Channel* parent = MakeParent(kRoot);
    // Declared links do not count as children. Asking for a missing child, a negative index or an
    // undeclared link gives null, and a missing child's link is -1.
    EXPECT_EQ(parent->GetChildCount(), 0);
    EXPECT_EQ(parent->GetChild(0), nullptr);
    EXPECT_EQ(parent->GetChild(-1), nullptr);
    EXPECT_EQ(parent->GetChildFromLinkPosition(0, 0), nullptr);
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), nullptr);
    EXPECT_EQ(parent->GetChildFromLinkPosition(5, 0), nullptr);
    EXPECT_EQ(parent->GetChildLink(0), -1);
}

TEST_F(ChildModelTest, FixedLinkHoldsPositionOpenLinkHoldsAnyNumber) {
    // Kinemixer-like: two fixed links, 0 and 1.
    Orn_Channel* mixer = Make(kOther);
    ChildCreation record;
    record.channelType.typeGUID = kRoot;
    mixer->SetChildCreationCount(1);
    record.childPosition = 0;
    mixer->SetChildCreateType(record, 0);
    record.childPosition = 1;
    mixer->SetChildCreateType(record, 1);
    Orn_Channel* second = Make(kRoot);
    Orn_Channel* first = Make(kRoot);
    // Filling position 1 alone makes the count 2 with a null at 0, so the count covers empty
    // places and is not the number of children held.
    ASSERT_TRUE(mixer->SetChild(second, 1, 0));  // before position 0 is filled
    EXPECT_EQ(mixer->GetChildCount(), 2);
    EXPECT_EQ(mixer->GetChild(0), nullptr);
    EXPECT_EQ(mixer->GetChild(1), second);
    ASSERT_TRUE(mixer->SetChild(first, 0, 7));  // the position argument does not move a fixed link
    EXPECT_EQ(mixer->GetChild(0), first);
    EXPECT_EQ(mixer->GetChildFromLinkPosition(0, 0), first);
    EXPECT_EQ(mixer->GetChildFromLinkPosition(1, 0), second);
    // A fixed link answers to index 0 as well as to its own flat position, here 1; index 2 gives
    // null.
    EXPECT_EQ(mixer->GetChildFromLinkPosition(1, 1), second);
    EXPECT_EQ(mixer->GetChildFromLinkPosition(1, 2), nullptr);
    Orn_Channel* replacement = Make(kRoot);
    // Linking into a filled fixed link replaces the child there and adds no place, so the count
    // stays 2.
    ASSERT_TRUE(mixer->SetChild(replacement, 1, 0));
    EXPECT_EQ(mixer->GetChild(1), replacement);
    EXPECT_EQ(mixer->GetChildCount(), 2);

    // Kinebank-like: one open link, any number, in linking order.
    Orn_Channel* bank = Make(kOther);
    record.childPosition = -1;
    bank->SetChildCreationCount(1);
    bank->SetChildCreateType(record, 0);
    Orn_Channel* kids[5];
    for (auto*& kid : kids) {
        kid = Make(kRoot);
        ASSERT_TRUE(bank->SetChild(kid, 0, -1));
    }
    EXPECT_EQ(bank->GetChildCount(), 5);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(bank->GetChildFromLinkPosition(0, k), kids[k]);
        EXPECT_EQ(bank->GetChild(k), kids[k]);
    }
    // Position k of an open link replaces its k-th child; null empties it.
    ASSERT_TRUE(bank->SetChild(replacement, 0, 2));
    EXPECT_EQ(bank->GetChildFromLinkPosition(0, 2), replacement);
    // Emptying place 2 leaves a hole instead of closing the gap: the fourth child is still found
    // at index 3 and the count stays 5. Callers that walk the children must expect nulls.
    ASSERT_TRUE(bank->SetChild(nullptr, 0, 2));
    EXPECT_EQ(bank->GetChild(2), nullptr);
    EXPECT_EQ(bank->GetChildFromLinkPosition(0, 3), kids[3]) << "emptied slots keep later positions";
    EXPECT_EQ(bank->GetChildCount(), 5);
}

TEST_F(ChildModelTest, OpenLinkNeverTakesAFixedLinksPosition) {
    Orn_Channel* parent = MakeParent(kRoot);
    Orn_Channel* a = Make(kRoot);
    Orn_Channel* fixed = Make(kRoot);
    // Position 0 is still empty here but reserved for fixed link 0, so the first child of the open
    // link has to land at flat position 1.
    ASSERT_TRUE(parent->SetChild(a, 1, -1));
    ASSERT_TRUE(parent->SetChild(fixed, 0, 0));
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), a) << "linking the fixed link must not unlink a";
    EXPECT_EQ(parent->GetChild(0), fixed);
    EXPECT_EQ(parent->GetChild(1), a);
}

TEST_F(ChildModelTest, LinkingChecksTheTypeThroughBaseTypes) {
    struct Case {
        GUID child;
        bool accepted;
    };
    // Acceptance follows the child's base types upwards: the leaf reaches Root in two steps, while
    // Other stops at itself and is refused.
    const Case cases[] = {{kRoot, true}, {kMiddle, true}, {kLeaf, true}, {kOther, false}};
    for (const auto& c : cases) {
        Orn_Channel* parent = MakeParent(kRoot);
        Orn_Channel* previous = Make(kRoot);
        // Holds place 0 beforehand, so a refused link that still replaced or cleared the child
        // would be noticed.
        ASSERT_TRUE(parent->SetChild(previous, 0, 0));
        Orn_Channel* child = Make(c.child);
        // Asking whether a link accepts a child must give the same answer as linking it, at the
        // fixed link and at the open one.
        EXPECT_EQ(parent->LinkAccepts(0, child), c.accepted);
        EXPECT_EQ(parent->SetChild(child, 0, 0), c.accepted);
        EXPECT_EQ(parent->SetChild(child, 1, -1), c.accepted);
        if (!c.accepted) {  // refused: nothing changed
            EXPECT_EQ(parent->GetChild(0), previous);
            EXPECT_EQ(parent->GetChildCount(), 1);
        } else {
            EXPECT_EQ(parent->GetChild(0), child);
            EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), child);
        }
    }
    // A link accepting the leaf type refuses its ancestors.
    Orn_Channel* parent = MakeParent(kLeaf);
    EXPECT_FALSE(parent->SetChild(Make(kRoot), 0, 0));
    EXPECT_FALSE(parent->SetChild(Make(kMiddle), 1, -1));
    EXPECT_EQ(parent->GetChildCount(), 0);
    // Unknown links and self links are refused.
    EXPECT_FALSE(parent->SetChild(Make(kLeaf), 2, -1));
    EXPECT_FALSE(parent->SetChild(parent, 1, -1));
    EXPECT_EQ(parent->GetChildCount(), 0);
}

// An append without a link goes to the first link that takes the child's
// type and has room, or is refused; it never puts a child outside the links.
TEST_F(ChildModelTest, AppendGoesToTheFirstLinkThatTakesTheChild) {
    // A character-like parent: fixed link 0 takes leaves, fixed link 1 takes
    // middles (so leaves too), open link 2 takes others.
    auto makeParent = [&] {
        // No count is announced here; declaring links 0 to 2 is enough to make them usable.
        Orn_Channel* parent = Make(kRoot);
        ChildCreation record;
        record.channelType.typeGUID = kLeaf;
        record.childPosition = 0;
        parent->SetChildCreateType(record, 0);
        record.channelType.typeGUID = kMiddle;
        record.childPosition = 1;
        parent->SetChildCreateType(record, 1);
        record.channelType.typeGUID = kOther;
        record.childPosition = -1;
        parent->SetChildCreateType(record, 2);
        return parent;
    };
    struct Step {
        GUID type;
        bool linked;
        // For a refused step this and the link are -1 and are not read, since the loop moves on
        // after checking the count.
        int position;  // flat position it lands at
        int link;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the third row the first leaf fills link 0. The second finds it full and goes to link 1,
    // because a leaf is also a middle. The third finds both full, and open link 2 takes only
    // others, so it is refused. In the last row the open link starts at position 2, since 0 and 1
    // are kept for the fixed links.
    const Case cases[] = {
        {"in link order", {{kLeaf, true, 0, 0}, {kMiddle, true, 1, 1}, {kOther, true, 2, 2}}},
        {"a later fixed link when the first refuses", {{kMiddle, true, 1, 1}, {kLeaf, true, 0, 0}}},
        {"the next link with room", {{kLeaf, true, 0, 0}, {kLeaf, true, 1, 1}, {kLeaf, false, -1, -1}}},
        {"no link takes it", {{kRoot, false, -1, -1}, {kLeaf, true, 0, 0}}},
        {"open links take any number", {{kOther, true, 2, 2}, {kOther, true, 3, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Orn_Channel* parent = makeParent();
        for (const Step& step : c.steps) {
            Orn_Channel* child = Make(step.type);
            const int before = parent->GetChildCount();
            // With -1 for the link the parent picks one itself, trying its links in order.
            ASSERT_EQ(parent->SetChild(child, -1, -1), step.linked);
            if (!step.linked) {
                EXPECT_EQ(parent->GetChildCount(), before) << "nothing changed";
                continue;
            }
            EXPECT_EQ(parent->GetChild(step.position), child);
            EXPECT_EQ(parent->GetChildLink(step.position), step.link);
        }
        // Places reserved for fixed links may be empty, as when only others were appended, so
        // nulls are skipped.
        for (int i = 0; i < parent->GetChildCount(); ++i)
            if (parent->GetChild(i)) {
                EXPECT_GE(parent->GetChildLink(i), 0) << "every child belongs to a link";
            }
    }
    // Null has no type that could choose a link, so it is refused here, whereas with a link and a
    // position it empties that place.
    EXPECT_FALSE(makeParent()->SetChild(nullptr, -1, -1));
}

TEST_F(ChildModelTest, LinksThatWouldMakeACycleAreRefused) {
    // Nodes 0..4, each with a fixed link 0 at position 0 and an open link 1,
    // both taking nodes. `made` links (parent, child) at the open link first;
    // then `parent` -> `child` is tried at `link` (-1: appended without a link).
    struct Edge {
        int parent, child;
    };
    struct Case {
        const char* name;
        std::vector<Edge> made;
        Edge tried;
        int link;
        bool refused;
    };
    // A link is refused when the child already leads to the parent. In the refused diamond, 0
    // reaches 3 through 1 and through 2, so 3 may not hold 0. In the allowed one, 3 holds nothing,
    // so 2 may hold it although 1 does too. Sharing a child is fine; only a way back is not.
    const std::vector<Case> cases = {
        {"itself, at the open link", {}, {0, 0}, 1, true},
        {"itself, at the fixed link", {}, {0, 0}, 0, true},
        {"itself, appended", {}, {0, 0}, -1, true},
        {"back to its parent", {{0, 1}}, {1, 0}, 1, true},
        {"back to its parent, appended", {{0, 1}}, {1, 0}, -1, true},
        {"round three channels", {{0, 1}, {1, 2}}, {2, 0}, 0, true},
        {"to the top of a long chain", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {4, 0}, 1, true},
        {"to the top of a diamond", {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {3, 0}, 1, true},
        {"a diamond is no cycle", {{0, 1}, {0, 2}, {1, 3}}, {2, 3}, 1, false},
        {"the same child twice", {{0, 1}}, {0, 1}, 0, false},
        {"across to a sibling", {{0, 1}, {0, 2}}, {1, 2}, 1, false},
        {"down past a grandchild", {{0, 1}, {1, 2}}, {0, 2}, 1, false},
    };
    ChildCreation record;
    // Nodes have the very type their links accept, so a refusal below cannot come from the type
    // check.
    record.channelType.typeGUID = kRoot;
    std::vector<std::string> warnings;
    engine.SetMessageSink([&](MessageLevel level, const std::string& text) {
        // Keeps warnings only, so other messages from the engine do not upset the count of one per
        // refusal.
        if (level == MessageLevel::Warning) warnings.push_back(text);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        std::vector<Orn_Channel*> nodes;
        for (int i = 0; i < 5; ++i) {
            nodes.push_back(Make(kRoot));
            nodes.back()->SetChannelName(("node" + std::to_string(i)).c_str());
            DeclareLinks(nodes.back(), record);
        }
        // Existing edges use the open link, which leaves fixed link 0 free for the cases that try
        // it.
        for (const Edge& e : c.made) ASSERT_TRUE(nodes[e.parent]->SetChild(nodes[e.child], 1, -1));
        Orn_Channel* parent = nodes[c.tried.parent];
        Orn_Channel* child = nodes[c.tried.child];
        const int before = parent->GetChildCount();
        // Asked before linking, because an accepted link changes the graph the question is about.
        EXPECT_EQ(parent->LinkWouldMakeCycle(child), c.refused);
        EXPECT_EQ(parent->SetChild(child, c.link, -1), !c.refused);
        if (c.refused) {
            EXPECT_EQ(parent->GetChildCount(), before) << "nothing changed";
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("link refused"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("'" + std::string(parent->GetChannelName()) + "'"), std::string::npos)
                << warnings[0];
            // A self link has its own wording; a longer way round is reported as a cycle.
            const char* why = parent == child ? "to itself" : "would make a cycle";
            EXPECT_NE(warnings[0].find(why), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        for (Orn_Channel* node : nodes) engine.DestroyChannel(node);
    }

    // A link that is gone no longer counts: once the parent lets go of the
    // child, the child may hold the parent.
    Orn_Channel* a = Make(kRoot);
    Orn_Channel* b = Make(kRoot);
    DeclareLinks(a, record);
    DeclareLinks(b, record);
    // While a holds b, b may not hold a. Emptying a's place lifts that, b then takes a, and the
    // refusal turns round.
    ASSERT_TRUE(a->SetChild(b, 1, -1));
    EXPECT_FALSE(b->SetChild(a, 0, 0));
    ASSERT_TRUE(a->SetChild(nullptr, 1, 0));
    EXPECT_TRUE(b->SetChild(a, 0, 0));
    EXPECT_FALSE(a->SetChild(b, 0, 0)) << "and now the other way round is refused";
}

TEST_F(ChildModelTest, DestroyedChannelsLeaveTheirLinks) {
    Orn_Channel* parent = MakeParent(kRoot);
    Orn_Channel* a = Make(kRoot);
    Orn_Channel* b = Make(kRoot);
    ASSERT_TRUE(parent->SetChild(a, 1, -1));
    ASSERT_TRUE(parent->SetChild(b, 1, -1));
    // Now a is at flat positions 0 and 1 and b at 2. Destroying a must clear both places, while b
    // keeps index 1 in the open link.
    ASSERT_TRUE(parent->SetChild(a, 0, 0));  // a held twice
    engine.DestroyChannel(a);
    EXPECT_EQ(parent->GetChild(0), nullptr);
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), nullptr);
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 1), b);
    engine.DestroyChannel(parent);  // b forgets its parent; destroying b later is safe
    engine.DestroyChannel(b);
    EXPECT_EQ(engine.GetChannelCount(), 0u);
}

TEST(ChannelRecordIoTest, BaseRecordRoundTripsAndFailsOnBadInput) {
    Orn_Channel saved;
    saved.SetChannelName("Kinebank");
    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(saved.SaveChannel(saver));
    Orn_Channel loaded;
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    ASSERT_TRUE(loaded.LoadChannel(loader, nullptr));
    EXPECT_STREQ(loaded.GetChannelName(), "Kinebank");
    // Loading must use up exactly the bytes that were saved, or a following record would be read
    // from the wrong place.
    EXPECT_TRUE(loader.AtEnd());

    // A record without a name chunk keeps the name.
    loader.SetBuffer(nullptr, 0, false);
    EXPECT_TRUE(loaded.LoadChannel(loader, nullptr));
    EXPECT_STREQ(loaded.GetChannelName(), "Kinebank");

    // Truncated and marker-form name chunks fail.
    for (std::uint32_t cut = 1; cut < saver.GetBufferSize(); ++cut) {
        Orn_Channel target;
        OrnFileLoader truncated;
        truncated.SetBuffer(saver.GetBuffer(), cut, false);
        EXPECT_FALSE(target.LoadChannel(truncated, nullptr)) << cut;
    }
    OrnFileSaver marker;
    marker.OpenMemory();
    // Writes the tag alone, without the chunk body that a name needs.
    marker.SaveTag("OCNA");
    loader.SetBuffer(marker.GetBuffer(), marker.GetBufferSize(), false);
    EXPECT_FALSE(loaded.LoadChannel(loader, nullptr));

    // A failing saver makes SaveChannel fail.
    OrnFileSaver broken;
    broken.OpenMemory();
    // The chunk is opened for two bytes and "ab" fills it, so one more byte puts the saver into a
    // failed state. SaveChannel must report that even though the channel itself is fine.
    broken.SaveChunk("XXXX", "ab", 2);
    broken.SaveDataToFile("c", 1);  // more than the block holds
    EXPECT_FALSE(saved.SaveChannel(broken));
}

TEST(ChannelGroupTest, DestroysItsChannels) {
    EngineInterface engine;
    EngineBinding bind(&engine);
    // Counts destructions through a pointer, because the counter has to outlive the channels it
    // counts.
    struct Probe : Orn_Channel {
        explicit Probe(int* count) : count_(count) {}
        ~Probe() override { ++*count_; }
        int* count_;
    };
    int destroyed = 0;
    {
        Orn_ChannelGroup group(&engine);
        auto* owned = new Probe(&destroyed);
        // The engine owns the channel first, so AddChannel has to take it over; with two owners it
        // would be destroyed twice.
        engine.AdoptChannel(owned);
        EXPECT_EQ(group.AddChannel(owned), 0);
        EXPECT_FALSE(engine.OwnsChannel(owned)) << "the group owns it now";
        group.AddChannel(new Probe(&destroyed));
        auto* released = new Probe(&destroyed);
        group.AddChannel(released);
        // Releasing hands the channel back to the engine and leaves its entry empty, so the next
        // one added gets index 3.
        EXPECT_EQ(group.ReleaseChannel(2), released);
        EXPECT_TRUE(engine.OwnsChannel(released));
        auto* removed = new Probe(&destroyed);
        group.AddChannel(removed);
        delete removed;  // leaves an empty entry, not a dangling one
        EXPECT_EQ(group.GetChannel(3), nullptr);
        // Entries 2 and 3 are empty by now but still count, which keeps the indexes of the others
        // stable.
        EXPECT_EQ(group.GetChannelCount(), 4);
        EXPECT_EQ(group.GetChannel(4), nullptr);
        EXPECT_EQ(group.GetChannel(-1), nullptr);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 3);  // the two still held, plus the one deleted
    // Only the released channel is left with the engine; it outlived the group.
    EXPECT_EQ(engine.GetChannelCount(), 1u);
}

TEST(MakeFullNameTest, NormalisesInPlace) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the first case "." is dropped, the double slash becomes one, and ".." cancels c. A ".."
    // at the root has nothing to cancel and stays at the root.
    const Case cases[] = {{"/a/./b//c/../d", "/a/b/d"}, {"/../x", "/x"}, {"/", "/"}, {"/a/b/..", "/a"}};
    for (const auto& c : cases) {
        // The function gets only a pointer and works in place, so the caller must supply a full
        // ORN_MAX_PATH buffer even for a short name.
        char buffer[ORN_MAX_PATH] = {};
        std::strcpy(buffer, c.in);
        ASSERT_TRUE(Orn_String::MakeFULLName(buffer)) << c.in;
        EXPECT_STREQ(buffer, c.out);
    }
    char relative[ORN_MAX_PATH] = "motion.x";
    ASSERT_TRUE(Orn_String::MakeFULLName(relative));
    EXPECT_EQ(relative[0], '/');
    EXPECT_NE(std::strstr(relative, "/motion.x"), nullptr);
}

TEST(MakeFullNameTest, NeverWritesPastTheBuffer) {
    // The buffer sits inside a larger block whose tail must stay untouched.
    constexpr std::size_t kGuard = 64;
    auto block = std::make_unique<char[]>(ORN_MAX_PATH + kGuard);
    // Marks the whole block with '#' first, then copies the text with its terminator, at most
    // ORN_MAX_PATH bytes, so the guard area is left as marked.
    auto reset = [&](const std::string& text) {
        std::memset(block.get(), '#', ORN_MAX_PATH + kGuard);
        std::memcpy(block.get(), text.c_str(), std::min(text.size() + 1, ORN_MAX_PATH));
    };
    auto guardIntact = [&] {
        for (std::size_t i = ORN_MAX_PATH; i < ORN_MAX_PATH + kGuard; ++i)
            if (block[i] != '#') return false;
        return true;
    };
    // Fits exactly: 259 characters and the terminator.
    const std::string fits = "/" + std::string(258, 'a');
    reset(fits);
    EXPECT_TRUE(Orn_String::MakeFULLName(block.get()));
    EXPECT_EQ(std::string(block.get()), fits);
    EXPECT_TRUE(guardIntact());

    // A relative name that grows beyond the buffer once completed.
    const std::string grows(250, 'b');
    reset(grows);
    EXPECT_FALSE(Orn_String::MakeFULLName(block.get()));
    EXPECT_EQ(std::string(block.get()), grows) << "unchanged on failure";
    EXPECT_TRUE(guardIntact());

    // Not terminated within the buffer: nothing is read or written past it.
    std::memset(block.get(), 'c', ORN_MAX_PATH);
    EXPECT_FALSE(Orn_String::MakeFULLName(block.get()));
    EXPECT_TRUE(guardIntact());

    char empty[ORN_MAX_PATH] = "";
    EXPECT_FALSE(Orn_String::MakeFULLName(empty));
    EXPECT_FALSE(Orn_String::MakeFULLName(nullptr));
}

}  // namespace
