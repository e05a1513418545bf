// The chunk tags of the Kinebank records, and the rule by which a nested
// record that cannot be kept is read past. The layout of the records is
// described at the top of library.h.
//
// Tags are four capital letters that begin with their owner's letters. These
// prefixes are taken:
//
//   "AS", "KN"  the library's own chunks (both prefixes whole; "KNB" is also
//               the motion-dummy group's fields)
//   "MS", "ML"  motion sets
//   "RS"        the reference set
//   "DS"        dummy sets
//
// A channel that derives from the library and adds chunks of its own must
// use another prefix: a chunk starting "AS" or "KN" ends the skipping of an
// unreadable nested record (see SkipNestedRecord below) and would be taken
// for the library's.
#pragma once

#include <cstring>

#include "host/channel/channel.h"
#include "host/stream/stream.h"

namespace kinebank::tag {

// The library.
inline constexpr char kReferenceSet[] = "ASSR";   // marker, then the reference set's record
inline constexpr char kMotionCount[] = "ASWC";    // i32: motion entries that follow
inline constexpr char kMotion[] = "ASMS";         // marker, then a motion set's record
inline constexpr char kNoMotion[] = "ASNS";       // marker: an empty motion entry
inline constexpr char kDummySetCount[] = "ASDC";  // i32: dummy set entries that follow
inline constexpr char kDummySet[] = "ASDS";       // marker, then a dummy set's record
inline constexpr char kNoDummySet[] = "ASND";     // marker: an empty dummy set entry
inline constexpr char kGroupCount[] = "KNBC";     // i32: group entries that follow
inline constexpr char kGroup[] = "KNBG";          // marker, then a group's record
inline constexpr char kNoGroup[] = "KNBN";        // marker: an empty group entry

// Every motion set, after its kind's chunks.
inline constexpr char kMotionEnvelope[] = "MSEN";   // marker, then the weight envelope's record
inline constexpr char kMotionName[] = "MSNA";       // the name and its NUL
inline constexpr char kMotionLoopStart[] = "MLSP";  // f32
inline constexpr char kMotionLoopEnd[] = "MLEP";    // f32

// File motion sets.
inline constexpr char kFileMotion[] = "MSFS";          // marker: the kind
inline constexpr char kFileMotionSet[] = "MSIS";       // marker, then the interpolate set's record
inline constexpr char kFileMotionPathSize[] = "MSPL";  // u32: size of the path, its NUL included
inline constexpr char kFileMotionPath[] = "MSPA";      // the path and its NUL
inline constexpr char kFileMotionTime[] = "MSTS";      // 2 u32: last-write time, low and high part

// Link motion sets.
inline constexpr char kLinkMotion[] = "MSLS";          // marker: the kind
inline constexpr char kLinkMotionPosition[] = "MSLN";  // i32: position in the "Motion Sets" link

// Subset motion sets.
inline constexpr char kSubsetMotion[] = "MSSS";        // marker: the kind
inline constexpr char kSubsetMotionSource[] = "MSPI";  // i32: index of the source motion
inline constexpr char kSubsetMotionStart[] = "MSSF";   // i32: first frame
inline constexpr char kSubsetMotionEnd[] = "MSEF";     // i32: last frame

// The reference set.
inline constexpr char kReferenceInterpolateSet[] = "RSIS";  // marker, then the interpolate set's record
inline constexpr char kReferenceCharacter[] = "RSSC";       // marker, then the skinned character's record
inline constexpr char kReferenceObjectData[] = "RSOD";      // marker, then the object data's record

// Dummy sets.
inline constexpr char kDummySetName[] = "DSNA";         // the name and its NUL
inline constexpr char kDummySetMatrixCount[] = "DSBC";  // i32: matrix count
inline constexpr char kDummySetFlags[] = "DSBI";        // one byte per matrix, 1 on, 0 off

// Motion-dummy groups.
inline constexpr char kGroupMotion[] = "KNBM";    // i32: motion index
inline constexpr char kGroupDummySet[] = "KNBD";  // i32: dummy set index
inline constexpr char kGroupLooping[] = "KNBL";   // u8: 1 looping, 0 not
inline constexpr char kGroupPriority[] = "KNBP";  // i32

inline bool HasPrefix(const char tag[4], const char* prefix) { return std::memcmp(tag, prefix, 2) == 0; }
inline bool Is(const char tag[4], const char* name) { return std::memcmp(tag, name, 4) == 0; }

// A chunk of the library itself.
inline bool IsLibraryTag(const char tag[4]) { return HasPrefix(tag, "AS") || HasPrefix(tag, "KN"); }
// A chunk of the motion set base (what follows a motion set's envelope).
inline bool IsMotionSetBaseTag(const char tag[4]) {
    return Is(tag, kMotionName) || Is(tag, kMotionLoopStart) || Is(tag, kMotionLoopEnd);
}
// A chunk of the reference set.
inline bool IsReferenceSetTag(const char tag[4]) { return HasPrefix(tag, "RS"); }

}  // namespace kinebank::tag

namespace kinebank {

// Reads past a nested record that cannot be kept (its channel type is
// missing): its base channel record, then every chunk up to the next one that
// is the holder's own (`isHolderTag`) or the library's. A nested record is
// not delimited by a size, so this is the only way to find its end.
inline void SkipNestedRecord(OrnFileLoader& loader, Orn_ChannelGroup* group, bool (*isHolderTag)(const char[4])) {
    Orn_Channel blank;
    blank.LoadChannel(loader, group);
    char next[4];
    while (loader.PeekTag(next) && !isHolderTag(next) && !tag::IsLibraryTag(next) && loader.SkipChunk()) {
    }
}

}  // namespace kinebank
