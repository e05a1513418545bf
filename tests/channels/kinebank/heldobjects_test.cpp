// The held objects, constructed directly: motion sets, dummy sets,
// motion-dummy groups and the reference set, their lookups and their records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "tests/channels/kinebank/library_records.h"

using namespace kinebank_test;

namespace {

// A motion set of the base kind only.
class TestMotion : public MotionSet {
public:
    // The length is written straight into the field, which is how the wrap tests get zero,
    // negative, NaN and infinite lengths. HasLength() still reports false for this class, so
    // setting the field does not make it a motion with a length.
    explicit TestMotion(float motionLength = 100.0f) { length = motionLength; }
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override { return nullptr; }
    D3DXMATRIX GetMatrix(int) override { return D3DXMATRIX(); }
    D3DXQUATERNION GetQuaternion(int) override { return D3DXQUATERNION(); }
    void UpdateIfFileChanged() override {}
    using MotionSet::AddWeightKey;
    // The cast is unchecked. It relies on the base constructor having made a
    // Zyn_DX8_WeightEnvelope, which the first test below confirms through the channel type's GUID.
    Zyn_DX8_WeightEnvelope* Envelope() { return static_cast<Zyn_DX8_WeightEnvelope*>(weightEnvelope); }
};

// Inherits the constructors and widens access to linkPosition, so the tests can tell a restored
// position from a name that merely looks right.
struct LinkProbe : LinkMotionSet {
    using LinkMotionSet::LinkMotionSet;
    int Position() const { return linkPosition; }
};

// The pointer is dereferenced without a null check and cast without a type check, so callers must
// pass an existing weight envelope. The frames come back in key order, which lets a test compare
// the whole list at once and notice an added or duplicated key.
std::vector<float> KeyFrames(Orn_Channel* envelope) {
    auto* e = static_cast<Zyn_DX8_WeightEnvelope*>(envelope);
    std::vector<float> frames;
    for (int i = 0; i < e->GetKeyCount(); ++i) frames.push_back(e->GetKeyFrame(i));
    return frames;
}

// The checks are non-fatal because the function returns a value, and the fatal gtest assertions
// need a void function. After a failed save the caller therefore still receives whatever bytes
// were written.
Bytes Save(Orn_Channel& channel) {
    OrnFileSaver saver;
    saver.OpenMemory();
    EXPECT_TRUE(channel.SaveChannel(saver));
    EXPECT_TRUE(saver.Ok()) << saver.Error();
    return BytesOf(saver);
}

// The loader is pointed at the caller's bytes, so they have to outlive the call. A temporary such
// as Record(...).Get() in the argument list does, as it lives until the end of the full
// expression.
bool Load(Orn_Channel& channel, const Bytes& bytes) {
    OrnFileLoader loader;
    loader.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    return channel.LoadChannel(loader, nullptr);
}

// A record made of the host base channel record and then `chunks`.
class Record {
public:
    // Dummy sets, groups and the reference set are loaded from records that open with the host
    // base record, so the default writes it. Motion sets begin directly with their own tags, and
    // their tests pass false.
    explicit Record(bool baseRecord = true) {
        saver.OpenMemory();
        if (baseRecord) Orn_Channel().SaveChannel(saver);
    }
    // Returning the record lets calls be chained, and the chunks land in the stream in call order.
    // The block size is whatever the data holds, so a test can write one that is too long, too
    // short or empty for its field.
    Record& Block(const char* tag, const Bytes& data) {
        saver.SaveChunk(tag, data.data(), static_cast<std::uint32_t>(data.size()));
        return *this;
    }
    template <class T>
    Record& Value(const char* tag, const T& value) {
        // The block gets the raw bytes of T, so the argument's type decides the block size. That
        // is why callers spell out std::int32_t or std::uint8_t where the field width matters.
        return Block(tag, BytesOfValue(value));
    }
    // Writes a tag without data. Motion records use such markers to announce a kind or a nested
    // record, and the group test uses one to stand where a field with data is expected.
    Record& Marker(const char* tag) {
        saver.SaveTag(tag);
        return *this;
    }
    Bytes Get() const { return BytesOf(saver); }
    // Public so that a test can write a complete channel record between two chunks, as the
    // envelope and reference set tests do.
    OrnFileSaver saver;
};

// The bit pattern 0xBF800000 with its lowest byte first, as an unset loop point appears in a saved
// record.
const Bytes kMinusOne = {0x00, 0x00, 0x80, 0xBF};

// gtest builds a new fixture object for each test, so the message boxes, messages and prepared
// answers held in env do not carry over from one test to the next.
class Held : public ::testing::Test {
protected:
    TestEngine env;
};

}  // namespace

// ------------------------------------------------------------ motion set base

TEST_F(Held, NewMotionSetHasUnsetLoopPointsAndAnEnvelope) {
    TestMotion motion;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(motion.loopStartPosition), 0xBF800000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(motion.loopEndPosition), 0xBF800000u);
    EXPECT_EQ(motion.GetCurrentFrame(), 0.0f);
    EXPECT_EQ(motion.GetName(), nullptr);
    EXPECT_FALSE(motion.IsKeyframed());
    EXPECT_FALSE(motion.HasLength());
    // Fatal, because the following lines dereference the envelope.
    ASSERT_NE(motion.GetWeightEnvelope(), nullptr);
    EXPECT_EQ(motion.GetWeightEnvelope()->GetChannelType()->typeGUID, dx8::kWeightEnvelopeType);
    EXPECT_TRUE(KeyFrames(motion.GetWeightEnvelope()).empty()) << "the base adds no keys";
}

// The upper end belongs to the range: 200 and 300 land on 100, not on 0, while -100 and -200 land
// on 0. Other frames are moved by whole lengths, so 250 becomes 250 - 200 = 50 and -250 becomes
// -250 + 300 = 50. The values are exact in binary, which is why plain equality works even for
// 100.5 and -0.5.
TEST_F(Held, SetCurrentFrameWrapsIntoTheLength) {
    struct Case {
        float frame, stored;
    } cases[] = {{250, 50},      {200, 100}, {100, 100},     {0, 0},    {-30, 70},      {-100, 0},  {-250, 50},
                 {50.5f, 50.5f}, {300, 100}, {100.5f, 0.5f}, {-200, 0}, {-0.5f, 99.5f}, {1000, 100}};
    TestMotion motion(100.0f);
    for (const Case& c : cases) {
        motion.SetCurrentFrame(c.frame);
        EXPECT_EQ(motion.GetCurrentFrame(), c.stored) << c.frame;
    }
}

TEST_F(Held, SetCurrentFrameTerminatesOnDegenerateInput) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // None of these lengths gives a range to wrap into. A loop that steps by the length would
    // stand still at 0, move the wrong way at -5 and compare falsely with NaN, so the expected
    // result is frame 0 for each frame tried, even 5 in an infinite length.
    for (float length : {0.0f, -5.0f, nan, inf}) {
        TestMotion motion(length);
        for (float frame : {5.0f, -5.0f, 1e30f, -1e30f, 0.0f}) {
            motion.SetCurrentFrame(frame);
            EXPECT_EQ(motion.GetCurrentFrame(), 0.0f) << "length " << length << " frame " << frame;
        }
    }
    TestMotion motion(100.0f);
    for (float frame : {nan, inf, -inf}) {
        motion.SetCurrentFrame(frame);
        EXPECT_EQ(motion.GetCurrentFrame(), 0.0f) << frame;
    }
    // Far more lengths than a float can count by subtraction.
    TestMotion small(0.1f);
    // Neighbouring floats near 1e30 are about 7.6e22 apart, so taking 0.1 away leaves the value
    // unchanged and a subtraction loop would not end. The test asks just for a result within the
    // length, since rounding decides where in the range it falls.
    for (float frame : {1e30f, -1e30f, 3.0e38f}) {
        small.SetCurrentFrame(frame);
        EXPECT_GE(small.GetCurrentFrame(), 0.0f) << frame;
        EXPECT_LE(small.GetCurrentFrame(), 0.1f) << frame;
    }
}

TEST_F(Held, SetNameKeepsItsOwnCopy) {
    TestMotion motion;
    std::string text = "Walk";
    motion.SetName(text.c_str());
    // The new text has the same four characters' length, so it overwrites the buffer that c_str()
    // pointed to. A set that had kept the pointer would now read "Run!".
    text = "Run!";
    EXPECT_STREQ(motion.GetName(), "Walk");
    // The argument is the stored buffer itself. Releasing the old name before copying the new one
    // would read freed memory here.
    motion.SetName(motion.GetName());  // its own name
    EXPECT_STREQ(motion.GetName(), "Walk");
}

TEST_F(Held, CurrentWeightIsTheEnvelopeAtTheCurrentFrame) {
    TestMotion motion;
    motion.AddWeightKey(0.0f, true);
    motion.AddWeightKey(100.0f, false);
    EXPECT_EQ(motion.GetCurrentWeight(), 1.0f);
    // The weight now runs from 1 at frame 0 to 0 at frame 100, so halfway at frame 50 linear
    // interpolation gives 0.5. Both keys had weight 1 before this, so the earlier check could not
    // tell one key from the other.
    motion.Envelope()->SetKeyValue(1, 0.0f);
    motion.SetCurrentFrame(50.0f);
    EXPECT_FLOAT_EQ(motion.GetCurrentWeight(), 0.5f);
}

TEST_F(Held, MotionSetPayloadBytes) {
    TestMotion motion;
    motion.SetName("Walks");
    Bytes bytes = Save(motion);
    // No host base record: the envelope marker comes first.
    ASSERT_GE(bytes.size(), 8u);
    // A marker takes 8 bytes, so offset 0 for the marker and offset 8 for the nested record leave
    // no room for anything between them.
    EXPECT_EQ(TagOffset(bytes, tag::kMotionEnvelope), 0u);
    EXPECT_EQ(TagOffset(bytes, "OCNA"), 8u) << "the envelope's own record follows the marker";
    Chunk name, start, end;
    ASSERT_TRUE(FindChunk(bytes, tag::kMotionName, name));
    // The name block includes the terminating zero, so five characters take six bytes.
    EXPECT_EQ(name.data, (Bytes{'W', 'a', 'l', 'k', 's', 0}));
    ASSERT_TRUE(FindChunk(bytes, tag::kMotionLoopStart, start));
    ASSERT_TRUE(FindChunk(bytes, tag::kMotionLoopEnd, end));
    EXPECT_EQ(start.data, kMinusOne);
    EXPECT_EQ(end.data, kMinusOne);
    EXPECT_LT(TagOffset(bytes, tag::kMotionName), TagOffset(bytes, tag::kMotionLoopStart));
    EXPECT_LT(TagOffset(bytes, tag::kMotionLoopStart), TagOffset(bytes, tag::kMotionLoopEnd));

    // A set without a name still writes the block, holding just a terminator, although GetName()
    // returns null for it.
    TestMotion unnamed;
    ASSERT_TRUE(FindChunk(Save(unnamed), tag::kMotionName, name));
    EXPECT_EQ(name.data, Bytes{0});
}

TEST_F(Held, MotionSetRoundTrip) {
    TestMotion motion;
    motion.SetName("Jump");
    motion.loopStartPosition = 3.25f;
    motion.loopEndPosition = 80.0f;
    motion.AddWeightKey(0.0f, true);
    motion.AddWeightKey(40.0f, false);
    Bytes bytes = Save(motion);

    TestMotion loaded;
    // Kept for the address comparison below and not dereferenced after the load, because the old
    // envelope may be gone by then. The comparison counts on the new envelope being created while
    // the old one still occupies its address.
    Orn_Channel* before = loaded.GetWeightEnvelope();
    loaded.SetCurrentFrame(20.0f);
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_STREQ(loaded.GetName(), "Jump");
    EXPECT_EQ(loaded.loopStartPosition, 3.25f);
    EXPECT_EQ(loaded.loopEndPosition, 80.0f);
    EXPECT_NE(loaded.GetWeightEnvelope(), before) << "the loaded envelope replaces the old one";
    EXPECT_EQ(KeyFrames(loaded.GetWeightEnvelope()), (std::vector<float>{0.0f, 40.0f}));
    // Saving the loaded set again compares the whole record at once, so a value that is written
    // but not restored shows up even if no line above looks at it.
    EXPECT_EQ(Save(loaded), bytes);
}

TEST_F(Held, MotionSetLoadKeepsWhatTheRecordLacks) {
    TestMotion motion;
    motion.SetName("Idle");
    motion.loopStartPosition = 4.0f;
    Orn_Channel* envelope = motion.GetWeightEnvelope();
    // The record holds nothing but the loop end. The name, the envelope object and the loop start
    // must come through untouched, so a loader may not reset fields before it knows that the
    // record has them.
    ASSERT_TRUE(Load(motion, Record(false).Value(tag::kMotionLoopEnd, 9.0f).Get()));
    EXPECT_STREQ(motion.GetName(), "Idle");
    EXPECT_EQ(motion.GetWeightEnvelope(), envelope);
    EXPECT_EQ(motion.loopStartPosition, 4.0f);
    EXPECT_EQ(motion.loopEndPosition, 9.0f);

    // A block longer than its field is cut to it; a shorter one is ignored.
    Bytes longBlock = BytesOfValue(12.5f);
    // Four extra bytes make this an 8-byte block for a 4-byte float; the first four still hold
    // 12.5. The 2-byte loop end in the same record is too short for a float, so the 9.0 from the
    // previous load stays.
    longBlock.insert(longBlock.end(), {1, 2, 3, 4});
    ASSERT_TRUE(
        Load(motion, Record(false).Block(tag::kMotionLoopStart, longBlock).Block(tag::kMotionLoopEnd, {0, 0}).Get()));
    EXPECT_EQ(motion.loopStartPosition, 12.5f);
    EXPECT_EQ(motion.loopEndPosition, 9.0f);
    // An unterminated name block still gives a terminated name.
    ASSERT_TRUE(Load(motion, Record(false).Block(tag::kMotionName, {'a', 'b', 'c'}).Get()));
    EXPECT_STREQ(motion.GetName(), "abc");
}

TEST_F(Held, EnvelopeRecordWithoutKeysLoads) {
    // What a motion set saves when no envelope could be made.
    Record record(false);
    record.Marker(tag::kMotionEnvelope);
    // A plain base channel takes the envelope's place in the stream. The loader has to accept it
    // and stop in time to find the name and loop start that follow.
    Orn_Channel().SaveChannel(record.saver);
    record.Block(tag::kMotionName, {'R', 'u', 'n', 0}).Block(tag::kMotionLoopStart, BytesOfValue(2.0f));
    TestMotion motion;
    motion.AddWeightKey(0.0f, true);
    ASSERT_TRUE(Load(motion, record.Get()));
    EXPECT_STREQ(motion.GetName(), "Run");
    EXPECT_EQ(motion.loopStartPosition, 2.0f);
    // The key added before loading is gone, and the envelope must still be of the weight kind,
    // since KeyFrames casts it unchecked. Without keys the weight is 1, so the motion keeps its
    // full effect.
    EXPECT_TRUE(KeyFrames(motion.GetWeightEnvelope()).empty());
    EXPECT_EQ(motion.GetCurrentWeight(), 1.0f);
}

// ------------------------------------------------------------- link motion set

TEST_F(Held, LinkMotionSetStoresFramesAndYieldsIdentitiesWithoutLink) {
    // The null link stands for a motion with nothing attached. The name is built from the position
    // number alone, sign included, so it needs no link either.
    LinkProbe motion(nullptr, 3);
    EXPECT_STREQ(motion.GetName(), "Channel at Link Position 3");
    EXPECT_STREQ(LinkProbe(nullptr, -12).GetName(), "Channel at Link Position -12");
    EXPECT_FALSE(motion.HasLength());
    EXPECT_FALSE(motion.IsKeyframed());
    // With no length there is nothing to wrap into, so frames are stored exactly as given,
    // negative ones included.
    for (float frame : {1234.5f, -7.0f, 0.0f}) {
        motion.SetCurrentFrame(frame);
        EXPECT_EQ(motion.GetCurrentFrame(), frame);
    }
    EXPECT_EQ(motion.GetInterpolateSet(), nullptr);
    EXPECT_EQ(motion.GetMatrix(0), D3DXMATRIX());
    EXPECT_EQ(motion.GetQuaternion(0), D3DXQUATERNION(0, 0, 0, 1));
    // Unlike the bare base class, this kind starts with one weight key at frame 0.
    EXPECT_EQ(KeyFrames(motion.GetWeightEnvelope()), std::vector<float>{0.0f});
    motion.UpdateIfFileChanged();
}

TEST_F(Held, LinkMotionSetRoundTrip) {
    LinkProbe motion(nullptr, 5);
    motion.loopEndPosition = 9.0f;
    Bytes bytes = Save(motion);
    EXPECT_EQ(TagOffset(bytes, tag::kLinkMotion), 0u);
    Chunk position;
    ASSERT_TRUE(FindChunk(bytes, tag::kLinkMotionPosition, position));
    EXPECT_EQ(position.data, BytesOfValue(std::int32_t{5}));
    EXPECT_LT(TagOffset(bytes, tag::kLinkMotionPosition), TagOffset(bytes, tag::kMotionEnvelope));

    // Starts at a different position, so that finding 5 afterwards proves it came from the record.
    // The constructor has already added a key at frame 0; the single key seen after loading shows
    // that the saved envelope replaces it and does not add to it.
    LinkProbe loaded(nullptr, -1);
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_EQ(loaded.Position(), 5);
    EXPECT_STREQ(loaded.GetName(), "Channel at Link Position 5");
    EXPECT_EQ(loaded.loopEndPosition, 9.0f);
    EXPECT_EQ(KeyFrames(loaded.GetWeightEnvelope()), std::vector<float>{0.0f});

    // A marker with no position block after it must leave the position the constructor set.
    LinkProbe bare(nullptr, -1);
    ASSERT_TRUE(Load(bare, Record(false).Marker(tag::kLinkMotion).Get()));
    EXPECT_EQ(bare.Position(), -1);
    EXPECT_EQ(bare.GetMatrix(1), D3DXMATRIX());
}

// ----------------------------------------------------------- file motion set

// A pose (no key after tick 0, or no key at all) lasts one frame, which a
// looping group can wrap.
TEST_F(Held, FileMotionLengthComesFromTheHighestRotationKey) {
    // Each number is the last rotation key, in ticks, of one matrix. The first case puts the
    // highest in the middle, so reading just the first or last track would give a wrong length. By
    // the table 4800 ticks are 25 frames, or 192 ticks a frame. The last case exceeds a signed
    // 32-bit integer and would turn negative if ticks were handled as int; its expected value
    // multiplies in double so that it rounds as the code under test does.
    struct Case {
        std::vector<std::uint32_t> highest;
        float length;
    } cases[] = {{{2400, 4800, 1200}, 25.0f},
                 {{2400}, 12.5f},
                 {{}, 1.0f},
                 {{0, 0}, 1.0f},
                 {{0x90000000u},
                  static_cast<float>(0x90000000u * static_cast<double>(1.0f / dx8::kTicksPerSecond) *
                                     dx8::kFramesPerSecond)}};
    for (const Case& c : cases) {
        // Handed to the FileMotionSet below and not deleted by the test. The pointer is still used
        // after that to check that both sides agree on the end frame.
        auto* set = new Zyn_DX8_MatrixInterpolateSet();
        for (std::size_t i = 0; i < c.highest.size(); ++i) {
            int index = set->CreateMotionFrame(("m" + std::to_string(i)).c_str(), -1, D3DXMATRIX());
            // A copy of the track is edited and then put back through SetMatrixFrames. With a
            // highest tick of 0 both keys sit on tick 0, which is the pose case.
            dx8::MatrixTrack track = *set->GetTrack(index);
            track.rotationKeys = {{0, D3DXQUATERNION()}, {c.highest[i], D3DXQUATERNION()}};
            set->SetMatrixFrames(index, track);
        }
        FileMotionSet motion(set);
        EXPECT_EQ(motion.length, c.length);
        EXPECT_GE(motion.length, 0.0f);
        EXPECT_EQ(set->GetEndFrame(), c.length);
        EXPECT_EQ(motion.GetInterpolateSet(), set);
        EXPECT_TRUE(motion.HasLength());
        EXPECT_TRUE(motion.IsKeyframed());
        if (c.length > 0) {
            // The constructor adds a weight key at each end of the motion, so the second one moves
            // with the computed length.
            EXPECT_EQ(KeyFrames(motion.GetWeightEnvelope()), (std::vector<float>{0.0f, c.length}));
        }
    }
}

TEST_F(Held, FileMotionRoundTrip) {
    auto* set = new Zyn_DX8_MatrixInterpolateSet();
    FillSet(*set, BoneNames(3), 4800);
    FileMotionSet motion(set);
    motion.SetName("Walk");
    motion.SetFileInfo("/x/walk.x", 5, 6);
    // The record nests outward to inward: the file motion marker, the interpolate set, the path
    // and time, and then the base motion payload with the name.
    Bytes bytes = Save(motion);
    EXPECT_EQ(TagOffset(bytes, tag::kFileMotion), 0u);
    EXPECT_EQ(TagOffset(bytes, tag::kFileMotionSet), 8u);
    Chunk size, path, time;
    ASSERT_TRUE(FindChunk(bytes, tag::kFileMotionPathSize, size));
    ASSERT_TRUE(FindChunk(bytes, tag::kFileMotionPath, path));
    ASSERT_TRUE(FindChunk(bytes, tag::kFileMotionTime, time));
    // The path "/x/walk.x" has nine characters, and the stored size counts the terminator as well,
    // which makes 10.
    EXPECT_EQ(size.data, BytesOfValue(std::uint32_t{10}));
    EXPECT_EQ(path.data, (Bytes{'/', 'x', '/', 'w', 'a', 'l', 'k', '.', 'x', 0}));
    // Both time values share one 8-byte block, in the order SetFileInfo takes them and with the
    // low byte first.
    EXPECT_EQ(time.data, (Bytes{5, 0, 0, 0, 6, 0, 0, 0}));
    EXPECT_LT(TagOffset(bytes, tag::kFileMotionTime), TagOffset(bytes, tag::kMotionName));

    FileMotionSet loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    ASSERT_NE(loaded.GetInterpolateSet(), nullptr);
    EXPECT_EQ(loaded.GetInterpolateSet()->GetMatrixCount(), 3);
    // 4800 ticks at 192 ticks a frame, the same conversion as in the length test.
    EXPECT_EQ(loaded.length, 25.0f);
    EXPECT_STREQ(loaded.GetName(), "Walk");
    EXPECT_EQ(Save(loaded), bytes);

    // No path: a size of 0 and an empty path block.
    FileMotionSet empty;
    Bytes none = Save(empty);
    ASSERT_TRUE(FindChunk(none, tag::kFileMotionPathSize, size));
    ASSERT_TRUE(FindChunk(none, tag::kFileMotionPath, path));
    EXPECT_EQ(size.data, BytesOfValue(std::uint32_t{0}));
    EXPECT_TRUE(path.data.empty());
    EXPECT_EQ(empty.GetMatrix(0), D3DXMATRIX());
    EXPECT_EQ(empty.GetQuaternion(0), D3DXQUATERNION());
}

// The path has the size its record says, whatever the block holds; a block
// shorter than that (even empty) gives what there is.
TEST_F(Held, FileMotionPathIsCutToItsSize) {
    // The size counts the terminator, so a size of 4 leaves room for three characters and "abcdef"
    // is saved again as "abc". When the block ends first, what it held gets a terminator. The
    // empty block with size 4 becomes an empty string, saved as one zero byte, which differs from
    // a motion with no path at all: that one saves an empty block.
    const struct {
        std::uint32_t size;
        Bytes block, saved;
    } cases[] = {
        {4, {'a', 'b', 'c', 'd', 'e', 'f', 0}, {'a', 'b', 'c', 0}},
        {4, {'a', 'b'}, {'a', 'b', 0}},
        {4, {}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block.size());
        FileMotionSet motion;
        ASSERT_TRUE(Load(motion, Record(false)
                                     .Marker(tag::kFileMotion)
                                     .Value(tag::kFileMotionPathSize, c.size)
                                     .Block(tag::kFileMotionPath, c.block)
                                     .Get()));
        Chunk path;
        ASSERT_TRUE(FindChunk(Save(motion), tag::kFileMotionPath, path));
        EXPECT_EQ(path.data, c.saved);
    }
}

// --------------------------------------------------------- subset motion set

namespace {

class Subset : public Held {
protected:
    // The source is 9600 ticks long, or 50 frames at 192 ticks a frame, so the range 10 to 30 used
    // below lies inside it. A fatal failure here keeps gtest from running the test body, so the
    // tests can use the library and its motion 0 without checking them again.
    void SetUp() override {
        library = env.NewLibrary();
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(LibraryRecord().MotionCount(1).FileMotion("Walk", BoneNames(2), 4800 * 2).LoadInto(library));
        ASSERT_NE(library->GetMotion(0), nullptr);
    }
    // Obtained from env and not deleted by the tests.
    Zyn_Kinebank* library = nullptr;
};

}  // namespace

TEST_F(Subset, MapsItsFramesIntoTheSourceRange) {
    SubsetMotionSet subset(library, 0, 10, 30);
    EXPECT_STREQ(subset.GetName(), "Walk from frame 10 to frame 30");
    EXPECT_EQ(subset.length, 20.0f);
    EXPECT_EQ(subset.GetFrameCount(), 20);
    EXPECT_EQ(subset.GetStartFrame(), 10);
    EXPECT_EQ(subset.GetSourceMotionIndex(), 0);
    // The weight keys are placed in source frames, 10 and 30, not at 0 and 20. They have to match
    // what GetCurrentFrame() returns, because the weight is read at the current frame.
    EXPECT_EQ(KeyFrames(subset.GetWeightEnvelope()), (std::vector<float>{10.0f, 30.0f}));
    // Input frames count from the start of the subset, and the stored frame counts in the source.
    // The input wraps into the length of 20 first, then the start is added: 25 gives 5 and then
    // 15, -5 gives 15 and then 25. A positive multiple such as 40 lands on the end frame 30, and
    // -20 on the start frame 10, as in the base class.
    struct Case {
        float frame, stored;
    } cases[] = {{0, 10}, {5, 15}, {20, 30}, {25, 15}, {45, 15}, {-5, 25}, {40, 30}, {-20, 10}};
    for (const Case& c : cases) {
        subset.SetCurrentFrame(c.frame);
        EXPECT_EQ(subset.GetCurrentFrame(), c.stored) << c.frame;
    }
    // Empty and reversed ranges stay at their start.
    for (int end : {30, 10}) {
        SubsetMotionSet degenerate(library, 0, 30, end);
        for (float frame : {0.0f, 7.0f, -7.0f, 1e30f}) {
            degenerate.SetCurrentFrame(frame);
            EXPECT_EQ(degenerate.GetCurrentFrame(), 30.0f) << end << " " << frame;
        }
    }
}

TEST_F(Subset, EvaluatesTheSourceWithoutMovingIt) {
    MotionSet* source = library->GetMotion(0);
    source->SetCurrentFrame(2.0f);
    SubsetMotionSet subset(library, 0, 10, 30);
    // Subset frame 5 is source frame 15. The matrix is evaluated from the source's interpolate set
    // at that time, so the source's own current frame stays at 2 and other users of the same
    // motion are not disturbed.
    subset.SetCurrentFrame(5.0f);
    EXPECT_EQ(subset.GetInterpolateSet(), source->GetInterpolateSet());
    EXPECT_EQ(subset.GetMatrix(1), source->GetInterpolateSet()->GetMatrixFromTime(15.0f, 1));
    EXPECT_EQ(source->GetCurrentFrame(), 2.0f);

    // The subset finds its source by index through the library at each lookup, so it notices the
    // removal and falls back to identities. Its name is its own text and survives. The local
    // source pointer is not used after this line.
    library->RemoveMotion(0);
    EXPECT_EQ(subset.GetInterpolateSet(), nullptr);
    EXPECT_EQ(subset.GetMatrix(1), D3DXMATRIX());
    EXPECT_EQ(subset.GetQuaternion(1), D3DXQUATERNION(0, 0, 0, 1));
    EXPECT_STREQ(subset.GetName(), "Walk from frame 10 to frame 30");
}

TEST_F(Subset, LongSourceNamesAreShortenedKeepingTheRange) {
    std::string longName(300, 'n');
    library->GetMotion(0)->SetName(longName.c_str());
    // The widest parts are a negative start and a ten-digit end. The range text takes 35
    // characters, so of the 300 in the source name 164 remain within the limit of 199. Cutting the
    // finished string at its end would lose the range instead.
    SubsetMotionSet subset(library, 0, -10, 2000000000);
    std::string name = subset.GetName();
    EXPECT_EQ(name.size(), 199u);
    const std::string suffix = " from frame -10 to frame 2000000000";
    // Guards the subtraction below, which is unsigned and would wrap round if the name were
    // shorter than the suffix.
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    EXPECT_EQ(name.substr(0, 3), "nnn");
}

TEST_F(Subset, RoundTripRebuildsTheNameFromTheSource) {
    SubsetMotionSet subset(library, 0, 10, 30);
    // The record carries this text in its base payload. Loading replaces it with a name built from
    // the source and range, and keeps the saved text just when there is no source to build it
    // from, which the end of the test shows.
    subset.SetName("Old text");
    subset.loopStartPosition = 3.0f;
    Bytes bytes = Save(subset);
    EXPECT_EQ(TagOffset(bytes, tag::kSubsetMotion), 0u);
    for (auto [tag, value] : {std::pair{tag::kSubsetMotionSource, 0}, std::pair{tag::kSubsetMotionStart, 10},
                              std::pair{tag::kSubsetMotionEnd, 30}}) {
        Chunk chunk;
        ASSERT_TRUE(FindChunk(bytes, tag, chunk)) << tag;
        EXPECT_EQ(chunk.data, BytesOfValue(std::int32_t{value})) << tag;
    }
    // The constructor with a library alone is the one used for loading; source, start and end come
    // from the record. Keys added on top of the saved envelope would show as four entries instead
    // of two.
    SubsetMotionSet loaded(library);
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_STREQ(loaded.GetName(), "Walk from frame 10 to frame 30");
    EXPECT_EQ(loaded.length, 20.0f);
    EXPECT_EQ(loaded.loopStartPosition, 3.0f);
    EXPECT_EQ(KeyFrames(loaded.GetWeightEnvelope()), (std::vector<float>{10.0f, 30.0f})) << "no keys added";

    library->RemoveMotion(0);
    SubsetMotionSet orphan(library);
    ASSERT_TRUE(Load(orphan, bytes));
    EXPECT_STREQ(orphan.GetName(), "Old text") << "without source the saved name stays";
}

TEST_F(Subset, SourceChainsThatLoopFindNothing) {
    // A saved library whose subsets name each other (or themselves).
    Zyn_Kinebank* odd = env.NewLibrary();
    LibraryRecord record;
    record.MotionCount(2);
    // Motion 0 names motion 1 and motion 1 names motion 0. The first is read before the second
    // exists, so loading must not depend on finding the source. Following the chain without a
    // limit would not come to an end, so a lookup has to give up and return nothing.
    for (int source : {1, 0})
        record.Tag(tag::kMotion)
            .Tag(tag::kSubsetMotion)
            .Value(tag::kSubsetMotionSource, source)
            .Value(tag::kSubsetMotionStart, 0)
            .Value(tag::kSubsetMotionEnd, 5);
    ASSERT_TRUE(record.LoadInto(odd));
    ASSERT_EQ(odd->GetMotionCount(), 2);
    EXPECT_EQ(odd->GetMotion(0)->GetInterpolateSet(), nullptr);
    EXPECT_EQ(odd->GetMotion(1)->GetMatrix(0), D3DXMATRIX());
}

// ----------------------------------------------------------------- dummy sets

TEST_F(Held, DummySetFlags) {
    DummySet set(24, "Upper Body");
    EXPECT_EQ(set.GetMatrixCount(), 24);
    EXPECT_STREQ(set.GetName(), "Upper Body");
    for (int i = 0; i < 24; ++i) EXPECT_TRUE(set.GetMatrixActive(i)) << i;
    for (int i : {-1, 24, 1000}) EXPECT_FALSE(set.GetMatrixActive(i)) << i;
    // Writes outside 0 to 23 must be ignored. The loop below then shows that just flag 3 changed,
    // so neither stray write reached a neighbouring flag.
    set.SetMatrixActive(24, false);
    set.SetMatrixActive(-1, false);
    set.SetMatrixActive(3, false);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(set.GetMatrixActive(i), i != 3) << i;
    set.SetMatrixActive(3, true);
    EXPECT_TRUE(set.GetMatrixActive(3));

    DummySet empty(0, "None");
    // A negative count is treated as 0, so it does not reach an allocation or a loop as a size.
    DummySet negative(-4, "Negative");
    EXPECT_EQ(negative.GetMatrixCount(), 0);
    for (int i : {-1, 0, 1}) EXPECT_FALSE(empty.GetMatrixActive(i));

    std::string name = "Legs";
    set.SetName(name.c_str());
    name = "Arms";
    EXPECT_STREQ(set.GetName(), "Legs");
}

TEST_F(Held, DummySetText) {
    DummySet set(3, "x");
    set.SetMatrixActive(1, false);
    // The caller owns the returned array and must release it with delete[]. Each word brings its
    // own blank on both sides, so two blanks stand between words and the length is 6 + 7 + 6 = 19.
    // An empty set still returns an array, holding just the terminator.
    char* text = set.GetMatrixActiveText();
    EXPECT_STREQ(text, " true  false  true ");
    EXPECT_EQ(std::strlen(text), 19u);
    delete[] text;
    DummySet empty(0, "x");
    text = empty.GetMatrixActiveText();
    EXPECT_STREQ(text, "");
    delete[] text;
    // A loaded flag byte other than 1 is on for the blender but not " true ".
    DummySet loaded;
    ASSERT_TRUE(
        Load(loaded,
             Record().Value(tag::kDummySetMatrixCount, std::int32_t{2}).Block(tag::kDummySetFlags, {2, 1}).Get()));
    EXPECT_TRUE(loaded.GetMatrixActive(0));
    text = loaded.GetMatrixActiveText();
    EXPECT_STREQ(text, " false  true ");
    delete[] text;
}

TEST_F(Held, DummySetRoundTrip) {
    DummySet set(5, "Arms");
    set.SetMatrixActive(0, false);
    set.SetMatrixActive(4, false);
    Bytes bytes = Save(set);
    EXPECT_EQ(TagOffset(bytes, "OCNA"), 0u) << "the host base record comes first";
    Chunk name, count, flags;
    ASSERT_TRUE(FindChunk(bytes, tag::kDummySetName, name));
    ASSERT_TRUE(FindChunk(bytes, tag::kDummySetMatrixCount, count));
    ASSERT_TRUE(FindChunk(bytes, tag::kDummySetFlags, flags));
    EXPECT_EQ(name.data, (Bytes{'A', 'r', 'm', 's', 0}));
    EXPECT_EQ(count.data, BytesOfValue(std::int32_t{5}));
    // One byte for each matrix, in index order. The count stands before the flags, so a loader
    // reading in order knows how many of them to take.
    EXPECT_EQ(flags.data, (Bytes{0, 1, 1, 1, 0}));
    EXPECT_LT(TagOffset(bytes, tag::kDummySetName), TagOffset(bytes, tag::kDummySetMatrixCount));
    EXPECT_LT(TagOffset(bytes, tag::kDummySetMatrixCount), TagOffset(bytes, tag::kDummySetFlags));

    DummySet loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_STREQ(loaded.GetName(), "Arms");
    EXPECT_EQ(loaded.GetMatrixCount(), 5);
    EXPECT_EQ(Save(loaded), bytes);

    DummySet unnamed;
    ASSERT_TRUE(FindChunk(Save(unnamed), tag::kDummySetName, name));
    EXPECT_EQ(name.data, Bytes{0});
}

TEST_F(Held, DummySetLoadNeverRunsPastItsFlags) {
    // An expectedCount of -2 is not a count but selects the check against the cap. An empty
    // optional means that the block is left out of the record. In the case of a count without
    // flags, the three flags the constructor turned on survive and the two new ones are off.
    struct Case {
        const char* what;
        int initialCount;  // -1: default-constructed
        std::optional<std::int32_t> count;
        std::optional<Bytes> flags;
        int expectedCount;
        Bytes expectedFlags;
    } cases[] = {
        {"block longer than the count", -1, 3, Bytes{1, 0, 1, 1, 1}, 3, {1, 0, 1}},
        {"block shorter than the count", -1, 5, Bytes{0, 1}, 5, {0, 1, 0, 0, 0}},
        {"flags without a count", -1, std::nullopt, Bytes{1, 1, 1}, 0, {}},
        {"flags without a count, sized set", 2, std::nullopt, Bytes{0, 1, 1, 1}, 2, {0, 1}},
        {"count without flags keeps what fits", 3, 5, std::nullopt, 5, {1, 1, 1, 0, 0}},
        {"negative count", 3, -7, Bytes{1, 1}, 0, {}},
        {"absurd count", -1, 0x7FFFFFFF, Bytes{1, 1}, -2, {}},
        {"count above the cap", -1, DummySet::kMaxMatrixCount + 1, Bytes{1, 1}, -2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owned =
            c.initialCount < 0 ? std::make_unique<DummySet>() : std::make_unique<DummySet>(c.initialCount, "x");
        DummySet& set = *owned;
        Record record;
        if (c.count) record.Value(tag::kDummySetMatrixCount, *c.count);
        if (c.flags) record.Block(tag::kDummySetFlags, *c.flags);
        // The filler bytes are non-zero, so a loader that read beyond the flag block would turn on
        // flags that are expected to be off.
        record.Block("ZZZZ", Bytes(16, 0xEE));  // whatever the owner writes next
        ASSERT_TRUE(Load(set, record.Get()));
        if (c.expectedCount == -2) {
            // Cut to the cap; only the flags the block held are stored.
            EXPECT_EQ(set.GetMatrixCount(), DummySet::kMaxMatrixCount);
            EXPECT_TRUE(set.GetMatrixActive(0));
            EXPECT_TRUE(set.GetMatrixActive(1));
            // Index 2 lies far below the cap, but the block held two bytes, so this flag has no
            // stored value and reads as off.
            EXPECT_FALSE(set.GetMatrixActive(2));
            continue;
        }
        ASSERT_EQ(set.GetMatrixCount(), c.expectedCount);
        for (int i = 0; i < c.expectedCount; ++i)
            EXPECT_EQ(set.GetMatrixActive(i), c.expectedFlags[static_cast<std::size_t>(i)] != 0) << i;
        // The first index past the end must read as off even when bytes follow in the stream.
        EXPECT_FALSE(set.GetMatrixActive(c.expectedCount));
    }
}

// A record loads the same wherever it sits in the stream: its saved count is
// kept whether the stream ends after it or more chunks follow, and saving it
// again writes the same data.
TEST_F(Held, DummySetCountDoesNotDependOnWhatFollows) {
    struct Case {
        const char* what;
        std::int32_t count;
        std::optional<Bytes> flags;
    } cases[] = {
        {"count without flags", 3, std::nullopt},
        {"fewer flags than the count", 40, Bytes{1, 0, 1}},
        {"all flags", 4, Bytes{1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record alone;
        alone.Value("DSBC", c.count);
        if (c.flags) alone.Block("DSBI", *c.flags);
        // The same record as above with 64 more bytes after it. If the loader judged the count by
        // how much of the stream remains, the count of 40 with three flags would load differently
        // in the two cases.
        Record followed;
        followed.Value("DSBC", c.count);
        if (c.flags) followed.Block("DSBI", *c.flags);
        followed.Block("ZZZZ", Bytes(64, 0xEE));
        DummySet last, inner;
        ASSERT_TRUE(Load(last, alone.Get()));
        ASSERT_TRUE(Load(inner, followed.Get()));
        EXPECT_EQ(last.GetMatrixCount(), c.count);
        EXPECT_EQ(inner.GetMatrixCount(), c.count);
        // Runs one step past the last matrix on purpose, so the out-of-range answer is covered
        // too. A flag is expected on just when the block existed, reached this index and held a
        // non-zero byte there.
        for (int i = 0; i <= c.count; ++i) {
            const bool expected =
                c.flags && i < static_cast<int>(c.flags->size()) && (*c.flags)[static_cast<std::size_t>(i)];
            EXPECT_EQ(last.GetMatrixActive(i), expected) << i;
            EXPECT_EQ(inner.GetMatrixActive(i), expected) << i;
        }
        const Bytes saved = Save(last);
        EXPECT_EQ(Save(inner), saved);
        Chunk flags;
        ASSERT_TRUE(FindChunk(saved, "DSBI", flags));
        // With a count of 40 and three stored flags, the save writes those three bytes and 37
        // zeros. The record is then complete, and the second load and save must reproduce it
        // exactly.
        EXPECT_EQ(flags.data.size(), static_cast<std::size_t>(c.count)) << "one byte per matrix, unstored ones off";
        DummySet again;
        ASSERT_TRUE(Load(again, saved));
        EXPECT_EQ(Save(again), saved);
    }
    // Turning on a flag the record did not hold stores it.
    DummySet set;
    ASSERT_TRUE(Load(set, Record().Value("DSBC", std::int32_t{5}).Block("DSBI", {1}).Get()));
    // One flag is stored for five matrices, so setting index 3 has to extend the storage, and
    // indices 1 and 2 must come into being as off. Turning off index 4, which was not stored
    // either, must leave it off.
    set.SetMatrixActive(3, true);
    set.SetMatrixActive(4, false);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(set.GetMatrixActive(i), i == 0 || i == 3) << i;
}

// -------------------------------------------------------- motion-dummy groups

TEST_F(Held, GroupConstructorsAndLookupsWithoutLibrary) {
    MotionDummyGroup made(1, 2, nullptr);  // dummy set index first
    EXPECT_EQ(made.GetDummySetIndex(), 1);
    EXPECT_EQ(made.GetMotionIndex(), 2);
    EXPECT_FALSE(made.GetLooping());
    EXPECT_EQ(made.priority, 0);
    // With a null library both lookups return null, and the names fall back to a fixed text that
    // can be shown as it is.
    EXPECT_EQ(made.GetMotion(), nullptr);
    EXPECT_EQ(made.GetDummySet(), nullptr);
    EXPECT_STREQ(made.GetMotionName(), "No Name");
    EXPECT_STREQ(made.GetDummySetName(), "No Name");

    // The constructor for loading takes just the library. Both indices stay -1 until a record or a
    // setter fills them in.
    MotionDummyGroup loading(nullptr);
    EXPECT_EQ(loading.GetDummySetIndex(), -1);
    EXPECT_EQ(loading.GetMotionIndex(), -1);
    loading.SetDummySetIndex(7);
    loading.SetLooping(true);
    EXPECT_EQ(loading.GetDummySetIndex(), 7);
    EXPECT_TRUE(loading.GetLooping());
}

TEST_F(Held, GroupLookupsThroughTheLibrary) {
    Zyn_Kinebank* library = env.NewLibrary();
    ASSERT_TRUE(LibraryRecord()
                    .Reference(BoneNames(2))
                    .MotionCount(2)
                    .FileMotion("Walk", BoneNames(2))
                    .EmptyMotion()
                    .LoadInto(library));
    library->AddDummySet("X");
    library->AddDummySet("Y");
    // The group stores indices, not pointers: dummy set 1 is "Y" and motion 0 is "Walk". Each
    // lookup goes through the library again, so the changed index below takes effect at once.
    MotionDummyGroup group(1, 0, library);
    EXPECT_EQ(group.GetMotion(), library->GetMotion(0));
    EXPECT_STREQ(group.GetMotionName(), "Walk");
    EXPECT_STREQ(group.GetDummySetName(), "Y");
    group.SetDummySetIndex(5);
    EXPECT_EQ(group.GetDummySet(), nullptr);
    EXPECT_STREQ(group.GetDummySetName(), "No Name");

    // Slot 1 counts as a motion in the library but holds none, so a valid index can still give a
    // null motion.
    MotionDummyGroup onEmpty(0, 1, library);
    EXPECT_EQ(onEmpty.GetMotion(), nullptr);
    EXPECT_STREQ(onEmpty.GetMotionName(), "No Name");

    // A motion without a name gives no name.
    library->GetMotion(0)->SetName(nullptr);
    ASSERT_TRUE(LibraryRecord().MotionCount(1).Tag(tag::kMotion).Tag(tag::kFileMotion).LoadInto(library));
    MotionDummyGroup unnamed(0, 0, library);
    // An existing motion without a name yields null, and not the "No Name" text used when there is
    // no motion. Code that prints the name has to handle both.
    EXPECT_EQ(unnamed.GetMotionName(), nullptr);
}

// The blocks are 4, 4, 1 and 4 bytes: motion index, dummy set index, looping flag, priority. The
// motion comes first in the record although the constructor takes the dummy set first, so the
// values 3 and 2 differ to expose a swap.
TEST_F(Held, GroupRecordIsExactlyFourFourOneFour) {
    MotionDummyGroup group(3, 2, nullptr);
    group.SetLooping(true);
    group.priority = -5;
    Bytes bytes = Save(group);
    EXPECT_EQ(TagOffset(bytes, "OCNA"), 0u);
    struct Expect {
        const char* tag;
        Bytes data;
    } expected[] = {{tag::kGroupMotion, BytesOfValue(std::int32_t{2})},
                    {tag::kGroupDummySet, BytesOfValue(std::int32_t{3})},
                    {tag::kGroupLooping, Bytes{1}},
                    {tag::kGroupPriority, BytesOfValue(std::int32_t{-5})}};
    // The base record occupies offset 0, so each field's tag must lie beyond it and beyond the tag
    // before it. This pins the order as well as the contents.
    std::size_t previous = 0;
    for (const Expect& e : expected) {
        Chunk chunk;
        ASSERT_TRUE(FindChunk(bytes, e.tag, chunk)) << e.tag;
        EXPECT_EQ(chunk.data, e.data) << e.tag;
        EXPECT_GT(TagOffset(bytes, e.tag), previous) << e.tag;
        previous = TagOffset(bytes, e.tag);
    }
    MotionDummyGroup loaded(nullptr);
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_EQ(loaded.GetMotionIndex(), 2);
    EXPECT_EQ(loaded.GetDummySetIndex(), 3);
    EXPECT_TRUE(loaded.GetLooping());
    EXPECT_EQ(loaded.priority, -5);
}

TEST_F(Held, GroupLoadKeepsMissingFieldsAndNeverRunsPastAField) {
    const char* tags[] = {tag::kGroupMotion, tag::kGroupDummySet, tag::kGroupLooping, tag::kGroupPriority};
    // Each pass leaves out one field and expects its constructor default, -1 for an index, false
    // for looping and 0 for the priority, while the other three load normally. A loader that read
    // fields by position instead of by tag would shift them.
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(tags[missing]);
        Record record;
        if (missing != 0) record.Value(tag::kGroupMotion, std::int32_t{4});
        if (missing != 1) record.Value(tag::kGroupDummySet, std::int32_t{5});
        if (missing != 2) record.Value(tag::kGroupLooping, std::uint8_t{1});
        if (missing != 3) record.Value(tag::kGroupPriority, std::int32_t{6});
        MotionDummyGroup group(nullptr);
        ASSERT_TRUE(Load(group, record.Get()));
        EXPECT_EQ(group.GetMotionIndex(), missing == 0 ? -1 : 4);
        EXPECT_EQ(group.GetDummySetIndex(), missing == 1 ? -1 : 5);
        EXPECT_EQ(group.GetLooping(), missing != 2);
        EXPECT_EQ(group.priority, missing == 3 ? 0 : 6);
    }
    // Longer blocks are cut to their field, shorter ones and markers ignored.
    MotionDummyGroup group(nullptr);
    ASSERT_TRUE(Load(group, Record()
                                .Block(tag::kGroupMotion, {9, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE})
                                .Block(tag::kGroupDummySet, {1, 2})
                                .Block(tag::kGroupLooping, {1, 0, 0, 0})
                                .Marker(tag::kGroupPriority)
                                .Get()));
    // The first four bytes of the 8-byte block make 9; the 0xEE bytes after them must not spill
    // into the next field. Two bytes are too few for the dummy set index, so it stays -1.
    EXPECT_EQ(group.GetMotionIndex(), 9);
    EXPECT_EQ(group.GetDummySetIndex(), -1);
    EXPECT_TRUE(group.GetLooping());
    EXPECT_EQ(group.priority, 0);
}

// --------------------------------------------------------------- reference set

namespace {

// A reference set loaded from a record holding an interpolate set of `names`.
void LoadReference(ReferenceSet& set, const std::vector<std::string>& names) {
    Record record;
    record.Marker(tag::kReferenceInterpolateSet);
    Zyn_DX8_MatrixInterpolateSet matrices;
    FillSet(matrices, names);
    matrices.SaveChannel(record.saver);
    ASSERT_TRUE(Load(set, record.Get()));
    ASSERT_NE(set.GetInterpolateSet(), nullptr);
}

}  // namespace

TEST_F(Held, EmptyReferenceSetFitsNothing) {
    ReferenceSet set;
    Zyn_DX8_MatrixInterpolateSet matrices;
    // Both sides have zero matrices here, so equal counts alone must not be taken for a fit.
    EXPECT_FALSE(set.InterpolateSetFits(&matrices));
    EXPECT_FALSE(set.MotionFits(nullptr));
    EXPECT_EQ(set.GetMatrixCount(), 0);
    EXPECT_EQ(set.GetMatrix(0), D3DXMATRIX());
    Bytes bytes = Save(set);
    // The marker is left out when there is no interpolate set, and the loader reads its absence as
    // a null set.
    EXPECT_EQ(TagOffset(bytes, tag::kReferenceInterpolateSet), std::string::npos);
    ReferenceSet loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_EQ(loaded.GetInterpolateSet(), nullptr);
    EXPECT_EQ(loaded.GetSkinnedCharacter(), nullptr);
    EXPECT_EQ(loaded.GetObjectData(), nullptr);
}

TEST_F(Held, ReferenceSetFitTest) {
    ReferenceSet reference;
    LoadReference(reference, {"Hip", "Spine", "Head"});
    EXPECT_EQ(reference.GetMatrixCount(), 3);
    EXPECT_EQ(reference.GetMatrix(2)._41, 2.0f);

    // Names are compared without regard to case, but a trailing blank counts as a difference. Each
    // differing name opens a yes/no box: yes goes on to the next matrix, no rejects the set at
    // once, so "yes then no" stops after two boxes of a possible three. Differing counts are
    // rejected with no box. The notice appears for a set that matched by itself, not for one
    // accepted through the answers.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<int> answers;
        bool fits;
        std::size_t boxes;
        bool notice;
    } cases[] = {
        {"same names", {"Hip", "Spine", "Head"}, {}, true, 0, true},
        {"case differs", {"HIP", "spine", "hEaD"}, {}, true, 0, true},
        {"trailing blank, answered no", {"Hip ", "Spine", "Head"}, {ORN_IDNO}, false, 1, false},
        {"three mismatches, yes yes yes", {"a", "b", "c"}, {ORN_IDYES, ORN_IDYES, ORN_IDYES}, true, 3, false},
        {"yes then no", {"a", "b", "c"}, {ORN_IDYES, ORN_IDNO}, false, 2, false},
        {"count differs", {"Hip", "Spine"}, {}, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Boxes and messages pile up in env, so they are cleared before each case to make the
        // counts belong to that case alone.
        env.boxes.clear();
        env.messages.clear();
        env.answers = c.answers;
        Zyn_DX8_MatrixInterpolateSet candidate;
        FillSet(candidate, c.names);
        EXPECT_EQ(reference.InterpolateSetFits(&candidate), c.fits);
        EXPECT_EQ(env.boxes.size(), c.boxes);
        EXPECT_EQ(env.HasMessage(MessageLevel::Notice, "Newly loaded set matched the reference set"), c.notice);
    }
    // The messages were last cleared at the start of the final case, so this warning must come
    // from "count differs". That case has to stay last in the table.
    EXPECT_TRUE(env.HasMessage(MessageLevel::Warning, "does not match matrix counts"));

    // The box names the matrix, the reference name, then the new name.
    env.boxes.clear();
    env.answers = {ORN_IDNO};
    Zyn_DX8_MatrixInterpolateSet candidate;
    // The first two names match and open no box, so the one box shown is about index 2, counted
    // from zero.
    FillSet(candidate, {"Hip", "Spine", "Neck"});
    EXPECT_FALSE(reference.InterpolateSetFits(&candidate));
    ASSERT_EQ(env.boxes.size(), 1u);
    EXPECT_EQ(env.boxes[0].caption, "Warning loading new motion set");
    EXPECT_EQ(env.boxes[0].style, ORN_MB_YESNO);
    // rfind with position 0 matches just at the start of the text, so this is a prefix test, and
    // whatever follows these three lines in the box is left open.
    EXPECT_EQ(env.boxes[0].text.rfind("Current matrix : 2\r\nReference set matrix name : Head\r\n"
                                      "New set matrix name : Neck\r\n",
                                      0),
              0u);
}
