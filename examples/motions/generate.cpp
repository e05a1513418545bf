// Writes the example motion files of examples/motions from the sample walk
// (examples/sample/walk.x), rebuilt as the files a user brings from
// elsewhere hold such a walk:
//
//   cmu_walk.bvh    a CMU-style capture: CMU's bone names (LHipJoint,
//                   LowerBack, Neck1, the finger and thumb bones and the End
//                   Sites included), the hips the root with OFFSET 0 and
//                   their channels carrying the height and the travel, legs
//                   1.1 times as long, centimetres, a T-pose at zero angles,
//                   ZYX channels, two loops of the walk (2.4 s) at 100 frames
//                   a second: a capture rate at which every key of the walk
//                   is a frame of the file (at 120 the file itself would cut
//                   the corners of the walk's heel strikes by 5 mm at the
//                   knee);
//   store_walk.glb  a store-style clip: every bone "mixamorig:" and Mixamo's
//                   names (Spine1 between Spine and Spine2), the hips the
//                   root, an A-pose rest (the upper arms 45 degrees down),
//                   every bone rolled, no body (as a store's clips come
//                   without skin); one loop at the walk's own 25 frames a
//                   second (at 30 a resampled clip would move the knees by
//                   2 cm), in metres. make_fbx.py has Blender export it as
//                   store_walk.fbx.
//
// To make both files again (from the source folder, with the default build):
//
//   build/default/bin/velmora-motions-generate examples/sample /tmp/motions
//   cp /tmp/motions/cmu_walk.bvh examples/motions/
//   blender -b -P examples/motions/make_fbx.py -- /tmp/motions/store_walk.glb examples/motions/store_walk.fbx
#include <iostream>
#include <stdexcept>
#include <string>

#include "examples/motions/variants.h"
#include "host/stream/atomic_file.h"
#include "host/ximport/bvh.h"
#include "host/ximport/formats.h"
#include "tools/velmora/play/output.h"

namespace {

namespace mv = velmora::motions;
namespace xi = velmora::ximport;
using velmora::Status;

xi::Character Read(const std::string& path) {
    velmora::Result<xi::Character> read = xi::ReadCharacter(path);
    if (!read) throw std::runtime_error(read.error);
    return std::move(read.value);
}

// Both sides of a bone named with '%' (Left/Right) or '#' (L/R), mirrored in x.
void AddLeaves(xi::Character& c, const std::string& parent, const std::string& name, D3DXVECTOR3 offset) {
    for (bool left : {true, false}) {
        D3DXVECTOR3 o = offset;
        if (!left) o.x = -o.x;
        mv::AddLeaf(c, mv::Sided(parent, left), mv::Sided(name, left), o);
    }
}

bool IsLeg(const std::string& name) {
    for (const char* part : {"Character", "Hips", "HipJoint", "UpperLeg", "LowerLeg", "Foot", "Toe"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Translation keys below the root that only repeat the bone's rest (up to
// the rounding of the edits): a capture keys those bones' angles alone.
void DropStillTranslations(xi::Character& c) {
    for (xi::Animation& a : c.animations)
        for (dx8::MatrixTrack& t : a.tracks) {
            if (t.parent < 0) continue;
            bool still = true;
            for (const dx8::VectorKey& k : t.translationKeys)
                still = still && mv::Length(mv::Minus(k.value, mv::Translation(t.rest))) < 1e-5;
            if (still) t.translationKeys.clear();
        }
}

// The walk as a CMU capture holds it (see the top of this file). The legs
// are longer, and so are the hips' height and travel: the same actor's
// angles on longer legs, its feet planted where the sample's are (scaled).
xi::Character CmuWalk(const xi::Character& walk) {
    xi::Character c = walk;
    mv::Repeat(c, 2);
    mv::InsertAbove(c, "Spine", "LowerBack", 0.4, 0.25);
    mv::InsertAbove(c, "Head", "Neck1", 0.5, 0.3);
    mv::InsertAbove(c, "LeftUpperLeg", "LHipJoint", 0, 0.2);
    mv::InsertAbove(c, "RightUpperLeg", "RHipJoint", 0, -0.2);
    AddLeaves(c, "%Hand", "%FingerBase", {0.05f, 0, 0});
    AddLeaves(c, "%FingerBase", "%HandIndex1", {0.03f, 0, 0});
    AddLeaves(c, "%HandIndex1", "%HandIndex1_End", {0.02f, 0, 0});
    AddLeaves(c, "%Hand", "#Thumb", {0.02f, 0, -0.03f});
    AddLeaves(c, "#Thumb", "#Thumb_End", {0.02f, 0, -0.02f});
    AddLeaves(c, "%Toes", "%ToeBase_End", {0, 0, -0.05f});
    mv::AddLeaf(c, "Head", "Head_End", {0, 0.2f, 0});
    mv::ScaleLengths(c, [](const std::string& name) { return (IsLeg(name) ? 1.1 : 1.0) * 100; });
    mv::HipsAsRoot(c);
    // The root's OFFSET 0, as in CMU's files: its channels hold all of it.
    for (dx8::MatrixTrack* root : {&c.frames[0], &c.animations[0].tracks[0]}) mv::SetTranslation(root->rest, {0, 0, 0});
    mv::Rename(c, mv::CmuNames());
    DropStillTranslations(c);
    return c;
}

// The walk as a store's clip holds it (see the top of this file).
xi::Character StoreWalk(const xi::Character& walk) {
    xi::Character c = walk;
    mv::TurnRest(c, "LeftUpperArm", mv::Turn({0, 0, 1}, -mv::kPi / 4));
    mv::TurnRest(c, "RightUpperArm", mv::Turn({0, 0, 1}, mv::kPi / 4));
    mv::HipsAsRoot(c);
    mv::InsertAbove(c, "Chest", "mixamorig:Spine1", 0.5, 0.3);
    mv::RollEveryBone(c);
    mv::Rename(c, mv::MixamoNames());
    c.data = {};
    for (const dx8::MatrixTrack& t : c.frames) c.data.frames.push_back({t.name, t.parent, t.rest});
    return c;
}

// The character with its first animation as a binary glTF, sampled every
// `step` ticks (and at the last key), as `velmora convert` writes one.
Status WriteGlb(const xi::Character& c, std::uint32_t step, const std::string& path) {
    velmora::play::Playback playback;
    playback.character = c.data;
    const xi::Animation& animation = c.animations.at(0);
    velmora::play::Clip& clip = playback.clips.emplace_back();
    clip.name = animation.name;
    const std::uint32_t last = xi::LastTick(animation.tracks);
    for (std::uint32_t tick = 0;; tick = std::min(tick + step, last)) {
        clip.seconds.push_back(static_cast<float>(static_cast<double>(tick) / dx8::kTicksPerSecond));
        std::vector<velmora::play::BoneSample>& pose = clip.frames.emplace_back(animation.tracks.size());
        for (std::size_t i = 0; i < pose.size(); ++i)
            xi::LocalPose(animation.tracks[i], tick, pose[i].scale, pose[i].rotation, pose[i].translation);
        if (tick == last) break;
    }
    std::unique_ptr<velmora::play::OutputWriter> writer = velmora::play::MakeGltfWriter(path, true);
    Status status = writer->Begin(playback);
    if (status) status = writer->Finish(playback);
    if (status) status = writer->Commit();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: velmora-motions-generate SAMPLE_DIR OUT_DIR\n";
        return 2;
    }
    const std::string sampleDir = argv[1], outDir = argv[2];
    try {
        const xi::Character walk = Read(sampleDir + "/walk.x");

        xi::Character cmu = CmuWalk(walk);
        xi::BvhWriteOptions options;
        options.order = "ZYX";
        options.framesPerSecond = 100;
        std::string text;
        Status status = xi::WriteBvh(cmu, 0, options, text);
        if (status) status = velmora::WriteFileAtomically(outDir + "/cmu_walk.bvh", text.data(), text.size());
        if (!status) throw std::runtime_error("cmu_walk.bvh: " + status.error);
        for (const std::string& w : status.warnings) std::cerr << "cmu_walk.bvh: " << w << '\n';

        xi::Character store = StoreWalk(walk);
        store.animations[0].name = "mixamo.com";
        status = WriteGlb(store, dx8::kTicksPerFrame, outDir + "/store_walk.glb");
        if (!status) throw std::runtime_error(status.error);
        std::cout << "wrote " << outDir << "/cmu_walk.bvh and " << outDir << "/store_walk.glb\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
