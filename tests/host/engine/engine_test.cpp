/*
 * Tests EngineInterface through the channels it makes: type registration, creation, sharing,
 * ownership, messages, frame counting and shutdown. The fixture gives each test a fresh engine
 * with two registered types, whose channels write to file-level globals as they die, so a test can
 * check how many were destroyed and in what order. Ownership is the recurring subject: a channel
 * belongs to the engine until it is released or a group takes it, and it must be destroyed exactly
 * once whichever side goes first. The last test leaves the fixture aside and starts engines on
 * several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/engine/engine.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

namespace {

constexpr GUID kPlain = velmora::MakeGuid("B0000000-0000-4000-8000-000000000001");
constexpr GUID kOwner = velmora::MakeGuid("B0000000-0000-4000-8000-000000000002");
constexpr GUID kUnknown = velmora::MakeGuid("B0000000-0000-4000-8000-0000000000FF");

// Counts destructions; an owner destroys the channel it made after itself.
int g_destroyed = 0;
// Channel names in the order their destructors ran. The name is read at destruction, so a test
// that checks the order has to name its channels before that.
std::vector<std::string> g_order;

struct Probe : Orn_Channel {
    ~Probe() override {
        ++g_destroyed;
        g_order.push_back(GetChannelName());
    }
};

// A channel that makes a second one while it is being constructed. It works only inside a factory
// call: the current engine must be the one making it, and the plain type must already be
// registered there, because the result is used without a null check.
struct Owner : Probe {
    Owner() {
        owned = EngineInterface::Current()->CreateChannelOfType(kPlain, 0, 0);
        owned->SetChannelName("owned");
    }
    // Goes through the channel's own engine, so it does not matter which engine is current when
    // the owner dies. This body runs before ~Probe, which is why the owned name is recorded ahead
    // of the owner's.
    ~Owner() override { engineInterface->DestroyChannel(owned); }
    Orn_Channel* owned;
};

class EngineTest : public testing::Test {
protected:
    // Channels left over by a test die with its fixture, after the test body, and still add to the
    // globals. They are therefore cleared here, at the start, and not at the end of a test.
    void SetUp() override {
        g_destroyed = 0;
        g_order.clear();
        engine = std::make_unique<EngineInterface>();
        engine->SetPluginSearchPath({});
        engine->SetMessageSink(
            [this](MessageLevel level, const std::string& text) { messages.emplace_back(level, text); });
        Register("Plain", kPlain, [] { return static_cast<Orn_Channel*>(new Probe); });
        Register("Owner", kOwner, [] { return static_cast<Orn_Channel*>(new Owner); });
    }
    // The type is its own base, so the record refers to no other type. The assertion only leaves
    // this helper, but a fatal failure during SetUp makes gtest skip the test body.
    void Register(const char* name, const GUID& type, ChannelFactory factory) {
        ChannelType record;
        record.SetName(name);
        record.typeGUID = type;
        record.baseTypeGUID = type;
        ASSERT_TRUE(engine->RegisterType(record, std::move(factory), "built-in"));
    }

    std::unique_ptr<EngineInterface> engine;
    std::vector<std::pair<MessageLevel, std::string>> messages;
};

TEST_F(EngineTest, CreatesChannelsOfKnownTypesOnly) {
    Orn_Channel* channel = engine->CreateChannelOfType(kPlain, 0, 0);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetChannelType()->typeGUID, kPlain);
    EXPECT_STREQ(channel->GetChannelType()->name, "Plain");
    EXPECT_EQ(channel->engineInterface, engine.get());
    EXPECT_TRUE(engine->OwnsChannel(channel));
    EXPECT_EQ(engine->CreateChannelOfType(kUnknown, 0, 0), nullptr);
    // Still 1: the failed creation just above left nothing behind in the engine.
    EXPECT_EQ(engine->GetChannelCount(), 1u);

    ChannelType again;
    again.typeGUID = kPlain;
    EXPECT_FALSE(engine->RegisterType(
        again, [] { return new Orn_Channel; }, "x"))
        << "GUID already known";
    // A default record together with a null factory: this shows that the pair is refused, not
    // which half decides it.
    EXPECT_FALSE(engine->RegisterType(ChannelType(), nullptr, "x"));
    EXPECT_EQ(engine->FindType(kUnknown), nullptr);
    ASSERT_NE(engine->FindType(kPlain), nullptr);
}

TEST_F(EngineTest, TypeAncestryStopsOnCycles) {
    const GUID a = velmora::MakeGuid("B0000000-0000-4000-8000-0000000000A1");
    const GUID b = velmora::MakeGuid("B0000000-0000-4000-8000-0000000000A2");
    ChannelType ra, rb;
    ra.typeGUID = a;
    ra.baseTypeGUID = b;
    rb.typeGUID = b;
    rb.baseTypeGUID = a;
    // The base of the first record is not registered yet at this point. With two types that name
    // each other, one of them has to come first.
    engine->RegisterType(
        ra, [] { return new Orn_Channel; }, "x");
    engine->RegisterType(
        rb, [] { return new Orn_Channel; }, "x");
    EXPECT_TRUE(engine->IsTypeOf(a, b));
    EXPECT_TRUE(engine->IsTypeOf(b, a));
    // The case that could run forever: the walk goes from a to b and back to a without meeting
    // kPlain, so it has to notice the repeat and answer false.
    EXPECT_FALSE(engine->IsTypeOf(a, kPlain));
}

TEST_F(EngineTest, SharedChannelIsOnePerTypeAndName) {
    Orn_Channel* tick = engine->GetSharedChannel(kPlain, "UniqueTickCountA22AAF127B3AF13");
    ASSERT_NE(tick, nullptr);
    EXPECT_STREQ(tick->GetChannelName(), "UniqueTickCountA22AAF127B3AF13");
    EXPECT_EQ(engine->GetSharedChannel(kPlain, "UniqueTickCountA22AAF127B3AF13"), tick);
    EXPECT_NE(engine->GetSharedChannel(kPlain, "other"), tick);
    EXPECT_EQ(engine->GetSharedChannel(kUnknown, "UniqueTickCountA22AAF127B3AF13"), nullptr);
    EXPECT_TRUE(engine->OwnsChannel(tick));
    engine->DestroyChannel(tick);
    // The old pointer is dangling now. The new one is checked only for not being null, since an
    // allocator may hand out the same address again and a comparison with the old pointer would
    // prove nothing.
    Orn_Channel* fresh = engine->GetSharedChannel(kPlain, "UniqueTickCountA22AAF127B3AF13");
    ASSERT_NE(fresh, nullptr) << "a destroyed shared channel is made again";
    EXPECT_EQ(engine->GetSharedChannel(kPlain, "UniqueTickCountA22AAF127B3AF13"), fresh);
}

// The shared channel is one per engine whoever holds it: a group that takes
// it over does not make the engine hand out a second one, and a destroyed one
// is made again.
TEST_F(EngineTest, SharedChannelStaysOneWhenAGroupHoldsIt) {
    const char* name = "UniqueTickCountA22AAF127B3AF13";
    Orn_Channel* tick = engine->GetSharedChannel(kPlain, name);
    ASSERT_NE(tick, nullptr);
    {
        Orn_ChannelGroup group(engine.get());
        group.AddChannel(tick);
        // Ownership has moved to the group, so the engine's count drops to 0, yet the lookup by
        // type and name must still find this channel.
        EXPECT_FALSE(engine->OwnsChannel(tick));
        EXPECT_EQ(engine->GetSharedChannel(kPlain, name), tick);
        EXPECT_EQ(engine->GetChannelCount(), 0u) << "no second channel made";
    }
    // The group's destructor has destroyed the first channel, so this call has to make a new one,
    // owned by the engine again.
    Orn_Channel* fresh = engine->GetSharedChannel(kPlain, name);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(engine->OwnsChannel(fresh));

    // A group that outlives the engine destroys its shared channel safely.
    auto group = std::make_unique<Orn_ChannelGroup>(engine.get());
    group->AddChannel(fresh);
    // The group holds the channel now, so the engine's shutdown must leave it alone. The total of
    // 2 at the end is the first shared channel plus this one, destroyed once.
    engine.reset();
    group.reset();
    EXPECT_EQ(g_destroyed, 2);
}

// The default search path: VELMORA_PLUGIN_PATH, then the folder beside the
// library, velmora/plugins; the build tree keeps that layout, so its library
// finds the build tree's plug-ins there (and names no folder of its own).
TEST_F(EngineTest, PluginSearchPathIsTheVariableThenTheInstallFolder) {
    const char* set = std::getenv("VELMORA_PLUGIN_PATH");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv. Afterwards the
    // pointer only tells whether the variable was set at all.
    const std::string saved = set ? set : "";
    struct Case {
        const char* variable;  // null: unset
        std::vector<std::string> first;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/a::/b", {"/a", "/b"}},
        {"/only", {"/only"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        if (c.variable) setenv("VELMORA_PLUGIN_PATH", c.variable, 1);
        else unsetenv("VELMORA_PLUGIN_PATH");
        // A new engine is needed for each case, as the fixture's engine had its search path
        // replaced by an empty one.
        EngineInterface fresh;
        const auto path = fresh.GetPluginSearchPath();
        // Must hold before the iterator arithmetic below, which needs a path that is not empty.
        // For "/a::/b" the empty entry is dropped, giving 2 folders plus the install folder, so 3.
        ASSERT_EQ(path.size(), c.first.size() + 1);
        EXPECT_EQ(std::vector<std::string>(path.begin(), path.end() - 1), c.first);
        EXPECT_EQ(path.back(), VELMORA_PLUGIN_BUILD_DIR);
    }
    if (set) setenv("VELMORA_PLUGIN_PATH", saved.c_str(), 1);
    else unsetenv("VELMORA_PLUGIN_PATH");
}

TEST_F(EngineTest, MessageFunctorsGoToTheSink) {
    engine->debugMessage("WHAT THE FUCK!!!!111");
    engine->noticeMessage("frames", 12);
    engine->warningMessage(nullptr);
    // The match is exact and in order, so it also shows that nothing else was reported. Text and
    // number are joined by a space, and a null text still yields a message, an empty one.
    EXPECT_THAT(messages, ElementsAre(Pair(MessageLevel::Debug, "WHAT THE FUCK!!!!111"),
                                      Pair(MessageLevel::Notice, "frames 12"), Pair(MessageLevel::Warning, "")));
    EXPECT_STREQ(MessageLevelName(MessageLevel::Warning), "warning");
}

TEST_F(EngineTest, IgnoredChannelsAreNotCountedInTheTree) {
    Orn_Channel* a = engine->CreateChannelOfType(kPlain, 0, 0);
    engine->CreateChannelOfType(kPlain, 0, 0);
    // The flag affects the tree count alone: the engine still has 2 channels, of which 1 is
    // counted in the tree.
    channelInternal.SetIgnoreTreeCount(a, true);
    EXPECT_TRUE(channelInternal.GetIgnoreTreeCount(a));
    EXPECT_EQ(engine->GetChannelCount(), 2u);
    EXPECT_EQ(engine->CountTreeChannels(), 1u);
    channelInternal.SetIgnoreTreeCount(a, false);
    EXPECT_EQ(engine->CountTreeChannels(), 2u);
    channelInternal.SetIgnoreTreeCount(nullptr, true);  // harmless
}

TEST_F(EngineTest, ChannelsTakeTheCurrentEngine) {
    EngineInterface other;
    {
        EngineBinding bind(&other);
        EXPECT_EQ(EngineInterface::Current(), &other);
        Orn_Channel held;
        EXPECT_EQ(held.engineInterface, &other);
        // A factory runs with its engine bound, whatever is current outside.
        Orn_Channel* made = engine->CreateChannelOfType(kOwner, 0, 0);
        // The owner creates its channel through the current engine, so the engine of that inner
        // channel reveals which one was bound while the factory ran.
        EXPECT_EQ(static_cast<Owner*>(made)->owned->engineInterface, engine.get());
    }
    EngineBinding none(nullptr);
    Orn_Channel loose;
    EXPECT_EQ(loose.engineInterface, nullptr);
    EXPECT_FALSE(loose.CheckRenderCount()) << "no engine, no frames";
}

TEST_F(EngineTest, MessageBoxesAskTheAnswerer) {
    // Nobody to ask: Yes/No answers No, OK boxes OK, and the text is reported.
    EXPECT_EQ(engine->MessageBox("Rename bones?", "Reference Set", ORN_MB_YESNO), ORN_IDNO);
    EXPECT_EQ(engine->MessageBox("Motion doesn't fit", "Motion could not be imported", ORN_MB_OK | ORN_MB_ICONERROR),
              ORN_IDOK);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, MessageLevel::Warning);
    EXPECT_THAT(messages[0].second, HasSubstr("Reference Set: Rename bones?"));
    EXPECT_THAT(messages[0].second, HasSubstr("answered No"));
    EXPECT_THAT(messages[1].second, HasSubstr("Motion could not be imported: Motion doesn't fit"));

    std::vector<std::tuple<std::string, std::string, unsigned>> asked;
    // One answer for each of the four boxes below. The 42 is neither Yes nor No and must come out
    // as No, and the final Yes goes to an OK box, which must still return OK.
    std::vector<int> script = {ORN_IDYES, ORN_IDNO, 42, ORN_IDYES};
    // Takes its answers from the front of the script, so a fifth box would read an empty vector.
    // It refers to locals of this test and must not be called after the body ends.
    engine->SetMessageBoxAnswerer([&](const char* text, const char* caption, unsigned style) {
        asked.emplace_back(text, caption, style);
        int answer = script.front();
        script.erase(script.begin());
        return answer;
    });
    EXPECT_EQ(engine->MessageBox("a", "A", ORN_MB_YESNO | ORN_MB_ICONWARNING), ORN_IDYES);
    EXPECT_EQ(engine->MessageBox("b", "B", ORN_MB_YESNO), ORN_IDNO);
    EXPECT_EQ(engine->MessageBox("c", "C", ORN_MB_YESNO), ORN_IDNO) << "an odd answer is a No";
    EXPECT_EQ(engine->MessageBox(nullptr, nullptr, ORN_MB_OK), ORN_IDOK) << "an OK box answers OK";
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], std::make_tuple(std::string("a"), std::string("A"), ORN_MB_YESNO | ORN_MB_ICONWARNING));
    // The null text and caption reach the answerer as empty strings. It builds std::string objects
    // from them, which a null pointer would not allow.
    EXPECT_EQ(asked[3], std::make_tuple(std::string(""), std::string(""), ORN_MB_OK));
    EXPECT_EQ(messages.size(), 2u) << "answered boxes are not reported";
}

TEST_F(EngineTest, BeginFrameAdvancesTheRenderCount) {
    Orn_Channel* a = engine->CreateChannelOfType(kPlain, 0, 0);
    Orn_Channel* b = engine->CreateChannelOfType(kPlain, 0, 0);
    engine->BeginFrame(40);
    EXPECT_EQ(engine->GetFrameTicks(), 40u);
    // Asking changes the answer: the first call in a frame returns true and uses it up, until
    // BeginFrame moves the render count on.
    EXPECT_TRUE(a->CheckRenderCount());
    EXPECT_FALSE(a->CheckRenderCount()) << "only the first call in a frame";
    EXPECT_TRUE(b->CheckRenderCount()) << "each channel has its own first call";
    engine->BeginFrame(16);
    EXPECT_EQ(engine->GetRenderCount(), 2u);
    EXPECT_TRUE(a->CheckRenderCount());
    EXPECT_FALSE(a->CheckRenderCount());
}

TEST_F(EngineTest, ShutdownDestroysWhatIsLeftOldestFirst) {
    engine->CreateChannelOfType(kPlain, 0, 0)->SetChannelName("first");
    Orn_Channel* owner = engine->CreateChannelOfType(kOwner, 0, 0);
    owner->SetChannelName("owner");
    engine->CreateChannelOfType(kPlain, 0, 0)->SetChannelName("last");
    Orn_Channel* destroyed = engine->CreateChannelOfType(kPlain, 0, 0);
    destroyed->SetChannelName("early");
    engine->DestroyChannel(destroyed);
    Orn_Channel* released = engine->CreateChannelOfType(kPlain, 0, 0);
    released->SetChannelName("released");
    engine->ReleaseOwnership(released);
    EXPECT_FALSE(engine->OwnsChannel(released));
    // Six channels were made, counting the one inside the owner. One was destroyed and one
    // released, which leaves first, owner, owned and last.
    EXPECT_EQ(engine->GetChannelCount(), 4u);
    engine.reset();
    // The owner destroys its channel itself; nothing is destroyed twice.
    // (~Owner releases "owned" before its own base destructor records "owner".)
    EXPECT_THAT(g_order, ElementsAre("early", "first", "owned", "owner", "last"));
    EXPECT_EQ(EngineInterface::Current(), nullptr);
    // Released before the shutdown, so the engine did not touch it and its name is absent from the
    // list above. The test has to delete it.
    delete released;
}

// Called once for each engine, with that engine as its argument. Nothing here removes the provider
// again, so engines made later in the same program get this type too, and its GUID must stay
// unused by other tests.
void CountingProvider(EngineInterface& engine) {
    ChannelType record;
    record.SetName("Provided");
    record.typeGUID = velmora::MakeGuid("B0000000-0000-4000-8000-0000000000B1");
    record.baseTypeGUID = record.typeGUID;
    engine.RegisterType(
        record, [] { return new Orn_Channel; }, "built-in");
}

TEST_F(EngineTest, BuiltinProvidersRegisterInEveryEngine) {
    const GUID provided = velmora::MakeGuid("B0000000-0000-4000-8000-0000000000B1");
    // Makes the fixture's engine the current one, so that the immediate registration on the next
    // line reaches it and not some other engine.
    EngineBinding bind(engine.get());
    RegisterBuiltinTypeProvider(&CountingProvider);  // applied to the current engine at once
    EXPECT_NE(engine->FindType(provided), nullptr);
    EngineInterface later;
    ASSERT_NE(later.FindType(provided), nullptr);
    bool listed = false;
    // GUID and source have to match on the same entry, so a type listed under another source would
    // not count.
    for (const auto& info : later.GetTypes()) listed |= info.record.typeGUID == provided && info.source == "built-in";
    EXPECT_TRUE(listed);
}

}  // namespace

namespace {

// A group destroys each of its channels once, also when one member's
// destructor destroys another member.
// This program links libvelmora alone; every engine still knows the
// built-in types (the outside types and the X-file import).
TEST_F(EngineTest, BuiltinTypesWithoutLinkingTheirLibraries) {
    const GUID builtin[] = {velmora::MakeGuid("2F8B61D4-A9E3-4075-B6C2-E1D097A4F358"),   // X-file import
                            velmora::MakeGuid("9A5C3E17-D40B-4C86-A2F1-57E8B6D9C034"),   // interpolate set
                            velmora::MakeGuid("E1B5D872-06AF-4932-8C7D-F49A23E60B15")};  // skinned character
    for (const GUID& type : builtin) {
        SCOPED_TRACE(velmora::FormatGuid(type));
        EXPECT_NE(engine->FindType(type), nullptr);
        Orn_Channel* channel = engine->CreateChannelOfType(type, 0, 0);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetChannelType()->typeGUID, type);
        engine->DestroyChannel(channel);
    }
    // Unlike RegisterType, which returns false for a known GUID, repeating the whole built-in
    // registration counts as success.
    EXPECT_TRUE(velmora::RegisterBuiltinTypes(*engine)) << "again: nothing new, no failure";
    EXPECT_TRUE(messages.empty());
}

TEST_F(EngineTest, GroupDestroysEachChannelOnceWhenOneDestroysAnother) {
    {
        Orn_ChannelGroup group(engine.get());
        auto* owner = static_cast<Owner*>(engine->CreateChannelOfType(kOwner, 0, 0));
        owner->SetChannelName("owner");
        group.AddChannel(owner);
        // The group now holds both channels, but ~Owner still destroys this one through the
        // engine. The group must then forget it, or it would be deleted a second time.
        group.AddChannel(owner->owned);
        EXPECT_EQ(engine->GetChannelCount(), 0u);
    }
    EXPECT_THAT(g_order, ElementsAre("owned", "owner"));
}

// Assigning into an engine-owned channel keeps it bound to its engine, so its
// destruction still reaches the engine's bookkeeping (no second delete at shutdown).
TEST_F(EngineTest, AssigningIntoAnOwnedChannelKeepsItsEngine) {
    Orn_Channel* owned = engine->CreateChannelOfType(kPlain, 0, 0);
    Orn_Channel loose;
    // Cleared on purpose: if the assignment copied the engine pointer, the target would end up
    // with null and the check below would catch it.
    loose.engineInterface = nullptr;
    loose.SetChannelName("loose");
    *owned = loose;
    EXPECT_STREQ(owned->GetChannelName(), "loose");
    EXPECT_EQ(owned->engineInterface, engine.get());
    engine->DestroyChannel(owned);
    EXPECT_EQ(engine->GetChannelCount(), 0u);
    engine.reset();
    // Only the assigned-to channel is a Probe, so the loose one never counts. A second delete at
    // shutdown would have raised this above 1.
    EXPECT_EQ(g_destroyed, 1);
}

}  // namespace

// First engines of the program on eight threads at once: one of them loads
// the built-in types' libraries, whose start-up adds the providers, while the
// others apply them; each engine is current on its own thread only.
TEST(EngineThreads, FirstEnginesOnThreadsAllGetTheBuiltinTypes) {
    constexpr int kThreads = 8;
    const GUID import = velmora::MakeGuid("2F8B61D4-A9E3-4075-B6C2-E1D097A4F358");
    // One string per thread. The vector is never resized and each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::string> errors(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so that their engines are
            // constructed as close together as possible.
            start.arrive_and_wait();
            EngineInterface engine;
            engine.SetMessageSink([&](MessageLevel, const std::string& text) { errors[i] += text + "; "; });
            if (EngineInterface::Current() != &engine) errors[i] += "not current on its thread; ";
            Orn_Channel* channel = engine.CreateChannelOfType(import, 0, 0);
            if (!channel || channel->engineInterface != &engine) errors[i] += "no X-file import; ";
        });
    // Joining comes before the strings are read, and it also keeps the latch and the vector alive
    // for as long as the threads refer to them.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
    EXPECT_EQ(EngineInterface::Current(), nullptr) << "no engine of another thread is current here";
}
