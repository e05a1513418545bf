// The X-file import channel: reads an X file or a glTF 2.0 file (.gltf or
// .glb, told apart by their content, host/ximport/gltf.h) and fills a channel
// group with the channels built from it. A path may end in "#NAME" to choose
// the animation set (or glTF animation) that the character's interpolate set
// plays (host/ximport/source.h); without it that is the file's first.
//
// Order of the channels in the group, for a file with a frame hierarchy:
//   0  the skinned character (child 0: the object data, child 1: the interpolate set)
//   1  its object data: frames, meshes, skin weights
//   2  its interpolate set: every frame in depth-first pre-order over the
//      top-level frames in file order, with the keys of the first (or the
//      chosen) animation set, named after it
//   3… one interpolate set per animation set, in file order (same matrices,
//      that set's keys)
// A glTF file gives the same channels: its character from the first skin, one
// interpolate set per animation.
// A file without frames gives only the interpolate sets of its animation
// sets, one matrix per animated frame in order of first appearance; a chosen
// set comes first, the others follow in file order.
//
// Key times are converted to 4800 ticks per second (rounded to the nearest
// tick); matrix keys become scale, rotation and translation keys. Rotation
// keys come from the document in the convention of the matrices (the file's
// w, x, y, z conjugated, see RotationKey), so the quaternions the interpolate
// set records agree with its matrices and with the frames' own transforms.
#pragma once

#include <string>
#include <vector>

#include "host/dx8/dx8.h"
#include "host/status.h"
#include "host/xfile/document.h"
#include "host/ximport/source.h"

namespace velmora::ximport {
// A skeleton a motion is converted onto (retargeted) as it is imported: the
// frames (names, parents, rest matrices; no keys) and the bone map file that
// overrides the automatic mapping by humanoid role (empty: automatic).
struct RetargetTarget {
    std::vector<dx8::MatrixTrack> skeleton;
    std::string boneMap;
    friend bool operator==(const RetargetTarget&, const RetargetTarget&) = default;
};
}  // namespace velmora::ximport

class VELMORA_API Zyn_XFileImportChannel : public Orn_Channel {
public:
    Zyn_XFileImportChannel();
    ~Zyn_XFileImportChannel() override;

    // Non-zero on success. On failure the group is unchanged and the reason is
    // reported as an error message of the engine and kept for GetLastError.
    virtual int ImportFile(const char* path, Orn_ChannelGroup* group);
    // The same from a document already in memory; `name` labels messages.
    virtual int ImportDocument(const velmora::xfile::Document& document, const char* name, Orn_ChannelGroup* group);
    virtual const char* GetLastError();
    // ImportFile with the file's motion (its first or its chosen animation)
    // retargeted onto `onto.skeleton`: the group gets one interpolate set
    // with exactly those frames, in that order, and no character.
    virtual int ImportFileOnto(const char* path, const velmora::ximport::RetargetTarget& onto,
                               Orn_ChannelGroup* group);
    // ImportFile and ImportFileOnto of a path already split into its file and
    // the animation it chooses: the text is split once, by whoever took it.
    virtual int ImportSource(const velmora::ximport::MotionSource& source, Orn_ChannelGroup* group);
    virtual int ImportSourceOnto(const velmora::ximport::MotionSource& source,
                                 const velmora::ximport::RetargetTarget& onto, Orn_ChannelGroup* group);

private:
    // 1 on success; else keeps the error for GetLastError, tells the
    // engine, and 0.
    int Answer(const velmora::Status& imported);

    std::string lastError_;
};

namespace velmora::ximport {
VELMORA_API void RegisterTypes(EngineInterface& engine);

// The names of the animation sets (X) or animations (glTF) of the file a
// path names (a "#NAME" after it is not looked at), in file order. A failure
// says why the file cannot be read.
VELMORA_API Status ListAnimations(const std::string& path, std::vector<std::string>& names);

// The object data of a document.
VELMORA_API dx8::ObjectData BuildObjectData(const xfile::Document& document);
// The tracks of one animation set (or none, -1) over the document's frames.
VELMORA_API std::vector<dx8::MatrixTrack> BuildTracks(const xfile::Document& document, int animationSet);
// A key time of a file with `ticksPerSecond` in 4800ths of a second.
VELMORA_API std::uint32_t ConvertTicks(std::uint32_t time, std::uint32_t ticksPerSecond);
// A new engine-owned interpolate set holding `tracks`; null when the type is missing.
VELMORA_API Zyn_DX8_MatrixInterpolateSet* MakeSet(EngineInterface& engine, std::vector<dx8::MatrixTrack> tracks,
                                                  const char* name);
}  // namespace velmora::ximport
