// The library meets real X files: the reference set from the sample
// character, its motions and variants of them (a renamed bone, a missing
// bone), reloading when a file changes, and the records of what came from
// the files. The library is made by the engine from the plug-in; the X-file
// import channel is the engine's built-in one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "channels/kinebank/ximport.h"
#include "examples/sample/sample.h"
#include "host/dx8/dx8.h"
#include "host/scene/scene.h"
#include "host/stream/record.h"
#include "host/xfile/xfile.h"
#include "host/ximport/import_channel.h"
#include "tests/channels/kinebank/kinebank_test_util.h"
#include "tests/shared_xfiles.h"

using namespace kinebank_test;
namespace fs = std::filesystem;
namespace sample = velmora::sample;

namespace {

// Ends with a slash because the tests append bare file names. The macro has to expand to a string
// literal, as it is joined to the next literal.
const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";
// Expected when a set matches without a question. A set accepted only through the user's Yes must
// not produce it.
const char kNotice[] = "Newly loaded set matched the reference set by matrix names and matrix count";
const char kRefused[] = "Motion doesn't fit to the Reference Set. It therefore could not be imported";

// Sets the modification time of `path` (seconds and nanoseconds since 1970).
void SetModificationTime(const std::string& path, time_t seconds, long nanoseconds) {
    // The first entry is the access time and the second the modification time. Both get the same
    // value, so neither keeps the current time. A failing assertion leaves only this helper, and
    // the calling test goes on.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The file time the library stores for a modification time.
std::uint64_t FileTimeOf(time_t seconds, long nanoseconds) {
    // The seconds are widened to 64 bits before the sum and product, which do not fit in 32. The
    // result counts steps of 100 nanoseconds, and the division drops the rest: 500 and 599
    // nanoseconds both give 5, while 600 gives 6. The steps of the update test rely on this.
    return (static_cast<std::uint64_t>(seconds) + 11644473600u) * 10000000u +
           static_cast<std::uint64_t>(nanoseconds) / 100;
}

// Saves into memory and hands back a copy of the bytes. The tests compare two such saves to show
// that nothing in a channel's record changed. A failed save is reported but the bytes written so
// far are still returned.
Bytes Save(Orn_Channel& channel) {
    OrnFileSaver saver;
    saver.OpenMemory();
    EXPECT_TRUE(channel.SaveChannel(saver));
    return BytesOf(saver);
}

// Returns the channel's own answer instead of checking it, so the caller decides whether a failed
// load ends the test.
bool Load(Orn_Channel& channel, const Bytes& bytes) {
    OrnFileLoader loader;
    loader.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    return channel.LoadChannel(loader, nullptr);
}

class BankFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        dir = fs::temp_directory_path() / ("kinebank-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left files behind, so the folder is emptied
        // before it is made.
        fs::remove_all(dir);
        fs::create_directories(dir);
        library = env.NewLibrary();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // library without checking it again.
        ASSERT_NE(library, nullptr);
    }
    // Runs even when an assertion ended the test early, so the folder is removed in that case too.
    void TearDown() override { fs::remove_all(dir); }

    // Writes `doc` into the temp dir and returns its path.
    std::string Write(const velmora::xfile::Document& doc, const std::string& name) {
        std::string path = (dir / name).string();
        velmora::Status status = velmora::xfile::WriteFile(doc, path);
        EXPECT_TRUE(status) << status.error;
        return path;
    }

    // Messages and boxes of the import are dropped, so a test that counts them afterwards sees
    // only what its own calls caused.
    void SetSampleReference() {
        ASSERT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
        env.messages.clear();
        env.boxes.clear();
    }

    // Gives a bone's place in the sample's frame list, which is also its matrix index, as the
    // first test checks name by name. Returns -1 for an unknown name, so callers test the result
    // before using it.
    int Index(const std::string& name) const {
        auto names = sample::FrameNames();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }

    fs::path dir;
    TestEngine env;
    // Not owned by the fixture: the library comes from the test engine and is never deleted here.
    Zyn_Kinebank* library = nullptr;
};

}  // namespace

// Loads the sample character once, then checks the matrix names and order, the links between the
// three channels of the reference set, and the dummy set made along with it.
TEST_F(BankFiles, ReferenceSetFromTheSampleCharacter) {
    ASSERT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
    ReferenceSet* reference = library->GetReferenceSet();
    ASSERT_NE(reference, nullptr);
    const auto names = sample::FrameNames();
    ASSERT_EQ(reference->GetMatrixCount(), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_STREQ(library->GetMatrixName(static_cast<int>(i)), names[i].c_str());
    EXPECT_TRUE(library->IsValidMatrix(0));
    // Valid indices end at the count minus one, so the count itself is the first one that must be
    // refused.
    EXPECT_FALSE(library->IsValidMatrix(static_cast<int>(names.size())));

    // Copies, children 0 and 1 of the new character, owned by the engine,
    // the character kept out of the engine's tree count.
    Orn_Channel* character = library->GetReferenceSetSkinnedCharacter();
    // The children are read through this pointer next, so a null ends the test here.
    ASSERT_NE(character, nullptr);
    EXPECT_EQ(character->GetChild(0), library->GetReferenceSetObjectData());
    EXPECT_EQ(character->GetChild(1), library->GetReferenceSetInterpolateSet());
    // The casts give all the elements one type, without which the braced list could not be looped
    // over.
    for (Orn_Channel* part : {character, static_cast<Orn_Channel*>(library->GetReferenceSetObjectData()),
                              static_cast<Orn_Channel*>(library->GetReferenceSetInterpolateSet())})
        EXPECT_TRUE(env.engine.OwnsChannel(part));
    EXPECT_TRUE(channelInternal.GetIgnoreTreeCount(character));
    EXPECT_FALSE(library->GetReferenceSetObjectData()->GetData().meshes.empty());
    // The reference set holds no matrices of its own to answer with: the value must equal the one
    // from its interpolate set.
    EXPECT_EQ(reference->GetMatrix(1), library->GetReferenceSetInterpolateSet()->GetMatrix(1));

    // The dummy sets start again as one "Main Motion" set over every matrix.
    ASSERT_EQ(library->GetDummySetCount(), 1);
    EXPECT_STREQ(library->GetDummySet(0)->GetName(), "Main Motion");
    EXPECT_EQ(library->GetDummySet(0)->GetMatrixCount(), static_cast<int>(names.size()));
    EXPECT_TRUE(env.boxes.empty());
}

// A reference set is loaded first, which makes the effect of a failure visible: the old set is
// gone afterwards, while the dummy set made with it stays.
TEST_F(BankFiles, ReferenceFilesThatGiveNoSkeletonAreRefused) {
    SetSampleReference();
    std::string garbage = (dir / "garbage.x").string();
    {
        std::FILE* f = std::fopen(garbage.c_str(), "wb");
        std::fputs("not an x file", f);
        // Closing writes out the buffered text before the library opens the file.
        std::fclose(f);
    }
    // A file with an animation but no frames gives no skinned character.
    velmora::xfile::Document noFrames = sample::MakeWalk();
    // Only the frames are removed. The document stays a well-formed file, so the refusal comes
    // from the absent skeleton and not from a reading error.
    noFrames.frames.clear();
    // The whole list is built before the first pass, so the file without frames is already written
    // when the garbage file is tried.
    for (const std::string& path : {garbage, (dir / "missing.x").string(), Write(noFrames, "noframes.x")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(library->SetReferenceSet(path.c_str()));
        // The sample set loaded before the loop is not kept as a fallback.
        EXPECT_FALSE(library->GetIfReferenceSetIsLoaded());
        EXPECT_EQ(library->GetDummySetCount(), 1) << "dummy sets stay on failure";
    }
    // Called directly, the import needs both a path and an engine. Each call leaves out one of
    // them and must give null.
    EXPECT_EQ(CreateReferenceSetFromXFile((kSample + "character.x").c_str(), nullptr), nullptr);
    EXPECT_EQ(CreateReferenceSetFromXFile(nullptr, &env.engine), nullptr);
}

// Imports three motions that match the reference set, each appended with index -1, and then tries
// replacement and refusal on the filled library.
TEST_F(BankFiles, SampleMotionsFitWithTheSuccessNotice) {
    SetSampleReference();
    struct Case {
        const char* file;
        float length;
    } cases[] = {{"walk.x", 30.0f}, {"wave.x", 50.0f}, {"idle.x", 75.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Without this, the notice of the previous file would satisfy the check for the current
        // one.
        env.messages.clear();
        const std::string path = kSample + c.file;
        ASSERT_TRUE(library->AddNewMotionFromXFile(path.c_str(), -1));
        EXPECT_TRUE(env.HasMessage(MessageLevel::Notice, kNotice));
        // An appended motion is the last one, hence the count minus one.
        MotionSet* motion = library->GetMotion(library->GetMotionCount() - 1);
        ASSERT_NE(motion, nullptr);
        // One number from the file has to reach three places: the motion's length, the end frame
        // of its set and the last key of its envelope. For walk.x all three are 30.
        EXPECT_EQ(motion->length, c.length);
        EXPECT_EQ(motion->GetInterpolateSet()->GetEndFrame(), c.length);
        // A new import has no loop position, which is stored as -1, and starts at frame 0.
        EXPECT_EQ(motion->loopStartPosition, -1.0f);
        EXPECT_EQ(motion->GetCurrentFrame(), 0.0f);
        // The name is the completed path of the file, so the test completes its own path the same
        // way before comparing.
        EXPECT_STREQ(motion->GetName(), fs::canonical(path).c_str());
        auto* envelope = static_cast<Zyn_DX8_WeightEnvelope*>(motion->GetWeightEnvelope());
        // Key 1 is read next, so a different key count has to end the test.
        ASSERT_EQ(envelope->GetKeyCount(), 2);
        EXPECT_EQ(envelope->GetKeyFrame(1), c.length);
    }
    EXPECT_EQ(library->GetMotionCount(), 3);
    EXPECT_TRUE(env.boxes.empty());
    // replaceIndex: an existing index replaces, anything else is refused.
    EXPECT_TRUE(library->AddNewMotionFromXFile((kSample + "idle.x").c_str(), 0));
    // Motion 0 was walk.x with 30 frames, so 75 shows that idle.x took its place.
    EXPECT_EQ(library->GetMotion(0)->length, 75.0f);
    // With three motions, index 3 is one past the last. It is refused and not treated as a request
    // to append, so the count below is still 3.
    EXPECT_FALSE(library->AddNewMotionFromXFile((kSample + "idle.x").c_str(), 3));
    EXPECT_FALSE(library->AddNewMotionFromXFile((kSample + "missing.x").c_str(), -1));
    EXPECT_EQ(library->GetMotionCount(), 3);
    EXPECT_TRUE(env.boxes.empty()) << "a failed import shows no box of the library";
}

// The same file is imported twice with opposite answers. The bone count matches and one name
// differs, which is the case the user may decide.
TEST_F(BankFiles, RenamedBoneAsksOnceAndTheAnswerDecides) {
    SetSampleReference();
    velmora::xfile::Document walk = sample::MakeWalk();
    // RenameFrame reports whether it worked. Without the rename the file would fit and no question
    // would come.
    ASSERT_TRUE(sample::RenameFrame(walk, "RightHand", "RightPaw"));
    const std::string path = Write(walk, "renamed.x");
    const int index = Index("RightHand");
    ASSERT_GE(index, 0);
    // The text is compared character by character, including the line ends and the spelling
    // "conserning". The tidying of a word in the library's message fails this test.
    const std::string question = "Current matrix : " + std::to_string(index) +
                                 "\r\nReference set matrix name : RightHand\r\nNew set matrix name : RightPaw\r\n"
                                 "Warning the new set does not match the reference set conserning matrix names!\r\n"
                                 "Do you still wish to use this set?";

    // No: refused with the error box, the library unchanged.
    env.answers = {ORN_IDNO};
    EXPECT_FALSE(library->AddNewMotionFromXFile(path.c_str(), -1));
    // Two boxes are expected, the question and then the error. The count is asserted because both
    // are indexed below.
    ASSERT_EQ(env.boxes.size(), 2u);
    EXPECT_EQ(env.boxes[0].text, question);
    EXPECT_EQ(env.boxes[0].caption, "Warning loading new motion set");
    EXPECT_EQ(env.boxes[0].style, ORN_MB_YESNO);
    EXPECT_EQ(env.boxes[1].text, kRefused);
    EXPECT_EQ(env.boxes[1].caption, "Motion could not be imported");
    EXPECT_EQ(env.boxes[1].style, ORN_MB_OK | ORN_MB_ICONERROR);
    EXPECT_EQ(library->GetMotionCount(), 0);
    EXPECT_FALSE(env.HasMessage(MessageLevel::Notice, kNotice));

    // Yes: accepted, and no success notice.
    env.boxes.clear();
    // With Yes the import goes through, so the question must be the only box.
    env.answers = {ORN_IDYES};
    EXPECT_TRUE(library->AddNewMotionFromXFile(path.c_str(), -1));
    ASSERT_EQ(env.boxes.size(), 1u);
    EXPECT_EQ(env.boxes[0].text, question);
    EXPECT_EQ(library->GetMotionCount(), 1);
    // Messages were not cleared between the two imports, so this covers the refused one as well.
    EXPECT_FALSE(env.HasMessage(MessageLevel::Notice, kNotice));
}

// A different number of matrices cannot be accepted by the user. No answer is prepared, and the
// single box expected is the final error.
TEST_F(BankFiles, MissingBoneGivesTheThreeWarningsAndNoQuestion) {
    SetSampleReference();
    velmora::xfile::Document walk = sample::MakeWalk();
    ASSERT_TRUE(sample::RemoveFrame(walk, "LeftHand"));
    const std::string path = Write(walk, "fewer.x");
    const int count = static_cast<int>(sample::FrameNames().size());
    EXPECT_FALSE(library->AddNewMotionFromXFile(path.c_str(), -1));
    // Only warnings are collected, so messages of other levels cannot disturb the comparison,
    // which checks text, number and order at once.
    std::vector<std::string> warnings;
    for (const Message& m : env.messages)
        if (m.level == MessageLevel::Warning) warnings.push_back(m.text);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"Reference set count " + std::to_string(count),
                                        "New set count " + std::to_string(count - 1),
                                        "The new motion set does not match matrix counts with the reference set! "
                                        "Removing new set"}));
    ASSERT_EQ(env.boxes.size(), 1u) << "only the error box";
    EXPECT_EQ(env.boxes[0].text, kRefused);
    EXPECT_EQ(library->GetMotionCount(), 0);
}

// A motion's file time is that of the file it was read from, though the
// file "a#b" it read goes away before its time is taken (here at the pose
// notice) and "a" is there: the path is split once, when the library takes it.
TEST_F(BankFiles, TheFileTimeIsOfTheFileRead) {
    SetSampleReference();
    velmora::xfile::Document pose = sample::MakeCharacter();
    pose.animationSets.clear();
    const std::string plain = Write(pose, "a"), hashed = Write(pose, "a#b");
    SetModificationTime(plain, 1700000000, 0);
    env.engine.SetMessageSink([&](MessageLevel level, const std::string& text) {
        env.messages.push_back({level, text});
        if (level == MessageLevel::Notice && text.find("holds no animation") != std::string::npos)
            fs::remove(hashed);
    });
    ASSERT_TRUE(library->AddNewMotionFromXFile(hashed.c_str(), -1));
    EXPECT_TRUE(env.HasMessage(MessageLevel::Notice, hashed + ": holds no animation: the motion holds the file's pose"));
    Chunk time;
    ASSERT_TRUE(FindChunk(Save(*library->GetMotion(0)), tag::kFileMotionTime, time));
    EXPECT_EQ(time.data, BytesOfValue(std::uint64_t{0})) << "not the time of " << plain;
}

// Puts a new motion behind an imported path and moves the file time step by step. The length, loop
// position, current frame, envelope and stored time then show what a reload replaces.
TEST_F(BankFiles, UpdateReloadsOnlyWhenTheFileTimeMovesForward) {
    SetSampleReference();
    const std::string path = Write(sample::MakeWalk(), "walk.x");
    const time_t base = 1700000000;
    // The time is set before the import because the motion records it then, and the steps below
    // are measured against it.
    SetModificationTime(path, base, 500);
    ASSERT_TRUE(library->AddNewMotionFromXFile(path.c_str(), -1));
    MotionSet* motion = library->GetMotion(0);
    Chunk time;
    ASSERT_TRUE(FindChunk(Save(*motion), tag::kFileMotionTime, time));
    EXPECT_EQ(time.data, BytesOfValue(FileTimeOf(base, 500))) << "low half first";

    // The file now holds another motion; only a later time loads it.
    Write(sample::MakeWave(), "walk.x");
    // These two values differ from those of a new import, so the reload can be seen to reset them
    // to -1 and 0.
    motion->loopStartPosition = 3.0f;
    motion->SetCurrentFrame(7.0f);
    Zyn_DX8_MatrixInterpolateSet* before = motion->GetInterpolateSet();
    // Times are compared in steps of 100 nanoseconds. 500 is equal to the stored time, ten seconds
    // earlier is older, 599 still rounds down to 5 steps, and 600 gives 6 and reloads. The
    // reloading step comes last because the set to compare with is not taken again.
    struct Step {
        time_t seconds;
        long nanoseconds;
        bool reloads;
    } steps[] = {{base, 500, false}, {base - 10, 0, false}, {base, 599, false}, {base, 600, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.seconds) + "." + std::to_string(s.nanoseconds));
        // Writing the file gave it the current time. The first step puts it back to the stored
        // time before any update runs, otherwise that update would already reload.
        SetModificationTime(path, s.seconds, s.nanoseconds);
        library->UpdateXFileMotions();
        EXPECT_EQ(motion->GetInterpolateSet() != before, s.reloads);
    }
    // 50 is the length of the wave motion, so the new content was read and not the walk again.
    EXPECT_EQ(motion->length, 50.0f);
    EXPECT_EQ(motion->loopStartPosition, -1.0f);
    EXPECT_EQ(motion->GetCurrentFrame(), 0.0f);
    auto* envelope = static_cast<Zyn_DX8_WeightEnvelope*>(motion->GetWeightEnvelope());
    ASSERT_EQ(envelope->GetKeyCount(), 2);
    EXPECT_EQ(envelope->GetKeyFrame(1), 50.0f);
    // The reload must store the new time as well, or the next update would find the file newer
    // once more.
    ASSERT_TRUE(FindChunk(Save(*motion), tag::kFileMotionTime, time));
    EXPECT_EQ(time.data, BytesOfValue(FileTimeOf(base, 600)));

    // A file that is gone changes nothing.
    fs::remove(path);
    Zyn_DX8_MatrixInterpolateSet* current = motion->GetInterpolateSet();
    library->UpdateXFileMotions();
    EXPECT_EQ(motion->GetInterpolateSet(), current);
}

// The record saved before the failed attempts is the measure: after each of them the motion must
// save the very same bytes. A good file then replaces both content and path.
TEST_F(BankFiles, ReloadSwitchesFilesAndAFailedReloadChangesNothing) {
    SetSampleReference();
    ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));
    auto* motion = static_cast<FileMotionSet*>(library->GetMotion(0));
    // A value the user might have set. It must survive the failed reloads and go back to -1 after
    // the successful one.
    motion->loopEndPosition = 20.0f;
    const Bytes saved = Save(*motion);
    Zyn_DX8_MatrixInterpolateSet* set = motion->GetInterpolateSet();

    const std::string garbage = (dir / "garbage.x").string();
    {
        std::FILE* f = std::fopen(garbage.c_str(), "wb");
        // It begins like an X file and then breaks off after an open brace, so the failure comes
        // only while the content is read.
        std::fputs("xof 0303txt 0032\n{", f);
        std::fclose(f);
    }
    for (const std::string& bad : {garbage, (dir / "missing.x").string()}) {
        // The return value says nothing about success here, so the unchanged set and bytes below
        // are the real test.
        EXPECT_TRUE(library->ReloadMotionFromXFile(bad.c_str(), 0)) << "true whatever the reload did";
        EXPECT_EQ(motion->GetInterpolateSet(), set);
        EXPECT_EQ(Save(*motion), saved) << bad;
    }
    // A null path is ignored in the same way as an unreadable file.
    motion->ReloadFromFile(nullptr);
    EXPECT_EQ(Save(*motion), saved);

    EXPECT_TRUE(library->ReloadMotionFromXFile((kSample + "idle.x").c_str(), 0));
    EXPECT_EQ(motion->length, 75.0f);
    EXPECT_EQ(motion->loopEndPosition, -1.0f);
    EXPECT_STREQ(motion->GetName(), fs::canonical(kSample + "idle.x").c_str());
    Chunk path;
    ASSERT_TRUE(FindChunk(Save(*motion), tag::kFileMotionPath, path));
    // The saved path ends with a zero byte, which is left out of the comparison. It is the path as
    // it was given, unlike the name, which is the completed one.
    EXPECT_EQ(std::string(path.data.begin(), path.data.end() - 1), kSample + "idle.x");
}

// The name has a limited length while the path has none. The test checks both on the same file,
// then how a relative path becomes a name.
TEST_F(BankFiles, LongPathsAreCutForTheName) {
    // A path of more than 300 characters, in folders of 100.
    fs::path folder = dir;
    while (folder.string().size() < 300) folder /= std::string(100, 'd');
    fs::create_directories(folder);
    const std::string path = (folder / "walk.x").string();
    ASSERT_GT(path.size(), 300u);
    fs::copy_file(kSample + "walk.x", path);
    // The direct import hands the motion to the caller, unlike an import through the library, so
    // it is held by a smart pointer.
    std::unique_ptr<FileMotionSet> motion(ImportMotionFromXFile(path.c_str(), &env.engine));
    ASSERT_NE(motion, nullptr);
    // The name keeps the first 259 characters and loses the end of the path, with the file name in
    // it.
    EXPECT_EQ(std::string(motion->GetName()), path.substr(0, 259));
    Chunk stored;
    ASSERT_TRUE(FindChunk(Save(*motion), tag::kFileMotionPath, stored));
    EXPECT_EQ(stored.data.size(), path.size() + 1) << "the path itself is kept whole";

    // A relative path is completed; the stored path stays as given.
    const fs::path cwd = fs::current_path();
    // The folder has to exist, because the system resolves "./sub/../wave.x" by walking through
    // it.
    fs::create_directories(dir / "sub");
    fs::copy_file(kSample + "wave.x", dir / "wave.x");
    fs::current_path(dir);
    motion.reset(ImportMotionFromXFile("./sub/../wave.x", &env.engine));
    // The working folder belongs to the whole process. It is put back before the assertion, so a
    // failure cannot leave later tests in a folder that TearDown deletes.
    fs::current_path(cwd);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(std::string(motion->GetName()), (dir / "wave.x").string());
}

// Checks the layout of the records chunk by chunk, then loads each kind of record and saves it
// again. Equal bytes after the second save show that nothing was lost.
TEST_F(BankFiles, RecordsOfWhatCameFromTheFiles) {
    SetSampleReference();
    ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));

    // Reference set: the base record, then "RSIS", "RSSC", "RSOD" markers,
    // each followed by that channel's own record.
    ReferenceSet* reference = library->GetReferenceSet();
    const Bytes bytes = Save(*reference);
    const std::size_t is = TagOffset(bytes, tag::kReferenceInterpolateSet),
                      sc = TagOffset(bytes, tag::kReferenceCharacter), od = TagOffset(bytes, tag::kReferenceObjectData);
    // Checking the last offset is enough: if one of the others were missing, its value would be
    // the largest possible and one of the two comparisons below would fail.
    ASSERT_NE(od, std::string::npos);
    EXPECT_LT(is, sc);
    EXPECT_LT(sc, od);
    {
        OrnFileSaver base;
        base.OpenMemory();
        // The qualified call saves only the base part, so its size is exactly where the first tag
        // has to begin.
        reference->Orn_Channel::SaveChannel(base);
        EXPECT_EQ(is, base.GetBufferSize()) << "the tags follow the base record";
    }
    Chunk marker;
    for (const char* tag : {tag::kReferenceInterpolateSet, tag::kReferenceCharacter, tag::kReferenceObjectData}) {
        ASSERT_TRUE(FindChunk(bytes, tag, marker));
        EXPECT_TRUE(marker.marker) << tag;
    }
    {
        OrnFileSaver part;
        part.OpenMemory();
        library->GetReferenceSetInterpolateSet()->SaveChannel(part);
        // A marker takes 8 bytes, so the nested record starts 8 bytes after the offset of its tag.
        EXPECT_TRUE(std::equal(part.GetBuffer(), part.GetBuffer() + part.GetBufferSize(), bytes.begin() + is + 8));
    }
    ReferenceSet loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    ASSERT_NE(loaded.GetSkinnedCharacter(), nullptr);
    EXPECT_EQ(loaded.GetSkinnedCharacter()->GetChild(0), loaded.GetObjectData());
    EXPECT_EQ(loaded.GetSkinnedCharacter()->GetChild(1), loaded.GetInterpolateSet());
    EXPECT_EQ(loaded.GetMatrixCount(), reference->GetMatrixCount());
    // The flag set for the library's imported character is not part of what loading restores.
    EXPECT_FALSE(channelInternal.GetIgnoreTreeCount(loaded.GetSkinnedCharacter()));
    EXPECT_EQ(Save(loaded), bytes);

    // File motion: "MSFS", "MSIS" and its set, "MSPL", "MSPA", "MSTS", then the base's.
    MotionSet* motion = library->GetMotion(0);
    const Bytes record = Save(*motion);
    EXPECT_EQ(TagOffset(record, tag::kFileMotion), 0u);
    // "MSFS" is a marker of 8 bytes, so the next tag stands at offset 8.
    EXPECT_EQ(TagOffset(record, tag::kFileMotionSet), 8u);
    const std::string path = kSample + "walk.x";
    Chunk size, stored;
    ASSERT_TRUE(FindChunk(record, tag::kFileMotionPathSize, size));
    ASSERT_TRUE(FindChunk(record, tag::kFileMotionPath, stored));
    EXPECT_EQ(size.data, BytesOfValue(static_cast<std::uint32_t>(path.size() + 1)));
    // Both strings are built with an explicit length to include the closing zero byte, which the
    // size chunk counts too.
    EXPECT_EQ(std::string(stored.data.begin(), stored.data.end()), std::string(path.c_str(), path.size() + 1));
    EXPECT_LT(TagOffset(record, tag::kFileMotionTime), TagOffset(record, tag::kMotionEnvelope));

    // The whole library, loaded by a second library: everything comes back.
    const Bytes whole = Save(*library);
    // The second library shares the engine with the first, but its channels come from the saved
    // bytes alone.
    Zyn_Kinebank* copy = env.NewLibrary();
    ASSERT_TRUE(Load(*copy, whole));
    ASSERT_TRUE(copy->GetIfReferenceSetIsLoaded());
    EXPECT_EQ(copy->GetReferenceSetSkinnedCharacter()->GetChild(1), copy->GetReferenceSetInterpolateSet());
    EXPECT_STREQ(copy->GetMatrixName(3), library->GetMatrixName(3));
    ASSERT_NE(copy->GetMotion(0), nullptr);
    EXPECT_EQ(copy->GetMotion(0)->length, 30.0f);
    EXPECT_EQ(Save(*copy), whole);
}

// The stored size and the real block size can disagree, and the path must fit within both. A size
// of 5 keeps four characters and a zero, a size of 1 only the zero, and a huge size is limited by
// the block of ten bytes.
TEST_F(BankFiles, PathBlocksNeverRunPastTheirStorage) {
    // "MSPA" after no "MSPL", a zero "MSPL", or a "MSPL" smaller than the block.
    struct Case {
        const char* what;
        bool withSize;
        std::uint32_t size;
        const char* expected;  // null: no path
    } cases[] = {{"no size", false, 0, nullptr},
                 {"size 0", true, 0, nullptr},
                 {"size 1", true, 1, ""},
                 {"shorter size", true, 5, "/abc"},
                 {"huge size", true, 0xFFFFFFFFu, "/abcdefgh"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrnFileSaver saver;
        saver.OpenMemory();
        saver.SaveTag(tag::kFileMotion);
        if (c.withSize) saver.SaveValue(tag::kFileMotionPathSize, c.size);
        // Ten bytes are the nine characters and their closing zero.
        saver.SaveChunk(tag::kFileMotionPath, "/abcdefgh", 10);
        FileMotionSet motion;
        ASSERT_TRUE(LoadFrom(motion, saver));
        Chunk size, stored;
        // The path is read back by saving the motion again, which shows exactly how many bytes it
        // kept.
        const Bytes again = Save(motion);
        ASSERT_TRUE(FindChunk(again, tag::kFileMotionPathSize, size));
        ASSERT_TRUE(FindChunk(again, tag::kFileMotionPath, stored));
        // No path means no bytes at all, while an empty path is one zero byte. The length is given
        // explicitly to keep these two cases apart.
        const std::string expected = c.expected ? std::string(c.expected, std::strlen(c.expected) + 1) : "";
        EXPECT_EQ(std::string(stored.data.begin(), stored.data.end()), expected);
        motion.UpdateIfFileChanged();  // no file there: nothing happens
    }
}

TEST_F(BankFiles, ReferenceRecordsWhoseChannelTypesAreMissingAreReadPast) {
    SetSampleReference();
    ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));
    // Saved while the engine is still bound, so the record contains the three nested channels that
    // cannot be made later.
    const Bytes reference = Save(*library->GetReferenceSet());
    // Without an engine no channel can be made: the nested records are read
    // past and what follows them is still found.
    EngineBinding none(nullptr);
    // Made after the binding is taken away, since a new channel picks up the engine bound at that
    // moment.
    ReferenceSet bare;
    EXPECT_EQ(bare.engineInterface, nullptr);
    OrnFileSaver saver;
    saver.OpenMemory();
    // The finished record is copied in without a chunk around it, and a chunk of the library
    // follows as it would in a saved scene.
    saver.SaveRaw(reference.data(), reference.size());
    saver.SaveValue(tag::kMotionCount, std::int32_t{0});
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    ASSERT_TRUE(bare.LoadChannel(loader, nullptr));
    EXPECT_EQ(bare.GetInterpolateSet(), nullptr);
    EXPECT_EQ(bare.GetSkinnedCharacter(), nullptr);
    EXPECT_EQ(bare.GetObjectData(), nullptr);
    EXPECT_EQ(bare.GetMatrixCount(), 0);
    // Without an interpolate set the matrix is a default one, so asking for index 0 is allowed.
    EXPECT_EQ(bare.GetMatrix(0), D3DXMATRIX());
    EXPECT_TRUE(loader.CheckHeader(tag::kMotionCount)) << "the library's next chunk is still there";
}

// Runs whatever files the shared folder holds, so it checks rules that apply to any file instead
// of fixed values.
TEST_F(BankFiles, SharedFilesNeverBreakTheLibrary) {
    SKIP_WITHOUT_SHARED_XFILES();
    const fs::path shared = VELMORA_SHARED_XFILES;
    int references = 0;
    for (const auto& entry : fs::directory_iterator(shared)) {
        if (entry.path().extension() != ".x") continue;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        // Prepared again for each file, so a question about names is answered with Yes and the
        // supply does not run down from file to file.
        env.answers.assign(64, ORN_IDYES);
        if (!library->SetReferenceSet(path.c_str())) {
            // A file that gave no skeleton leaves the library without a reference set, so its
            // motion has nothing to fit and is refused.
            EXPECT_FALSE(library->AddNewMotionFromXFile(path.c_str(), -1));
            continue;
        }
        ++references;
        // A file's own motion (when it has one) fits its own skeleton.
        std::unique_ptr<FileMotionSet> motion(ImportMotionFromXFile(path.c_str(), &env.engine));
        // A file can have a skeleton and no motion, in which case the import gives null.
        if (motion) {
            env.boxes.clear();
            EXPECT_TRUE(library->MotionFitsToReferenceSet(motion.get()));
            EXPECT_TRUE(env.boxes.empty());
        }
    }
    // Without this the test would pass even if no file gave a reference set and nothing had been
    // compared.
    EXPECT_GT(references, 0);
}

// A motion whose bones are named otherwise, retargeted as it is imported:
// it gets the reference's bones and plays the walk; its record keeps what
// redoes the conversion after the path's NUL, where a reader that knows the
// path alone stops, and a reload (or an update) converts again.
TEST_F(BankFiles, RetargetedMotionsKeepTheirConversionThroughRecordsAndReloads) {
    SetSampleReference();
    velmora::xfile::Document walk = sample::MakeWalk();
    for (const char* bone : {"Hips", "LeftUpperLeg", "RightUpperLeg", "LeftLowerArm", "RightLowerArm"})
        ASSERT_TRUE(sample::RenameFrame(walk, bone, std::string("rig:") + bone));
    const std::string path = Write(walk, "renamed.x");
    EXPECT_FALSE(library->AddNewMotionFromXFile(path.c_str(), -1)) << "the names differ";
    ASSERT_TRUE(library->AddNewMotionFromXFileRetargeted(path.c_str(), -1, nullptr));
    ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));
    auto* moved = static_cast<FileMotionSet*>(library->GetMotion(0));
    MotionSet* plain = library->GetMotion(1);
    EXPECT_EQ(moved->length, plain->length);
    auto sameWalk = [&](FileMotionSet* motion) {
        for (float frame : {0.0f, 7.5f, 22.0f})
            for (int bone : {Index("Hips"), Index("LeftFoot"), Index("RightHand")}) {
                const D3DXMATRIX a = motion->GetInterpolateSet()->GetMatrixFromTime(frame, bone);
                const D3DXMATRIX b = plain->GetInterpolateSet()->GetMatrixFromTime(frame, bone);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], 1e-4) << frame << " " << bone;
            }
    };
    sameWalk(moved);
    ASSERT_NE(moved->GetRetargeting(), nullptr);
    EXPECT_EQ(moved->GetRetargeting()->skeleton.size(), sample::FrameNames().size());

    // The record: the path's size and text as always, the settings after its NUL.
    const Bytes record = Save(*moved);
    Chunk size, stored;
    ASSERT_TRUE(FindChunk(record, tag::kFileMotionPathSize, size));
    ASSERT_TRUE(FindChunk(record, tag::kFileMotionPath, stored));
    EXPECT_EQ(size.data, BytesOfValue(static_cast<std::uint32_t>(path.size() + 1)));
    ASSERT_GT(stored.data.size(), path.size() + 5);
    EXPECT_EQ(std::string(stored.data.begin(), stored.data.begin() + static_cast<std::ptrdiff_t>(path.size() + 1)),
              std::string(path.c_str(), path.size() + 1));
    EXPECT_EQ(std::string(stored.data.begin() + static_cast<std::ptrdiff_t>(path.size() + 1),
                          stored.data.begin() + static_cast<std::ptrdiff_t>(path.size() + 5)),
              "VRTG");
    // A reader of the path alone takes the text up to the NUL and reads on.
    {
        OrnFileLoader loader;
        loader.SetBuffer(record.data(), static_cast<std::uint32_t>(record.size()), false);
        ASSERT_TRUE(loader.GetInfoIfTag(tag::kFileMotion));
        ASSERT_TRUE(loader.GetInfoIfTag(tag::kFileMotionSet));
        kinebank::SkipNestedRecord(loader, nullptr,
                                   [](const char next[4]) { return tag::Is(next, tag::kFileMotionPathSize); });
        ASSERT_TRUE(loader.GetInfoIfTag(tag::kFileMotionPathSize));
        ASSERT_TRUE(loader.GetInfoIfTag(tag::kFileMotionPath));
        EXPECT_STREQ(velmora::ReadBlockText(loader, static_cast<std::uint32_t>(path.size())).get(), path.c_str());
        EXPECT_TRUE(loader.GetInfoIfTag(tag::kFileMotionTime));
        EXPECT_TRUE(loader.GetInfoIfTag(tag::kMotionEnvelope));
    }
    // The whole library round trips byte for byte, the settings with it; the
    // plain motion's record is what it always was.
    const Bytes whole = Save(*library);
    Zyn_Kinebank* copy = env.NewLibrary();
    ASSERT_TRUE(Load(*copy, whole));
    EXPECT_EQ(Save(*copy), whole);
    auto* loaded = static_cast<FileMotionSet*>(copy->GetMotion(0));
    ASSERT_NE(loaded->GetRetargeting(), nullptr);
    EXPECT_EQ(*loaded->GetRetargeting(), *moved->GetRetargeting());
    Chunk plainPath;
    ASSERT_TRUE(FindChunk(Save(*plain), tag::kFileMotionPath, plainPath));
    EXPECT_EQ(plainPath.data.size(), (kSample + "walk.x").size() + 1);

    // A reload converts again: the renamed file still plays on the reference's bones.
    EXPECT_TRUE(copy->ReloadMotionFromXFile(path.c_str(), 0));
    ASSERT_NE(loaded->GetInterpolateSet(), nullptr);
    EXPECT_EQ(loaded->GetInterpolateSet()->GetMatrixCount(), static_cast<int>(sample::FrameNames().size()));
    EXPECT_STREQ(loaded->GetInterpolateSet()->GetMatrixName(Index("Hips")), "Hips");
    sameWalk(loaded);
    EXPECT_NE(loaded->GetRetargeting(), nullptr);

    // A damaged tail is no retargeting, and the path still reads.
    Bytes damaged = record;
    const std::size_t at = TagOffset(damaged, tag::kFileMotionPath) + 8 + path.size() + 1;
    damaged[at] = 'X';
    FileMotionSet fromDamaged;
    ASSERT_TRUE(Load(fromDamaged, damaged));
    EXPECT_EQ(fromDamaged.GetRetargeting(), nullptr);
    ASSERT_TRUE(FindChunk(Save(fromDamaged), tag::kFileMotionPath, stored));
    EXPECT_EQ(stored.data.size(), path.size() + 1);
}

namespace {

// The sample's walk at one of its keys as a file of frames alone: a pose
// (say, a stride held), no animation set.
velmora::xfile::Document StridePose() {
    velmora::xfile::Document pose = sample::PoseAsBind(sample::MakeWalk(), 6);
    pose.animationSets.clear();
    return pose;
}

float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// Every bone's world position at `frame` of `set`.
std::vector<D3DXVECTOR3> JointPositions(Zyn_DX8_MatrixInterpolateSet& set, float frame) {
    std::vector<D3DXMATRIX> world;
    std::vector<D3DXVECTOR3> out;
    for (int i = 0; i < set.GetMatrixCount(); ++i) {
        const int parent = set.GetTrack(i)->parent;
        const D3DXMATRIX local = set.GetMatrixFromTime(frame, i);
        world.push_back(parent >= 0 ? local * world[static_cast<std::size_t>(parent)] : local);
        out.push_back({world.back()._41, world.back()._42, world.back()._43});
    }
    return out;
}

}  // namespace

// A file with a skeleton and no animation (how libraries of poses are built
// from single-frame files) makes a motion that holds the file's pose, read
// as it is or retargeted, with a notice that says so; it lasts one frame, so
// that a looping group wraps it. A file that gives no skeleton stays refused.
TEST_F(BankFiles, FilesWithoutAnimationMakeMotionsThatHoldTheirPose) {
    SetSampleReference();
    const std::string plain = Write(StridePose(), "stride.x");
    velmora::xfile::Document renamed = StridePose();
    for (const char* bone : {"Hips", "LeftUpperLeg", "RightUpperLeg", "LeftLowerArm", "RightLowerArm"})
        ASSERT_TRUE(sample::RenameFrame(renamed, bone, std::string("rig:") + bone));
    const std::string other = Write(renamed, "rig-stride.x");
    ASSERT_TRUE(library->AddNewMotionFromXFile(plain.c_str(), -1));
    ASSERT_TRUE(library->AddNewMotionFromXFileRetargeted(other.c_str(), -1, nullptr));
    for (const std::string& path : {plain, other})
        EXPECT_TRUE(
            env.HasMessage(MessageLevel::Notice, path + ": holds no animation: the motion holds the file's pose"))
            << path;

    auto* pose = library->GetMotion(0)->GetInterpolateSet();
    auto* rest = library->GetReferenceSetInterpolateSet();
    for (int m = 0; m < 2; ++m) {
        MotionSet* motion = library->GetMotion(m);
        SCOPED_TRACE(motion->GetName());
        EXPECT_EQ(motion->length, 1.0f);
        EXPECT_EQ(motion->GetInterpolateSet()->GetEndFrame(), 1.0f);
        auto* envelope = static_cast<Zyn_DX8_WeightEnvelope*>(motion->GetWeightEnvelope());
        ASSERT_EQ(envelope->GetKeyCount(), 2);
        EXPECT_EQ(envelope->GetKeyFrame(1), 1.0f);
        // The same pose at every frame, and the stride's, not the reference's
        // rest: the bones from the hips down, about the hips (retargeting
        // keeps the hips where the reference has them, moving them only as
        // far as the source moves from its own rest, which a pose is).
        const std::size_t hips = static_cast<std::size_t>(Index("Hips"));
        auto shape = [hips](Zyn_DX8_MatrixInterpolateSet& set, float frame) {
            std::vector<D3DXVECTOR3> at = JointPositions(set, frame);
            const D3DXVECTOR3 centre = at[hips];
            for (D3DXVECTOR3& p : at) p = {p.x - centre.x, p.y - centre.y, p.z - centre.z};
            return at;
        };
        const std::vector<D3DXVECTOR3> held = shape(*motion->GetInterpolateSet(), 0.0f);
        const std::vector<D3DXVECTOR3> stride = shape(*pose, 0.0f), still = shape(*rest, 0.0f);
        ASSERT_EQ(held.size(), still.size());
        float worst = 0, apart = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            for (float frame : {0.5f, 1.0f}) {
                const D3DXVECTOR3 at = shape(*motion->GetInterpolateSet(), frame)[i];
                EXPECT_EQ(at, held[i]) << "bone " << i << " frame " << frame;
            }
            if (i >= hips) worst = std::max(worst, Distance(held[i], stride[i]));
            apart = std::max(apart, Distance(held[i], still[i]));
        }
        // Retargeted, each bone points where the pose's does (turned the
        // shortest way, so not to the bit); read as it is, the pose itself.
        EXPECT_LT(worst, m == 0 ? 1e-6f : 2e-3f);
        EXPECT_GT(apart, 0.05f) << "the stride is no rest pose";
    }

    // A pose file naming an animation it lacks, and files without a skeleton.
    velmora::xfile::Document bare = StridePose();
    bare.frames.clear();
    struct Refused {
        std::string path, message;
    } refused[] = {
        {plain + "#Walk", "no animation named 'Walk'; the file holds none"},
        {Write(bare, "bare.x"), "the file holds no frames and no animation sets"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        env.messages.clear();
        EXPECT_FALSE(library->AddNewMotionFromXFile(r.path.c_str(), -1));
        EXPECT_FALSE(library->AddNewMotionFromXFileRetargeted(r.path.c_str(), -1, nullptr));
        EXPECT_TRUE(env.HasMessage(MessageLevel::Error, r.message));
    }
    EXPECT_EQ(library->GetMotionCount(), 2);
}

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path a file motion's record holds (saved without a scene file: as the
// motion keeps it) and its bone map, when it has one.
std::string RecordPath(MotionSet* motion) {
    Chunk stored;
    EXPECT_TRUE(FindChunk(Save(*motion), tag::kFileMotionPath, stored));
    return std::string(stored.data.begin(), std::find(stored.data.begin(), stored.data.end(), 0));
}

}  // namespace

// A library in a scene file keeps its files' paths relative to the scene's
// folder (its motion files, a retargeted motion's bone map, the names that
// came from them), so that the scene copied elsewhere with its files reads
// the copies: at load and at every reload. A link to the scene stands for
// the file it leads to. A scene that stored absolute paths reads them as it
// always did, and records saved without a scene file are as they were.
TEST_F(BankFiles, SceneFilesKeepThePathsOfTheirFilesRelativeToTheirFolder) {
    const fs::path work = dir / "work";
    fs::create_directories(work / "scene" / "maps");
    fs::create_directories(work / "motions");
    fs::copy_file(kSample + "walk.x", work / "motions" / "walk.x");
    fs::copy_file(kSample + "wave.x", work / "scene" / "wave.x");
    velmora::xfile::Document rig = sample::MakeWalk();
    ASSERT_TRUE(sample::RenameFrame(rig, "Hips", "rig:Hips"));
    Write(rig, "work/motions/rig.x");
    std::ofstream(work / "scene" / "maps" / "rig.map") << "Hips rig:Hips\n";
    const std::string walk = (work / "motions" / "walk.x").string(), wave = (work / "scene" / "wave.x").string();

    velmora::Scene scene(&env.engine);
    auto* bank = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinebankType));
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(bank->SetReferenceSet((kSample + "character.x").c_str()));
    ASSERT_TRUE(bank->AddNewMotionFromXFile(walk.c_str(), -1));
    ASSERT_TRUE(bank->AddNewMotionFromXFile((wave + "#Wave").c_str(), -1));
    ASSERT_TRUE(bank->AddNewMotionFromXFileRetargeted((work / "motions" / "rig.x").c_str(), -1,
                                                      (work / "scene" / "maps" / "rig.map").c_str()));
    std::vector<std::uint8_t> inMemory;
    ASSERT_TRUE(scene.SaveToMemory(inMemory));
    const std::string absolute(inMemory.begin(), inMemory.end());
    EXPECT_NE(absolute.find(walk + '\0'), std::string::npos) << "no scene file: the path as given";

    const fs::path file = work / "scene" / "hero.vsc";
    ASSERT_TRUE(scene.Save(file.string()));
    const std::string saved = ReadText(file);
    for (const std::string stored : {"../motions/walk.x", "wave.x#Wave", "../motions/rig.x", "maps/rig.map"})
        EXPECT_NE(saved.find(stored), std::string::npos) << stored;
    EXPECT_EQ(saved.find(work.string()), std::string::npos) << "no path or name is kept absolute";

    // An older scene, its paths absolute: read as they are, saved to memory byte for byte.
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "old.vsc", std::ios::binary) << absolute;
    {
        velmora::Scene old(&env.engine);
        ASSERT_TRUE(old.Load((dir / "elsewhere" / "old.vsc").string()));
        auto* oldBank = static_cast<Zyn_Kinebank*>(old.GetChannel(0));
        EXPECT_EQ(RecordPath(oldBank->GetMotion(0)), walk);
        EXPECT_STREQ(oldBank->GetMotion(1)->GetName(), (wave + "#Wave").c_str());
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(old.SaveToMemory(again));
        EXPECT_EQ(again, inMemory);
    }

    // The whole folder moves; the originals are gone.
    const fs::path moved = dir / "moved";
    fs::copy(work, moved, fs::copy_options::recursive);
    fs::remove_all(work);
    fs::create_directories(moved / "a" / "b");
    fs::create_symlink("../../scene/hero.vsc", moved / "a" / "b" / "link.vsc");
    for (const fs::path& opened : {moved / "scene" / "hero.vsc", moved / "a" / "b" / "link.vsc"}) {
        SCOPED_TRACE(opened.string());
        velmora::Scene copy(&env.engine);
        ASSERT_TRUE(copy.Load(opened.string()));
        auto* copied = static_cast<Zyn_Kinebank*>(copy.GetChannel(0));
        const std::string paths[] = {(moved / "motions" / "walk.x").string(),
                                     (moved / "scene" / "wave.x").string() + "#Wave",
                                     (moved / "motions" / "rig.x").string()};
        for (int m = 0; m < 3; ++m) {
            EXPECT_EQ(RecordPath(copied->GetMotion(m)), paths[m]);
            EXPECT_STREQ(copied->GetMotion(m)->GetName(), paths[m].c_str());
        }
        auto* retargeted = static_cast<FileMotionSet*>(copied->GetMotion(2));
        ASSERT_NE(retargeted->GetRetargeting(), nullptr);
        EXPECT_EQ(retargeted->GetRetargeting()->boneMap, (moved / "scene" / "maps" / "rig.map").string());

        // Saved again where it is: the same bytes.
        ASSERT_TRUE(copy.Save(opened.string()));
        EXPECT_EQ(ReadText(moved / "scene" / "hero.vsc"), saved);
        EXPECT_TRUE(fs::is_symlink(moved / "a" / "b" / "link.vsc"));

        // The copies are read again: a changed file by its time, the
        // retargeted motion with its bone map.
        SetModificationTime(paths[0], time(nullptr) + 100 + (opened == moved / "scene" / "hero.vsc" ? 0 : 100), 0);
        Zyn_DX8_MatrixInterpolateSet* before = copied->GetMotion(0)->GetInterpolateSet();
        copied->UpdateXFileMotions();
        EXPECT_NE(copied->GetMotion(0)->GetInterpolateSet(), before);
        before = retargeted->GetInterpolateSet();
        EXPECT_TRUE(copied->ReloadMotionFromXFile(paths[2].c_str(), 2));
        EXPECT_NE(retargeted->GetInterpolateSet(), before) << "the bone map was read";
    }
}

// Which paths a scene keeps relative: those that share a folder with it;
// a file that shares only the root does not move with the scene.
TEST(ScenePaths, RelativeWhereTheFileSharesAFolderWithTheScene) {
    struct Case {
        std::string path, folder, stored;
    } cases[] = {
        {"/data/hero/walk.x", "/data/hero", "walk.x"},
        {"/data/motions/walk.x#Walk", "/data/hero", "../motions/walk.x#Walk"},
        {"/data/hero/./a/../walk.x", "/data/hero", "walk.x"},
        {"/tmp/walk.x", "/data/hero", "/tmp/walk.x"},
        {"/walk.x", "/", "/walk.x"},
        {"/data/walk.x", "", "/data/walk.x"},
        {"", "/data/hero", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.folder);
        EXPECT_EQ(kinebank::StoredPath(c.path, c.folder), c.stored);
        const std::string back = kinebank::ResolvedPath(c.stored, c.folder);
        EXPECT_EQ(back, c.stored.empty() || c.folder.empty() ? c.stored : fs::path(c.path).lexically_normal().string());
    }
    // A path relative to the working folder is taken from there.
    EXPECT_EQ(kinebank::StoredPath("walk.x", fs::current_path().string()), "walk.x");
}
