// Registration of the built-in types, the weight envelope, the value and the
// tick-count channel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dx8_test_util.h"

namespace {

// Checks each built-in type three ways on one engine: by its record, by its entry in the type
// list, and by a channel made from its GUID.
TEST(Dx8Registration, EveryEngineKnowsTheTypesWithTheirRecords) {
    EngineInterface engine;
    struct Row {
        GUID type;
        const char* name;
    } rows[] = {
        {dx8::kMatrixInterpolateSetType, "DX8 Matrix Interpolate Set"},
        {dx8::kWeightEnvelopeType, "DX8 Weight Envelope"},
        {dx8::kValueChannelType, "DX8 Value"},
        {dx8::kTickCountChannelType, "DX8 Tick Count"},
        {dx8::kObjectDataChannelType, "DX8 Object Data"},
        {dx8::kSkinnedCharacterType, "DX8 Skinned Character"},
    };
    const auto types = engine.GetTypes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChannelType* record = engine.FindType(row.type);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, row.name);
        EXPECT_EQ(record->baseTypeGUID, row.type);  // each is the root of its family
        EXPECT_EQ(record->flags, 0);
        bool builtin = false;
        // One and the same entry must carry both the GUID and the source; a type listed under
        // another source leaves the flag false.
        for (const auto& info : types) builtin |= info.record.typeGUID == row.type && info.source == "built-in";
        EXPECT_TRUE(builtin);
        Orn_Channel* channel = engine.CreateChannelOfType(row.type, 0, 0);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetChannelType()->typeGUID, row.type);
        EXPECT_TRUE(engine.OwnsChannel(channel));
    }
    // The GUID checks above would also pass for a channel of the wrong class that carries the
    // right record; the casts catch that. Indices 0 and 5 depend on the order of the table.
    EXPECT_NE(dynamic_cast<Zyn_DX8_MatrixInterpolateSet*>(engine.CreateChannelOfType(rows[0].type, 0, 0)), nullptr);
    EXPECT_NE(dynamic_cast<Zyn_DX8_SkinnedCharacter*>(engine.CreateChannelOfType(rows[5].type, 0, 0)), nullptr);
    // A channel built with new carries its type record too.
    Zyn_DX8_WeightEnvelope envelope;
    EXPECT_EQ(envelope.GetChannelType()->typeGUID, dx8::kWeightEnvelopeType);
    EXPECT_EQ(envelope.engineInterface, &engine);
}

TEST(WeightEnvelope, ValueIsLinearBetweenKeysAndHeldOutside) {
    EngineInterface engine;
    Zyn_DX8_WeightEnvelope envelope;
    EXPECT_EQ(envelope.GetValue(3.0f), 1.0f);  // no key
    const int last = envelope.AddKey(10.0f);
    envelope.SetKeyValue(last, 0.0f);
    // Keys stay in frame order, so an index is a position and not a lasting handle: after this
    // call the key at frame 10 is at index 1 and the number in last is out of date.
    const int first = envelope.AddKey(0.0f);  // inserted before: the other key moves up
    EXPECT_EQ(first, 0);
    envelope.SetKeyValue(first, 1.0f);
    envelope.SetKeyParameter(first, 0, 1.0f);
    const int middle = envelope.AddKey(20.0f);
    envelope.SetKeyValue(middle, 0.5f);
    // Frame 2.5 lies a quarter of the way from 1 down to 0, giving 0.75; frame 15 lies halfway
    // from 0 up to 0.5, giving 0.25.
    struct Case {
        float frame, value;
    } cases[] = {{-5, 1}, {0, 1}, {2.5f, 0.75f}, {10, 0}, {15, 0.25f}, {20, 0.5f}, {1e9f, 0.5f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(envelope.GetValue(c.frame), c.value) << "frame " << c.frame;
    EXPECT_EQ(envelope.GetValue(std::numeric_limits<float>::quiet_NaN()), 1.0f);

    // A frame that already has a key: the same key, untouched.
    EXPECT_EQ(envelope.AddKey(10.0f), 1);
    EXPECT_EQ(envelope.GetKeyCount(), 3);
    EXPECT_FLOAT_EQ(envelope.GetValue(10.0f), 0.0f);
    EXPECT_EQ(envelope.GetKeyFrame(2), 20.0f);
    EXPECT_EQ(envelope.AddKey(std::numeric_limits<float>::infinity()), -1);
    // -1 is what a refused AddKey returns, so its result can be passed on without a check; 3 is
    // one past the last index.
    envelope.SetKeyValue(-1, 9.0f);  // ignored
    envelope.SetKeyValue(3, 9.0f);   // ignored
    envelope.ClearKeys();
    EXPECT_EQ(envelope.GetKeyCount(), 0);
    EXPECT_EQ(envelope.GetValue(10.0f), 1.0f);
}

TEST(ValueAndTickChannels, ReportTheirValues) {
    EngineInterface engine;
    Zyn_DX8_ValueChannel value;
    EXPECT_EQ(value.GetValue(), 0.0f);
    value.SetValue(2000.0f);
    EXPECT_EQ(value.GetValue(), 2000.0f);

    auto* ticks = dynamic_cast<Zyn_DX8_TickCountChannel*>(
        engine.GetSharedChannel(dx8::kTickCountChannelType, "UniqueTickCountA22AAF127B3AF13"));
    ASSERT_NE(ticks, nullptr);
    EXPECT_EQ(ticks->GetFrameTicks(), 0u);
    engine.BeginFrame(40);
    EXPECT_EQ(ticks->GetFrameTicks(), 40u);
    // More than a signed 32-bit integer can hold (2147483647), so the count has to stay unsigned
    // on its way from the engine to the channel.
    engine.BeginFrame(4000000000u);  // the full unsigned range
    EXPECT_EQ(ticks->GetFrameTicks(), 4000000000u);
}

}  // namespace
