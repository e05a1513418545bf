// Characters per second with 1, 2, 4 and 8 engines, one per thread, each
// engine playing the same character: per rendered frame at 60 fps (17 ms),
// BeginFrame and then GetMatrix for every bone (pose only). Two characters:
// a 64-bone one playing 4 instructions in 2 priorities (one masked to half
// the bones), and the bundled sample (walk, idle and a wave at priority 5 on
// the upper body).
//
// Each engine is made and filled on its own thread, through the real
// plug-in files. Every iteration plays a block of frames on one engine
// alone, then the same block on all N engines at once, so both see the same
// machine load. Each thread times its own block; counters:
//   chars/s       characters kept at 60 fps by the N engines together: the
//                 sum over the engines of frames per second / 60
//   chars/core    chars/s / N
//   one_chars/s   the same of the single engine, in the same run
//   efficiency    throughput at N / (N x throughput at 1)
//   wall_eff      the same with the block's wall time (until the slowest
//                 engine is done: what a host waiting for all of them sees)
//   cpu_eff       the same with each thread's own CPU time: time the thread
//                 was not running (other work on the machine) left out
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "examples/sample/sample.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/xfile/xfile.h"

namespace {

namespace fs = std::filesystem;
namespace xf = velmora::xfile;

constexpr std::uint32_t kFrameMilliseconds = 17;  // 60 fps
constexpr double kFramesPerSecond = 60.0;
// A smoke run (VELMORA_BENCH_SMOKE set: the tests run every benchmark once,
// briefly) plays short blocks for as short a time as it can.
const bool kSmoke = std::getenv("VELMORA_BENCH_SMOKE") != nullptr;
const int kFramesPerBlock = kSmoke ? 30 : 600;  // ten seconds of play per engine and block
const double kMinTime = kSmoke ? 1e-3 : 2.0;

// What a character plays: its files, the bones of its mask (dummy set 1) and
// one instruction per group.
struct Instruction {
    int motion;
    bool masked;
    int priority;
    float weight;
};
struct Character {
    std::string reference;
    std::vector<std::string> motions;
    std::set<int> maskedBones;  // the bones the masked instructions play
    std::vector<Instruction> instructions;
};

// ---------------------------------------------------------------- 64 bones

constexpr int kBones = 64;
constexpr int kLengths[] = {32, 48, 56, 72};  // frames; a key every fourth frame

// Bone b hangs below bone b / 4 (the root below none): a wide, shallow tree.
xf::Frame Bones(int bone) {
    xf::Frame frame;
    frame.name = "B" + std::to_string(bone);
    D3DXMatrixTranslation(&frame.transform, 0.05f * static_cast<float>(bone % 4), 0.2f, 0.0f);
    for (int child = 4 * bone; child < 4 * bone + 4 && child < kBones; ++child)
        if (child != 0) frame.children.push_back(Bones(child));
    return frame;
}

xf::Document Swing(int motion) {
    xf::Document doc;
    doc.frames.push_back(Bones(0));
    xf::AnimationSet& set = doc.animationSets.emplace_back();
    set.name = "Swing" + std::to_string(motion);
    for (int bone = 0; bone < kBones; ++bone) {
        xf::Animation& track = set.animations.emplace_back();
        track.frameName = "B" + std::to_string(bone);
        for (int frame = 0; frame <= kLengths[motion]; frame += 4) {
            const std::uint32_t tick = static_cast<std::uint32_t>(frame) * dx8::kTicksPerFrame;
            const float a = 0.15f * static_cast<float>(frame) + 0.3f * static_cast<float>(bone * (motion + 1));
            D3DXQUATERNION q;
            const D3DXVECTOR3 axis(1.0f, std::cos(a), 0.5f);
            D3DXQuaternionRotationAxis(&q, &axis, 0.5f * std::sin(a));
            track.rotationKeys.push_back({tick, q});
            track.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f, 1.0f, 1.0f + 0.1f * std::cos(a))});
            track.positionKeys.push_back({tick, D3DXVECTOR3(0.0f, 0.2f, 0.05f * std::sin(a))});
        }
    }
    return doc;
}

// The 64-bone character's files, written once into `folder`.
Character SixtyFourBones(const fs::path& folder) {
    Character c;
    for (int m = 0; m < 4; ++m) {
        const std::string path = (folder / ("swing" + std::to_string(m) + ".x")).string();
        if (!xf::WriteFile(Swing(m), path)) return {};
        c.motions.push_back(path);
    }
    c.reference = c.motions[0];
    for (int bone = 0; bone < kBones; bone += 2) c.maskedBones.insert(bone);
    c.instructions = {{0, false, 0, 1.0f}, {1, false, 0, 0.5f}, {2, true, 1, 0.75f}, {3, false, 1, 0.5f}};
    return c;
}

Character Sample() {
    const std::string dir = VELMORA_SOURCE_DIR "/examples/sample/";
    Character c;
    c.reference = dir + "character.x";
    for (const char* file : {"walk.x", "idle.x", "wave.x"}) c.motions.push_back(dir + file);
    const std::set<std::string> upper = {"Chest",         "Neck",          "Head",     "LeftShoulder",
                                         "LeftUpperArm",  "LeftLowerArm",  "LeftHand", "RightShoulder",
                                         "RightUpperArm", "RightLowerArm", "RightHand"};
    const std::vector<std::string> names = velmora::sample::FrameNames();
    for (std::size_t bone = 0; bone < names.size(); ++bone)
        if (upper.count(names[bone])) c.maskedBones.insert(static_cast<int>(bone));
    c.instructions = {{0, false, 0, 1.0f}, {1, false, 0, 0.5f}, {2, true, 5, 1.0f}};
    return c;
}

// ---------------------------------------------------------------- engines

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One engine with the character playing; made on the thread that plays it.
struct Player {
    EngineInterface engine;
    EngineBinding binding{&engine};
    Zyn_Kinemixer* blender = nullptr;
    int bones = 0;

    explicit Player(const Character& c) {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        if (!Setup(c)) blender = nullptr;
    }

    bool Setup(const Character& c) {
        auto* library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        blender = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        if (!library || !blender || !library->SetReferenceSet(c.reference.c_str())) return false;
        for (const std::string& motion : c.motions)
            if (!library->AddNewMotionFromXFile(motion.c_str(), -1)) return false;
        bones = library->GetReferenceSetInterpolateSet()->GetMatrixCount();
        library->AddDummySet("Mask");
        for (int bone = 0; bone < bones; ++bone)
            library->GetDummySet(1)->SetMatrixActive(bone, c.maskedBones.count(bone));
        blender->SetChild(library, 1, 0);
        for (std::size_t g = 0; g < c.instructions.size(); ++g) {
            const Instruction& in = c.instructions[g];
            const int group = static_cast<int>(g);
            library->AddNewMotionDummyGroup(in.motion, in.masked ? 1 : 0);
            library->GetMotionDummyGroup(group)->SetLooping(true);
            library->GetMotionDummyGroup(group)->priority = in.priority;
            blender->AddInstruction(group);
            blender->SetInstructionBlendingModifier(group, in.weight);
        }
        return blender->GetInstructionCount() == static_cast<int>(c.instructions.size());
    }

    void PlayBlock() {
        for (int frame = 0; frame < kFramesPerBlock; ++frame) {
            engine.BeginFrame(kFrameMilliseconds);
            for (int bone = 0; bone < bones; ++bone) benchmark::DoNotOptimize(blender->GetMatrix(bone));
        }
    }
};

// N threads, each with its own Player. Run(k) plays one block on the first k
// engines at once and returns the wall time; the threads meet at a barrier
// only between blocks.
class Pool {
public:
    Pool(int count, const Character& character) : sync_(count + 1) {
        players_.resize(static_cast<std::size_t>(count));
        seconds_.resize(static_cast<std::size_t>(count));
        cpuSeconds_.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, i, &character] {
                players_[static_cast<std::size_t>(i)] = std::make_unique<Player>(character);
                sync_.arrive_and_wait();  // made
                for (;;) {
                    sync_.arrive_and_wait();  // start
                    if (stop_) break;
                    if (i < active_) {
                        const auto t0 = std::chrono::steady_clock::now();
                        const double cpu0 = ThreadCpuSeconds();
                        players_[static_cast<std::size_t>(i)]->PlayBlock();
                        cpuSeconds_[static_cast<std::size_t>(i)] = ThreadCpuSeconds() - cpu0;
                        seconds_[static_cast<std::size_t>(i)] =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    }
                    sync_.arrive_and_wait();  // done
                }
                players_[static_cast<std::size_t>(i)].reset();  // destroyed on its own thread
            });
        sync_.arrive_and_wait();
        for (const auto& p : players_) ok_ = ok_ && p->blender;
    }
    ~Pool() {
        stop_ = true;
        sync_.arrive_and_wait();
        for (auto& t : threads_) t.join();
    }
    bool Ok() const { return ok_; }

    struct Block {
        double wall;     // seconds until every engine was done
        double rate;     // blocks per second, summed over the engines
        double cpuRate;  // blocks per CPU second, summed over the engines
    };
    Block Run(int engines) {
        active_ = engines;
        const auto t0 = std::chrono::steady_clock::now();
        sync_.arrive_and_wait();
        sync_.arrive_and_wait();
        Block block{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.0, 0.0};
        for (std::size_t i = 0; i < static_cast<std::size_t>(engines); ++i) {
            block.rate += 1.0 / seconds_[i];
            block.cpuRate += 1.0 / cpuSeconds_[i];
        }
        return block;
    }

private:
    std::barrier<> sync_;
    std::vector<std::unique_ptr<Player>> players_;
    std::vector<double> seconds_;     // each engine's time for its last block
    std::vector<double> cpuSeconds_;  // and its thread's CPU time
    std::vector<std::thread> threads_;
    int active_ = 0;
    bool stop_ = false;
    bool ok_ = true;
};

void Characters(benchmark::State& state, const std::function<Character(const fs::path&)>& make) {
    const int engines = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("threads-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const Character character = make(folder);
    {
        Pool pool(engines, character);
        if (!pool.Ok() || character.motions.empty()) {
            state.SkipWithError("the plug-ins or the character could not be set up");
        } else {
            double oneRate = 0.0, allRate = 0.0, oneWall = 0.0, allWall = 0.0, oneCpu = 0.0, allCpu = 0.0;
            for (auto _ : state) {
                const Pool::Block one = pool.Run(1);
                const Pool::Block all = pool.Run(engines);
                oneRate += one.rate;
                allRate += all.rate;
                oneWall += one.wall;
                oneCpu += one.cpuRate;
                allCpu += all.cpuRate;
                allWall += all.wall;
                state.SetIterationTime(all.wall);
            }
            // Mean block rates to characters at 60 fps.
            const double perBlock = kFramesPerBlock / kFramesPerSecond / static_cast<double>(state.iterations());
            const double oneChars = oneRate * perBlock, allChars = allRate * perBlock;
            state.counters["chars/s"] = allChars;
            state.counters["chars/core"] = allChars / engines;
            state.counters["one_chars/s"] = oneChars;
            state.counters["efficiency"] = allChars / (engines * oneChars);
            state.counters["wall_eff"] = oneWall / allWall;
            state.counters["cpu_eff"] = allCpu / (engines * oneCpu);
        }
    }
    fs::remove_all(folder);
}

void BM_SixtyFourBones(benchmark::State& state) { Characters(state, SixtyFourBones); }
void BM_SampleCharacter(benchmark::State& state) {
    Characters(state, [](const fs::path&) { return Sample(); });
}

BENCHMARK(BM_SixtyFourBones)->ArgName("engines")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->MinTime(kMinTime);
BENCHMARK(BM_SampleCharacter)->ArgName("engines")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->MinTime(kMinTime);

}  // namespace
