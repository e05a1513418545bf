// Plug-ins end to end: found on the search path by their GUID file names,
// loaded, their channels created, linked, saved in a scene and loaded back;
// and every way a plug-in file can be broken.
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/engine/engine.h"
#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"
#include "tests/plugin/test_node.h"

using testing::HasSubstr;
using testplugin::GetValue;
using testplugin::SetValue;

namespace {

const std::string kGoodDir = VELMORA_TEST_PLUGIN_DIR;
const std::string kBrokenDir = VELMORA_BROKEN_PLUGIN_DIR;

// Gives the path at which the engine looks for a type's plug-in: the formatted GUID plus ".so", so
// kTestNodeType in the good folder ends in "/7E57C0DE-0001-4000-8000-000000000001.so". The tests
// compare it with the reported source, so it has to match the engine's own spelling exactly.
std::string PluginFile(const std::string& dir, const GUID& type) {
    return dir + "/" + velmora::FormatGuid(type) + ".so";
}

// GoogleTest builds a new fixture for each test, so every test starts with its own engine and no
// plug-in types registered in it. Tests that expect FindType to give null at first rely on this.
class PluginTest : public testing::Test {
protected:
    // Replaces the default search path, so tests using this engine don't depend on
    // VELMORA_PLUGIN_PATH.
    void SetUp() override {
        engine.SetPluginSearchPath({kGoodDir});
        engine.SetMessageSink([this](MessageLevel, const std::string& text) { messages.push_back(text); });
    }
    // Passes a null channel through without setting a value, which leaves it to the calling test
    // to assert on the result.
    Orn_Channel* NewNode(velmora::Scene& scene, int value) {
        Orn_Channel* node = scene.CreateChannel(testplugin::kTestNodeType);
        if (node) SetValue(node, value);
        return node;
    }

    EngineInterface engine;
    // Holds a pointer to the engine, so it must stay declared after it: members are built in order
    // of declaration and destroyed in reverse.
    EngineBinding bind{&engine};
    std::vector<std::string> messages;
};

TEST_F(PluginTest, ChannelOfAPluginTypeLoadsThePluginOnDemand) {
    // FindType only looks up what is registered and loads nothing. The null here shows that it is
    // the creation below that brings the plug-in in.
    EXPECT_EQ(engine.FindType(testplugin::kTestNodeType), nullptr);
    Orn_Channel* node = engine.CreateChannelOfType(testplugin::kTestNodeType, 0, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetChannelType()->typeGUID, testplugin::kTestNodeType);
    EXPECT_STREQ(node->GetChannelName(), "TestNode");
    EXPECT_EQ(node->engineInterface, &engine);
    EXPECT_TRUE(engine.OwnsChannel(node));

    // Without this flag the test would pass when the type is absent from the list, because the
    // expectations inside the loop would never run.
    bool listed = false;
    for (const auto& info : engine.GetTypes())
        if (info.record.typeGUID == testplugin::kTestNodeType) {
            listed = true;
            EXPECT_EQ(info.source, PluginFile(kGoodDir, testplugin::kTestNodeType));
            EXPECT_STREQ(info.record.name, "TestNode");
        }
    EXPECT_TRUE(listed);
}

TEST_F(PluginTest, LoadAllPluginsLoadsEveryGuidFileOfTheSearchPath) {
    std::vector<std::string> errors;
    EXPECT_EQ(engine.LoadAllPlugins(&errors), 2);
    EXPECT_THAT(errors, testing::IsEmpty());
    EXPECT_NE(engine.FindType(testplugin::kTestNodeType), nullptr);
    EXPECT_NE(engine.FindType(testplugin::kTestLeafType), nullptr);
    // The leaf type derives from the node type, which is what lets links typed for TestNode accept
    // a TestLeaf.
    EXPECT_TRUE(engine.IsTypeOf(testplugin::kTestLeafType, testplugin::kTestNodeType));
    // The return value counts newly loaded plug-ins, not known types, so a repeat call gives 0
    // while both types stay registered.
    EXPECT_EQ(engine.LoadAllPlugins(&errors), 0) << "nothing new the second time";
}

TEST_F(PluginTest, SearchPathComesFromTheEnvironmentFirst) {
    // The suite runs with VELMORA_PLUGIN_PATH set to the build tree's plug-in folder.
    const char* env = std::getenv("VELMORA_PLUGIN_PATH");
    if (!env) GTEST_SKIP() << "VELMORA_PLUGIN_PATH not set";
    // A separate engine is needed because SetUp has already overwritten the search path of the
    // fixture's engine.
    EngineInterface fresh;
    auto path = fresh.GetPluginSearchPath();
    ASSERT_GE(path.size(), 2u);
    // Only the first entry of the colon-separated variable is compared: "/a:/b" gives "/a".
    // Without a colon, find returns npos and substr keeps the whole string.
    EXPECT_EQ(path.front(), std::string(env).substr(0, std::string(env).find(':')));
    EXPECT_EQ(path.back(), VELMORA_PLUGIN_BUILD_DIR) << "the build tree keeps the installed layout";
}

TEST_F(PluginTest, BrokenPluginsGiveClearErrors) {
    struct Case {
        std::string path;
        std::vector<std::string> expected;
    };
    // Each row pairs a path with texts that must all appear in the error. The rows cover an absent
    // file, a missing entry point, a type record that disagrees with the file name, an unloadable
    // file, a name that is no GUID and a wrong extension.
    const std::vector<Case> cases = {
        {kBrokenDir + "/7E57C0DE-00FF-4000-8000-0000000000FF.so", {"cannot load", "No such file"}},
        {PluginFile(kBrokenDir, testplugin::kNoInitType), {"missing symbol InitDLL", "undefined symbol: InitDLL"}},
        {PluginFile(kBrokenDir, testplugin::kWrongGuidType),
         {"its type record names " + velmora::FormatGuid(testplugin::kTestNodeType), "not the file's GUID"}},
        {PluginFile(kBrokenDir, testplugin::kGarbageType), {"cannot load"}},
        {kBrokenDir + "/not-a-guid.so", {"not a type GUID"}},
        {kBrokenDir + "/7E57C0DE-0001-4000-8000-000000000001.dll", {"<GUID>.so"}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(engine.LoadPluginFile(c.path, &error)) << c.path;
        EXPECT_THAT(error, HasSubstr(c.path));
        for (const auto& text : c.expected) EXPECT_THAT(error, HasSubstr(text)) << c.path;
    }
    // The wrong-GUID plug-in registered nothing under either GUID.
    EXPECT_EQ(engine.FindType(testplugin::kWrongGuidType), nullptr);
    // This check works only because no earlier step in the test loads the good TestNode plug-in,
    // which would register the same GUID.
    EXPECT_EQ(engine.FindType(testplugin::kTestNodeType), nullptr);
}

TEST_F(PluginTest, BrokenPluginsOnTheSearchPath) {
    engine.SetPluginSearchPath({kBrokenDir});
    std::string error;
    EXPECT_FALSE(engine.LoadPluginForType(testplugin::kTestNodeType, &error));
    EXPECT_THAT(error, HasSubstr("no plug-in 7E57C0DE-0001-4000-8000-000000000001.so on the search path"));
    EXPECT_THAT(error, HasSubstr(kBrokenDir));
    // Here a file for the type does exist, but it lacks InitDLL, so creation yields null just as
    // it does for a type with no file.
    EXPECT_EQ(engine.CreateChannelOfType(testplugin::kNoInitType, 0, 0), nullptr);

    std::vector<std::string> errors;
    EXPECT_EQ(engine.LoadAllPlugins(&errors), 0);
    // One error for each broken file with a GUID name: no InitDLL, wrong GUID and garbage. A new
    // broken plug-in with such a name in this folder changes the count.
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_TRUE(engine.GetTypes().empty() || engine.FindType(testplugin::kNoInitType) == nullptr);
}

TEST_F(PluginTest, PluginLinkDeclaredBeyondTheAnnouncedCountIsUsable) {
    Orn_Channel* parent = engine.CreateChannelOfType(testplugin::kTestNodeType, 0, 0);
    Orn_Channel* leaf = engine.CreateChannelOfType(testplugin::kTestLeafType, 0, 0);
    Orn_Channel* other = engine.CreateChannelOfType(testplugin::kTestNodeType, 0, 0);
    ASSERT_TRUE(parent && leaf && other);
    ASSERT_EQ(parent->GetChildCreationCount(), 2);
    // TestLeaf is accepted by the TestNode-typed links through its base type.
    EXPECT_TRUE(parent->SetChild(leaf, 1, -1));
    // Filled after the open link on purpose: flat position 0 stays reserved for the fixed link, so
    // this child still becomes GetChild(0) although the leaf was attached earlier.
    EXPECT_TRUE(parent->SetChild(other, 0, 0));
    EXPECT_EQ(parent->GetChildFromLinkPosition(1, 0), leaf);
    EXPECT_EQ(parent->GetChildFromLinkPosition(0, 0), other);
    EXPECT_EQ(parent->GetChild(0), other);
}

TEST_F(PluginTest, SceneOfPluginChannelsRoundTripsThroughAFile) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path = testing::TempDir() + "velmora_plugin_scene_" + std::to_string(getpid()) + ".vsc";
    std::vector<std::uint8_t> saved;
    {
        // The scene lives in an inner block, so it is gone before the file is loaded; only the
        // file and the saved bytes carry over.
        velmora::Scene scene(&engine);
        Orn_Channel* root = NewNode(scene, 7);
        Orn_Channel* first = NewNode(scene, 11);
        Orn_Channel* a = NewNode(scene, 21);
        Orn_Channel* leaf = scene.CreateChannel(testplugin::kTestLeafType);
        ASSERT_TRUE(root && first && a && leaf);
        root->SetChannelName("root");
        leaf->SetChannelName("leaf");
        // The open link skips flat 0, which the fixed "First" link holds;
        // root's flat 0 stays empty and the scene keeps it so.
        ASSERT_TRUE(root->SetChild(a, 1, -1));     // flat 1
        ASSERT_TRUE(root->SetChild(leaf, 1, -1));  // flat 2
        // The leaf now has two parents, yet it must be saved once: the loaded scene has four
        // channels, and both parents point to the same one.
        ASSERT_TRUE(first->SetChild(leaf, 0, 0));  // fixed link of another parent
        // The count includes the empty fixed slot: flat 0 is null, flat 1 is a and flat 2 is the
        // leaf, which makes 3 with only two children attached.
        ASSERT_EQ(root->GetChildCount(), 3);
        EXPECT_EQ(root->GetChild(0), nullptr);
        auto result = scene.Save(path);
        ASSERT_TRUE(result) << result.error;
        EXPECT_THAT(result.warnings, testing::IsEmpty());
        ASSERT_TRUE(scene.SaveToMemory(saved));
    }

    // A second engine starts without the plug-in types, so loading the scene has to find them
    // again through the GUIDs stored in it.
    EngineInterface other;
    other.SetPluginSearchPath({kGoodDir});
    EngineBinding otherBind(&other);
    velmora::Scene loaded(&other);
    auto result = loaded.Load(path);
    ASSERT_TRUE(result) << result.error;
    EXPECT_THAT(result.warnings, testing::IsEmpty());
    ASSERT_EQ(loaded.GetChannelCount(), 4);
    // Channels come back in the order they were created, so the indexes 0 to 3 stand for root,
    // first, a and leaf.
    auto* root = loaded.GetChannel(0);
    auto* first = loaded.GetChannel(1);
    auto* a = loaded.GetChannel(2);
    Orn_Channel* leaf = loaded.GetChannel(3);
    EXPECT_EQ(root->GetChannelType()->typeGUID, testplugin::kTestNodeType);
    EXPECT_EQ(leaf->GetChannelType()->typeGUID, testplugin::kTestLeafType);
    EXPECT_STREQ(root->GetChannelName(), "root");
    EXPECT_STREQ(leaf->GetChannelName(), "leaf");
    EXPECT_EQ(GetValue(root), 7);
    EXPECT_EQ(GetValue(first), 11);
    EXPECT_EQ(GetValue(a), 21);
    EXPECT_EQ(root->engineInterface, &other);
    EXPECT_EQ(root->GetChildFromLinkPosition(1, 0), a);
    // Positions within a link count from 0 apart from the flat index: position 1 of link 1 is flat
    // child 2.
    EXPECT_EQ(root->GetChildFromLinkPosition(1, 1), leaf);
    EXPECT_EQ(root->GetChildCount(), 3);
    EXPECT_EQ(root->GetChild(0), nullptr);
    EXPECT_EQ(root->GetChild(1), a);
    EXPECT_EQ(root->GetChildLink(2), 1);
    EXPECT_EQ(first->GetChild(0), leaf);
    EXPECT_EQ(first->GetChildLink(0), 0);

    std::vector<std::uint8_t> again;
    ASSERT_TRUE(loaded.SaveToMemory(again));
    // Comparing whole buffers also catches changes that the single checks above don't look at, and
    // it requires saving to be deterministic.
    EXPECT_EQ(again, saved);
    std::filesystem::remove(path);
}

TEST_F(PluginTest, SceneWithAMissingPluginKeepsItsChannels) {
    std::vector<std::uint8_t> saved;
    {
        velmora::Scene scene(&engine);
        Orn_Channel* root = NewNode(scene, 1);
        Orn_Channel* child = NewNode(scene, 2);
        ASSERT_TRUE(root->SetChild(child, 1, -1));
        ASSERT_TRUE(scene.SaveToMemory(saved));
    }
    EngineInterface bare;  // finds no plug-ins at all
    bare.SetPluginSearchPath({});
    bare.SetMessageSink([](MessageLevel, const std::string&) {});
    EngineBinding bareBind(&bare);
    velmora::Scene loaded(&bare);
    auto result = loaded.LoadFromMemory(saved.data(), saved.size(), "plugins.vsc");
    ASSERT_TRUE(result) << result.error;
    // There is one warning per channel, not per type: both channels share the same missing
    // plug-in.
    ASSERT_EQ(result.warnings.size(), 2u);
    EXPECT_THAT(result.warnings[0], HasSubstr("7E57C0DE-0001-4000-8000-000000000001"));
    EXPECT_THAT(result.warnings[0], HasSubstr("no plug-in"));
    auto* unknown = dynamic_cast<velmora::UnknownChannel*>(loaded.GetChannel(0));
    ASSERT_NE(unknown, nullptr);
    // The test never set this name. It is the type's default, stored in the scene, so it survives
    // without the plug-in that supplied it.
    EXPECT_STREQ(unknown->GetChannelName(), "TestNode");
    EXPECT_EQ(unknown->GetChild(0), nullptr);  // flat 0 is the fixed link's, empty
    EXPECT_EQ(unknown->GetChild(1), loaded.GetChannel(1));
    // The argument is the flat child index and the result is the link number, so the child at flat
    // 1 still belongs to link 1.
    EXPECT_EQ(unknown->GetSavedLink(1), 1);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(loaded.SaveToMemory(again));
    // The placeholders must write back everything they read, including the node values 1 and 2
    // that this engine has no plug-in to interpret. Otherwise saving a scene without its plug-ins
    // would lose data.
    EXPECT_EQ(again, saved);
}

}  // namespace
