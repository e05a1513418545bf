#include "tools/velmora/play/rig.h"

#include "channels/kinebank/heldobjects.h"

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

GroupNames GroupNamesOf(Zyn_Kinebank& library) {
    GroupNames names;
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        const char* motion = group ? group->GetMotionName() : nullptr;
        if (!group) names.emplace_back(std::nullopt);
        else names.emplace_back(motion ? motion : "");
    }
    return names;
}

}  // namespace velmora::play
