// The reference set: the character's skeleton (a skinned character with its
// object data and interpolate set) that every motion must match.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/records.h"
#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"

namespace tag = kinebank::tag;

namespace {

bool SameNameIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

using kinebank::CreateChannel;

// Creates a channel of `type` and loads it from the nested record that
// follows; null (and the record read past, up to the next chunk of the
// reference set or of the library) when the engine has no such type.
template <class T>
T* LoadNested(EngineInterface* engine, const GUID& type, OrnFileLoader& loader, Orn_ChannelGroup* group) {
    T* channel = CreateChannel<T>(engine, type);
    if (channel) channel->LoadChannel(loader, group);
    else kinebank::SkipNestedRecord(loader, group, tag::IsReferenceSetTag);
    return channel;
}

}  // namespace

ReferenceSet::ReferenceSet() : interpolateSet(nullptr), skinnedCharacter(nullptr), objectData(nullptr) {}

ReferenceSet::ReferenceSet(Orn_Channel* character)
    : interpolateSet(nullptr),
      skinnedCharacter(static_cast<Zyn_DX8_SkinnedCharacter*>(character)),
      objectData(nullptr) {
    if (!character) return;
    channelInternal.SetIgnoreTreeCount(character, true);
    objectData = static_cast<Zyn_DX8_ObjectDataChannel*>(character->GetChild(0));
    interpolateSet = static_cast<Zyn_DX8_MatrixInterpolateSet*>(character->GetChild(1));
}

// The three channels were made by the engine (CreateChannelOfType) and stay
// the engine's: the set never destroys them, because outside users may still
// hold the character or its object data that the library handed out. The
// engine destroys them when it shuts down (or whoever holds them destroys
// them earlier, through the engine's DestroyChannel).
ReferenceSet::~ReferenceSet() = default;

bool ReferenceSet::MotionFits(MotionSet* motion) { return motion && InterpolateSetFits(motion->GetInterpolateSet()); }

bool ReferenceSet::InterpolateSetFits(Zyn_DX8_MatrixInterpolateSet* set) {
    if (!set || !interpolateSet) return false;
    const int newCount = set->GetMatrixCount();
    const int referenceCount = interpolateSet->GetMatrixCount();
    if (newCount != referenceCount) {
        if (engineInterface) {
            engineInterface->warningMessage("Reference set count", referenceCount);
            engineInterface->warningMessage("New set count", newCount);
            engineInterface->warningMessage(
                "The new motion set does not match matrix counts with the reference set! Removing new set");
        }
        return false;
    }
    bool acceptedMismatch = false;
    for (int i = 0; i < set->GetMatrixCount(); ++i) {
        const char* newName = set->GetMatrixName(i);
        const char* referenceName = interpolateSet->GetMatrixName(i);
        if (!newName || !referenceName || SameNameIgnoringCase(newName, referenceName)) continue;
        char index[16];
        std::snprintf(index, sizeof index, "%d", i);
        // The text of this box, its spelling included, is fixed.
        const std::string text = std::string("Current matrix : ") + index + "\r\n" +
                                 "Reference set matrix name : " + referenceName + "\r\n" +
                                 "New set matrix name : " + newName + "\r\n" +
                                 "Warning the new set does not match the reference set conserning matrix names!\r\n"
                                 "Do you still wish to use this set?";
        int answer = engineInterface
                         ? engineInterface->MessageBox(text.c_str(), "Warning loading new motion set", ORN_MB_YESNO)
                         : ORN_IDNO;
        if (answer != ORN_IDYES) return false;
        acceptedMismatch = true;
    }
    if (!acceptedMismatch && engineInterface)
        engineInterface->noticeMessage("Newly loaded set matched the reference set by matrix names and matrix count");
    return true;
}

Zyn_DX8_MatrixInterpolateSet* ReferenceSet::GetInterpolateSet() { return interpolateSet; }
Zyn_DX8_SkinnedCharacter* ReferenceSet::GetSkinnedCharacter() { return skinnedCharacter; }
Zyn_DX8_ObjectDataChannel* ReferenceSet::GetObjectData() { return objectData; }

D3DXMATRIX ReferenceSet::GetMatrix(int matrixIndex) {
    return interpolateSet ? interpolateSet->GetMatrix(matrixIndex) : D3DXMATRIX();
}

int ReferenceSet::GetMatrixCount() { return interpolateSet ? interpolateSet->GetMatrixCount() : 0; }

bool ReferenceSet::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    Orn_Channel* const parts[] = {interpolateSet, skinnedCharacter, objectData};
    const char* const tags[] = {tag::kReferenceInterpolateSet, tag::kReferenceCharacter, tag::kReferenceObjectData};
    for (int i = 0; i < 3; ++i) {
        if (!parts[i]) continue;
        saver.SaveTag(tags[i]);
        parts[i]->SaveChannel(saver);
    }
    return true;
}

bool ReferenceSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag(tag::kReferenceInterpolateSet))
        interpolateSet =
            LoadNested<Zyn_DX8_MatrixInterpolateSet>(engineInterface, dx8::kMatrixInterpolateSetType, loader, group);
    if (loader.GetInfoIfTag(tag::kReferenceCharacter))
        skinnedCharacter =
            LoadNested<Zyn_DX8_SkinnedCharacter>(engineInterface, dx8::kSkinnedCharacterType, loader, group);
    if (loader.GetInfoIfTag(tag::kReferenceObjectData))
        objectData = LoadNested<Zyn_DX8_ObjectDataChannel>(engineInterface, dx8::kObjectDataChannelType, loader, group);
    if (skinnedCharacter) {
        skinnedCharacter->SetChild(objectData, -1, -1);
        skinnedCharacter->SetChild(interpolateSet, -1, -1);
    }
    return true;
}

ReferenceSet* CreateReferenceSetFromXFile(const char* xFileName, EngineInterface* engine) {
    EngineBinding bind(engine);
    kinebank::XFileImport import(engine);
    if (!xFileName || !import.HasImporter() || !import.Import(velmora::ximport::MotionSource::Parse(xFileName)))
        return nullptr;
    Orn_Channel* source = import.Find(dx8::kSkinnedCharacterType, false);
    if (!source) return nullptr;
    Orn_Channel* sourceSet = source->GetChild(1);
    Orn_Channel* sourceData = source->GetChild(0);
    // A character without its object data or interpolate set gives no
    // skeleton to match motions against.
    if (!sourceSet || !sourceData) return nullptr;

    auto* character = CreateChannel<Orn_Channel>(engine, dx8::kSkinnedCharacterType);
    auto* set = CreateChannel<Orn_Channel>(engine, dx8::kMatrixInterpolateSetType);
    auto* data = CreateChannel<Orn_Channel>(engine, dx8::kObjectDataChannelType);
    if (!character || !set || !data) {
        delete character;
        delete set;
        delete data;
        return nullptr;
    }
    OrnFileSaver saver;
    saver.OpenMemory();
    kinebank::CopyThroughMemory(sourceSet, set, saver, engine);
    kinebank::CopyThroughMemory(sourceData, data, saver, engine);
    kinebank::CopyThroughMemory(source, character, saver, engine);
    character->SetChild(data, -1, -1);
    character->SetChild(set, -1, -1);
    return new ReferenceSet(character);
}
