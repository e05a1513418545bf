/*
 * Steps each usable motion of the library through its whole frames and decomposes its bone
 * matrices into samples. This moves the motion's own current frame, which is not put back
 * afterwards.
 */
#include "tools/velmora/play/clips.h"

#include <cmath>

#include "channels/kinebank/heldobjects.h"
#include "host/dx8/dx8.h"
#include "tools/velmora/play/names.h"

namespace velmora::play {

// A length of 30.5 gives frames 0 to 30, or 0 to 19 when maxFrames is 20. Motions with a
// non-finite length or one under 1 are skipped.
std::vector<Clip> MotionClips(Zyn_Kinebank& library, const Playback& playback, int maxFrames) {
    std::vector<Clip> clips;
    const int bones = playback.BoneCount();
    for (int m = 0; m < library.GetMotionCount(); ++m) {
        MotionSet* motion = library.GetMotion(m);
        if (!motion || !motion->HasLength() || !std::isfinite(motion->length) || motion->length < 1.0f) continue;
        Zyn_DX8_MatrixInterpolateSet* set = motion->GetInterpolateSet();
        if (!set) continue;
        Clip clip;
        const char* name = motion->GetName();
        clip.name = ShortName(name ? name : "");
        if (clip.name.empty()) clip.name = "motion " + std::to_string(m);
        const int last = static_cast<int>(std::min(std::floor(motion->length), static_cast<float>(maxFrames - 1)));
        for (int f = 0; f <= last; ++f) {
            motion->SetCurrentFrame(static_cast<float>(f));
            std::vector<BoneSample>& pose = clip.frames.emplace_back(static_cast<std::size_t>(bones));
            for (int b = 0; b < bones; ++b)
                Decompose(set->IsValidMatrix(b) ? motion->GetMatrix(b)
                                                : playback.character.frames[static_cast<std::size_t>(b)].transform,
                          pose[static_cast<std::size_t>(b)]);
        }
        // Skipped motions leave no gap, so a clip's index can be lower than its motion's; the
        // fallback name keeps the library index.
        clips.push_back(std::move(clip));
    }
    // Empty when no motion qualified.
    return clips;
}

}  // namespace velmora::play
