// Writers of a playback record, chosen by the output file's extension:
//   .gif          the skeleton, front and side views, one picture per frame
//   .glb, .gltf   glTF 2.0: the character, its skin and the playback baked in
//   .csv          one row per frame and bone: the bone's local scale,
//                 rotation and translation (relative to its parent frame) and
//                 its world matrix m11...m44 (row-vector convention, the
//                 translation in m41 m42 m43); with root motion also the
//                 character's place on the ground (offset_x, offset_z,
//                 offset_heading), which the world matrices include
//   .svg          every instruction's weight, share of the pose and frame over time
//   .html         a page for the browser: the character in 3D, a scrub bar,
//                 the SVG plot with a playhead and the playing instructions
//
// A writer is fed the frames as they are played (OutputWriter), so the CSV
// and the GIF never hold more than one frame, and the glTF and the page only
// the samples they bake. Each writes a temporary file beside its target
// (AtomicFile) and only Commit puts it in place: a command with several
// outputs finishes all of them first and commits them only when every one
// succeeded, so a failed write leaves no partial file and keeps what was there.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "host/stream/atomic_file.h"
#include "tools/velmora/play/playback.h"

namespace velmora::play {

enum class OutputKind { Gif, Glb, Gltf, Csv, Svg, Html };

// The kind an output file name asks for (extension, any case); nullopt when
// no writer knows it.
std::optional<OutputKind> KindOf(const std::string& path);

// One output file, written as the playback runs. Begin, then Frame for every
// output frame in order (the frame's bones and skin need to live only for the
// call), then Finish, then Commit. Each answers with a Status whose error
// names the file (and gives the system's reason).
class OutputWriter {
public:
    explicit OutputWriter(std::string path) : path_(std::move(path)) {}
    virtual ~OutputWriter() = default;
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    const std::string& Path() const { return path_; }
    // Makes the temporary file (Begin does, unless done before).
    Status Open();
    // Writes what comes before the frames.
    Status Begin(const Playback& playback);
    virtual Status Frame(const Playback& playback, const FrameRecord& frame) = 0;
    // Writes the rest and flushes the temporary file to disk.
    Status Finish(const Playback& playback);
    // Puts the finished file in place of the target.
    Status Commit();

protected:
    virtual Status Start(const Playback& playback) = 0;
    virtual Status End(const Playback& playback) = 0;
    AtomicFile& File() { return file_; }
    // Writes to the temporary file; an error names the file.
    Status Put(const void* data, std::size_t size);
    Status Put(const std::string& text) { return Put(text.data(), text.size()); }
    // The failure "PATH: cannot be written: WHAT".
    Status CannotWrite(const std::string& what) const;

private:
    std::string path_;
    AtomicFile file_;
};

// The writer for `path` by its extension (null for an unknown one).
std::unique_ptr<OutputWriter> MakeWriter(const std::string& path);
std::unique_ptr<OutputWriter> MakeGifWriter(const std::string& path);
std::unique_ptr<OutputWriter> MakeGltfWriter(const std::string& path, bool binary);
std::unique_ptr<OutputWriter> MakeCsvWriter(const std::string& path);
std::unique_ptr<OutputWriter> MakeSvgWriter(const std::string& path);
// The page needs three.js: Begin fails, saying how to install it, when it is missing.
std::unique_ptr<OutputWriter> MakeHtmlWriter(const std::string& path);

// Writes a whole recorded playback (its frames with their bones) to one file.
Status WriteOutput(const Playback& playback, const std::string& path);
Status WriteGif(const Playback& playback, const std::string& path);
Status WriteGltf(const Playback& playback, const std::string& path, bool binary);
Status WriteCsv(const Playback& playback, const std::string& path);
Status WriteSvg(const Playback& playback, const std::string& path);
Status WriteHtml(const Playback& playback, const std::string& path);

// The glTF of a playback, baked frame by frame as the frames come: every
// frame's scale, rotation and translation at every output frame (mirrored),
// besides the library's motions as authored (Playback::clips). The glTF
// writer and the page, which embeds the binary form, both bake with it.
class GltfBake {
public:
    GltfBake();
    ~GltfBake();
    GltfBake(const GltfBake&) = delete;
    GltfBake& operator=(const GltfBake&) = delete;

    void Add(const Playback& playback, const FrameRecord& frame);
    // Writes the model (binary glTF, or JSON with the buffer embedded) to
    // `out`, giving the samples up as they go into the model's buffer; an
    // error does not name the file.
    Status Write(const Playback& playback, std::ostream& out, bool binary);

private:
    struct Samples;
    std::unique_ptr<Samples> samples_;
};

// The SVG plot as the SVG writer writes it, for the page that embeds it.
std::string SvgText(const Playback& playback);

// The folder of the npm package three that the page embeds, in `package`; a
// failure saying how to install it when it is not there.
Status FindThree(std::string& package);

// glTF is right-handed, X files left-handed: the writers mirror the Z axis.
// A point (x, y, z) becomes (x, y, -z); a matrix M becomes F M F with
// F = diag(1, 1, -1, 1); a rotation (x, y, z, w) becomes (-x, -y, z, w).
D3DXMATRIX MirrorZ(const D3DXMATRIX& m);

}  // namespace velmora::play
