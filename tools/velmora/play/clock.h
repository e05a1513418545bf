// The output frame clock of a playback: frame n is at n / fps seconds. Each
// frame's step in a unit (milliseconds for the engine's tick count,
// hundredths for GIF delays) is the difference of the rounded-down running
// times, so the steps add up to frames x units / fps exactly and never drift
// (at 60 fps: 16, 17, 17, 16, 17, 17, ... milliseconds).
#pragma once

#include <cstdint>

namespace velmora::play {

class FrameClock {
public:
    // Frames per second, 1 to kMaxFps.
    static constexpr int kMaxFps = 1000;
    explicit FrameClock(int fps) : fps_(fps < 1 ? 1 : fps > kMaxFps ? kMaxFps : fps) {}

    int Fps() const { return fps_; }
    // The time of frame n in `unitsPerSecond`, rounded down.
    std::int64_t TimeOf(std::int64_t frame, std::int64_t unitsPerSecond = 1000) const {
        return frame * unitsPerSecond / fps_;
    }
    // The elapsed milliseconds the engine is given for frame n: the time from
    // frame n - 1 to frame n; 0 for the first frame.
    std::uint32_t TickOf(std::int64_t frame) const {
        return frame <= 0 ? 0u : static_cast<std::uint32_t>(TimeOf(frame) - TimeOf(frame - 1));
    }
    // How long frame n stays on screen, in hundredths of a second.
    int DelayOf(std::int64_t frame) const { return static_cast<int>(TimeOf(frame + 1, 100) - TimeOf(frame, 100)); }

private:
    int fps_;
};

}  // namespace velmora::play
