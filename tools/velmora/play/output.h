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
#include <streambuf>
#include <string>
#include <string_view>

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

    // A stream buffer into the temporary file, through Put in blocks;
    // Written is the first failure once the stream is flushed.
    class PutBuffer : public std::streambuf {
    public:
        explicit PutBuffer(OutputWriter& writer) : writer_(writer) { setp(block_, block_ + sizeof block_); }
        const Status& Written() const { return written_; }

    protected:
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        bool Drain();

        OutputWriter& writer_;
        Status written_;
        char block_[1 << 16];
    };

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
// writer and the page, which embeds the binary form, both bake with it. The
// samples are held once, with room for the playback's frames from the first
// one on, and written from where they are.
class GltfBake {
public:
    GltfBake();
    ~GltfBake();
    GltfBake(const GltfBake&) = delete;
    GltfBake& operator=(const GltfBake&) = delete;

    void Add(const Playback& playback, const FrameRecord& frame);
    // Once every frame is added: the model around the samples, with the
    // library's motions; an error does not name the file.
    Status Build(const Playback& playback);
    // Writes the built model (binary glTF, or JSON with the buffer embedded
    // as base64) to `out`; an error does not name the file.
    Status Write(std::ostream& out, bool binary) const;

private:
    struct Samples;
    std::unique_ptr<Samples> samples_;
};

// Base64 (with '=' padding) of the bytes written to it, passed on to `out`
// as they come; Finish writes the last group. For what is too large to
// encode as a whole: the .gltf's buffer, the page's binary glTF.
class Base64Buffer : public std::streambuf {
public:
    explicit Base64Buffer(std::ostream& out) : out_(out) {}
    void Finish();

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int_type overflow(int_type c) override;

private:
    std::ostream& out_;
    unsigned char held_[3] = {};
    std::size_t heldCount_ = 0;
};

// The Base64 of `bytes` as a whole.
std::string Base64(std::string_view bytes);

// The SVG plot as the SVG writer writes it, for the page that embeds it.
std::string SvgText(const Playback& playback);

// The folder of the npm package three that the page embeds, in `package`; a
// failure saying how to install it when it is not there.
Status FindThree(std::string& package);

}  // namespace velmora::play
