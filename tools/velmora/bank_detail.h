// What the three parts of bank_ops (bank_scene.cpp: scenes, recorder and
// input files; bank_list.cpp: listing; bank_edit.cpp: editing) share. Not
// for the commands: they use bank_ops.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/velmora/bank_ops.h"

namespace velmora::bank::detail {

// A name in a message, in single quotes.
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

inline std::string Join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// Whether `channel`'s own type is `type` (a placeholder keeps the type it was saved with).
inline bool HasType(Orn_Channel* channel, const GUID& type) {
    const ChannelType* own = channel ? channel->GetChannelType() : nullptr;
    return own && std::memcmp(&own->typeGUID, &type, sizeof(GUID)) == 0;
}

inline bool IsKinebank(Orn_Channel* channel) { return HasType(channel, kKinebankType); }
inline bool IsKinefuse(Orn_Channel* channel) { return HasType(channel, kKinefuseType); }

// A library or a combiner: what a combiner's link and the blender take.
inline bool IsAnyLibrary(Orn_Channel* channel) { return IsKinebank(channel) || IsKinefuse(channel); }

inline std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What a motion set's record tells that its operations do not: its kind, the
// file and file time of a file motion, the link position of a link motion.
struct MotionRecord {
    MotionKind kind = MotionKind::Unknown;
    std::string file;
    std::uint64_t fileTime = 0;
    std::optional<std::string> retarget;  // retargeted: its bone map file (empty: automatic)
    std::optional<kinebank::MotionCompression> compression;  // kept compressed
    int linkPosition = -1;
};
MotionRecord ReadRecord(MotionSet* motion);

// "motion 3 'walk.x'" (the name as ShownName shows it).
std::string MotionLabel(Zyn_Kinebank& library, int index);
// The motion at `index`; throws when there is none (an empty entry or no such index).
MotionSet* RequireMotion(Zyn_Kinebank& library, int index);

// The absolute folder of the scene being edited: motion names (paths of the
// files they came from) are shown relative to it.
std::string& SceneFolder();

// Libraries and combiners are picked by name: a new one needs a name of its own.
void RequireFreeName(Scene& scene, const std::string& name, const std::string& sceneLabel);

}  // namespace velmora::bank::detail
