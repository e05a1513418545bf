// The reference set: the character's skeleton (a skinned character with its
// object data and interpolate set) that every motion must match.
#include <cstdio>
#include <string>

#include "channels/kinebank/heldobjects.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"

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

template <class T>
T* CreateChannel(EngineInterface* engine, const GUID& type) {
    return engine ? static_cast<T*>(engine->CreateChannelOfType(type, 0, 0)) : nullptr;
}

}  // namespace

ReferenceSet::ReferenceSet() : interpolateSet(nullptr), skinnedCharacter(nullptr), objectData(nullptr) {}

ReferenceSet::ReferenceSet(Orn_Channel* character)
    : interpolateSet(nullptr), skinnedCharacter(static_cast<Zyn_DX8_SkinnedCharacter*>(character)), objectData(nullptr) {
    if (!character) return;
    channelInternal.SetIgnoreTreeCount(character, true);
    objectData = static_cast<Zyn_DX8_ObjectDataChannel*>(character->GetChild(0));
    interpolateSet = static_cast<Zyn_DX8_MatrixInterpolateSet*>(character->GetChild(1));
}

// The three channels belong to the engine and outlive the set.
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
        const std::string text = std::string("Current matrix : ") + index + "\r\n" +
                                 "Reference set matrix name : " + referenceName + "\r\n" +
                                 "New set matrix name : " + newName + "\r\n" +
                                 "Warning the new set does not match the reference set conserning matrix names!\r\n"
                                 "Do you still wish to use this set?";
        int answer = engineInterface ? engineInterface->MessageBox(text.c_str(), "Warning loading new motion set",
                                                                   ORN_MB_YESNO)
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
    const char* const tags[] = {"RSIS", "RSSC", "RSOD"};
    for (int i = 0; i < 3; ++i) {
        if (!parts[i]) continue;
        saver.SaveTag(tags[i]);
        parts[i]->SaveChannel(saver);
    }
    return true;
}

bool ReferenceSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag("RSIS")) {
        if (auto* channel = CreateChannel<Zyn_DX8_MatrixInterpolateSet>(engineInterface, dx8::kMatrixInterpolateSetType)) {
            channel->LoadChannel(loader, group);
            interpolateSet = channel;
        }
    }
    if (loader.GetInfoIfTag("RSSC")) {
        if (auto* channel = CreateChannel<Zyn_DX8_SkinnedCharacter>(engineInterface, dx8::kSkinnedCharacterType)) {
            channel->LoadChannel(loader, group);
            skinnedCharacter = channel;
        }
    }
    if (loader.GetInfoIfTag("RSOD")) {
        if (auto* channel = CreateChannel<Zyn_DX8_ObjectDataChannel>(engineInterface, dx8::kObjectDataChannelType)) {
            channel->LoadChannel(loader, group);
            objectData = channel;
        }
    }
    if (skinnedCharacter) {
        skinnedCharacter->SetChild(objectData, -1, -1);
        skinnedCharacter->SetChild(interpolateSet, -1, -1);
    }
    return true;
}

// Building a reference set from an X file is not available yet.
ReferenceSet* CreateReferenceSetFromXFile(const char*, EngineInterface*) { return nullptr; }

// Importing a motion from an X file is not available yet.
FileMotionSet* ImportMotionFromXFile(const char*, EngineInterface*) { return nullptr; }
