// Zyn_Kinebank: the motion library of one animated character.
//
// It owns its motion sets, dummy sets, motion-dummy groups and reference set.
// Motions and groups are known by their list index, so removing one leaves an
// empty (null) entry and every other index keeps its meaning; a new motion or
// group takes the first empty entry. Dummy sets are appended and close up
// when one is removed. Counts include empty entries.
//
// The blender reaches a library through its child link and calls only the
// virtual operations below, without linking this plug-in: their order is a
// binary contract and must never change. The combiner derives from the class
// and links the plug-in (<kKinebankType>.so), which exports the whole class.
//
// Record (a chunk stream, host/stream/stream.h; the tags are named in
// records.h). Blocks are little-endian; on loading every chunk is optional
// and a missing one keeps the default. A nested record follows its marker
// directly and has no size of its own.
//
//   tag     block     meaning                                      written
//   "OCNA"  n         base channel record: the name and its NUL    always
//   "ASSR"  marker    then the reference set's record              with a reference set
//   "ASWC"  4         motion entries (i32), then per entry:        always
//   "ASMS"  marker      then the motion set's record, or           a motion
//   "ASNS"  marker      alone: an empty entry                      an empty entry
//   "ASDC"  4         dummy set entries (i32), then per entry      always
//   "ASDS"  marker      then the dummy set's record, or            a dummy set
//   "ASND"  marker      alone: an empty entry                      an empty entry
//   "KNBC"  4         group entries (i32), then per entry          always
//   "KNBG"  marker      then the group's record, or                a group
//   "KNBN"  marker      alone: an empty entry                      an empty entry
//
// Motion set record (no base channel record): the kind's marker and chunks,
// then those of the base.
//
//   "MSFS"  marker    file motion set                              a file motion
//   "MSIS"  marker      then the interpolate set's record          it has a set
//   "MSPL"  4           size of the path, NUL included (u32; 0)    always
//   "MSPA"  MSPL        the path and its NUL (in a scene file      always
//                       relative to its folder: ximport.h), then
//                       the tails of a retargeted or compressed
//                       motion (ximport.h)
//   "MSTS"  8           last-write time: u32 low, u32 high part    always
//   "MSLS"  marker    link motion set                              a link motion
//   "MSLN"  4           position in "Motion Sets" (i32)            always
//   "MSSS"  marker    subset motion set                            a subset motion
//   "MSPI"  4           source motion index (i32)                  always
//   "MSSF"  4           start frame (i32)                          always
//   "MSEF"  4           end frame (i32)                            always
//   "MSEN"  marker    then the weight envelope's record (a bare    always
//                     base channel record without an envelope)
//   "MSNA"  n         the name and its NUL (empty without one)     always
//   "MLSP"  4         loop start (f32; -1.0 not set)               always
//   "MLEP"  4         loop end (f32; -1.0 not set)                 always
//
// Reference set record: "OCNA", then each part it has as a marker followed
// by that channel's record: "RSIS" the interpolate set, "RSSC" the skinned
// character, "RSOD" the object data.
//
// Dummy set record:
//
//   "OCNA"  n         base channel record                          always
//   "DSNA"  n         dummy set name and its NUL                   always
//   "DSBC"  4         matrix count (i32)                           always
//   "DSBI"  DSBC      one flag byte per matrix: 1 on, 0 off        always
//
// Motion-dummy group record:
//
//   "OCNA"  n         base channel record                          always
//   "KNBM"  4         group's motion index (i32)                   always
//   "KNBD"  4         group's dummy set index (i32)                always
//   "KNBL"  1         looping: 1 or 0 (u8)                         always
//   "KNBP"  4         priority (i32)                               always
#pragma once

#include "channels/kinebank/heldobjects.h"
#include "host/channel/channel.h"
#include "host/channel/guid.h"
#include "host/export.h"

inline constexpr GUID kKinebankType = velmora::MakeGuid("6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6");

class VELMORA_API Zyn_Kinebank : public Orn_Channel {
public:
    Zyn_Kinebank();
    ~Zyn_Kinebank() override;
    // Two libraries must never own the same objects.
    Zyn_Kinebank(const Zyn_Kinebank&) = delete;
    Zyn_Kinebank& operator=(const Zyn_Kinebank&) = delete;

    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Empties motions, dummy sets and groups; keeps the reference set.
    virtual void Release();

    // Needs a reference set (for the flag count); without one nothing is added.
    virtual void AddDummySet(const char* name);
    virtual DummySet* GetDummySet(int index);
    virtual int GetDummySetCount();
    virtual void RemoveDummySet(int index);
    virtual void ReleaseAllDummies();

    // replaceIndex -1: the first empty entry, else appended; an existing
    // index: the motion there is replaced and its groups stay. Any other
    // index is refused (false, nothing changed).
    virtual bool AddNewMotionFromXFile(const char* fileName, int replaceIndex);
    virtual bool AddNewMotionFromChild(int linkPosition, int replaceIndex);
    virtual bool AddNewSubsetMotion(int sourceMotionIndex, int startFrame, int endFrame);
    virtual bool ReloadMotionFromXFile(const char* fileName, int index);
    virtual MotionSet* GetMotion(int index);
    virtual int GetMotionCount();
    virtual void RemoveMotion(int index);
    virtual void ReleaseAllMotions();
    virtual void UpdateXFileMotions();

    virtual bool AddNewMotionDummyGroup(int motionIndex, int dummySetIndex);
    virtual MotionDummyGroup* GetMotionDummyGroup(int groupIndex);
    virtual void RemoveMotionDummyGroup(int groupIndex);
    virtual int GetMotionDummyGroupCount();
    virtual void ReleaseCorrespondingMotionDummyGroups(int motionIndex);
    virtual void ReleaseAllMotionDummyGroups();

    virtual bool SetReferenceSet(const char* xFileName);
    virtual bool GetIfReferenceSetIsLoaded();
    virtual bool MotionFitsToReferenceSet(MotionSet* motion);
    virtual bool InterpolateSetFitsToReferenceSet(Zyn_DX8_MatrixInterpolateSet* set);
    virtual ReferenceSet* GetReferenceSet();
    virtual Zyn_DX8_MatrixInterpolateSet* GetReferenceSetInterpolateSet();
    virtual Zyn_DX8_SkinnedCharacter* GetReferenceSetSkinnedCharacter();
    virtual Zyn_DX8_ObjectDataChannel* GetReferenceSetObjectData();
    virtual MotionSet* GetMotionFromMotionDummyGroup(int groupIndex);
    virtual DummySet* GetDummyFromMotionDummyGroup(int groupIndex);

    // AddNewMotionFromXFile with the file's motion retargeted onto the
    // reference set's skeleton (mapped by humanoid role; `boneMap`, a file of
    // "TARGET SOURCE" lines, overrides the match bone by bone; null or empty:
    // automatic). The motion keeps both, so its reloads retarget it again.
    virtual bool AddNewMotionFromXFileRetargeted(const char* fileName, int replaceIndex, const char* boneMap);

    // Not virtual: callers that do not link the plug-in use the reference
    // set's interpolate set instead.
    const char* GetMatrixName(int matrixIndex);
    bool IsValidMatrix(int matrixIndex);

protected:
    Orn_List<MotionSet> motionSets;
    ReferenceSet* referenceSet;
    Orn_List<DummySet> dummySets;
    Orn_List<MotionDummyGroup> motionDummyGroups;
};
