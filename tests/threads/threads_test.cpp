// One engine per thread: engines on different threads play the sample
// character at the same time, each with its own library, blender and
// scene, and every one of them poses the character exactly as a run on one
// thread does. Plug-ins and the built-in types are loaded by engines on
// several threads at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinefuse/combiner.h"
#include "channels/kinemixer/blender.h"
#include "examples/sample/sample.h"
#include "host/engine/engine.h"
#include "host/scene/scene.h"

namespace fs = std::filesystem;

namespace {

const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";
constexpr int kFrames = 300;
constexpr std::uint32_t kMilliseconds = 40;

// Motions in the order the library imports them, and the groups that play them.
const char* const kMotionFiles[] = {"walk.x", "idle.x", "wave.x"};
enum Group { kWalk, kIdle, kWave };

// What one engine's run yields: every bone's matrix of every frame, or why
// it could not run.
struct Pose {
    std::vector<D3DXMATRIX> matrices;
    std::string error;
};

// An engine of the thread that makes it, loading the build tree's plug-ins.
struct ThreadEngine {
    ThreadEngine() {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([this](MessageLevel level, const std::string& text) {
            if (level == MessageLevel::Warning || level == MessageLevel::Error) messages.push_back(text);
        });
    }
    EngineInterface engine;
    EngineBinding binding{&engine};
    std::vector<std::string> messages;
};

// The library of the sample: character.x as its reference set, walk, idle and
// wave, the main dummy set and an upper-body one; a group per motion.
Zyn_Kinebank* MakeLibrary(velmora::Scene& scene, std::string& error) {
    auto* library = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinebankType));
    if (!library) return error = "no library", nullptr;
    if (!library->SetReferenceSet((kSample + "character.x").c_str())) return error = "no reference set", nullptr;
    for (const char* file : kMotionFiles)
        if (!library->AddNewMotionFromXFile((kSample + file).c_str(), -1)) return error = file, nullptr;
    const std::set<std::string> upper = {"Chest",         "Neck",          "Head",     "LeftShoulder",
                                         "LeftUpperArm",  "LeftLowerArm",  "LeftHand", "RightShoulder",
                                         "RightUpperArm", "RightLowerArm", "RightHand"};
    library->AddDummySet("Upper Body");
    DummySet* mask = library->GetDummySet(1);
    if (!mask) return error = "no dummy set", nullptr;
    const std::vector<std::string> names = velmora::sample::FrameNames();
    for (std::size_t bone = 0; bone < names.size(); ++bone)
        mask->SetMatrixActive(static_cast<int>(bone), upper.count(names[bone]) > 0);
    for (int motion = 0; motion < 3; ++motion) library->AddNewMotionDummyGroup(motion, motion == kWave ? 1 : 0);
    return library;
}

// Plays walk and idle (idle at half weight) and the wave at priority 5 on
// the upper body, for `frames` frames, appending every bone's matrix.
bool Play(Zyn_Kinebank* library, Zyn_Kinemixer* blender, EngineInterface& engine, int frames, Pose& run) {
    for (int group = 0; group < 3; ++group) {
        MotionDummyGroup* g = library->GetMotionDummyGroup(group);
        if (!g) return run.error = "no group", false;
        g->SetLooping(true);
        g->priority = group == kWave ? 5 : 0;
        blender->AddInstruction(group);
    }
    blender->SetInstructionBlendingModifier(kIdle, 0.5f);
    if (blender->GetInstructionCount() != 3) return run.error = "the instructions did not start", false;
    const int bones = library->GetReferenceSetInterpolateSet()->GetMatrixCount();
    for (int frame = 0; frame < frames; ++frame) {
        engine.BeginFrame(kMilliseconds);
        for (int bone = 0; bone < bones; ++bone) run.matrices.push_back(blender->GetMatrix(bone));
    }
    return true;
}

// The whole case on the calling thread with an engine of its own: build,
// play, save the scene, load it into a second scene and play that again.
Pose PlayCase(const fs::path& folder, int index) {
    Pose run;
    ThreadEngine host;
    velmora::Scene scene(&host.engine);
    Zyn_Kinebank* library = MakeLibrary(scene, run.error);
    if (!library) return run;
    auto* blender = static_cast<Zyn_Kinemixer*>(scene.CreateChannel(kKinemixerType));
    if (!blender || !blender->SetChild(library, 1, 0)) return run.error = "no blender", run;
    if (!Play(library, blender, host.engine, kFrames, run)) return run;

    const std::string file = (folder / ("scene" + std::to_string(index) + ".vsc")).string();
    if (auto saved = scene.Save(file); !saved) return run.error = saved.error, run;
    velmora::Scene loaded(&host.engine);
    if (auto result = loaded.Load(file); !result) return run.error = result.error, run;
    Zyn_Kinebank* loadedLibrary = nullptr;
    Zyn_Kinemixer* loadedBlender = nullptr;
    for (Orn_Channel* channel : loaded.GetChannels()) {
        if (channel->GetChannelType()->typeGUID == kKinebankType) loadedLibrary = static_cast<Zyn_Kinebank*>(channel);
        if (channel->GetChannelType()->typeGUID == kKinemixerType) loadedBlender = static_cast<Zyn_Kinemixer*>(channel);
    }
    if (!loadedLibrary || !loadedBlender || loadedBlender->GetChild(1) != loadedLibrary)
        return run.error = "the loaded scene lacks the library or the blender", run;
    if (!Play(loadedLibrary, loadedBlender, host.engine, kFrames, run)) return run;
    if (!host.messages.empty()) run.error = "message: " + host.messages.front();
    return run;
}

bool SameBits(const std::vector<D3DXMATRIX>& a, const std::vector<D3DXMATRIX>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(D3DXMATRIX)) == 0;
}

class OneEnginePerThread : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("velmora-threads-" + std::to_string(getpid()));
        fs::create_directories(folder_);
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    // The single-threaded run, made once.
    static const Pose& Reference() {
        static const Pose run = PlayCase(folder_, 0);
        return run;
    }

    static inline fs::path folder_;
};

// Engines on `count` threads, started together, each running `body(i)`.
template <class Body>
void OnThreads(int count, Body body) {
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    for (auto& t : threads) t.join();
}

}  // namespace

// First in the program: nothing is loaded yet, so the engines below load the
// built-in types' libraries and every plug-in at the same moment.
TEST(OneEnginePerThreadLoading, EnginesOnThreadsLoadThePlugInsAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> errors(kThreads);
    OnThreads(kThreads, [&](int i) {
        ThreadEngine host;
        for (const GUID& type : {kKinefuseType, kKinemixerType, kKinebankType}) {
            Orn_Channel* channel = host.engine.CreateChannelOfType(type, 0, 0);
            if (!channel || channel->GetChannelType()->typeGUID != type || channel->engineInterface != &host.engine)
                errors[i] += "type " + velmora::FormatGuid(type) + " not made; ";
            const ChannelType* record = host.engine.FindType(type);
            if (!record || record->typeGUID != type) errors[i] += "no record; ";
        }
        if (!host.engine.FindType(dx8::kMatrixInterpolateSetType)) errors[i] += "no built-in types; ";
        if (EngineInterface::Current() != &host.engine) errors[i] += "another engine is current; ";
    });
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
}

TEST(OneEnginePerThreadLoading, EachThreadHasItsOwnCurrentEngine) {
    EngineInterface* mine = EngineInterface::Current();
    std::vector<EngineInterface*> before(4), seen(4), after(4);
    OnThreads(4, [&](int i) {
        before[i] = EngineInterface::Current();
        {
            EngineInterface engine;  // the thread had none: it becomes current here
            seen[i] = EngineInterface::Current() == &engine ? &engine : nullptr;
        }
        after[i] = EngineInterface::Current();
    });
    EXPECT_EQ(EngineInterface::Current(), mine) << "other threads' engines never bind here";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(before[i], nullptr) << "a new thread starts without an engine";
        EXPECT_NE(seen[i], nullptr) << "thread " << i;
        EXPECT_EQ(after[i], nullptr) << "a destroyed engine is no longer current";
    }
}

TEST(OneEnginePerThreadLoading, AnEngineDestroyedOnAnotherThreadIsNoLongerCurrentWhereItWasMade) {
    // A host's thread makes an engine (it becomes current there), hands it to
    // a worker that destroys it, and makes the next one; a new engine is
    // often made where the destroyed one stood.
    std::thread([] {
        auto engine = std::make_unique<EngineInterface>();
        ASSERT_EQ(EngineInterface::Current(), engine.get());
        std::thread([moved = std::move(engine)]() mutable { moved.reset(); }).join();
        EXPECT_EQ(EngineInterface::Current(), nullptr);
        for (int round = 0; round < 4; ++round) {
            auto next = std::make_unique<EngineInterface>();
            EXPECT_EQ(EngineInterface::Current(), next.get()) << "round " << round;
            auto* channel = new Zyn_DX8_ValueChannel();  // takes the current engine
            EXPECT_EQ(channel->engineInterface, next.get()) << "round " << round;
            delete channel;
            // Destroyed elsewhere; the next round's engine is made without
            // looking at the current one first.
            std::thread([moved = std::move(next)]() mutable { moved.reset(); }).join();
        }
        EXPECT_EQ(EngineInterface::Current(), nullptr);
    }).join();
}

TEST(OneEnginePerThreadLoading, AnEngineHandedToAnotherThreadKeepsPlaying) {
    // Built here, played there after the hand-over (the join and the thread
    // start order the two), destroyed here.
    ThreadEngine host;
    velmora::Scene scene(&host.engine);
    std::string error;
    Zyn_Kinebank* library = MakeLibrary(scene, error);
    ASSERT_NE(library, nullptr) << error;
    auto* blender = static_cast<Zyn_Kinemixer*>(scene.CreateChannel(kKinemixerType));
    ASSERT_TRUE(blender && blender->SetChild(library, 1, 0));
    Pose there;
    std::thread([&] {
        EngineBinding bind(&host.engine);
        Play(library, blender, host.engine, 50, there);
    }).join();
    ASSERT_EQ(there.error, "");
    Pose here;
    ThreadEngine other;
    velmora::Scene fresh(&other.engine);
    Zyn_Kinebank* freshLibrary = MakeLibrary(fresh, error);
    ASSERT_NE(freshLibrary, nullptr) << error;
    auto* freshBlender = static_cast<Zyn_Kinemixer*>(fresh.CreateChannel(kKinemixerType));
    ASSERT_TRUE(freshBlender && freshBlender->SetChild(freshLibrary, 1, 0));
    ASSERT_TRUE(Play(freshLibrary, freshBlender, other.engine, 50, here));
    EXPECT_TRUE(SameBits(there.matrices, here.matrices));
}

TEST_P(OneEnginePerThread, EveryThreadPosesTheCharacterAsOneThreadDoes) {
    const Pose& reference = Reference();
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(reference.matrices.size(), 2u * kFrames * velmora::sample::FrameNames().size());
    const int count = GetParam();
    std::vector<Pose> runs(static_cast<std::size_t>(count));
    OnThreads(count, [&](int i) { runs[static_cast<std::size_t>(i)] = PlayCase(folder_, i + 1); });
    for (int i = 0; i < count; ++i) {
        const Pose& run = runs[static_cast<std::size_t>(i)];
        EXPECT_EQ(run.error, "") << "thread " << i;
        EXPECT_TRUE(SameBits(run.matrices, reference.matrices)) << "thread " << i << " posed the character otherwise";
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, OneEnginePerThread, testing::Values(2, 4, 8),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });
