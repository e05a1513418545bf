#include "host/ximport/onto.h"

#include <algorithm>

namespace velmora::ximport {

Status RetargetOnto(const Character& source, std::size_t animation, const RetargetTarget& onto, Animation& out,
                    SkeletonMapping* mapping) {
    std::vector<BonePair> pairs;
    if (!onto.boneMap.empty())
        if (Status read = ReadBoneMap(onto.boneMap, pairs); !read) return read;
    SkeletonMapping local;
    SkeletonMapping& map = mapping ? *mapping : local;
    if (Status mapped = MapSkeletons(onto.skeleton, source.frames, pairs, map); !mapped) return mapped;
    out = Animation{};
    if (Status moved = Retarget(source, animation, onto.skeleton, map, out); !moved) return moved;
    out.name = source.animations[animation].name;
    out.keysPerSecond = source.animations[animation].keysPerSecond;
    return {};
}

bool AddPoseAnimation(Character& character, const MotionSource& source) {
    if (!character.animations.empty() || character.frames.empty() || source.chosen) return false;
    Animation pose;
    pose.tracks = character.frames;
    character.animations.push_back(std::move(pose));
    return true;
}

Status ChosenAnimation(const Character& character, const MotionSource& source, std::size_t& index) {
    const auto& animations = character.animations;
    if (animations.empty() && !source.chosen) return Status::Failure("the file holds no animation to make a motion of");
    if (!source.chosen) {
        index = 0;
        return {};
    }
    auto it = std::find_if(animations.begin(), animations.end(),
                           [&](const Animation& a) { return a.name == source.animation; });
    if (it == animations.end()) {
        std::string names;
        for (const auto& a : animations) names += (names.empty() ? "'" : ", '") + a.name + "'";
        return Status::Failure("no animation named '" + source.animation + "'; the file holds " +
                               (names.empty() ? std::string("none") : names));
    }
    index = static_cast<std::size_t>(it - animations.begin());
    return {};
}

}  // namespace velmora::ximport
