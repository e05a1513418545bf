// The CSV table of a playback: one row per output frame and bone; with root
// motion also the character's place on the ground (x, z, heading in radians).
#include <cstdio>
#include <fstream>

#include "tools/velmora/play/output.h"
#include "tools/velmora/play/tempfile.h"

namespace velmora::play {

namespace {

// A field as RFC 4180 wants it: quoted when it holds a comma, quote or line break.
std::string Field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void Number(std::ostream& out, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, ",%.9g", value);
    out << buffer;
}

}  // namespace

std::string WriteCsv(const Playback& playback, const std::string& path) {
    TempFile temp(path);
    std::ofstream out(temp.Path(), std::ios::binary);
    if (!out) return path + ": cannot be written";
    out << "frame,time,bone,parent,sx,sy,sz,rx,ry,rz,rw,tx,ty,tz";
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) out << ",m" << r << c;
    // With root motion: where the character stands (its world matrices include it).
    if (playback.rootMotion) out << ",offset_x,offset_z,offset_heading";
    out << "\n";
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        const FrameRecord& frame = playback.frames[f];
        for (int b = 0; b < static_cast<int>(frame.bones.size()) && b < playback.BoneCount(); ++b) {
            const BoneSample& bone = frame.bones[static_cast<std::size_t>(b)];
            const int parent = playback.Parent(b);
            out << f;
            Number(out, static_cast<double>(frame.milliseconds) / 1000.0);
            out << "," << Field(playback.BoneName(b)) << "," << (parent >= 0 ? Field(playback.BoneName(parent)) : "");
            for (float v : {bone.scale.x, bone.scale.y, bone.scale.z, bone.rotation.x, bone.rotation.y, bone.rotation.z,
                            bone.rotation.w, bone.translation.x, bone.translation.y, bone.translation.z})
                Number(out, v);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) Number(out, bone.world.m[r][c]);
            if (playback.rootMotion)
                for (float v : {frame.placement.x, frame.placement.z, frame.placement.heading}) Number(out, v);
            out << "\n";
        }
    }
    out.close();
    if (!out) return path + ": cannot be written";
    return temp.Commit();
}

}  // namespace velmora::play
