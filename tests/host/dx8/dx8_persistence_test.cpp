// Saving and loading every outside type: exact round trips, nested in a
// larger stream, and hostile records (truncated, corrupted, lying counts).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>

#include "dx8_test_util.h"

using namespace dx8test;

namespace {

// Runs each channel type through the same save and load checks, driven by a table whose rows know
// how to fill a channel and how to compare two. A channel made by the engine is filled and saved
// to memory, and the bytes are loaded into another channel, either whole, cut short or altered.
// Saved bytes also serve as a snapshot: saving a channel before and after a refused load and
// comparing the results shows whether the load changed it. Separate tests hand-build records with
// impossible counts and pin the spelling of the tags.
std::vector<std::uint8_t> Save(Orn_Channel& channel) {
    OrnFileSaver saver;
    saver.OpenMemory();
    EXPECT_TRUE(channel.SaveChannel(saver)) << saver.Error();
    return {saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize()};
}

// Returns the result of LoadChannel without asserting on it, because many callers expect a
// refusal. The loader reads from the caller's bytes and is gone before this returns.
bool Load(Orn_Channel& channel, const std::vector<std::uint8_t>& bytes) {
    OrnFileLoader loader;
    loader.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    return channel.LoadChannel(loader, nullptr);
}

// Mixes ordinary content with edge cases that a round trip must keep: a frame with an empty name,
// a default face, one normal shared by every corner, and a second mesh with nothing set. The lists
// differ in length on purpose of the comparison, for example three faces against two normal faces,
// so each list's own count has to survive.
dx8::ObjectData SampleObjectData() {
    dx8::ObjectData data;
    data.frames = {{"Root", -1, Translation(0, 1, 0)}, {"", 0, RotationZ(0.5f)}, {"Hand", 1, Translation(1, 0, 0)}};
    dx8::Mesh mesh;
    mesh.name = "Body";
    mesh.frameIndex = 0;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}, {}};
    mesh.normals = {{0, 0, 1}};
    mesh.normalFaces = {{0, 0, 0}, {0, 0, 0}};
    mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    mesh.faceMaterials = {0, 1, 0};
    dx8::Material plain;
    dx8::Material shiny{{0.5f, 0.25f, 1, 1}, 20.0f, {1, 1, 1}, {0.1f, 0, 0}, "skin.png"};
    mesh.materials = {plain, shiny};
    mesh.skinWeights = {{"Root", 0, {0, 1}, {1.0f, 0.5f}, D3DXMATRIX()},
                        {"Hand", 2, {1, 2, 3}, {0.5f, 1.0f, 1.0f}, Translation(-2, -1, 0)}};
    data.meshes = {mesh, dx8::Mesh{}};
    return data;
}

// One row per type: a filled channel, an empty one to load into, and the
// comparison of everything the type holds.
struct TypeRow {
    // Also becomes part of the gtest name, once the instantiation below has replaced the
    // characters gtest does not accept.
    const char* name;
    GUID type;
    // Receives a channel of this row's type. The rows cast by reference, so a channel of another
    // type throws std::bad_cast instead of being skipped.
    std::function<void(Orn_Channel&)> fill;
    std::function<void(Orn_Channel&, Orn_Channel&)> expectEqual;
};

// Test names and listings show the row's name, not its bytes.
void PrintTo(const TypeRow& row, std::ostream* out) { *out << row.name; }

// The tick-count row fills and compares nothing, and the skinned character row compares only its
// child link count; for these two the byte comparison in the round trip test carries most of the
// weight.
std::vector<TypeRow> Rows() {
    return {
        {"interpolate set", dx8::kMatrixInterpolateSetType,
         [](Orn_Channel& c) {
             auto& set = dynamic_cast<Zyn_DX8_MatrixInterpolateSet&>(c);
             FillAnimated(set, 4, 6);
             // Start, end, time scale and time shift all get different values, so two floats
             // swapped between saving and loading would fail the comparison.
             set.SetStartFrame(1.5f);
             set.SetEndFrame(5.0f);
             set.SetTimeScale(0.5f);
             set.SetTimeShift(2.0f);
             set.SetLooping(true);
             set.SetMatrixMultNr(4);
             set.SetMatrixNoMovement(true);
             set.SetUseLinearCalculation(true);
             set.SetDummyMatrix(Translation(3, 2, 1));
         },
         [](Orn_Channel& a, Orn_Channel& b) {
             auto& x = dynamic_cast<Zyn_DX8_MatrixInterpolateSet&>(a);
             auto& y = dynamic_cast<Zyn_DX8_MatrixInterpolateSet&>(b);
             // Exact equality, here and below: the values are stored and read back, not
             // recomputed, so no tolerance is needed.
             EXPECT_EQ(x.GetTracks(), y.GetTracks());
             EXPECT_EQ(x.GetStartFrame(), y.GetStartFrame());
             EXPECT_EQ(x.GetEndFrame(), y.GetEndFrame());
             EXPECT_EQ(x.GetTimeScale(), y.GetTimeScale());
             EXPECT_EQ(x.GetTimeShift(), y.GetTimeShift());
             EXPECT_EQ(x.GetLooping(), y.GetLooping());
             EXPECT_EQ(x.GetMatrixMultNr(), y.GetMatrixMultNr());
             EXPECT_EQ(x.GetMatrixNoMovement(), y.GetMatrixNoMovement());
             EXPECT_EQ(x.GetUseLinearCalculation(), y.GetUseLinearCalculation());
             EXPECT_EQ(x.GetDummyMatrix(), y.GetDummyMatrix());
             // Evaluates as well as comparing fields, so that anything the set derives from its
             // tracks must also be right after a load.
             for (int i = 0; i < x.GetMatrixCount(); ++i) {
                 EXPECT_EQ(x.GetMatrixFromTime(2.3f, i), y.GetMatrixFromTime(2.3f, i));
                 EXPECT_EQ(x.GetMatrix(i), y.GetMatrix(i));
             }
         }},
        {"weight envelope", dx8::kWeightEnvelopeType,
         [](Orn_Channel& c) {
             auto& e = dynamic_cast<Zyn_DX8_WeightEnvelope&>(c);
             // Keys are added at 0, 30 and 12, out of time order. Each index from AddKey is used
             // before the next key is added, so a later insertion cannot make it stale.
             int k = e.AddKey(0.0f);
             e.SetKeyValue(k, 1.0f);
             e.SetKeyParameter(k, 0, 1.0f);
             e.SetKeyValue(e.AddKey(30.0f), 0.25f);
             e.SetKeyValue(e.AddKey(12.0f), 0.75f);
         },
         [](Orn_Channel& a, Orn_Channel& b) {
             auto& x = dynamic_cast<Zyn_DX8_WeightEnvelope&>(a);
             auto& y = dynamic_cast<Zyn_DX8_WeightEnvelope&>(b);
             // An ASSERT inside a lambda leaves only the lambda. Here that keeps the loop below
             // from asking y for keys it does not have.
             ASSERT_EQ(x.GetKeyCount(), y.GetKeyCount());
             for (int k = 0; k < x.GetKeyCount(); ++k) EXPECT_EQ(x.GetKeyFrame(k), y.GetKeyFrame(k));
             // Samples before the first key, on the keys at 0 and 12, between keys at 6 and 20,
             // and after the last key at 30.
             for (float f : {-1.0f, 0.0f, 6.0f, 12.0f, 20.0f, 31.0f}) EXPECT_EQ(x.GetValue(f), y.GetValue(f));
         }},
        {"value channel", dx8::kValueChannelType,
         [](Orn_Channel& c) { dynamic_cast<Zyn_DX8_ValueChannel&>(c).SetValue(-12.5f); },
         [](Orn_Channel& a, Orn_Channel& b) {
             EXPECT_EQ(dynamic_cast<Zyn_DX8_ValueChannel&>(a).GetValue(),
                       dynamic_cast<Zyn_DX8_ValueChannel&>(b).GetValue());
         }},
        {"tick-count channel", dx8::kTickCountChannelType, [](Orn_Channel&) {}, [](Orn_Channel&, Orn_Channel&) {}},
        {"object data", dx8::kObjectDataChannelType,
         [](Orn_Channel& c) { dynamic_cast<Zyn_DX8_ObjectDataChannel&>(c).SetData(SampleObjectData()); },
         [](Orn_Channel& a, Orn_Channel& b) {
             EXPECT_EQ(dynamic_cast<Zyn_DX8_ObjectDataChannel&>(a).GetData(),
                       dynamic_cast<Zyn_DX8_ObjectDataChannel&>(b).GetData());
         }},
        {"skinned character", dx8::kSkinnedCharacterType, [](Orn_Channel&) {},
         [](Orn_Channel& a, Orn_Channel& b) { EXPECT_EQ(a.GetChildCreationCount(), b.GetChildCreationCount()); }},
    };
}

class Dx8Persistence : public ::testing::TestWithParam<TypeRow> {
protected:
    void SetUp() override {
        // Counts messages of every level, so the round trip test notices a mere warning too.
        engine.SetMessageSink([this](MessageLevel, const std::string&) { ++messages; });
    }
    // Tests that make a channel per record give each one back with DestroyChannel; the few others
    // are left with the engine.
    Orn_Channel* Make() {
        Orn_Channel* channel = engine.CreateChannelOfType(GetParam().type, 0, 0);
        EXPECT_NE(channel, nullptr);
        return channel;
    }
    EngineInterface engine;
    int messages = 0;
};

TEST_P(Dx8Persistence, RoundTripsToAnEqualChannel) {
    Orn_Channel* original = Make();
    original->SetChannelName("Saved channel");
    GetParam().fill(*original);
    const auto bytes = Save(*original);

    Orn_Channel* loaded = Make();
    ASSERT_TRUE(Load(*loaded, bytes));
    EXPECT_STREQ(loaded->GetChannelName(), "Saved channel");
    GetParam().expectEqual(*original, *loaded);
    // Saving the loaded channel again catches what expectEqual does not look at, such as a field
    // missing from a row's comparison.
    EXPECT_EQ(Save(*loaded), bytes);  // nothing lost, nothing added

    // Nested in a larger stream, the record reads only its own chunks.
    OrnFileSaver saver;
    saver.OpenMemory();
    // XXIN and XXAF are markers around the record. A load that consumed a chunk too many would
    // swallow XXAF, and the check for it further down would fail.
    saver.SaveTag("XXIN");
    original->SaveChannel(saver);
    saver.SaveValue("XXAF", 42u);
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    ASSERT_TRUE(loader.GetInfoIfTag("XXIN"));
    Orn_Channel* nested = Make();
    ASSERT_TRUE(nested->LoadChannel(loader, nullptr));
    GetParam().expectEqual(*original, *nested);
    std::uint32_t after = 0;
    ASSERT_TRUE(loader.GetInfoIfTag("XXAF"));
    loader.CopyTagDataToPointer(&after, 4);
    EXPECT_EQ(after, 42u);
    // Covers both loads and all the saves above: a valid record must pass without a single
    // message.
    EXPECT_EQ(messages, 0);
}

// Every truncation and many corruptions of a saved record: loading never
// crashes, and a load that fails leaves the channel as it was.
TEST_P(Dx8Persistence, HostileRecordsNeverCrash) {
    Orn_Channel* original = Make();
    GetParam().fill(*original);
    const auto bytes = Save(*original);
    Zyn_DX8_SkinnedCharacter character;
    // The pointer casts give null for other types, so one lambda serves every row. Results are
    // ignored, since a refusal is fine here and only a crash counts.
    auto exercise = [&](Orn_Channel& target) {
        // Use what was loaded the way its users do.
        if (auto* set = dynamic_cast<Zyn_DX8_MatrixInterpolateSet*>(&target))
            for (int i = -1; i <= set->GetMatrixCount(); ++i) {
                // The loop runs from -1 to the count itself, so both ends are invalid indices. The
                // frames lie between keys, before the start, and at 1e30, far beyond the range of
                // a 32-bit integer.
                set->GetMatrixFromTime(3.7f, i);
                set->GetMatrixFromTime(-1.0f, i);
                set->GetMatrixFromTime(1e30f, i);
                set->GetMatrixName(i);
            }
        if (auto* envelope = dynamic_cast<Zyn_DX8_WeightEnvelope*>(&target)) envelope->GetValue(5.0f);
        if (auto* data = dynamic_cast<Zyn_DX8_ObjectDataChannel*>(&target)) {
            // Evaluate has to come before SkinVertices, which refuses to work while the
            // character's matrices do not fit its frames.
            character.SetChild(data, 0, -1);
            character.Evaluate();
            std::vector<D3DXVECTOR3> out;
            for (int m = 0; m < static_cast<int>(data->GetData().meshes.size()); ++m) character.SkinVertices(m, out);
        }
    };
    // A target that differs from the saved channel: a load that applied part
    // of a record before it failed would show.
    auto loadInto = [&](const std::vector<std::uint8_t>& record, const char* what, std::size_t at) {
        Orn_Channel* target = Make();
        target->SetChannelName("Before");
        // Taken after the name is set, so the snapshot includes "Before" and a name taken over
        // from a failed record would show.
        const auto before = Save(*target);
        if (!Load(*target, record)) {
            EXPECT_EQ(Save(*target), before) << what << " " << at;
        }
        // Runs after failed loads too: a channel that refused a record must still be usable.
        exercise(*target);
        engine.DestroyChannel(target);
    };
    // Starts with an empty record and stops one byte short of the full one, which the round trip
    // test covers.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        loadInto(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)), "cut at",
                 size);
    // The fixed seed gives the same corruptions on every run, so a reported round can be
    // reproduced.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bad = bytes;
        // Rounds 0, 1, 2 and 3 write 1, 2, 3 and 4 bytes, then the pattern repeats. Even rounds
        // write 0xFF, which turns counts and lengths huge, and odd rounds write random bytes.
        // Positions may coincide, so fewer bytes can change.
        const int flips = 1 + round % 4;
        for (int k = 0; k < flips; ++k)
            bad[random() % bad.size()] = static_cast<std::uint8_t>(round % 2 ? random() : 0xFF);
        loadInto(bad, "corruption round", static_cast<std::size_t>(round));
    }
}

// A record cut anywhere after its name: a load that fails keeps the name the
// channel had (the name comes first in the record, the failure later).
TEST_P(Dx8Persistence, AFailedLoadKeepsTheName) {
    Orn_Channel* original = Make();
    original->SetChannelName("Saved channel");
    GetParam().fill(*original);
    const auto bytes = Save(*original);
    // Counts refusals so that the test cannot pass merely because every cut record loaded and the
    // name check never ran.
    int failed = 0;
    for (std::size_t size = 8; size < bytes.size(); ++size) {
        std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        Orn_Channel* target = Make();
        target->SetChannelName("Kept");
        if (!Load(*target, cut)) {
            ++failed;
            EXPECT_STREQ(target->GetChannelName(), "Kept") << "cut at " << size;
        }
        engine.DestroyChannel(target);
    }
    // The tick-count channel is exempt: for it, no cut is required to make the load fail.
    if (GetParam().type != dx8::kTickCountChannelType) {
        EXPECT_GT(failed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Dx8Persistence, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TypeRow>& info) {
                             // gtest allows only letters, digits and underscores here, and names
                             // must be unique: "tick-count channel" becomes "tick_count_channel".
                             // Two rows must therefore differ in more than punctuation.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Counts that promise more than the record holds are refused before anything
// is allocated, and the channel keeps what it had.
TEST(Dx8HostileCounts, AreRefusedAgainstTheBytesLeft) {
    EngineInterface engine;
    int warnings = 0;
    // The comparison adds 1 for a warning and 0 for any other level.
    engine.SetMessageSink([&](MessageLevel level, const std::string&) { warnings += level == MessageLevel::Warning; });
    // Starts a record the loader accepts as far as its version, so that the refusal has to come
    // from what follows.
    auto header = [](OrnFileSaver& saver, const char* versionTag) {
        saver.OpenMemory();
        saver.SaveValue(versionTag, 1u);
    };
    // Copies the bytes out, because each saver is local to the lambda that builds the record.
    auto bytesOf = [](const OrnFileSaver& saver) {
        return std::vector<std::uint8_t>(saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize());
    };
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> build;
        // Points to one of the channels below, which several cases share. That works because every
        // case requires its target to stay unchanged.
        std::function<Orn_Channel*()> target;
    };
    // The targets are filled first, so a load that cleared its channel before failing would differ
    // from the snapshot.
    Zyn_DX8_MatrixInterpolateSet set;
    FillAnimated(set, 1, 2);
    Zyn_DX8_WeightEnvelope envelope;
    envelope.AddKey(3.0f);
    Zyn_DX8_ObjectDataChannel data;
    data.SetData(SampleObjectData());
    // 4294967280 unsigned, or -16 when read as a signed 32-bit value.
    const std::uint32_t huge = 0xFFFFFFF0u;
    const Case cases[] = {
        {"matrix count",
         [&] {
             OrnFileSaver s;
             header(s, tag::kInterpolateSetVersion);
             s.SaveValue(tag::kInterpolateSetMatrixCount, huge);
             return bytesOf(s);
         },
         [&] { return &set; }},
        {"key count inside a matrix",
         [&] {
             OrnFileSaver s;
             header(s, tag::kInterpolateSetVersion);
             s.SaveValue(tag::kInterpolateSetMatrixCount, 1u);
             // Built by hand in the order the loader reads a matrix: 5 bytes for the name, 4 for
             // the parent, 64 for the rest matrix and 4 for the key count. The block ends there at
             // 77 bytes, without a single key.
             std::vector<std::uint8_t> block = {1, 0, 0, 0, 0};    // has name, empty name
             block.insert(block.end(), {0xFF, 0xFF, 0xFF, 0xFF});  // parent -1
             D3DXMATRIX rest;
             const auto* r = reinterpret_cast<const std::uint8_t*>(&rest);
             block.insert(block.end(), r, r + sizeof rest);
             // Little-endian for 0xFFFFFFF0, the same value as huge.
             block.insert(block.end(), {0xF0, 0xFF, 0xFF, 0xFF});  // rotation key count
             s.SaveChunk(tag::kInterpolateSetMatrix, block.data(), static_cast<std::uint32_t>(block.size()));
             return bytesOf(s);
         },
         [&] { return &set; }},
        {"envelope keys",
         [&] {
             OrnFileSaver s;
             header(s, tag::kEnvelopeVersion);
             // The chunk holds the count and nothing else, so no bytes are left for even one key.
             s.SaveValue(tag::kEnvelopeKeys, huge);
             return bytesOf(s);
         },
         [&] { return &envelope; }},
        {"newer version",
         [&] {
             OrnFileSaver s;
             // Opens the saver itself because header would write version 1.
             s.OpenMemory();
             s.SaveValue(tag::kEnvelopeVersion, 2u);
             return bytesOf(s);
         },
         [&] { return &envelope; }},
        {"frame count",
         [&] {
             OrnFileSaver s;
             header(s, tag::kObjectDataVersion);
             s.SaveValue(tag::kObjectDataFrameCount, huge);
             return bytesOf(s);
         },
         [&] { return &data; }},
        {"faces of a mesh",
         [&] {
             OrnFileSaver s;
             header(s, tag::kObjectDataVersion);
             s.SaveValue(tag::kObjectDataMeshCount, 1u);
             std::vector<std::uint8_t> block(4 + 4 + 4, 0);        // name, frame index, no positions
             // Little-endian for 0x7FFFFFF0, or 2147483632. It is positive even as a signed value,
             // so looking for a negative count is not enough; it must be measured against the
             // bytes left in the block.
             block.insert(block.end(), {0xF0, 0xFF, 0xFF, 0x7F});  // face count
             s.SaveChunk(tag::kObjectDataMesh, block.data(), static_cast<std::uint32_t>(block.size()));
             return bytesOf(s);
         },
         [&] { return &data; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Orn_Channel* target = c.target();
        const auto before = Save(*target);
        // Read after the first Save, so the check at the end of the loop sees only this load and
        // the second Save: one warning per refused record, no more and no fewer.
        const int warningsBefore = warnings;
        EXPECT_FALSE(Load(*target, c.build()));
        EXPECT_EQ(Save(*target), before);  // unchanged
        EXPECT_EQ(warnings, warningsBefore + 1);
    }
}

// The tags are part of every saved scene: their spelling never changes.
TEST(Dx8Records, TagsKeepTheirSpelling) {
    // The spellings are written out here instead of derived from the constants, so editing a
    // constant fails the test. Renaming a constant is harmless; changing its text would leave
    // existing records unreadable.
    const std::pair<const char*, const char*> rows[] = {
        {tag::kInterpolateSetVersion, "MIVR"},
        {tag::kInterpolateSetSettings, "MIST"},
        {tag::kInterpolateSetMatrixCount, "MICN"},
        {tag::kInterpolateSetMatrix, "MIMX"},
        {tag::kEnvelopeVersion, "WEVR"},
        {tag::kEnvelopeKeys, "WEKY"},
        {tag::kValueVersion, "VCVR"},
        {tag::kValue, "VCVL"},
        {tag::kObjectDataVersion, "ODVR"},
        {tag::kObjectDataFrameCount, "ODFN"},
        {tag::kObjectDataFrame, "ODFR"},
        {tag::kObjectDataMeshCount, "ODMN"},
        {tag::kObjectDataMesh, "ODMS"},
        {tag::kCharacterVersion, "SCVR"},
    };
    // EXPECT_STREQ compares the characters; comparing the pointers would say nothing about the
    // spelling.
    for (const auto& [constant, spelling] : rows) EXPECT_STREQ(constant, spelling);
}

}  // namespace
