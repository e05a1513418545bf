// Motion sets in a process where the engine cannot make weight envelopes
// (the outside channel types are not loaded).
#include <gtest/gtest.h>

#include "tests/channels/kinebank/kinebank_test_util.h"

using namespace kinebank_test;

namespace {

class TestMotion : public MotionSet {
public:
    TestMotion() { length = 100.0f; }
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override { return nullptr; }
    D3DXMATRIX GetMatrix(int) override { return D3DXMATRIX(); }
    D3DXQUATERNION GetQuaternion(int) override { return D3DXQUATERNION(); }
    void UpdateIfFileChanged() override {}
    using MotionSet::AddWeightKey;
};

}  // namespace

TEST(NoEnvelope, MotionSetWorksWithoutItsEnvelope) {
    TestEngine env;
    ASSERT_EQ(env.engine.FindType(velmora::MakeGuid("C7E4A209-5F31-4BD8-93A6-0E2F8D51B7C4")), nullptr);
    TestMotion motion;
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
    TestMotion loaded;
    ASSERT_TRUE(LoadFrom(loaded, saver));
    EXPECT_STREQ(loaded.GetName(), "Walk");
    EXPECT_EQ(loaded.loopEndPosition, 7.0f);
    EXPECT_EQ(loaded.GetWeightEnvelope(), nullptr);
}

TEST(NoEnvelope, RecordOfARealEnvelopeIsSkipped) {
    TestEngine env;
    // An envelope record with chunks of its own, as a process with the
    // envelope type saves it.
    OrnFileSaver saver;
    saver.OpenMemory();
    saver.SaveTag("MSEN");
    Orn_Channel().SaveChannel(saver);
    saver.SaveValue("WEVR", std::uint32_t{1});
    const std::uint32_t keys[] = {1, 0, 0x3F800000u, 0};
    saver.SaveChunk("WEKY", keys, sizeof keys);
    saver.SaveChunk("MSNA", "Run", 4);
    saver.SaveValue("MLSP", 2.0f);
    TestMotion motion;
    ASSERT_TRUE(LoadFrom(motion, saver));
    EXPECT_STREQ(motion.GetName(), "Run");
    EXPECT_EQ(motion.loopStartPosition, 2.0f);

    // The skip never reaches into the library's own chunks.
    OrnFileSaver bare;
    bare.OpenMemory();
    bare.SaveTag("MSEN");
    Orn_Channel().SaveChannel(bare);
    bare.SaveValue("WEVR", std::uint32_t{1});
    bare.SaveTag("ASNS");
    OrnFileLoader loader;
    loader.SetBuffer(bare.GetBuffer(), bare.GetBufferSize(), false);
    TestMotion other;
    ASSERT_TRUE(other.LoadChannel(loader, nullptr));
    EXPECT_TRUE(loader.GetInfoIfTag("ASNS"));
}
