/*
 * Builds the record of a playback one output frame at a time. StartPlayback copies the character's
 * object data as the reference; SampleFrame then checks the live character against that copy,
 * evaluates it and appends its pose, splitting local matrices through Decompose. StartPlayback has
 * to come first, because SampleFrame refuses a character whose frames differ from the reference.
 */
#include "tools/velmora/play/playback.h"

#include "host/dx8/dx8.h"

namespace velmora::play {

std::string Playback::GroupLabel(int group) const {
    std::string label = std::to_string(group);
    // A negative index, one past the names or an empty name leaves the bare number: group 3 gives
    // "3 walk" when named walk, otherwise "3".
    if (group >= 0 && group < static_cast<int>(groupNames.size()) &&
        !groupNames[static_cast<std::size_t>(group)].empty())
        label += " " + groupNames[static_cast<std::size_t>(group)];
    return label;
}

Playback StartPlayback(Zyn_DX8_SkinnedCharacter& character, int fps) {
    Playback playback;
    playback.fps = fps;
    if (Zyn_DX8_ObjectDataChannel* data = character.GetObjectData()) playback.character = data->GetData();
    return playback;
}

void Decompose(const D3DXMATRIX& local, BoneSample& sample) {
    D3DXMatrixDecompose(&sample.scale, &sample.rotation, &sample.translation, &local);
    D3DXQuaternionNormalize(&sample.rotation, &sample.rotation);
}

bool SampleFrame(Zyn_DX8_SkinnedCharacter& character, std::int64_t milliseconds, bool skin, Playback& playback) {
    Zyn_DX8_ObjectDataChannel* object = character.GetObjectData();
    // The matrices below are read only after Evaluate succeeds, and a failure here leaves the
    // playback without a partial frame.
    if (!object || object->GetData().frames != playback.character.frames || !character.Evaluate()) return false;
    const std::vector<D3DXMATRIX>& world = character.GetWorldMatrices();
    const std::vector<D3DXMATRIX>& local = character.GetLocalMatrices();
    FrameRecord frame;
    frame.milliseconds = milliseconds;
    frame.bones.resize(world.size());
    // The world matrices set the count, so local must hold at least as many.
    for (int i = 0; i < static_cast<int>(world.size()); ++i) {
        BoneSample& bone = frame.bones[static_cast<std::size_t>(i)];
        // The matrices the character was posed with: each bone is evaluated
        // once per frame.
        Decompose(local[static_cast<std::size_t>(i)], bone);
        bone.world = world[static_cast<std::size_t>(i)];
    }
    if (skin) {
        std::vector<D3DXVECTOR3> vertices;
        for (int m = 0; m < static_cast<int>(playback.character.meshes.size()); ++m) {
            const dx8::Mesh& mesh = playback.character.meshes[static_cast<std::size_t>(m)];
            if (!character.SkinVertices(m, vertices))
                vertices = mesh.positions;  // keeps every mesh's vertices in place
            frame.skin.insert(frame.skin.end(), vertices.begin(), vertices.end());
        }
    }
    playback.frames.push_back(std::move(frame));
    return true;
}

}  // namespace velmora::play
