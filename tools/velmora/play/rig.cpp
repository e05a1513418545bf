#include "tools/velmora/play/rig.h"

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/records.h"
#include "host/stream/stream.h"

namespace velmora::play {

Zyn_DX8_ObjectDataChannel* ReferenceObjectData(Zyn_Kinebank& library) {
    // Through the reference set, which a combiner answers with its first
    // library's; its own reference-set getters answer for its empty state.
    ReferenceSet* reference = library.GetReferenceSet();
    return reference ? reference->GetObjectData() : nullptr;
}

Status BuildRig(EngineInterface& engine, Zyn_Kinebank& library, Rig& rig) {
    rig = Rig();
    Zyn_DX8_ObjectDataChannel* object = ReferenceObjectData(library);
    if (!object)
        return Status::Failure(std::string("the motion library '") + library.GetChannelName() +
                               "' has no reference set");
    if (std::string error; !engine.LoadPluginForType(kKinemixerType, &error))
        return Status::Failure("cannot load the Kinemixer plug-in: " + error);
    auto* blender = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
    auto* timeScale = static_cast<Zyn_DX8_ValueChannel*>(engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0));
    auto* character =
        static_cast<Zyn_DX8_SkinnedCharacter*>(engine.CreateChannelOfType(dx8::kSkinnedCharacterType, 0, 0));
    if (!blender || !timeScale || !character)
        return Status::Failure("the engine cannot make the blender, value or skinned character channels");
    timeScale->SetValue(1.0f);
    if (!blender->SetChild(timeScale, 0, 0) || !blender->SetChild(&library, 1, 0) ||
        !character->SetChild(object, 0, 0) || !character->SetChild(blender, 1, 0))
        return Status::Failure("the playing rig cannot be linked");
    rig = {blender, timeScale, character};
    return {};
}

namespace {

// Whether a motion was read from a file. The tool does not link the
// library's plug-in, so the kind is read from the record the set saves (its
// first chunk), as `bank list` reads it.
bool IsFileMotion(MotionSet& motion) {
    OrnFileSaver saver;
    saver.OpenMemory();
    if (!motion.SaveChannel(saver)) return false;
    OrnFileLoader record;
    record.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    return record.GetInfoIfTag(kinebank::tag::kFileMotion);
}

MotionName NameOf(MotionSet& motion, const std::string& folder) {
    const char* name = motion.GetName();
    MotionName out(name ? name : "");
    // A file motion's interpolate set keeps the name of the file's
    // animation it was made of; a subset's is its source's, so only a file
    // motion is named by it.
    Zyn_DX8_MatrixInterpolateSet* set = motion.GetInterpolateSet();
    if (set && IsFileMotion(motion)) out.animation = set->GetChannelName();
    const std::string shown = NameInFolder(out.name, folder);
    if (shown != out.name) out.shown = shown;
    return out;
}

}  // namespace

MotionNames MotionNamesOf(Zyn_Kinebank& library, const std::string& folder) {
    MotionNames names;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        if (motion) names.emplace_back(NameOf(*motion, folder));
        else names.emplace_back(std::nullopt);
    }
    return names;
}

GroupNames GroupNamesOf(Zyn_Kinebank& library, const std::string& folder) {
    GroupNames names;
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        MotionSet* motion = group ? group->GetMotion() : nullptr;
        if (!group) {
            names.emplace_back(std::nullopt);
        } else if (motion) {
            names.emplace_back(NameOf(*motion, folder));
        } else {
            const char* name = group->GetMotionName();
            names.emplace_back(MotionName(name ? name : ""));
        }
    }
    return names;
}

}  // namespace velmora::play
