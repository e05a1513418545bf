// The objects a Kinebank library holds: motion sets, the reference set, dummy
// sets and motion-dummy groups.
//
// Other plug-ins (the blender, the combiner) use these classes through the
// pointers the library hands out, without linking the Kinebank plug-in. The
// order of each class's virtual operations and the order and types of its
// public fields are therefore the binary contract between the plug-ins: never
// reorder, insert or remove a virtual operation or a public field here. Call
// only virtual operations (or inline members) from outside the plug-in; the
// constructors and free functions are for the library itself.
//
// Every class derives from the host channel base and saves and loads itself
// through it, but none of them is linked into the engine's graph. Ownership
// follows the host's raw-pointer model: the library owns what it holds, a
// motion set owns its name and weight envelope.
#pragma once

#include <cstdint>
#include <memory>

#include "host/channel/channel.h"
#include "host/d3dx/d3dx.h"
#include "host/stream/stream.h"

class EngineInterface;
class Orn_ChannelGroup;
class Zyn_Kinebank;
class Zyn_DX8_MatrixInterpolateSet;
class Zyn_DX8_SkinnedCharacter;
class Zyn_DX8_ObjectDataChannel;
namespace velmora::ximport {
struct RetargetTarget;
struct MotionSource;
}
namespace kinebank {
struct MotionCompression;
}

// One named animation: at its current frame it yields a matrix and a rotation
// for every bone of the skeleton.
class MotionSet : public Orn_Channel {
public:
    // Read directly by the blender. -1.0 exactly means "not set".
    float loopStartPosition;
    float loopEndPosition;
    // Length in frames (1/25 s); set by the kinds that have one.
    float length;

    MotionSet();
    ~MotionSet() override;
    MotionSet(const MotionSet&) = delete;
    MotionSet& operator=(const MotionSet&) = delete;

    // Writes the envelope ("MSEN"), name ("MSNA") and loop range ("MLSP",
    // "MLEP"); no host base record. Kinds write their own chunks first.
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    virtual void SetName(const char* name);
    virtual const char* GetName();
    // Still owned by the set; null when the engine could not create one.
    virtual Orn_Channel* GetWeightEnvelope();
    // The envelope's value at the current frame; 1.0 without an envelope.
    virtual float GetCurrentWeight();
    // Wraps `frame` into [0, length]; 0 for a length that is not a positive
    // finite number, or a frame that is not finite.
    virtual void SetCurrentFrame(float frame);
    virtual bool IsKeyframed();
    virtual bool HasLength();
    virtual Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() = 0;
    virtual D3DXMATRIX GetMatrix(int matrixIndex) = 0;
    // The rotation of the latest GetMatrix of that index.
    virtual D3DXQUATERNION GetQuaternion(int matrixIndex) = 0;
    virtual void UpdateIfFileChanged() = 0;

    float GetCurrentFrame() const { return currentFrame; }

protected:
    // Adds a key of value 1.0 at `frame`; `first` also sets its parameter.
    void AddWeightKey(float frame, bool first);
    // What SaveChannel writes, with `savedName` as the name.
    bool SaveBase(OrnFileSaver& saver, const char* savedName);

    float currentFrame;
    Orn_Channel* weightEnvelope;
    char* name;
};

// A motion imported from an X file: an own copy of the interpolate set.
class FileMotionSet : public MotionSet {
public:
    FileMotionSet();
    // Takes ownership of `set`.
    explicit FileMotionSet(Zyn_DX8_MatrixInterpolateSet* set);
    ~FileMotionSet() override;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    bool IsKeyframed() override;
    bool HasLength() override;
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override;
    D3DXMATRIX GetMatrix(int matrixIndex) override;
    D3DXQUATERNION GetQuaternion(int matrixIndex) override;
    void UpdateIfFileChanged() override;

    virtual void SetFileInfo(const char* path, std::uint32_t lowDateTime, std::uint32_t highDateTime);
    virtual void ReloadFromFile(const char* path);

    // A motion converted onto the library's skeleton as it was imported
    // keeps what redoes the conversion at every reload: that skeleton and the
    // bone map file. Null: the file's motion as it is. Inside the plug-in
    // only (not virtual, after the declared members).
    const velmora::ximport::RetargetTarget* GetRetargeting() const { return retargeting_.get(); }
    void SetRetargeting(std::unique_ptr<velmora::ximport::RetargetTarget> onto);

protected:
    // length from the highest rotation key (one frame for a pose: no key
    // after tick 0); tells the interpolate set its end.
    void DeriveLength();

    Zyn_DX8_MatrixInterpolateSet* interpolateSet;
    char* filePath;
    std::uint32_t fileTimeLow;
    std::uint32_t fileTimeHigh;

private:
    // ReloadFromFile of a path already split (host/ximport/source.h).
    void Reload(const velmora::ximport::MotionSource& source);
    // Compresses the interpolate set as compression_ asks (`fresh`: keys as
    // read, within its tolerance) or packs the keys a compressed motion
    // saved (no new error).
    void ApplyCompression(bool fresh);

    std::unique_ptr<velmora::ximport::RetargetTarget> retargeting_;
    // Kept compressed within a tolerance (channels/kinebank/ximport.h), which
    // the scene keeps and a reload compresses with again; null: the keys as
    // read.
    std::unique_ptr<kinebank::MotionCompression> compression_;
};

// A motion read live from the channel linked at a position of the library's
// "Motion Sets" link.
class LinkMotionSet : public MotionSet {
public:
    LinkMotionSet(Zyn_Kinebank* library, int linkPosition);
    ~LinkMotionSet() override;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Stores the frame unchanged.
    void SetCurrentFrame(float frame) override;
    bool IsKeyframed() override;
    bool HasLength() override;
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override;
    D3DXMATRIX GetMatrix(int matrixIndex) override;
    D3DXQUATERNION GetQuaternion(int matrixIndex) override;
    void UpdateIfFileChanged() override;

protected:
    Zyn_Kinebank* library;
    int linkPosition;
};

// A frame range [startFrame, endFrame] of a file motion set of the same library.
class SubsetMotionSet : public MotionSet {
public:
    explicit SubsetMotionSet(Zyn_Kinebank* library);
    SubsetMotionSet(Zyn_Kinebank* library, int sourceMotionIndex, int startFrame, int endFrame);
    ~SubsetMotionSet() override;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Maps the subset frame into [startFrame, endFrame].
    void SetCurrentFrame(float frame) override;
    bool IsKeyframed() override;
    bool HasLength() override;
    Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet() override;
    D3DXMATRIX GetMatrix(int matrixIndex) override;
    D3DXQUATERNION GetQuaternion(int matrixIndex) override;
    void UpdateIfFileChanged() override;

    virtual int GetFrameCount();
    virtual int GetStartFrame();
    virtual int GetSourceMotionIndex();

protected:
    MotionSet* GetSource();
    void ComposeName();

    Zyn_Kinebank* library;
    int sourceMotionIndex;
    int startFrame;
    int endFrame;
};

// The character's skeleton: every motion must match it.
//
// Its three channels (character, object data as child 0, interpolate set as
// child 1) are made by the engine and stay the engine's: the set never
// destroys them, since outside users may hold the character or its object
// data; the engine destroys them at its shutdown.
class ReferenceSet : public Orn_Channel {
public:
    ReferenceSet();
    explicit ReferenceSet(Orn_Channel* skinnedCharacter);
    ~ReferenceSet() override;
    ReferenceSet(const ReferenceSet&) = delete;
    ReferenceSet& operator=(const ReferenceSet&) = delete;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    virtual bool MotionFits(MotionSet* motion);
    virtual bool InterpolateSetFits(Zyn_DX8_MatrixInterpolateSet* set);
    virtual Zyn_DX8_MatrixInterpolateSet* GetInterpolateSet();
    virtual Zyn_DX8_SkinnedCharacter* GetSkinnedCharacter();
    virtual Zyn_DX8_ObjectDataChannel* GetObjectData();
    // Identity / 0 for a set without interpolate set.
    virtual D3DXMATRIX GetMatrix(int matrixIndex);
    virtual int GetMatrixCount();

protected:
    Zyn_DX8_MatrixInterpolateSet* interpolateSet;
    Zyn_DX8_SkinnedCharacter* skinnedCharacter;
    Zyn_DX8_ObjectDataChannel* objectData;
};

// A named on/off mask over the matrices of the reference set.
class DummySet : public Orn_Channel {
public:
    DummySet();
    // `matrixCount` flags, all on; a negative count gives none.
    DummySet(int matrixCount, const char* name);
    ~DummySet() override;
    DummySet(const DummySet&) = delete;
    DummySet& operator=(const DummySet&) = delete;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    virtual int GetMatrixCount();
    virtual bool GetMatrixActive(int matrixIndex);
    virtual void SetMatrixActive(int matrixIndex, bool active);
    virtual const char* GetName();
    virtual void SetName(const char* name);
    // " true " / " false " per matrix; the caller frees it with delete[].
    virtual char* GetMatrixActiveText();

    // The most matrices a set has; a loaded count above it is cut to it.
    static constexpr int kMaxMatrixCount = 1 << 16;

protected:
    // Stores `count` flag bytes from `flags` (at most matrixCount of them);
    // the flags of the matrices beyond them are off.
    void StoreFlags(const std::uint8_t* flags, int count);
    std::uint8_t Flag(int matrixIndex) const;

    int matrixCount;
    char* name;
    // The flags that are stored, matrix 0 first: flagCount of them, at most
    // matrixCount. A loaded set stores what its record held, so a count
    // without as many flag bytes costs no memory; the rest are off.
    std::uint8_t* activeFlags;
    int flagCount;
};

// What the blender plays: a motion with a dummy set, a looping flag and a priority.
class MotionDummyGroup : public Orn_Channel {
public:
    // Read directly by the blender.
    std::int32_t priority;

    explicit MotionDummyGroup(Zyn_Kinebank* library);
    // Mind the order: dummy set index first, then motion index.
    MotionDummyGroup(int dummySetIndex, int motionIndex, Zyn_Kinebank* library);
    ~MotionDummyGroup() override;
    MotionDummyGroup(const MotionDummyGroup&) = delete;
    MotionDummyGroup& operator=(const MotionDummyGroup&) = delete;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // "No Name" when the motion or set cannot be found.
    virtual const char* GetMotionName();
    virtual const char* GetDummySetName();
    virtual MotionSet* GetMotion();
    virtual DummySet* GetDummySet();
    virtual int GetDummySetIndex();
    virtual int GetMotionIndex();
    virtual void SetDummySetIndex(int dummySetIndex);
    virtual bool GetLooping();
    virtual void SetLooping(bool looping);

protected:
    Zyn_Kinebank* library;
    bool looping;
    std::int32_t dummySetIndex;
    std::int32_t motionIndex;
};

// Free functions of the Kinebank plug-in (not exported): each returns a new
// object owned by the caller, or null.
FileMotionSet* ImportMotionFromXFile(const char* path, EngineInterface* engine);
// The same, the motion retargeted onto `onto` (which the set keeps a copy of).
FileMotionSet* ImportMotionFromXFile(const char* path, EngineInterface* engine,
                                     const velmora::ximport::RetargetTarget& onto);
ReferenceSet* CreateReferenceSetFromXFile(const char* xFileName, EngineInterface* engine);
