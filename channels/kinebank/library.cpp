// The Kinebank library channel and the plug-in's entry points.
#include "channels/kinebank/library.h"

#include <cstdint>
#include <string>

#include "channels/kinebank/records.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/export.h"
#include "host/stream/record.h"
#include "host/ximport/import_channel.h"

namespace tag = kinebank::tag;

namespace {

// Lives as long as the plug-in does, because GetType hands out its address.
ChannelType g_kinebankType;

// Empty entries need no test, since delete on null does nothing. The objects go before ClearItems
// because the list is what still reaches them.
template <class T>
void DestroyAll(Orn_List<T>& list) {
    for (int i = 0; i < list.GetItemCount(); ++i) delete list.GetItem(i);
    list.ClearItems();
}

// Destroys the entry at `index` (if any) and leaves it empty.
template <class T>
void DestroyEntry(Orn_List<T>& list, int index) {
    delete list.GetItem(index);
    // The entry is set to null rather than removed, so the entries after it keep their index.
    list.SetItem(nullptr, index);
}

// Stores a new motion by `replaceIndex`: -1 takes the first empty entry or
// appends; an index inside the list replaces what is there (its groups now
// pair the new motion). Any other index is refused and the motion destroyed.
bool StoreMotion(Orn_List<MotionSet>& list, MotionSet* motion, int replaceIndex) {
    // Ownership of the motion passes in on every path: it ends up in the list or is destroyed
    // here, so callers must not touch it after a false result.
    if (replaceIndex == -1) {
        list.AddItemOrNULL(motion);
        return true;
    }
    // With three entries, 0 to 2 pass, while 3 and -2 are refused.
    if (replaceIndex < 0 || replaceIndex >= list.GetItemCount()) {
        delete motion;
        return false;
    }
    DestroyEntry(list, replaceIndex);
    list.SetItem(motion, replaceIndex);
    return true;
}

// Writes a list as its count ("...C" tag) and one marker per entry: the
// entry's record after `fullTag`, or `emptyTag` alone.
template <class T>
void SaveEntries(OrnFileSaver& saver, Orn_List<T>& list, const char* countTag, const char* fullTag,
                 const char* emptyTag) {
    // The count takes in empty entries, so a list of motion, empty, motion writes 3 and then the
    // full, empty and full markers.
    const std::int32_t count = list.GetItemCount();
    saver.SaveValue(countTag, count);
    for (int i = 0; i < count; ++i) {
        T* item = list.GetItem(i);
        saver.SaveTag(item ? fullTag : emptyTag);
        if (item) item->SaveChannel(saver);
    }
}

// Reads what SaveEntries wrote, appending every entry (empty ones too) so
// that saved indices keep their meaning. `load` makes and loads one object
// after `fullTag` (null: nothing appended). Entries that are not there end
// the list: a count larger than the entries that follow appends nothing more.
template <class T, class Load>
void LoadEntries(OrnFileLoader& loader, Orn_List<T>& list, const char* countTag, const char* fullTag,
                 const char* emptyTag, Load load) {
    // A record without the count tag leaves the list as it was.
    if (!loader.GetInfoIfTag(countTag)) return;
    std::int32_t count = 0;
    if (!velmora::ReadBlockValue(loader, count)) return;
    // A count of zero or below runs no iteration, so the list gets nothing.
    for (std::int32_t i = 0; i < count; ++i) {
        if (loader.GetInfoIfTag(fullTag)) {
            if (T* item = load()) list.AddItem(item);
        } else if (loader.GetInfoIfTag(emptyTag)) {
            list.AddItem(nullptr);
        } else {
            break;  // nothing was read: no later iteration could read more
        }
    }
}

}  // namespace

// Fills the same static descriptor with the same values on each call, so repeated calls return one
// address with unchanged content.
VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    g_kinebankType.SetName("Kinebank");
    g_kinebankType.typeGUID = kKinebankType;
    // The base type is the channel's own type, so the library does not present itself as a variant
    // of another channel type.
    g_kinebankType.baseTypeGUID = kKinebankType;
    g_kinebankType.flags = 0;
    return &g_kinebankType;
}

// Each call makes a separate library and gives up the raw pointer to the caller.
VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new Zyn_Kinebank(); }

// Starts without a reference set and declares one kind of child link, "Motion Sets", for matrix
// interpolate sets. Link motions later refer to positions in that link.
Zyn_Kinebank::Zyn_Kinebank() : referenceSet(nullptr) {
    SetChannelName("Kinebank");
    ChildCreation record;
    SetChildCreationCount(1);
    record.channelType.SetName("MotionSet");
    record.channelType.typeGUID = dx8::kMatrixInterpolateSetType;
    record.childPosition = -1;
    record.SetLinkName("Motion Sets");
    SetChildCreateType(record, 0);
}

// The qualified names spell out that this class's own versions run: by now a derived part is
// already destroyed, and its overrides could not be reached anyway.
Zyn_Kinebank::~Zyn_Kinebank() {
    Zyn_Kinebank::ReleaseAllDummies();
    Zyn_Kinebank::ReleaseAllMotionDummyGroups();
    Zyn_Kinebank::ReleaseAllMotions();
    delete referenceSet;
    referenceSet = nullptr;
}

// ------------------------------------------------------------ persistence

bool Zyn_Kinebank::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    // The marker is written just when a set exists, so its absence in a record tells LoadChannel
    // that there is none to read.
    if (referenceSet) {
        saver.SaveTag(tag::kReferenceSet);
        referenceSet->SaveChannel(saver);
    }
    // These three lists must stay in the order in which LoadChannel asks for their count tags.
    SaveEntries(saver, motionSets, tag::kMotionCount, tag::kMotion, tag::kNoMotion);
    SaveEntries(saver, dummySets, tag::kDummySetCount, tag::kDummySet, tag::kNoDummySet);
    SaveEntries(saver, motionDummyGroups, tag::kGroupCount, tag::kGroup, tag::kNoGroup);
    return true;
}

bool Zyn_Kinebank::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    // Comes after the base load, so a failed one leaves the current contents alone. The lists must
    // be empty here because LoadEntries appends: a saved index 0 has to land on entry 0.
    Release();
    // Stays in scope to the end of the function and so covers the constructors and nested loads
    // below.
    EngineBinding bind(engineInterface);
    if (loader.GetInfoIfTag(tag::kReferenceSet)) {
        // Release kept the old reference set, so it is destroyed here before its pointer is
        // overwritten.
        delete referenceSet;
        referenceSet = new ReferenceSet();
        referenceSet->LoadChannel(loader, group);
    }
    LoadEntries(loader, motionSets, tag::kMotionCount, tag::kMotion, tag::kNoMotion, [&]() -> MotionSet* {
        MotionSet* motion = nullptr;
        // The kind's marker picks the class before anything of the motion is loaded. The -1 for a
        // link motion is a placeholder until its own record supplies the position.
        if (loader.CheckHeader(tag::kFileMotion, false)) motion = new FileMotionSet();
        else if (loader.CheckHeader(tag::kLinkMotion, false)) motion = new LinkMotionSet(this, -1);
        else if (loader.CheckHeader(tag::kSubsetMotion, false)) motion = new SubsetMotionSet(this);
        if (!motion) {
            // The text of this message, its spelling included, is fixed.
            if (engineInterface) engineInterface->debugMessage("WHAT THE FUCK!!!!111");
            // Null makes LoadEntries append nothing for this marker and go on with the next
            // iteration.
            return nullptr;
        }
        // The result is not examined: the motion enters the list either way, so the entries after
        // it keep their saved index.
        motion->LoadChannel(loader, group);
        return motion;
    });
    LoadEntries(loader, dummySets, tag::kDummySetCount, tag::kDummySet, tag::kNoDummySet, [&]() -> DummySet* {
        auto* set = new DummySet();
        set->LoadChannel(loader, group);
        return set;
    });
    LoadEntries(loader, motionDummyGroups, tag::kGroupCount, tag::kGroup, tag::kNoGroup, [&]() -> MotionDummyGroup* {
        auto* motionDummyGroup = new MotionDummyGroup(this);
        motionDummyGroup->LoadChannel(loader, group);
        return motionDummyGroup;
    });
    return true;
}

// Calls the virtual operations, so overrides in a derived class take part, unlike in the
// destructor. LoadChannel relies on this to start from empty lists.
void Zyn_Kinebank::Release() {
    ReleaseAllDummies();
    ReleaseAllMotionDummyGroups();
    ReleaseAllMotions();
}

// ------------------------------------------------------------- dummy sets

void Zyn_Kinebank::AddDummySet(const char* name) {
    // The refusal is only a warning in the log of the engine, if there is one. A null name is
    // shown as empty text, since a std::string cannot be built from null.
    if (!referenceSet) {
        // A mask needs the skeleton's matrix count.
        if (engineInterface)
            engineInterface->warningMessage(
                ("Kinebank: no reference set, dummy set \"" + std::string(name ? name : "") + "\" not added").c_str());
        return;
    }
    EngineBinding bind(engineInterface);
    // The mask gets the matrix count of the present skeleton, with all flags on. SetReferenceSet
    // throws the masks away when it brings in another skeleton.
    dummySets.AddItem(new DummySet(referenceSet->GetMatrixCount(), name));
}

DummySet* Zyn_Kinebank::GetDummySet(int index) { return dummySets.GetItem(index); }

int Zyn_Kinebank::GetDummySetCount() { return dummySets.GetItemCount(); }

// Unlike motions and groups, the list closes up: after removing entry 1 of four, the former
// entries 2 and 3 are found at 1 and 2. An index outside the list changes nothing.
void Zyn_Kinebank::RemoveDummySet(int index) {
    if (index < 0 || index >= dummySets.GetItemCount()) return;
    delete dummySets.GetItem(index);
    dummySets.RemoveItem(index);
}

void Zyn_Kinebank::ReleaseAllDummies() { DestroyAll(dummySets); }

// ---------------------------------------------------------------- motions

bool Zyn_Kinebank::AddNewMotionFromXFile(const char* fileName, int replaceIndex) {
    if (!referenceSet) {
        // Without a skeleton no motion can be checked.
        if (engineInterface)
            engineInterface->MessageBox("There is no Reference Set. Set one before importing motions",
                                        "Motion could not be imported", ORN_MB_OK | ORN_MB_ICONERROR);
        return false;
    }
    // Tested before the import, so a bad index costs no file read. StoreMotion applies the same
    // rule again when it stores.
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= motionSets.GetItemCount())) return false;
    EngineBinding bind(engineInterface);
    FileMotionSet* motion = ImportMotionFromXFile(fileName, engineInterface);
    if (!motion) return false;
    // The check precedes StoreMotion, so a motion that does not fit never displaces the one at
    // replaceIndex.
    if (!referenceSet->MotionFits(motion)) {
        if (engineInterface)
            engineInterface->MessageBox("Motion doesn't fit to the Reference Set. It therefore could not be imported",
                                        "Motion could not be imported", ORN_MB_OK | ORN_MB_ICONERROR);
        delete motion;
        return false;
    }
    return StoreMotion(motionSets, motion, replaceIndex);
}

bool Zyn_Kinebank::AddNewMotionFromXFileRetargeted(const char* fileName, int replaceIndex, const char* boneMap) {
    Zyn_DX8_MatrixInterpolateSet* reference = GetReferenceSetInterpolateSet();
    // Without a reference set the plain import shows its message and returns false. With a set
    // that has no interpolate set, the plain import goes ahead and the motion is not retargeted.
    if (!referenceSet || !reference) return AddNewMotionFromXFile(fileName, replaceIndex);  // says why not
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= motionSets.GetItemCount())) return false;
    EngineBinding bind(engineInterface);
    velmora::ximport::RetargetTarget onto;
    onto.boneMap = boneMap ? boneMap : "";
    // Copies the skeleton alone: name, parent and rest of each track, in track order, so entry i
    // of the target describes matrix i. Other fields of the new track keep their defaults.
    for (const dx8::MatrixTrack& track : reference->GetTracks()) {
        dx8::MatrixTrack frame;
        frame.name = track.name;
        frame.hasName = track.hasName;
        frame.parent = track.parent;
        frame.rest = track.rest;
        onto.skeleton.push_back(std::move(frame));
    }
    // The motion keeps its own copy of the target, so the local one may end with this function
    // while later reloads still retarget.
    FileMotionSet* motion = ImportMotionFromXFile(fileName, engineInterface, onto);
    if (!motion) return false;
    // A retargeted motion has to pass the same test as a plain one before it may enter the list.
    if (!referenceSet->MotionFits(motion)) {
        if (engineInterface)
            engineInterface->MessageBox("Motion doesn't fit to the Reference Set. It therefore could not be imported",
                                        "Motion could not be imported", ORN_MB_OK | ORN_MB_ICONERROR);
        delete motion;
        return false;
    }
    return StoreMotion(motionSets, motion, replaceIndex);
}

// Makes a motion that reads a linked channel live, so no file is imported and no reference set is
// needed at this point.
bool Zyn_Kinebank::AddNewMotionFromChild(int linkPosition, int replaceIndex) {
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= motionSets.GetItemCount())) return false;
    EngineBinding bind(engineInterface);
    return StoreMotion(motionSets, new LinkMotionSet(this, linkPosition), replaceIndex);
}

bool Zyn_Kinebank::AddNewSubsetMotion(int sourceMotionIndex, int startFrame, int endFrame) {
    // The cast gives null for an empty entry as well as for a link or subset motion, so a subset
    // cannot be cut from another subset.
    if (!dynamic_cast<FileMotionSet*>(GetMotion(sourceMotionIndex))) return false;
    EngineBinding bind(engineInterface);
    // The subset may land before its source: with entry 0 empty and source 2, it takes index 0.
    motionSets.AddItemOrNULL(new SubsetMotionSet(this, sourceMotionIndex, startFrame, endFrame));
    return true;
}

// Reloads inside the existing object, so its index, the groups that name it and pointers to it
// remain good.
bool Zyn_Kinebank::ReloadMotionFromXFile(const char* fileName, int index) {
    auto* motion = dynamic_cast<FileMotionSet*>(GetMotion(index));
    if (!motion) return false;
    EngineBinding bind(engineInterface);
    motion->ReloadFromFile(fileName);
    // True means that a file motion was found and asked to reload; ReloadFromFile reports no
    // result.
    return true;
}

// Gives null for an empty entry, so callers that walk the list by count must test each result. The
// library keeps ownership.
MotionSet* Zyn_Kinebank::GetMotion(int index) { return motionSets.GetItem(index); }

int Zyn_Kinebank::GetMotionCount() { return motionSets.GetItemCount(); }

void Zyn_Kinebank::RemoveMotion(int index) {
    if (!GetMotion(index)) return;
    DestroyEntry(motionSets, index);
    // Groups know their motion by index alone. Left in place, they would silently pair with
    // whatever new motion fills the empty entry next.
    ReleaseCorrespondingMotionDummyGroups(index);
}

void Zyn_Kinebank::ReleaseAllMotions() { DestroyAll(motionSets); }

void Zyn_Kinebank::UpdateXFileMotions() {
    EngineBinding bind(engineInterface);
    // Asks motions of all kinds; each class decides for itself what a changed file means to it.
    for (int i = 0; i < motionSets.GetItemCount(); ++i)
        if (MotionSet* motion = motionSets.GetItem(i)) motion->UpdateIfFileChanged();
}

// ------------------------------------------------------ motion-dummy groups

bool Zyn_Kinebank::AddNewMotionDummyGroup(int motionIndex, int dummySetIndex) {
    // Both partners must exist now, because the group stores only their indices.
    if (!motionSets.GetItem(motionIndex) || !dummySets.GetItem(dummySetIndex)) return false;
    EngineBinding bind(engineInterface);
    // The constructor takes the dummy set index first, the reverse of this method's parameters.
    // Both are int, so a swap would compile unnoticed.
    motionDummyGroups.AddItemOrNULL(new MotionDummyGroup(dummySetIndex, motionIndex, this));
    return true;
}

MotionDummyGroup* Zyn_Kinebank::GetMotionDummyGroup(int groupIndex) { return motionDummyGroups.GetItem(groupIndex); }

// Leaves an empty entry, which the next new group may take.
void Zyn_Kinebank::RemoveMotionDummyGroup(int groupIndex) { DestroyEntry(motionDummyGroups, groupIndex); }

int Zyn_Kinebank::GetMotionDummyGroupCount() { return motionDummyGroups.GetItemCount(); }

void Zyn_Kinebank::ReleaseCorrespondingMotionDummyGroups(int motionIndex) {
    for (int i = 0; i < motionDummyGroups.GetItemCount(); ++i) {
        MotionDummyGroup* group = motionDummyGroups.GetItem(i);
        // Emptying the entry in place keeps the list's length, so the loop skips no neighbour.
        // Several groups may share one motion, hence no early exit.
        if (group && group->GetMotionIndex() == motionIndex) DestroyEntry(motionDummyGroups, i);
    }
}

void Zyn_Kinebank::ReleaseAllMotionDummyGroups() { DestroyAll(motionDummyGroups); }

// Looks the motion up at each call, so after a replacement the group yields the new motion. Null
// if the group or its motion entry is empty.
MotionSet* Zyn_Kinebank::GetMotionFromMotionDummyGroup(int groupIndex) {
    MotionDummyGroup* group = motionDummyGroups.GetItem(groupIndex);
    return group ? motionSets.GetItem(group->GetMotionIndex()) : nullptr;
}

// Resolves the stored index against the current dummy set list, with null when there is no such
// group.
DummySet* Zyn_Kinebank::GetDummyFromMotionDummyGroup(int groupIndex) {
    MotionDummyGroup* group = motionDummyGroups.GetItem(groupIndex);
    return group ? dummySets.GetItem(group->GetDummySetIndex()) : nullptr;
}

// ----------------------------------------------------------- reference set

bool Zyn_Kinebank::SetReferenceSet(const char* xFileName) {
    // The old set goes before the import, so a failed import leaves the library without a
    // reference set.
    delete referenceSet;
    // Keeps the member from pointing at a destroyed object while the import runs.
    referenceSet = nullptr;
    {
        EngineBinding bind(engineInterface);
        referenceSet = CreateReferenceSetFromXFile(xFileName, engineInterface);
    }
    if (!referenceSet) return false;
    // The old masks were sized for the previous skeleton. After a failed import this is not
    // reached and they stay.
    ReleaseAllDummies();
    EngineBinding bind(engineInterface);
    // The list was just emptied, so "Main Motion" is always dummy set 0 after a successful call.
    dummySets.AddItem(new DummySet(referenceSet->GetMatrixCount(), "Main Motion"));
    return true;
}

bool Zyn_Kinebank::GetIfReferenceSetIsLoaded() { return referenceSet != nullptr; }

// Without a reference set nothing fits, so the answer is false and the motion is not looked at.
bool Zyn_Kinebank::MotionFitsToReferenceSet(MotionSet* motion) {
    return referenceSet && referenceSet->MotionFits(motion);
}

bool Zyn_Kinebank::InterpolateSetFitsToReferenceSet(Zyn_DX8_MatrixInterpolateSet* set) {
    return referenceSet && referenceSet->InterpolateSetFits(set);
}

ReferenceSet* Zyn_Kinebank::GetReferenceSet() { return referenceSet; }

// Null has two causes: no reference set, or one without an interpolate set. Callers that need to
// tell them apart must test the reference set too.
Zyn_DX8_MatrixInterpolateSet* Zyn_Kinebank::GetReferenceSetInterpolateSet() {
    return referenceSet ? referenceSet->GetInterpolateSet() : nullptr;
}

Zyn_DX8_SkinnedCharacter* Zyn_Kinebank::GetReferenceSetSkinnedCharacter() {
    return referenceSet ? referenceSet->GetSkinnedCharacter() : nullptr;
}

Zyn_DX8_ObjectDataChannel* Zyn_Kinebank::GetReferenceSetObjectData() {
    return referenceSet ? referenceSet->GetObjectData() : nullptr;
}

// Names come from the reference skeleton, not from a motion; null when there is no interpolate set
// to ask.
const char* Zyn_Kinebank::GetMatrixName(int matrixIndex) {
    Zyn_DX8_MatrixInterpolateSet* set = GetReferenceSetInterpolateSet();
    return set ? set->GetMatrixName(matrixIndex) : nullptr;
}

// False for every index while there is no interpolate set.
bool Zyn_Kinebank::IsValidMatrix(int matrixIndex) {
    Zyn_DX8_MatrixInterpolateSet* set = GetReferenceSetInterpolateSet();
    return set && set->IsValidMatrix(matrixIndex);
}
