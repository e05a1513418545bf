// The outside channel types: keyframed bone matrices (the matrix interpolate
// set), the weight envelope, the value and tick-count channels, a character's
// object data and the skinned character that poses it.
//
// Every operation other channels call is virtual, so a plug-in can use these
// types through a pointer without linking this library; deriving from one
// (as the blender derives from the interpolate set) does link it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel.h"
#include "host/d3dx/d3dx.h"
#include "host/engine/engine.h"
#include "host/stream/stream.h"

namespace dx8 {
inline constexpr GUID kMatrixInterpolateSetType = velmora::MakeGuid("9A5C3E17-D40B-4C86-A2F1-57E8B6D9C034");
inline constexpr GUID kWeightEnvelopeType = velmora::MakeGuid("C7E4A209-5F31-4BD8-93A6-0E2F8D51B7C4");
inline constexpr GUID kValueChannelType = velmora::MakeGuid("83A6F1C5-2E97-4D0B-A4C8-6F5B1E09D372");
inline constexpr GUID kTickCountChannelType = velmora::MakeGuid("0C4E7B92-F6A1-4385-BD2E-91A7C5F03E68");
inline constexpr GUID kObjectDataChannelType = velmora::MakeGuid("5D09C3FE-B824-4A71-9E63-8B1F7C2A4D90");
inline constexpr GUID kSkinnedCharacterType = velmora::MakeGuid("E1B5D872-06AF-4932-8C7D-F49A23E60B15");
inline constexpr GUID kXFileImportType = velmora::MakeGuid("2F8B61D4-A9E3-4075-B6C2-E1D097A4F358");

// Key times of interpolate sets count ticks of 1/4800 s; motion frames are
// 1/25 s. Every conversion between ticks, seconds and frames uses these.
inline constexpr std::uint32_t kTicksPerSecond = 4800;
inline constexpr std::uint32_t kFramesPerSecond = 25;
inline constexpr std::uint32_t kTicksPerFrame = kTicksPerSecond / kFramesPerSecond;  // 192

// Records. Each type writes the base channel record ("OCNA": the channel
// name and its NUL), then its own chunks, every one of them always; blocks
// are little-endian, counted strings a u32 size and the bytes without NUL,
// counted arrays a u32 count and the elements. On loading every chunk is
// optional (a missing one keeps the value), but a chunk that is there must
// be whole: a record that cannot be read leaves the channel as it was.
//
// Matrix interpolate set:
//   tag     block     meaning
//   "MIVR"  4         format version (u32, 1)
//   "MIST"  87        settings: f32 start frame, f32 end frame, f32 time scale,
//                     f32 time shift, u8 looping, i32 matrix mult nr, u8 no
//                     movement, u8 linear rotations, 16 f32 dummy matrix
//   "MICN"  4         matrix count (u32), then that many:
//   "MIMX"  n         one matrix: u8 has name, counted name, i32 parent, 16 f32
//                     rest matrix, then rotation, scale and translation keys,
//                     each a u32 count and per key a u32 tick and the value
//                     (4 or 3 f32)
// Weight envelope:
//   "WEVR"  4         format version (u32, 1)
//   "WEKY"  4 + 12n   u32 key count, per key f32 frame, f32 value, f32 parameter
// Value channel:
//   "VCVR"  4         format version (u32, 1)
//   "VCVL"  4         the value (f32)
// Tick-count channel: the base channel record alone.
// Object data:
//   "ODVR"  4         format version (u32, 1)
//   "ODFN"  4         frame count (u32), then that many:
//   "ODFR"  n         one frame: counted name, i32 parent, 16 f32 transform
//   "ODMN"  4         mesh count (u32), then that many:
//   "ODMS"  n         one mesh: counted name, i32 frame index, then counted
//                     arrays: positions (3 f32), faces (each a counted u32
//                     array), normals (3 f32), normal faces (as faces), texture
//                     coordinates (2 f32), face materials (u32), materials (4 f32
//                     colour, f32 power, 3 f32 specular, 3 f32 emissive, counted
//                     texture file), skin weights (counted bone name, i32 frame
//                     index, counted u32 vertex indices, counted f32 weights, 16
//                     f32 offset)
// Skinned character (its two children are links of the scene, saved by it):
//   "SCVR"  4         format version (u32, 1)
namespace tag {
inline constexpr char kInterpolateSetVersion[] = "MIVR";
inline constexpr char kInterpolateSetSettings[] = "MIST";
inline constexpr char kInterpolateSetMatrixCount[] = "MICN";
inline constexpr char kInterpolateSetMatrix[] = "MIMX";
inline constexpr char kEnvelopeVersion[] = "WEVR";
inline constexpr char kEnvelopeKeys[] = "WEKY";
inline constexpr char kValueVersion[] = "VCVR";
inline constexpr char kValue[] = "VCVL";
inline constexpr char kObjectDataVersion[] = "ODVR";
inline constexpr char kObjectDataFrameCount[] = "ODFN";
inline constexpr char kObjectDataFrame[] = "ODFR";
inline constexpr char kObjectDataMeshCount[] = "ODMN";
inline constexpr char kObjectDataMesh[] = "ODMS";
inline constexpr char kCharacterVersion[] = "SCVR";
}  // namespace tag

struct QuaternionKey {
    std::uint32_t tick = 0;
    D3DXQUATERNION value;
    friend bool operator==(const QuaternionKey&, const QuaternionKey&) = default;
};
struct VectorKey {
    std::uint32_t tick = 0;
    D3DXVECTOR3 value;
    friend bool operator==(const VectorKey&, const VectorKey&) = default;
};

// Where a reader of an interpolate set last found each track of one matrix:
// the entries of its sampling tables, tried first at the next sample. Any
// value is safe (a stale one only costs a search).
struct SampleCursor {
    std::uint32_t rotation = 0, scale = 0, translation = 0;
};
// Scale, rotation (x, y, z, w) and translation of one matrix at a frame, the
// parts GetMatrixFromTime composes; the fourth lanes of scale and translation
// are unspecified.
struct BoneSample {
    float scale[4];
    float rotation[4];
    float translation[4];
};
// Reads an interpolate set's sampling tables where they are (host/dx8/spans.h).
struct SpanReader;
// An interpolate set's keys reduced and quantised (host/dx8/compressed.h).
class CompressedMotion;

// One bone of an interpolate set.
struct MatrixTrack {
    std::string name;
    bool hasName = false;  // an unnamed frame has a null name
    int parent = -1;
    D3DXMATRIX rest;  // the frame's own matrix
    std::vector<QuaternionKey> rotationKeys;
    std::vector<VectorKey> scaleKeys;
    std::vector<VectorKey> translationKeys;
    friend bool operator==(const MatrixTrack&, const MatrixTrack&) = default;
};

// A character's data as an X file gives it.
struct Frame {
    std::string name;
    int parent = -1;
    D3DXMATRIX transform;
    friend bool operator==(const Frame&, const Frame&) = default;
};
struct Material {
    D3DXVECTOR4 faceColor{1, 1, 1, 1};
    float power = 0.0f;
    D3DXVECTOR3 specular;
    D3DXVECTOR3 emissive;
    std::string textureFile;
    friend bool operator==(const Material&, const Material&) = default;
};
struct SkinWeights {
    std::string boneName;
    int frameIndex = -1;  // the bone's frame, -1 when no frame has its name
    std::vector<std::uint32_t> vertexIndices;
    std::vector<float> weights;
    D3DXMATRIX offset;
    friend bool operator==(const SkinWeights&, const SkinWeights&) = default;
};
struct Mesh {
    std::string name;
    int frameIndex = -1;  // the frame that holds the mesh
    std::vector<D3DXVECTOR3> positions;
    std::vector<std::vector<std::uint32_t>> faces;
    std::vector<D3DXVECTOR3> normals;
    std::vector<std::vector<std::uint32_t>> normalFaces;
    std::vector<std::array<float, 2>> texCoords;
    std::vector<std::uint32_t> faceMaterials;  // material index per face
    std::vector<Material> materials;
    std::vector<SkinWeights> skinWeights;
    friend bool operator==(const Mesh&, const Mesh&) = default;
};
struct ObjectData {
    std::vector<Frame> frames;  // depth-first pre-order; parent indices point backwards
    std::vector<Mesh> meshes;
    friend bool operator==(const ObjectData&, const ObjectData&) = default;
};

// The frame a bone's skin weights belong to: its frame index when that names
// a frame of `data`, else the first frame whose name equals its bone name
// (case counts; an empty bone name names none); -1 when none.
VELMORA_API int BoneFrame(const ObjectData& data, const SkinWeights& skin);

// Registers the types of this library with an engine (done for every engine
// at start-up once the library is loaded).
VELMORA_API void RegisterTypes(EngineInterface& engine);
}  // namespace dx8

class VELMORA_API Zyn_DX8_MatrixInterpolateSet : public Orn_Channel {
public:
    Zyn_DX8_MatrixInterpolateSet();
    Zyn_DX8_MatrixInterpolateSet(const Zyn_DX8_MatrixInterpolateSet& other);
    Zyn_DX8_MatrixInterpolateSet& operator=(const Zyn_DX8_MatrixInterpolateSet& other);
    ~Zyn_DX8_MatrixInterpolateSet() override;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;
    void DoDependencyInit() override;

    // The interpolate set's operations, in this order. Matrix indices outside
    // the set give the dummy matrix (identity unless set), null names, 0 ticks.
    //
    // GetMatrix: the set's current matrix, which is the rest pose: the host
    // does not play an interpolate set on its own; players evaluate it with
    // GetMatrixFromTime, and derived channels (the blender) replace GetMatrix.
    // GetMatrixFromTime: the matrix at `frame` (1/25 s, 192 ticks each), each
    // track clamped at its ends, rotations slerped, scale and translation
    // linear, a track without keys taken from the rest matrix; the result is
    // scale * rotation * translation, and its rotation is what
    // GetCurrentSlerpQuaterion reports; NaN counts as frame 0, infinities as
    // the largest finite frames. Start, end, time scale, time shift and
    // looping are stored for the players and do not enter evaluation.
    // CreateMotionFrame appends a matrix without keys and returns its index;
    // SetMatrixFrames replaces matrix i whole (i equal to the count appends).
    virtual D3DXMATRIX GetMatrix(int i);
    virtual D3DXMATRIX GetMatrixFromTime(float frame, int i);
    virtual bool IsValidMatrix(int i);
    virtual int CreateMotionFrame(const char* name, int parent, const D3DXMATRIX& rest);
    virtual bool SetMatrixFrames(int i, const dx8::MatrixTrack& track);
    virtual void SetStartFrame(float frame);
    virtual float GetStartFrame();
    virtual void SetEndFrame(float frame);
    virtual float GetEndFrame();
    virtual void SetTimeScale(float scale);
    virtual float GetTimeScale();
    virtual void SetTimeShift(float shift);
    virtual float GetTimeShift();
    virtual void SetLooping(bool looping);
    virtual bool GetLooping();
    virtual void UpdateStartEndFrame();
    virtual int GetMatrixCount();
    virtual const char* GetMatrixName(int i);
    virtual D3DXMATRIX GetDummyMatrix();
    virtual void SetDummyMatrix(const D3DXMATRIX& matrix);
    virtual int GetKeyCount(int i);
    // The spelling of this name is part of the binary contract and fixed.
    virtual D3DXQUATERNION GetCurrentSlerpQuaterion(int i);
    virtual int GetMatrixMultNr();
    virtual void SetMatrixMultNr(int n);
    virtual bool GetMatrixNoMovement();
    virtual void SetMatrixNoMovement(bool noMovement);
    virtual void MoveSetDown();
    virtual void MoveSetUp();
    virtual void SetUseLinearCalculation(bool linear);
    virtual bool GetUseLinearCalculation();
    virtual std::uint32_t GetFrameNrForQuaternionItem(int i, int key);
    // The spelling of this name is part of the binary contract and fixed.
    virtual std::uint32_t GetHighestFrameOfQueternion(int i);
    virtual void SetNewMatrixInterpolateSetForQuaternions(Zyn_DX8_MatrixInterpolateSet* source);
    virtual void PositionChangeLength(float factor);
    virtual void SyncMotionSetWithOtherMotionSet(Zyn_DX8_MatrixInterpolateSet* other);

    // Matrices 0 to count - 1 (at most the matrix count) at `frame` into
    // out[0..count), without composing them: the values GetMatrixFromTime
    // builds its matrices from. Each reader keeps its own cursors (one per
    // matrix), so readers at different frames do not make each other search;
    // the set's own cursors and latest rotations are not touched. With
    // `only`, matrix i is sampled only where only[i] is not 0 (the others'
    // out entries are left as they are).
    void SampleMatrices(float frame, int count, dx8::SampleCursor* cursors, dx8::BoneSample* out,
                        const std::uint8_t* only = nullptr);

    // Direct access for builders (the X-file import, tests). Keys a played
    // set keeps only in its sampling tables are put back into the tracks first.
    const std::vector<dx8::MatrixTrack>& GetTracks() const {
        RestoreKeys();
        return tracks_;
    }
    const dx8::MatrixTrack* GetTrack(int i) const;

    // Compressed keys (host/dx8/compress.h). While a set holds them, its
    // tracks keep names, parents and rest matrices but no keys: sampling and
    // the key queries answer from the compressed form, a save writes its keys
    // as they play, and a change of the tracks first puts those keys back
    // into them. Readers of the tracks' keys ask IsCompressed first. A form
    // for another number of matrices is not taken.
    void SetCompressed(std::unique_ptr<dx8::CompressedMotion> motion);
    bool IsCompressed() const { return compressed_ != nullptr; }
    const dx8::CompressedMotion* GetCompressed() const { return compressed_.get(); }

protected:
    // A derived class that changes tracks_ directly calls RestoreKeys before
    // (a played set may hold its keys in its sampling tables only) and this
    // afterwards: the sampling tables (rest decomposition, key intervals) are
    // rebuilt at the next evaluation.
    void TracksChanged();
    void RestoreKeys() const;

    mutable std::vector<dx8::MatrixTrack> tracks_;

private:
    // Sampling tables, built once per change of the tracks, compact and in
    // key order. A track's table has one span per key interval, plus one
    // before the first key and one after the last (a track without keys has
    // one span, its rest value, and keeps no table). Span p lies between
    // keys p - 1 and p: it covers the frames f with tick(p - 1) <= 192 f <
    // tick(p) (exact in double), and its factor is t = (f - origin) * rate -
    // bias (origin and bias split the interval start exactly; rate 0 outside
    // the keys). The times and values are the track's keys themselves, not
    // copies (but see PlayedKey); a
    // rotation span also holds the slerp's squared arc angle, its sign bit set
    // when the later key is taken negated (the shorter arc), and 1 / sinc of
    // the angle.
    struct Span {
        float origin = 0.0f, rate = 0.0f, bias = 0.0f;
    };
    struct RotationSpan : Span {
        float angle2 = 0.0f, inverseSinc = 1.0f;
    };
    // The spans of the two vector tracks. The name is part of the exported
    // type information of its shared holder (std::make_shared), so it stays.
    struct VectorSpans {
        std::vector<Span> scales, translations;
    };
    // The keys of a matrix whose three tracks share key times that lie on
    // whole frames, evenly spaced (the usual imported motion), once its
    // tables are built: key k's values at tick first + k * step, with the
    // squared arc angle of the span that ends at it (as in RotationSpan; its
    // 1 / sinc and the other factors follow from it and the spacing). The
    // tracks then hold no keys until they are asked for; 44 bytes a key time
    // instead of 72 with the keys and their spans apart. Each vector reads
    // as a VectorKey does, one word before x, y, z (angle2 before the scale,
    // the scale's z before the translation).
    struct PlayedKey {
        float angle2 = 0.0f;
        D3DXVECTOR3 scale;
        D3DXVECTOR3 translation;
        D3DXQUATERNION rotation;
    };
    struct PlayedKeys {
        std::shared_ptr<const PlayedKey[]> keys;  // null when the track holds its keys; copies share them
        std::uint32_t count = 0, firstTick = 0, step = 0;
        float rate = 0.0f;  // of every span between keys
        bool scale = false, translation = false;  // which vector tracks have keys
        explicit operator bool() const { return keys != nullptr; }
    };
    // Per matrix: the rest matrix split into scale, rotation and translation,
    // the rotation of the latest evaluation, the tables of the three tracks
    // and the span each was last evaluated in (tried first next time, then
    // the one after it, then a binary search).
    struct EvalState {
        dx8::SampleCursor cursor;
        bool sharedKeyTimes = false;  // all three tracks keyed at the same ticks: one lookup serves all
        D3DXQUATERNION current;
        std::vector<RotationSpan> rotations;
        // Only when the key times are not shared (copies share it).
        std::shared_ptr<const VectorSpans> scaleTranslationSpans;
        PlayedKeys played;
        D3DXVECTOR3 restScale{1, 1, 1};
        D3DXQUATERNION restRotation;
        D3DXVECTOR3 restTranslation;
    };
    void EnsureEvalState() {
        if (eval_.size() != tracks_.size()) RebuildEvalState();
    }
    void RebuildEvalState();
    friend struct dx8::SpanReader;

    float startFrame_ = 0.0f;
    float endFrame_ = 0.0f;
    float timeScale_ = 1.0f;
    float timeShift_ = 0.0f;
    bool looping_ = false;
    int matrixMultNr_ = 1;
    bool noMovement_ = false;
    bool useLinear_ = false;
    D3DXMATRIX dummyMatrix_;
    std::vector<EvalState> eval_;
    mutable bool keysReleased_ = false;  // some tracks' keys are held in eval_ only
    // Matrix i without putting keys back (null outside the set), and its
    // played keys while its track does not hold them.
    const dx8::MatrixTrack* Track(int i) const;
    const PlayedKeys* ReleasedKeys(int i) const;
    // The keys of played matrices into `tracks` (the set's tracks or a copy).
    void FillKeys(std::vector<dx8::MatrixTrack>& tracks) const;

    // The compressed keys, shared by copies (sampling them changes nothing
    // any reader sees); null for a set that holds its keys in its tracks.
    void Decompress();
    D3DXMATRIX CompressedMatrixFromTime(float frame, std::size_t i);
    std::shared_ptr<dx8::CompressedMotion> compressed_;
};

class VELMORA_API Zyn_DX8_WeightEnvelope : public Orn_Channel {
public:
    Zyn_DX8_WeightEnvelope();
    ~Zyn_DX8_WeightEnvelope() override;
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Keys in frame order. AddKey at a frame that already has a key adds
    // nothing and returns that key's index; a new key has value 1.0. GetValue
    // is 1.0 without keys, linear between keys and held at the end values.
    virtual void ClearKeys();
    virtual int AddKey(float frame);
    virtual void SetKeyValue(int key, float value);
    virtual void SetKeyParameter(int key, int parameter, float value);
    virtual float GetValue(float frame);
    virtual int GetKeyCount();
    virtual float GetKeyFrame(int key);

protected:
    struct Key {
        float frame = 0.0f;
        float value = 1.0f;
        float parameter = 0.0f;
    };
    std::vector<Key> keys_;
};

class VELMORA_API Zyn_DX8_ValueChannel : public Orn_Channel {
public:
    Zyn_DX8_ValueChannel();
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;
    virtual float GetValue();
    virtual void SetValue(float value);

protected:
    float value_ = 0.0f;
};

class VELMORA_API Zyn_DX8_TickCountChannel : public Orn_Channel {
public:
    Zyn_DX8_TickCountChannel();
    // The milliseconds of the current frame, from the engine's BeginFrame.
    virtual std::uint32_t GetFrameTicks();
};

class VELMORA_API Zyn_DX8_ObjectDataChannel : public Orn_Channel {
public:
    Zyn_DX8_ObjectDataChannel();
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;
    virtual const dx8::ObjectData& GetData();
    virtual void SetData(const dx8::ObjectData& data);

protected:
    dx8::ObjectData data_;
};

class VELMORA_API Zyn_DX8_SkinnedCharacter : public Orn_Channel {
public:
    Zyn_DX8_SkinnedCharacter();
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Child 0 and child 1, or null.
    virtual Zyn_DX8_ObjectDataChannel* GetObjectData();
    virtual Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet();
    // Evaluates the skeleton: world and skinning matrices of every frame.
    // False without object data.
    virtual bool Evaluate();
    virtual const std::vector<D3DXMATRIX>& GetWorldMatrices();
    // Per frame: the offset matrix of the bone's skin weights times its world
    // matrix (the world matrix for frames that are no bone).
    virtual const std::vector<D3DXMATRIX>& GetSkinningMatrices();
    // Skins mesh `mesh` on the CPU with the matrices of the last Evaluate.
    virtual bool SkinVertices(int mesh, std::vector<D3DXVECTOR3>& out);

    // Per frame: the local matrix the last Evaluate used (child 1's matrix,
    // or the frame's own transform), so that readers of the pose need not
    // ask the interpolate set again.
    const std::vector<D3DXMATRIX>& GetLocalMatrices() const { return local_; }

protected:
    std::vector<D3DXMATRIX> world_;
    std::vector<D3DXMATRIX> skinning_;
    std::vector<D3DXMATRIX> local_;
};
