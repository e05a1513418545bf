/*
 * Checks that a graph of linked channels survives saving and loading, and that bad input or a
 * failed save leaves existing content alone. The fixture registers two types on its own engine,
 * and Build makes a three-channel graph with a shared child and an empty slot. Tests save it to
 * bytes or a file, change bytes, types or flags, and load the result into another scene. Several
 * then save again and compare bytes, which exposes losses that no getter shows. Indices and byte
 * offsets used below follow from Build's creation order, so changing Build means recomputing them.
 */
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"
#include "host/stream/stream.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using velmora::Scene;
using velmora::UnknownChannel;

namespace {

constexpr GUID kNode = velmora::MakeGuid("C0000000-0000-4000-8000-000000000001");
constexpr GUID kLeaf = velmora::MakeGuid("C0000000-0000-4000-8000-000000000002");  // base: node
constexpr GUID kGone = velmora::MakeGuid("C0000000-0000-4000-8000-0000000000DD");  // never registered

// Link 0 holds position 0, link 1 any number; both take nodes. Saves one int.
struct Node : Orn_Channel {
    Node() {
        SetChannelName("Node");
        ChildCreation record;
        record.channelType.typeGUID = kNode;
        record.childPosition = 0;
        SetChildCreationCount(1);
        SetChildCreateType(record, 0);
        record.childPosition = -1;
        SetChildCreateType(record, 1);
    }
    // The order of the && chain is the order of the records: base record, then value, then the
    // optional marker. LoadChannel has to read them in the same order, because GetInfoIfTag
    // matches the next chunk and does not search ahead.
    bool SaveChannel(OrnFileSaver& saver) override {
        if (failSave) return false;
        // SaveTag without a block size writes a marker, which is enough for LoadChannel to
        // recognise the record as one to refuse.
        return Orn_Channel::SaveChannel(saver) && saver.SaveValue("NDVA", value) && (!poison || saver.SaveTag("BAD!"));
    }
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override {
        // Counted before the base class reads anything, so the number shows what was linked when
        // the loader entered this method.
        childrenAtLoad = GetChildCount();
        if (!Orn_Channel::LoadChannel(loader, group)) return false;
        // A missing value chunk is accepted and leaves value as it was; the size passed here keeps
        // a longer block from writing past the int.
        if (loader.GetInfoIfTag("NDVA")) loader.CopyTagDataToPointer(&value, sizeof value);
        return !loader.GetInfoIfTag("BAD!");
    }
    void DoDependencyInit() override { childrenAtInit = GetChildCount(); }

    int value = 0;
    bool failSave = false;
    bool poison = false;  // saves a record that LoadChannel refuses
    // -1 means the callback has not run, which a real count of 0 children could not tell apart.
    int childrenAtLoad = -1;
    int childrenAtInit = -1;
};

class SceneTest : public testing::Test {
protected:
    // Each test gets a fresh engine with both types registered and an empty directory.
    // Registration comes before any CreateChannel or load, since a type the engine does not know
    // turns into a placeholder on load.
    void SetUp() override {
        engine.SetPluginSearchPath({});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        ChannelType node;
        node.SetName("Node");
        node.typeGUID = kNode;
        // Node names itself as its base, which makes it the root of the small type tree used here.
        node.baseTypeGUID = kNode;
        engine.RegisterType(
            node, [] { return new Node; }, "built-in");
        ChannelType leaf;
        leaf.SetName("Leaf");
        leaf.typeGUID = kLeaf;
        // With Node as base, a Leaf may sit in Node's links even though its factory returns a
        // plain Orn_Channel. Code here must therefore not cast a leaf to Node.
        leaf.baseTypeGUID = kNode;
        engine.RegisterType(
            leaf, [] { return new Orn_Channel; }, "built-in");
        // The process id keeps test processes running at the same time out of each other's
        // directory; remove_all then clears what an earlier run with the same id may have left.
        dir = fs::path(testing::TempDir()) / ("velmora_scene_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Node* AddNode(Scene& scene, int value, const char* name) {
        // The cast holds because the factory registered for kNode returns a Node.
        auto* node = static_cast<Node*>(scene.CreateChannel(kNode));
        node->value = value;
        node->SetChannelName(name);
        return node;
    }
    // root: flat 0 = a (fixed link), flat 1 = empty (open link, its child
    // destroyed), flat 2 = leaf (open link); a: flat 0 empty, flat 1 = leaf.
    void Build(Scene& scene) {
        // Creation order fixes the indices: root 0, a 1, and leaf 2 once doomed is gone. The tests
        // address channels by these numbers.
        Node* root = AddNode(scene, 1, "root");
        Node* a = AddNode(scene, 2, "a");
        Node* doomed = AddNode(scene, 3, "doomed");
        Orn_Channel* leaf = scene.CreateChannel(kLeaf);
        leaf->SetChannelName("leaf");
        ASSERT_TRUE(root->SetChild(a, 0, 0));
        // Position -1 appends to the open link, so doomed lands at flat 1 and leaf, added next, at
        // flat 2.
        ASSERT_TRUE(root->SetChild(doomed, 1, -1));
        ASSERT_TRUE(root->SetChild(leaf, 1, -1));
        // leaf gets a second parent here, so the graph is not a plain tree and a load must restore
        // one channel with two links to it.
        ASSERT_TRUE(a->SetChild(leaf, 1, -1));
        // Removed after leaf was appended, so the slot at flat 1 stays behind as a gap. Removing
        // doomed earlier would not put a gap in front of leaf.
        ASSERT_TRUE(scene.RemoveChannel(doomed));
    }
    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a
    // failed save the caller carries on with whatever bytes holds.
    std::vector<std::uint8_t> Save(const Scene& scene) {
        std::vector<std::uint8_t> bytes;
        auto result = scene.SaveToMemory(bytes);
        EXPECT_TRUE(result) << result.error;
        return bytes;
    }
    // A file that cannot be opened gives an empty vector, not an error, so comparisons against
    // non-empty content still fail.
    std::vector<std::uint8_t> ReadFile(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // Opening the stream truncates the file, so a shorter write leaves no tail of the previous
    // content.
    void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    EngineInterface engine;
    // Declared after engine because it takes its address; members are destroyed in reverse order,
    // so the binding goes first.
    EngineBinding bind{&engine};
    fs::path dir;
};

TEST_F(SceneTest, RoundTripsChannelsRecordsAndLinksThroughAFile) {
    Scene scene(&engine);
    Build(scene);
    const auto path = (dir / "scene.vsc").string();
    auto saved = scene.Save(path);
    ASSERT_TRUE(saved) << saved.error;
    EXPECT_TRUE(saved.warnings.empty());

    Scene loaded(&engine);
    auto result = loaded.Load(path);
    ASSERT_TRUE(result) << result.error;
    EXPECT_TRUE(result.warnings.empty());
    ASSERT_EQ(loaded.GetChannelCount(), 3);
    auto* root = static_cast<Node*>(loaded.GetChannel(0));
    auto* a = static_cast<Node*>(loaded.GetChannel(1));
    Orn_Channel* leaf = loaded.GetChannel(2);
    EXPECT_STREQ(root->GetChannelName(), "root");
    EXPECT_EQ(root->value, 1);
    EXPECT_EQ(a->value, 2);
    EXPECT_EQ(leaf->GetChannelType()->typeGUID, kLeaf);
    EXPECT_STREQ(leaf->GetChannelName(), "leaf");
    EXPECT_EQ(root->engineInterface, &engine);
    EXPECT_EQ(engine.GetChannelCount(), 0u) << "the scene owns its channels";

    // Flat positions and links as they were, the empty slot included.
    ASSERT_EQ(root->GetChildCount(), 3);
    EXPECT_EQ(root->GetChild(0), a);
    EXPECT_EQ(root->GetChildLink(0), 0);
    EXPECT_EQ(root->GetChild(1), nullptr);
    EXPECT_EQ(root->GetChildLink(1), 1);
    // Link 1 starts at flat 1, right after the single slot of link 0, so its position 1 is flat 2,
    // where leaf sits.
    EXPECT_EQ(root->GetChildFromLinkPosition(1, 1), leaf) << "the link position past the gap is kept";
    ASSERT_EQ(a->GetChildCount(), 2);
    EXPECT_EQ(a->GetChild(0), nullptr);
    EXPECT_EQ(a->GetChild(1), leaf);

    // Records are read before links exist; DoDependencyInit sees them.
    EXPECT_EQ(root->childrenAtLoad, 0);
    EXPECT_EQ(root->childrenAtInit, 3);
    EXPECT_EQ(Save(loaded), ReadFile(path));
}

TEST_F(SceneTest, LoadReplacesTheContentOnlyOnSuccess) {
    Scene scene(&engine);
    Build(scene);
    const auto bytes = Save(scene);
    Scene target(&engine);
    AddNode(target, 9, "kept");
    // One byte short cuts into the closing chunk, after all channels and links. The load has to
    // hold back its replacement until the very end of the data to pass this.
    EXPECT_FALSE(target.LoadFromMemory(bytes.data(), bytes.size() - 1, "cut.vsc"));
    ASSERT_EQ(target.GetChannelCount(), 1);
    EXPECT_STREQ(target.GetChannel(0)->GetChannelName(), "kept");
    ASSERT_TRUE(target.LoadFromMemory(bytes.data(), bytes.size(), "whole.vsc"));
    EXPECT_EQ(target.GetChannelCount(), 3);
    target.Clear();
    EXPECT_EQ(target.GetChannelCount(), 0);
    // Both Save calls run before the load starts, and their temporaries live until the whole
    // expression ends, so the pointer stays valid. A scene with no channels is a complete file as
    // well.
    EXPECT_TRUE(target.LoadFromMemory(Save(target).data(), Save(target).size(), "empty.vsc"));
}

TEST_F(SceneTest, UnknownTypeIsKeptByteIdentically) {
    // A scene made where a "Gone" type existed, loaded where it does not.
    std::vector<std::uint8_t> original;
    {
        EngineInterface other;
        other.SetPluginSearchPath({});
        // Everything in this block is destroyed at its closing brace, scene first and engine last,
        // so nothing but the bytes in original reaches the load below.
        EngineBinding otherBind(&other);
        ChannelType gone;
        gone.SetName("Gone");
        gone.typeGUID = kGone;
        gone.baseTypeGUID = kNode;  // so node links accept it
        other.RegisterType(
            gone, [] { return new Node; }, "built-in");
        // Copies the fixture's own description of Node, so both engines agree on that type and
        // differ in kGone alone.
        ChannelType node = *engine.FindType(kNode);
        other.RegisterType(
            node, [] { return new Node; }, "built-in");
        Scene scene(&other);
        auto* root = static_cast<Node*>(scene.CreateChannel(kNode));
        // The cast works in this engine because its kGone factory also returns a Node. After the
        // reload the same channel is an UnknownChannel, which is why the later cast is a
        // dynamic_cast.
        auto* lost = static_cast<Node*>(scene.CreateChannel(kGone));
        auto* child = static_cast<Node*>(scene.CreateChannel(kNode));
        lost->value = 77;
        lost->SetChannelName("lost");
        ASSERT_TRUE(root->SetChild(lost, 1, -1));   // unknown channel as a child
        ASSERT_TRUE(lost->SetChild(child, 1, -1));  // and as a parent, past its empty fixed slot
        ASSERT_TRUE(scene.SaveToMemory(original));
    }
    Scene scene(&engine);
    auto result = scene.LoadFromMemory(original.data(), original.size(), "old.vsc");
    ASSERT_TRUE(result) << result.error;
    // The load succeeds with a warning: an unknown type costs the live behaviour of one channel,
    // not the scene.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_THAT(result.warnings[0], HasSubstr("old.vsc: channel 1 (type " + velmora::FormatGuid(kGone)));
    EXPECT_THAT(result.warnings[0], HasSubstr("placeholder"));
    auto* lost = dynamic_cast<UnknownChannel*>(scene.GetChannel(1));
    ASSERT_NE(lost, nullptr);
    EXPECT_STREQ(lost->GetChannelName(), "lost");
    EXPECT_EQ(lost->GetSavedType(), kGone);
    EXPECT_EQ(lost->GetSavedBaseType(), kNode);
    // It is no node: the root's node link stays empty for live code.
    EXPECT_EQ(lost->GetChannelType()->typeGUID, velmora::kPlaceholderType);
    EXPECT_EQ(lost->GetChannelFromChannel(kNode), nullptr);
    EXPECT_EQ(lost->GetChannelFromChannel(kGone), nullptr);
    EXPECT_FALSE(engine.IsTypeOf(lost->GetChannelType()->typeGUID, kNode));
    Orn_Channel* root = scene.GetChannel(0);
    // Position 0 of link 1 and flat position 1 are the same slot, asked for in two ways; neither
    // may hand out the placeholder.
    EXPECT_EQ(root->GetChildFromLinkPosition(1, 0), nullptr);
    EXPECT_EQ(root->GetChild(1), nullptr);
    // The slot is still counted and still belongs to link 1, so the positions after it would not
    // shift.
    EXPECT_EQ(root->GetChildLink(1), 1);
    EXPECT_FALSE(root->LinkAccepts(1, lost));
    // The other direction is live: the placeholder returns its own child, at flat 1 behind the
    // empty fixed slot, exactly as it was linked before saving.
    EXPECT_EQ(lost->GetChild(1), scene.GetChannel(2));
    EXPECT_EQ(lost->GetSavedLink(1), 1);
    // The compared bytes include the value 77, which this engine has no class to interpret, so the
    // placeholder must carry the record through unread.
    EXPECT_EQ(Save(scene), original) << "nothing lost";

    // Still identical after the scene around it changed.
    Orn_Channel* added = scene.CreateChannel(kNode);
    ASSERT_TRUE(scene.RemoveChannel(added));
    EXPECT_EQ(Save(scene), original);
}

TEST_F(SceneTest, RefusedRecordIsKeptAsAPlaceholder) {
    Scene scene(&engine);
    Build(scene);
    // Index 1 is a. Its type is known and its record is well formed, so the one reason for a
    // placeholder here is that LoadChannel returns false.
    static_cast<Node*>(scene.GetChannel(1))->poison = true;
    const auto bytes = Save(scene);
    Scene loaded(&engine);
    auto result = loaded.LoadFromMemory(bytes.data(), bytes.size(), "poison.vsc");
    ASSERT_TRUE(result) << result.error;
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_THAT(result.warnings[0], HasSubstr("channel 1"));
    EXPECT_THAT(result.warnings[0], HasSubstr("refused"));
    EXPECT_NE(dynamic_cast<UnknownChannel*>(loaded.GetChannel(1)), nullptr);
    EXPECT_EQ(loaded.GetChannel(0)->GetChild(0), nullptr) << "links to it are kept for saving only";
    EXPECT_EQ(loaded.GetChannel(1)->GetChild(1), loaded.GetChannel(2)) << "its own links are kept";
    EXPECT_EQ(Save(loaded), bytes);

    // Live code that fills the slot replaces the kept link.
    Node* fresh = AddNode(loaded, 5, "fresh");
    // The slot looks empty to live code although a link to the placeholder is kept for it. A save
    // has to prefer the live child over the kept one.
    ASSERT_TRUE(loaded.GetChannel(0)->SetChild(fresh, 0, 0));
    Scene again(&engine);
    const auto edited = Save(loaded);
    ASSERT_TRUE(again.LoadFromMemory(edited.data(), edited.size()));
    EXPECT_STREQ(again.GetChannel(0)->GetChild(0)->GetChannelName(), "fresh");

    // Destroying the placeholder drops the kept link, safely.
    ASSERT_TRUE(loaded.RemoveChannel(loaded.GetChannel(1)));
    EXPECT_TRUE(Save(loaded).size() > 0);
}

TEST_F(SceneTest, EveryTruncationFailsWithFileAndOffset) {
    Scene scene(&engine);
    Build(scene);
    const auto bytes = Save(scene);
    const auto path = dir / "cut.vsc";
    // Starts at 0, so the empty file counts as a truncation too, and stops one byte before the
    // full size.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        WriteFile(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        Scene target(&engine);
        auto result = target.Load(path.string());
        ASSERT_FALSE(result) << "cut at " << cut;
        EXPECT_THAT(result.error, HasSubstr(path.string() + ": offset ")) << cut;
        EXPECT_EQ(target.GetChannelCount(), 0) << cut;
    }
    // Channels created before the cut was noticed must be destroyed by the failing load, not
    // handed to the engine.
    EXPECT_EQ(engine.GetChannelCount(), 0u) << "nothing left behind";
    WriteFile(path, bytes);
    // Loading the full bytes from the same path shows that the failures above came from the cuts
    // and not from the path or the data.
    Scene whole(&engine);
    EXPECT_TRUE(whole.Load(path.string()));
}

TEST_F(SceneTest, CorruptedFilesNameTheProblem) {
    Scene scene(&engine);
    Build(scene);
    const auto good = Save(scene);
    // Offsets of the parts: the header chunk (16 bytes), then the channels.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> with) {
        auto bytes = good;
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    // Counted from the end because channel records vary in length. The table has 3 slots of root
    // and 2 of a, empty ones included, at 16 bytes each: 80 bytes plus two 8-byte pieces puts the
    // chunk 96 bytes before the end.
    const std::size_t linksAt = good.size() - 8 - (3 + 2) * 16 - 8;  // SCLK header; SEND is 8 bytes
    ASSERT_EQ(std::memcmp(good.data() + linksAt, "SCLK", 4), 0);
    const std::size_t table = linksAt + 8;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    // Table entries start with the parent index, then the flat position at byte 4, and end with
    // the child index at byte 12. With three channels, child 3 is the first index out of range.
    // Setting entry 4's parent to 0 places it behind entry 3 of parent 1, which breaks the
    // ascending order.
    const std::vector<Case> cases = {
        {"magic", patched(0, {'N', 'O', 'P', 'E'}), "offset 0: not a Velmora scene file"},
        {"version", patched(8, {9, 0, 0, 0}), "offset 8: scene format version 9 is not supported"},
        {"count", patched(12, {0xFF, 0xFF, 0xFF, 0x0F}), "offset 12: the header announces 268435455 channels"},
        {"fewer channels", patched(12, {2, 0, 0, 0}), "expected the link table (chunk 'SCLK'), found chunk 'SCCH'"},
        {"block size", patched(20, {0xF0, 0xFF, 0xFF, 0x7F}), "offset 16: chunk 'SCCH' announces"},
        {"parent", patched(table, {7, 0, 0, 0}), "link table entry 0: parent index out of range"},
        {"child", patched(table + 12, {3, 0, 0, 0}), "link table entry 0: child index out of range"},
        {"position", patched(table + 4, {5, 0, 0, 0}), "expected flat position 0"},
        {"order", patched(table + 4 * 16, {0, 0, 0, 0}), "entries out of order"},
        {"trailing", trailing, "1 bytes of unexpected data after the end"},
    };
    for (const auto& c : cases) {
        Scene target(&engine);
        auto result = target.LoadFromMemory(c.bytes.data(), c.bytes.size(), "bad.vsc");
        EXPECT_FALSE(result) << c.name;
        EXPECT_THAT(result.error, HasSubstr("bad.vsc: offset ")) << c.name;
        EXPECT_THAT(result.error, HasSubstr(c.message)) << c.name;
    }
}

TEST_F(SceneTest, LinkThatWouldMakeACycleIsLeftEmpty) {
    Scene scene(&engine);
    Build(scene);
    const auto good = Save(scene);
    // Build's link table: root's slots 0..2 (entries 0..2), then a's slots
    // 0..1 (entries 3, 4); the child index is the last field of an entry.
    const std::size_t table = good.size() - 8 - (3 + 2) * 16;
    ASSERT_EQ(std::memcmp(good.data() + table - 8, "SCLK", 4), 0);
    // Takes the bytes by value, so the source stays unchanged. A child of -1 writes an empty
    // position, which the last check below uses.
    auto linkTo = [&](std::vector<std::uint8_t> bytes, int entry, std::int32_t child) {
        std::memcpy(bytes.data() + table + static_cast<std::size_t>(entry) * 16 + 12, &child, 4);
        return bytes;
    };
    // The same with a of a type no plug-in knows (its chunk follows root's).
    auto unknownA = [&](std::vector<std::uint8_t> bytes) {
        std::uint32_t rootSize;
        std::memcpy(&rootSize, bytes.data() + 16 + 4, 4);
        // Skips the 16-byte header chunk, then root's 8 bytes of tag and size and its payload. The
        // type GUID is the first field of a channel's payload, hence the further 8 bytes when it
        // is overwritten.
        const std::size_t aChunk = 16 + 8 + rootSize;
        EXPECT_EQ(std::memcmp(bytes.data() + aChunk, "SCCH", 4), 0);
        velmora::GuidToBytes(kGone, bytes.data() + aChunk + 8);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int entry, parent, position;
        std::size_t warnings;
    };
    // The last case has two warnings, one for the placeholder and one for the cycle. Root's link
    // to that placeholder is not visible to live code, yet it still counts when cycles are looked
    // for.
    const std::vector<Case> cases = {
        {"root linked to itself", linkTo(good, 0, 0), 0, 0, 0, 1},
        {"a linked to root, which holds a", linkTo(good, 3, 0), 3, 1, 0, 1},
        {"a linked to itself at its open link", linkTo(good, 4, 1), 4, 1, 1, 1},
        {"a placeholder linked to root, which holds it", unknownA(linkTo(good, 3, 0)), 3, 1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene target(&engine);
        auto result = target.LoadFromMemory(c.bytes.data(), c.bytes.size(), "cycle.vsc");
        ASSERT_TRUE(result) << result.error;
        ASSERT_EQ(result.warnings.size(), c.warnings);
        // The cycle warning is the last one, since links are connected after the channels have
        // been created.
        const std::string& warning = result.warnings.back();
        EXPECT_THAT(warning, HasSubstr("cycle.vsc: channel " + std::to_string(c.parent)));
        EXPECT_THAT(warning, HasSubstr("the child at position " + std::to_string(c.position)));
        EXPECT_THAT(warning, HasSubstr("would make a cycle of links; the position is left empty"));
        ASSERT_EQ(target.GetChannelCount(), 3);
        EXPECT_EQ(target.GetChannel(c.parent)->GetChild(c.position), nullptr);
        // Saved again: the file as it was, with that one position empty.
        EXPECT_EQ(Save(target), linkTo(c.bytes, c.entry, -1));
    }
}

TEST_F(SceneTest, FailedSaveLeavesTheOldFile) {
    const auto path = dir / "keep.vsc";
    Scene scene(&engine);
    Build(scene);
    ASSERT_TRUE(scene.Save(path.string()));
    const auto before = ReadFile(path);

    static_cast<Node*>(scene.GetChannel(1))->failSave = true;
    // Changes a channel that is saved before the failing one, so a file overwritten halfway would
    // differ from the earlier content.
    static_cast<Node*>(scene.GetChannel(0))->value = 1234;
    auto result = scene.Save(path.string());
    EXPECT_FALSE(result);
    EXPECT_THAT(result.error, HasSubstr(path.string()));
    EXPECT_THAT(result.error, HasSubstr("channel 1 ('a'"));
    EXPECT_THAT(result.error, HasSubstr("SaveChannel failed"));
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "no temporary file left";

    // Cleared again so that the missing folder is the one thing that can make the next save fail.
    static_cast<Node*>(scene.GetChannel(1))->failSave = false;
    result = scene.Save((dir / "missing" / "x.vsc").string());
    EXPECT_FALSE(result);
    EXPECT_THAT(result.error, HasSubstr("missing/x.vsc"));
    // The output vector is filled on success alone; a failing save must leave the caller's three
    // bytes in place.
    std::vector<std::uint8_t> memory = {1, 2, 3};
    static_cast<Node*>(scene.GetChannel(1))->failSave = true;
    EXPECT_FALSE(scene.SaveToMemory(memory));
    EXPECT_EQ(memory, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SceneTest, FileErrorsGiveTheReason) {
    Scene scene(&engine);
    Build(scene);
    fs::create_directories(dir / "folder");
    const auto folder = (dir / "folder").string();
    const auto missing = (dir / "missing.vsc").string();
    // The expected text is built with strerror at run time, so it matches the system's wording.
    // Unlike errors inside a file, these carry no offset.
    EXPECT_EQ(scene.Load(folder).error, folder + ": cannot open the file: " + std::strerror(EISDIR));
    EXPECT_EQ(scene.Load(missing).error, missing + ": cannot open the file: " + std::strerror(ENOENT));
    EXPECT_EQ(scene.Save(folder).error, folder + ": cannot create the file: " + std::strerror(EISDIR));
    EXPECT_EQ(scene.GetChannelCount(), 3) << "failed loads leave the scene";
}

TEST_F(SceneTest, LinksToChannelsOutsideTheSceneAreReported) {
    Scene scene(&engine);
    Node* root = AddNode(scene, 1, "root");
    // Made by the engine and not by the scene, so it has no index that the link table could refer
    // to. The save drops the link with a warning instead of failing.
    Orn_Channel* outside = engine.CreateChannelOfType(kNode, 0, 0);
    outside->SetChannelName("outside");
    ASSERT_TRUE(root->SetChild(outside, 1, -1));
    std::vector<std::uint8_t> bytes;
    auto result = scene.SaveToMemory(bytes);
    ASSERT_TRUE(result);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_THAT(result.warnings[0], HasSubstr("'outside'"));
    Scene loaded(&engine);
    ASSERT_TRUE(loaded.LoadFromMemory(bytes.data(), bytes.size()));
    // Two slots: the fixed one, which was empty from the start, and the open one that held the
    // outside channel.
    EXPECT_EQ(loaded.GetChannel(0)->GetChildCount(), 2) << "the slot stays, empty";
    EXPECT_EQ(loaded.GetChannel(0)->GetChild(1), nullptr);
}

}  // namespace
