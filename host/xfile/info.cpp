// The summary of `velmora xfile info` and file conversion.
#include <cstdio>
#include <ostream>

#include "host/xfile/xfile.h"

namespace velmora::xfile {

namespace {

// A name as the listing shows it: as it is, or "(unnamed)".
std::string OrUnnamed(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

// Two decimals, always. The largest value RenderInfo can pass, 4294967295 / 1 * 25 =
// 107374182375.00, takes 15 characters, so the buffer holds it.
std::string FrameCount(double frames) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", frames);
    return buf;
}

// `frame` is a finished label, printed as given between the brackets: "no frame" or "frame " and a
// name.
void RenderMesh(std::ostream& out, const Mesh& m, const std::string& frame) {
    out << "  " << OrUnnamed(m.name) << " (" << frame << "): " << m.positions.size() << " vertices, " << m.faces.size()
        << " faces, " << m.skinWeights.size() << " skinned bones\n";
}

}  // namespace

void RenderInfo(std::ostream& out, const Document& doc, std::string_view path) {
    const Header& h = doc.header;
    out << "file: " << path << "\n";
    out << "format: " << FormatName(h.format) << ", version " << h.major << "." << h.minor << ", float size "
        << h.floatBits << "\n";

    // Frames nest, so the total takes a walk of its own before the second walk prints the names
    // under it.
    std::size_t frameCount = 0;
    ForEachFrame(doc.frames, [&](const Frame&, const Frame*, int) { ++frameCount; });
    out << "frames: " << frameCount << "\n";
    ForEachFrame(doc.frames, [&](const Frame& f, const Frame*, int depth) {
        // Depth 0 gets 2 spaces and depth 2 gets 6, so the indentation shows the hierarchy.
        std::string indent(static_cast<std::size_t>(2 + 2 * depth), ' ');
        out << indent << OrUnnamed(f.name) << "\n";
    });

    // Meshes live both outside the frames and inside them; the count and the listing below must
    // cover both places to agree.
    std::size_t meshCount = doc.meshes.size();
    ForEachFrame(doc.frames, [&](const Frame& f, const Frame*, int) { meshCount += f.meshes.size(); });
    out << "meshes: " << meshCount << "\n";
    for (const Mesh& m : doc.meshes) RenderMesh(out, m, "no frame");
    ForEachFrame(doc.frames, [&](const Frame& f, const Frame*, int) {
        for (const Mesh& m : f.meshes) RenderMesh(out, m, "frame " + OrUnnamed(f.name));
    });

    // A file that states 4800 itself prints the same rate without "(default)".
    std::uint32_t tps = doc.TicksPerSecond();
    out << "ticks per second: " << tps << (doc.ticksPerSecond ? "" : " (default)") << "\n";
    out << "animation sets: " << doc.animationSets.size() << "\n";
    for (const AnimationSet& s : doc.animationSets) {
        std::size_t keys = 0, rot = 0, scale = 0, pos = 0, mat = 0;
        for (const Animation& a : s.animations) {
            keys += a.KeyCount();
            rot += a.rotationKeys.size();
            scale += a.scaleKeys.size();
            pos += a.positionKeys.size();
            mat += a.matrixKeys.size();
        }
        std::uint32_t last = s.LastKeyTime();
        // With the last key at tick 9600 and 4800 ticks per second this is 2 s, or 50.00 frames. A
        // file may state a rate of 0, which gives 0 instead of a division by zero. The cast keeps
        // fractions of a second.
        double frames = tps ? static_cast<double>(last) / tps * 25.0 : 0.0;
        out << "  " << OrUnnamed(s.name) << ": " << s.animations.size() << " animated frames, " << keys << " keys (" << rot
            << " rotation, " << scale << " scale, " << pos << " position, " << mat << " matrix), "
            << "last key at tick " << last << ", duration " << FrameCount(frames) << " frames at 25/s\n";
        for (const Animation& a : s.animations) {
            out << "    " << OrUnnamed(a.frameName) << ": " << a.KeyCount() << " keys";
            // Nothing is shown without options; any nonzero openClosed counts as closed.
            if (a.options) out << (a.options->openClosed ? ", closed" : ", open");
            out << "\n";
        }
    }
}

// The file is read before anything is printed, so a failed read leaves `out` untouched.
Status PrintInfo(std::ostream& out, const std::string& path) {
    ReadResult r = ReadInput(path);
    if (!r) return Status::Failure(r.error);
    RenderInfo(out, r.value.document, path);
    return {};
}

ConvertResult Convert(const std::string& in, const std::string& out, const ConvertOptions& options) {
    ConvertResult result;
    ReadResult r = ReadInput(in);
    if (!r) return Status::Failure(r.error);
    // A reference into the result: what is moved here reaches the caller even when the strict
    // check or the write fails.
    std::vector<std::string>& dropped = result.value.dropped;
    dropped = std::move(r.value.dropped);
    // This has to come before WriteFile, since the message promises that nothing was written.
    if (options.strict && !dropped.empty()) {
        result.error = (in == "-" ? std::string("<stdin>") : in) + ": the converted file would lose " +
                       std::to_string(dropped.size()) + " kinds of data (nothing written)";
        return result;
    }
    WriteOptions write;
    write.format = options.format;
    write.floatBits = options.floatBits;
    result.error = WriteFile(r.value.document, out, write).error;
    return result;
}

// Not strict: data that gets dropped does not make this form fail.
Status Convert(const std::string& in, const std::string& out, Format format, int floatBits) {
    return Convert(in, out, ConvertOptions{format, floatBits, false});
}

}  // namespace velmora::xfile
