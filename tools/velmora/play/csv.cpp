// The CSV table of a playback: one row per output frame and bone, written as
// the frames come (a frame's rows at a time), so it never holds more; with
// root motion also the character's place on the ground (x, z, heading in
// radians).
#include <cstdio>

#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

// A field as RFC 4180 wants it: quoted when it holds a comma, quote or line break.
std::string Field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    // A quote inside the field is doubled, so a"b becomes "a""b" with the outer quotes.
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void Number(std::string& out, double value) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, ",%.9g", value);
    out.append(buffer, static_cast<std::size_t>(n));
}

constexpr std::size_t kFlushBytes = 1 << 16;

class CsvWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;

    Status Frame(const Playback& playback, const FrameRecord& frame) override {
        for (int b = 0; b < static_cast<int>(frame.bones.size()) && b < playback.BoneCount(); ++b) {
            const BoneSample& bone = frame.bones[static_cast<std::size_t>(b)];
            const int parent = playback.Parent(b);
            text_ += std::to_string(index_);
            Number(text_, static_cast<double>(frame.milliseconds) / 1000.0);
            text_ += "," + Field(playback.BoneName(b)) + "," + (parent >= 0 ? Field(playback.BoneName(parent)) : "");
            for (float v : {bone.scale.x, bone.scale.y, bone.scale.z, bone.rotation.x, bone.rotation.y, bone.rotation.z,
                            bone.rotation.w, bone.translation.x, bone.translation.y, bone.translation.z})
                Number(text_, v);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) Number(text_, bone.world.m[r][c]);
            if (playback.rootMotion)
                for (float v : {frame.placement.x, frame.placement.z, frame.placement.heading}) Number(text_, v);
            text_ += "\n";
        }
        ++index_;
        return text_.size() >= kFlushBytes ? Flush() : Status();
    }

protected:
    Status Start(const Playback& playback) override {
        text_ = "frame,time,bone,parent,sx,sy,sz,rx,ry,rz,rw,tx,ty,tz";
        for (int r = 1; r <= 4; ++r)
            for (int c = 1; c <= 4; ++c) text_ += ",m" + std::to_string(r) + std::to_string(c);
        // With root motion: where the character stands (its world matrices include it).
        if (playback.rootMotion) text_ += ",offset_x,offset_z,offset_heading";
        text_ += "\n";
        return {};
    }
    Status End(const Playback&) override { return Flush(); }

private:
    Status Flush() {
        const Status written = Put(text_);
        text_.clear();
        return written;
    }

    std::string text_;
    std::int64_t index_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> MakeCsvWriter(const std::string& path) { return std::make_unique<CsvWriter>(path); }

}  // namespace velmora::play
