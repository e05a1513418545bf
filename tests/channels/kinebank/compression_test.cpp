// File motions kept compressed within a tolerance: the record keeps the
// tolerance as a tail of the path block (after a retargeting's), a loaded
// compressed motion answers as the saved one did, a reload compresses again,
// and a reader that knows nothing of the tolerance keeps everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/ximport/import_channel.h"
#include "tests/channels/kinebank/kinebank_test_util.h"

using namespace kinebank_test;

namespace {

namespace tag = kinebank::tag;

const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";
constexpr std::size_t kTimeBytes = 8;

kinebank::MotionCompression Request(double tolerance) {
    kinebank::MotionCompression request;
    request.tolerance = tolerance;
    request.pointDistance = 0.03;
    request.unit = "mm";
    request.unitLength = 0.001;
    return request;
}

// A file motion's record: the time's block is its 8 bytes whatever else the
// record keeps, since a reader copies the whole block into them.
Bytes Save(Orn_Channel& channel) {
    OrnFileSaver saver;
    saver.OpenMemory();
    channel.SaveChannel(saver);
    Bytes record = BytesOf(saver);
    Chunk time;
    if (FindChunk(record, tag::kFileMotionTime, time)) {
        EXPECT_EQ(time.data.size(), kTimeBytes) << "the time's block";
    }
    return record;
}

// The record's path size and path block.
struct PathBlock {
    std::uint32_t pathSize = 0;
    Bytes block;
};

PathBlock PathOf(const Bytes& record) {
    PathBlock out;
    Chunk size, path;
    EXPECT_TRUE(FindChunk(record, tag::kFileMotionPathSize, size) && size.data.size() == 4);
    if (size.data.size() == 4) std::memcpy(&out.pathSize, size.data.data(), 4);
    EXPECT_TRUE(FindChunk(record, tag::kFileMotionPath, path));
    out.block = path.data;
    return out;
}

// Where the record's tolerance starts or would go: after the path and the
// retargeting.
std::size_t CompressionAt(const Bytes& record) {
    const PathBlock path = PathOf(record);
    return kinebank::LoadPathTails(path.block.data(), path.block.size(), path.pathSize, nullptr, nullptr).compressionAt;
}

// The record with its path block cut to `keep` bytes, then `tail`; the path
// size stays.
Bytes WithPathTail(const Bytes& record, std::size_t keep, const Bytes& tail = {}) {
    const std::size_t at = TagOffset(record, tag::kFileMotionPath);
    EXPECT_NE(at, std::string::npos);
    std::uint32_t size = 0;
    std::memcpy(&size, record.data() + at + 4, 4);
    EXPECT_GE(size, keep);
    Bytes out(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(at + 8 + keep));
    const std::uint32_t changed = static_cast<std::uint32_t>(keep + tail.size());
    std::memcpy(out.data() + at + 4, &changed, 4);
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), record.begin() + static_cast<std::ptrdiff_t>(at + 8 + size), record.end());
    return out;
}

// The record with `tail` as its tolerance, in place of one it kept.
Bytes WithCompressionTail(const Bytes& record, const Bytes& tail) {
    return WithPathTail(record, CompressionAt(record), tail);
}

Bytes TailOf(const kinebank::MotionCompression& compression) {
    Bytes tail;
    kinebank::SaveCompression(compression, tail);
    return tail;
}

// The tolerance the record's path block keeps.
std::optional<kinebank::MotionCompression> KeptIn(const Bytes& record) {
    const PathBlock path = PathOf(record);
    kinebank::MotionCompression kept;
    if (!kinebank::LoadPathTails(path.block.data(), path.block.size(), path.pathSize, nullptr, &kept).compressed)
        return std::nullopt;
    return kept;
}

void Load(Orn_Channel& channel, const Bytes& record) {
    OrnFileLoader loader;
    loader.SetBuffer(record.data(), static_cast<std::uint32_t>(record.size()), false);
    channel.LoadChannel(loader, nullptr);
}

// Every matrix at frames through the motion and between its keys.
std::vector<D3DXMATRIX> Answers(MotionSet& motion) {
    std::vector<D3DXMATRIX> out;
    Zyn_DX8_MatrixInterpolateSet* set = motion.GetInterpolateSet();
    for (float frame = 0.0f; frame <= motion.length; frame += 0.37f)
        for (int i = 0; i < set->GetMatrixCount(); ++i) out.push_back(set->GetMatrixFromTime(frame, i));
    return out;
}

float LargestDifference(const std::vector<D3DXMATRIX>& a, const std::vector<D3DXMATRIX>& b) {
    EXPECT_EQ(a.size(), b.size());
    float largest = 0.0f;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) largest = std::max(largest, std::fabs(a[k].m[r][c] - b[k].m[r][c]));
    return largest;
}

class Compression : public ::testing::Test {
protected:
    void SetUp() override {
        library = env.NewLibrary();
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
    }

    // The walk added (retargeted onto the sample's own skeleton when asked),
    // then told to keep compressed within `tolerance` through its record.
    FileMotionSet* AddCompressedWalk(double tolerance, bool retargeted = false) {
        const std::string walk = kSample + "walk.x";
        const bool added = retargeted ? library->AddNewMotionFromXFileRetargeted(walk.c_str(), -1, "")
                                      : library->AddNewMotionFromXFile(walk.c_str(), -1);
        EXPECT_TRUE(added);
        auto* motion = static_cast<FileMotionSet*>(library->GetMotion(library->GetMotionCount() - 1));
        if (!motion) return nullptr;
        motion->loopStartPosition = 2.0f;
        motion->loopEndPosition = 20.0f;
        Load(*motion, WithCompressionTail(Save(*motion), TailOf(Request(tolerance))));
        return motion;
    }

    TestEngine env;
    Zyn_Kinebank* library = nullptr;
};

}  // namespace

TEST_F(Compression, ARequestCompressesAndTheSceneKeepsTheToleranceAndTheAnswers) {
    FileMotionSet* motion = AddCompressedWalk(0.0005);
    ASSERT_NE(motion, nullptr);
    ASSERT_TRUE(motion->GetInterpolateSet()->IsCompressed());
    const Bytes saved = Save(*motion);
    const auto kept = KeptIn(saved);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->done) << kept->problem;
    EXPECT_EQ(kept->tolerance, 0.0005);
    EXPECT_EQ(kept->unit, "mm");
    EXPECT_LE(kept->maxError, kept->tolerance);
    EXPECT_LE(kept->p99Error, kept->maxError);
    EXPECT_LT(kept->keysAfter, kept->keysBefore);
    EXPECT_EQ(kept->bones, 22u);

    // Loaded again: packed from the saved keys, answering bit for bit, and
    // saved again as it was.
    FileMotionSet loaded;
    Load(loaded, saved);
    ASSERT_NE(loaded.GetInterpolateSet(), nullptr);
    EXPECT_TRUE(loaded.GetInterpolateSet()->IsCompressed());
    EXPECT_EQ(LargestDifference(Answers(loaded), Answers(*motion)), 0.0f);
    EXPECT_EQ(loaded.loopStartPosition, 2.0f);
    EXPECT_EQ(loaded.loopEndPosition, 20.0f);
    EXPECT_EQ(Save(loaded), saved);
}

TEST_F(Compression, ARecordWithoutAToleranceLoadsAndSavesAsBefore) {
    ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));
    const Bytes saved = Save(*library->GetMotion(0));
    Chunk time;
    ASSERT_TRUE(FindChunk(saved, tag::kFileMotionTime, time));
    EXPECT_EQ(time.data.size(), kTimeBytes) << "the time alone";
    const PathBlock path = PathOf(saved);
    EXPECT_EQ(path.block.size(), path.pathSize) << "the path alone";
    FileMotionSet loaded;
    Load(loaded, saved);
    EXPECT_FALSE(loaded.GetInterpolateSet()->IsCompressed());
    EXPECT_EQ(Save(loaded), saved);
}

// A retargeted and compressed motion's path block: the path and its NUL,
// the retargeting, the tolerance, nothing more; it round trips byte for
// byte, and a tail it does not know after them is ignored.
TEST_F(Compression, BothTailsFollowThePathInOrderAndRoundTrip) {
    FileMotionSet* motion = AddCompressedWalk(0.0005, true);
    ASSERT_NE(motion, nullptr);
    ASSERT_TRUE(motion->GetInterpolateSet()->IsCompressed());
    ASSERT_NE(motion->GetRetargeting(), nullptr);
    const Bytes saved = Save(*motion);
    const PathBlock path = PathOf(saved);
    ASSERT_GT(path.pathSize, 0u);
    ASSERT_GT(path.block.size(), path.pathSize + 4);
    EXPECT_EQ(path.block[path.pathSize - 1], 0) << "the path's NUL";
    EXPECT_EQ(std::string(path.block.begin() + path.pathSize, path.block.begin() + path.pathSize + 4), "VRTG");
    velmora::ximport::RetargetTarget onto;
    kinebank::MotionCompression kept;
    const kinebank::PathTails tails =
        kinebank::LoadPathTails(path.block.data(), path.block.size(), path.pathSize, &onto, &kept);
    ASSERT_TRUE(tails.retargeted);
    ASSERT_TRUE(tails.compressed);
    EXPECT_EQ(onto.skeleton, motion->GetRetargeting()->skeleton);
    ASSERT_LT(tails.compressionAt + 4, path.block.size());
    EXPECT_EQ(std::string(path.block.begin() + static_cast<std::ptrdiff_t>(tails.compressionAt),
                          path.block.begin() + static_cast<std::ptrdiff_t>(tails.compressionAt + 4)),
              "VCMP");
    EXPECT_EQ(tails.compressionAt + TailOf(kept).size(), path.block.size()) << "the tolerance ends the block";

    FileMotionSet loaded;
    Load(loaded, saved);
    ASSERT_NE(loaded.GetRetargeting(), nullptr);
    EXPECT_EQ(loaded.GetRetargeting()->skeleton, motion->GetRetargeting()->skeleton);
    EXPECT_TRUE(loaded.GetInterpolateSet()->IsCompressed());
    EXPECT_EQ(Save(loaded), saved);

    Bytes future = TailOf(Request(0.001));
    std::memcpy(future.data(), "VFUT", 4);
    FileMotionSet later;
    Load(later, WithPathTail(saved, path.block.size(), future));
    EXPECT_NE(later.GetRetargeting(), nullptr);
    EXPECT_TRUE(later.GetInterpolateSet()->IsCompressed());
    EXPECT_EQ(Save(later), saved) << "a later tail is dropped, nothing else";
}

// Older readers: one that knows only the path cuts the block to the path's
// size; one that knows the retargeting but not the tolerance reads it and
// stops before the tolerance. Each loses what it does not know alone: the
// name, time, loop and envelope are all there, and the keys it reads are
// those the compressed motion played.
TEST_F(Compression, AReaderThatKnowsLessKeepsEverythingElse) {
    FileMotionSet* motion = AddCompressedWalk(0.0005, true);
    ASSERT_NE(motion, nullptr);
    ASSERT_TRUE(motion->GetInterpolateSet()->IsCompressed());
    const Bytes saved = Save(*motion);
    const PathBlock path = PathOf(saved);
    const std::size_t compressionAt = CompressionAt(saved);
    ASSERT_GT(compressionAt, path.pathSize);

    // The retargeting's reader finds its tail followed by the tolerance.
    velmora::ximport::RetargetTarget onto;
    std::size_t used = 0;
    ASSERT_TRUE(
        kinebank::LoadRetargeting(path.block.data() + path.pathSize, path.block.size() - path.pathSize, onto, &used));
    EXPECT_EQ(used, compressionAt - path.pathSize);
    EXPECT_EQ(onto.skeleton, motion->GetRetargeting()->skeleton);

    struct Case {
        const char* reader;
        std::size_t keeps;
        bool retargeted;
    } cases[] = {
        {"the path alone", path.pathSize, false},
        {"the path and the retargeting", compressionAt, true},
    };
    for (const Case& c : cases) {
        const Bytes older = WithPathTail(saved, c.keeps);
        ASSERT_LT(older.size(), saved.size()) << c.reader;
        FileMotionSet loaded;
        Load(loaded, older);
        EXPECT_FALSE(loaded.GetInterpolateSet()->IsCompressed()) << c.reader;
        EXPECT_EQ(loaded.GetRetargeting() != nullptr, c.retargeted) << c.reader;
        EXPECT_EQ(Save(loaded), older) << c.reader << ": nothing else is lost";
        EXPECT_LT(LargestDifference(Answers(loaded), Answers(*motion)), 1e-5f) << c.reader;
    }
}

TEST_F(Compression, AReloadCompressesTheFileAgainWithTheKeptTolerance) {
    FileMotionSet* motion = AddCompressedWalk(0.002);
    ASSERT_NE(motion, nullptr);
    Zyn_DX8_MatrixInterpolateSet* before = motion->GetInterpolateSet();
    ASSERT_TRUE(library->ReloadMotionFromXFile((kSample + "wave.x").c_str(), 0));
    ASSERT_NE(motion->GetInterpolateSet(), before);
    EXPECT_TRUE(motion->GetInterpolateSet()->IsCompressed());
    EXPECT_EQ(motion->length, 50.0f) << "the wave's length";
    const auto kept = KeptIn(Save(*motion));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->done);
    EXPECT_EQ(kept->tolerance, 0.002);
    EXPECT_LE(kept->maxError, 0.002);
}

// A tail that is not whole, or asks for no usable compression, is no
// tolerance: the motion loads as the record's keys are.
TEST(CompressionRecord, ATailThatIsNotAValidRequestIsRefused) {
    const Bytes good = TailOf(Request(0.001));
    kinebank::MotionCompression out;
    ASSERT_TRUE(kinebank::LoadCompression(good.data(), good.size(), out));
    EXPECT_EQ(out.tolerance, 0.001);
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(kinebank::LoadCompression(good.data(), n, out)) << "cut to " << n << " bytes";
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(kinebank::LoadCompression(longer.data(), longer.size(), out)) << "a byte too many";

    struct Case {
        const char* what;
        double tolerance, pointDistance, unitLength;
    } cases[] = {
        {"zero tolerance", 0.0, 0.03, 0.001},     {"negative tolerance", -1.0, 0.03, 0.001},
        {"NaN tolerance", NAN, 0.03, 0.001},      {"infinite tolerance", INFINITY, 0.03, 0.001},
        {"no point distance", 0.001, 0.0, 0.001}, {"no unit length", 0.001, 0.03, 0.0},
    };
    for (const Case& c : cases) {
        kinebank::MotionCompression bad = Request(c.tolerance);
        bad.pointDistance = c.pointDistance;
        bad.unitLength = c.unitLength;
        const Bytes tail = TailOf(bad);
        EXPECT_FALSE(kinebank::LoadCompression(tail.data(), tail.size(), out)) << c.what;
    }
    Bytes version = good;
    version[4] = 2;
    EXPECT_FALSE(kinebank::LoadCompression(version.data(), version.size(), out)) << "another version";
}

// With `used`, a tail may be followed by more bytes and says how many it
// took; a cut tail is refused all the same.
TEST(CompressionRecord, ATailFollowedByMoreBytesSaysWhatItUsed) {
    const Bytes good = TailOf(Request(0.001));
    Bytes longer = good;
    longer.insert(longer.end(), {'V', 'F', 'U', 'T', 1, 2, 3});
    kinebank::MotionCompression out;
    std::size_t used = 0;
    ASSERT_TRUE(kinebank::LoadCompression(longer.data(), longer.size(), out, &used));
    EXPECT_EQ(used, good.size());
    EXPECT_EQ(out.tolerance, 0.001);
    for (std::size_t n = 0; n < good.size(); ++n) {
        used = 99;
        EXPECT_FALSE(kinebank::LoadCompression(good.data(), n, out, &used)) << "cut to " << n << " bytes";
        EXPECT_EQ(used, 99u) << "left alone on failure";
    }

    velmora::ximport::RetargetTarget onto, read;
    onto.boneMap = "map.txt";
    onto.skeleton.resize(2);
    onto.skeleton[0].name = "Hips";
    onto.skeleton[1].name = "Spine";
    onto.skeleton[1].parent = 0;
    Bytes retarget;
    kinebank::SaveRetargeting(onto, retarget);
    Bytes both = retarget;
    both.insert(both.end(), good.begin(), good.end());
    EXPECT_FALSE(kinebank::LoadRetargeting(both.data(), both.size(), read)) << "without used: must end the data";
    ASSERT_TRUE(kinebank::LoadRetargeting(both.data(), both.size(), read, &used));
    EXPECT_EQ(used, retarget.size());
    EXPECT_EQ(read, onto);
    for (std::size_t n = 0; n < retarget.size(); ++n)
        EXPECT_FALSE(kinebank::LoadRetargeting(retarget.data(), n, read, &used)) << "cut to " << n << " bytes";
}

// The walk over a path block's tails: the retargeting first, then the
// tolerance; anything after those is ignored, and a tail that does not
// parse (or comes out of order) ends the walk with what was read before it.
TEST(CompressionRecord, ThePathBlockTailsAreWalkedInOrder) {
    const Bytes path = {'/', 'm', '.', 'x', 0};
    velmora::ximport::RetargetTarget onto;
    onto.skeleton.resize(1);
    onto.skeleton[0].name = "Hips";
    Bytes vrtg;
    kinebank::SaveRetargeting(onto, vrtg);
    const Bytes vcmp = TailOf(Request(0.002));
    Bytes badVrtg = vrtg;
    badVrtg[4] = 2;  // a version this reader does not know: where it ends is unknown
    const Bytes badVcmp = TailOf(Request(-1.0));
    const Bytes future = {'V', 'F', 'U', 'T', 0, 0, 0, 0};
    auto join = [](std::initializer_list<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
        return out;
    };
    const std::size_t afterVrtg = path.size() + vrtg.size();
    struct Case {
        const char* what;
        Bytes block;
        std::size_t pathSize;
        bool retargeted, compressed;
        std::size_t compressionAt;
    } cases[] = {
        {"the path alone", path, path.size(), false, false, path.size()},
        {"retargeting", join({&path, &vrtg}), path.size(), true, false, afterVrtg},
        {"tolerance", join({&path, &vcmp}), path.size(), false, true, path.size()},
        {"both", join({&path, &vrtg, &vcmp}), path.size(), true, true, afterVrtg},
        {"both and a later tail", join({&path, &vrtg, &vcmp, &future}), path.size(), true, true, afterVrtg},
        {"a later tail after the retargeting", join({&path, &vrtg, &future}), path.size(), true, false, afterVrtg},
        {"out of order", join({&path, &vcmp, &vrtg}), path.size(), false, true, path.size()},
        {"an unknown tail first", join({&path, &future, &vcmp}), path.size(), false, false, path.size()},
        {"an unknown retargeting", join({&path, &badVrtg, &vcmp}), path.size(), false, false, path.size()},
        {"a bad tolerance", join({&path, &vrtg, &badVcmp}), path.size(), true, false, afterVrtg},
        {"tails without a path", join({&vrtg, &vcmp}), 0, true, true, vrtg.size()},
        {"a block shorter than the path", path, path.size() + 9, false, false, path.size() + 9},
        {"a path size that takes the tails", join({&path, &vrtg, &vcmp}), afterVrtg + vcmp.size(), false, false,
         afterVrtg + vcmp.size()},
    };
    for (const Case& c : cases) {
        velmora::ximport::RetargetTarget read;
        kinebank::MotionCompression kept;
        const kinebank::PathTails tails =
            kinebank::LoadPathTails(c.block.data(), c.block.size(), c.pathSize, &read, &kept);
        EXPECT_EQ(tails.retargeted, c.retargeted) << c.what;
        EXPECT_EQ(tails.compressed, c.compressed) << c.what;
        EXPECT_EQ(tails.compressionAt, c.compressionAt) << c.what;
        EXPECT_EQ(read == onto, c.retargeted) << c.what << ": the retargeting read, or left alone";
        EXPECT_EQ(kept.tolerance, c.compressed ? 0.002 : 0.0) << c.what << ": the tolerance read, or left alone";
        // Without out-parameters the walk finds the same.
        const kinebank::PathTails found =
            kinebank::LoadPathTails(c.block.data(), c.block.size(), c.pathSize, nullptr, nullptr);
        EXPECT_EQ(found.retargeted, c.retargeted) << c.what;
        EXPECT_EQ(found.compressed, c.compressed) << c.what;
        EXPECT_EQ(found.compressionAt, c.compressionAt) << c.what;
    }
}
