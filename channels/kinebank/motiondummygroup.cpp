// Motion-dummy groups: a motion and a dummy set of the same library, named
// by index and looked up through the library on every use.
#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinebank/records.h"
#include "host/stream/record.h"

namespace tag = kinebank::tag;

namespace {
// Keeps two library indices, a looping flag and a priority, and carries all four through save and
// load. The name getters go through GetMotion and GetDummySet, which ask the library afresh, so
// the group neither stores nor frees what they return. When a lookup gives null, the name getter
// answers with this fallback text.
const char kNoName[] = "No Name";
}  // namespace

MotionDummyGroup::MotionDummyGroup(Zyn_Kinebank* owner)
    : priority(0), library(owner), looping(false), dummySetIndex(-1), motionIndex(-1) {}

// The indices are stored unchecked; the library first sees them when a getter runs.
MotionDummyGroup::MotionDummyGroup(int dummySet, int motion, Zyn_Kinebank* owner)
    : priority(0), library(owner), looping(false), dummySetIndex(dummySet), motionIndex(motion) {}

MotionDummyGroup::~MotionDummyGroup() = default;

const char* MotionDummyGroup::GetMotionName() {
    MotionSet* motion = GetMotion();
    return motion ? motion->GetName() : kNoName;
}

const char* MotionDummyGroup::GetDummySetName() {
    DummySet* set = GetDummySet();
    return set ? set->GetName() : kNoName;
}

// Null without a library, so callers must test the result as GetMotionName does.
MotionSet* MotionDummyGroup::GetMotion() { return library ? library->GetMotion(motionIndex) : nullptr; }

DummySet* MotionDummyGroup::GetDummySet() { return library ? library->GetDummySet(dummySetIndex) : nullptr; }

int MotionDummyGroup::GetDummySetIndex() { return dummySetIndex; }
int MotionDummyGroup::GetMotionIndex() { return motionIndex; }
void MotionDummyGroup::SetDummySetIndex(int index) {
    velmora::NoteChannelEdit();
    dummySetIndex = index;
}
bool MotionDummyGroup::GetLooping() { return looping; }
void MotionDummyGroup::SetLooping(bool loop) { looping = loop; }

// The chunks must stay in the order LoadChannel asks for them, since it tries each tag once, in
// sequence.
bool MotionDummyGroup::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    saver.SaveValue(tag::kGroupMotion, motionIndex);
    saver.SaveValue(tag::kGroupDummySet, dummySetIndex);
    saver.SaveValue(tag::kGroupLooping, std::uint8_t{looping ? std::uint8_t{1} : std::uint8_t{0}});
    saver.SaveValue(tag::kGroupPriority, priority);
    return true;
}

bool MotionDummyGroup::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    // Each chunk is optional: a record without "KNBM" leaves motionIndex as it was, -1 in a
    // default-built group.
    if (loader.GetInfoIfTag(tag::kGroupMotion)) velmora::ReadBlockValue(loader, motionIndex);
    if (loader.GetInfoIfTag(tag::kGroupDummySet)) velmora::ReadBlockValue(loader, dummySetIndex);
    if (loader.GetInfoIfTag(tag::kGroupLooping)) {
        // Read through a byte so that any nonzero value, 2 as well as 1, means looping, and a
        // failed read leaves the flag unchanged.
        std::uint8_t flag = 0;
        if (velmora::ReadBlockValue(loader, flag)) looping = flag != 0;
    }
    if (loader.GetInfoIfTag(tag::kGroupPriority)) velmora::ReadBlockValue(loader, priority);
    return true;
}
