// Motion sets whose weight envelope cannot be made: they are built while no
// engine is bound, so they have no engine to create one with.
#include <gtest/gtest.h>

#include "host/dx8/dx8.h"
#include "tests/channels/kinebank/kinebank_test_util.h"

using namespace kinebank_test;

namespace {

class NoEnvelopeMotion : public MotionSet {
public:
    NoEnvelopeMotion() { length = 100.0f; }
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override { return nullptr; }
    D3DXMATRIX GetMatrix(int) override { return D3DXMATRIX(); }
    D3DXQUATERNION GetQuaternion(int) override { return D3DXQUATERNION(); }
    void UpdateIfFileChanged() override {}
    using MotionSet::AddWeightKey;
};

}  // namespace

TEST(NoEnvelope, MotionSetWorksWithoutItsEnvelope) {
    EngineBinding none(nullptr);
    NoEnvelopeMotion motion;
    EXPECT_EQ(motion.GetWeightEnvelope(), nullptr);
    motion.AddWeightKey(0.0f, true);  // nothing to add to
    motion.SetCurrentFrame(30.0f);
    EXPECT_EQ(motion.GetCurrentWeight(), 1.0f);

    // Saving writes an envelope record without keys; loading reads past it.
    motion.SetName("Walk");
    motion.loopEndPosition = 7.0f;
    OrnFileSaver saver;
    saver.OpenMemory();
    ASSERT_TRUE(motion.SaveChannel(saver));
    ASSERT_TRUE(saver.Ok());
    NoEnvelopeMotion loaded;
    ASSERT_TRUE(LoadFrom(loaded, saver));
    EXPECT_STREQ(loaded.GetName(), "Walk");
    EXPECT_EQ(loaded.loopEndPosition, 7.0f);
    EXPECT_EQ(loaded.GetWeightEnvelope(), nullptr);
}

TEST(NoEnvelope, RecordOfARealEnvelopeIsSkipped) {
    EngineBinding none(nullptr);
    // An envelope record with chunks of its own, as a process with the
    // envelope type saves it.
    OrnFileSaver saver;
    saver.OpenMemory();
    saver.SaveTag(tag::kMotionEnvelope);
    Orn_Channel().SaveChannel(saver);
    saver.SaveValue(dx8::tag::kEnvelopeVersion, std::uint32_t{1});
    const std::uint32_t keys[] = {1, 0, 0x3F800000u, 0};
    saver.SaveChunk(dx8::tag::kEnvelopeKeys, keys, sizeof keys);
    saver.SaveChunk(tag::kMotionName, "Run", 4);
    saver.SaveValue(tag::kMotionLoopStart, 2.0f);
    NoEnvelopeMotion motion;
    ASSERT_TRUE(LoadFrom(motion, saver));
    EXPECT_STREQ(motion.GetName(), "Run");
    EXPECT_EQ(motion.loopStartPosition, 2.0f);

    // The skip never reaches into the library's own chunks.
    OrnFileSaver bare;
    bare.OpenMemory();
    bare.SaveTag(tag::kMotionEnvelope);
    Orn_Channel().SaveChannel(bare);
    bare.SaveValue(dx8::tag::kEnvelopeVersion, std::uint32_t{1});
    bare.SaveTag(tag::kNoMotion);
    OrnFileLoader loader;
    loader.SetBuffer(bare.GetBuffer(), bare.GetBufferSize(), false);
    NoEnvelopeMotion other;
    ASSERT_TRUE(other.LoadChannel(loader, nullptr));
    EXPECT_TRUE(loader.GetInfoIfTag(tag::kNoMotion));
}
