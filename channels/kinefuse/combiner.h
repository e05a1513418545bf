// Zyn_Kinefuse: several motion libraries presented as one.
//
// A combiner is a library (it derives from Zyn_Kinebank and its type names
// the library type as its base) whose only child link, "Kinebank", takes any
// number of libraries. Towards every caller of the library interface it
// answers the motion-dummy group operations with its children's groups,
// concatenated in child order, and the reference set with that of its first
// linked library. It holds no motions, dummy sets or groups of its own: the
// collections it inherits stay empty and every other library operation works
// on them. It caches nothing, so its answers follow its links at once.
//
// The combined group list keeps each child's index layout: a child's group
// count includes its empty entries, so an index that lands on an empty entry
// of a child gives null. Empty child positions add nothing. A child may itself
// be a combiner and then contributes its own combined list.
//
// Record: the base channel record only (the channel name, "OCNA"); the linked
// libraries are saved by the host with the links.
//
// The plug-in links the library plug-in by its file name (<kKinebankType>.so)
// for the library class and defines only the operations overridden here.
#pragma once

#include "channels/kinebank/library.h"
#include "host/export.h"

inline constexpr GUID kKinefuseType = velmora::MakeGuid("41D8E6B0-72CA-4A93-8E5F-C0B3279D14E2");

class VELMORA_API Zyn_Kinefuse : public Zyn_Kinebank {
public:
    Zyn_Kinefuse();
    ~Zyn_Kinefuse() override;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // The overridden library operations, in the library's declared order.
    void Release() override;  // nothing: a combiner holds nothing
    MotionDummyGroup* GetMotionDummyGroup(int groupIndex) override;
    int GetMotionDummyGroupCount() override;
    ReferenceSet* GetReferenceSet() override;
    MotionSet* GetMotionFromMotionDummyGroup(int groupIndex) override;
    DummySet* GetDummyFromMotionDummyGroup(int groupIndex) override;
};
