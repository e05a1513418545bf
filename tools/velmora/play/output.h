// Writers of a playback record, chosen by the output file's extension:
//   .gif          the skeleton, front and side views, one picture per frame
//   .glb, .gltf   glTF 2.0: the character, its skin and the playback baked in
//   .csv          one row per frame and bone: the bone's local scale,
//                 rotation and translation (relative to its parent frame) and
//                 its world matrix m11...m44 (row-vector convention, the
//                 translation in m41 m42 m43)
//   .svg          every instruction's weight and frame over time
//
// A writer is fed the frames as they are played (OutputWriter), so the CSV
// and the GIF never hold more than one frame, and the glTF only the samples
// it bakes. Each writes a temporary file beside its target (AtomicFile) and
// only Commit puts it in place: a command with several outputs finishes all
// of them first and commits them only when every one succeeded, so a failed
// write leaves no partial file and keeps what was there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/stream/atomic_file.h"
#include "tools/velmora/play/playback.h"

namespace velmora::play {

enum class OutputKind { Gif, Glb, Gltf, Csv, Svg };

// The kind an output file name asks for (extension, any case); nullopt when
// no writer knows it.
std::optional<OutputKind> KindOf(const std::string& path);

// The world-space box of what a GIF draws (joints of drawn bones and skinned
// vertices), gathered frame by frame; the GIF's views are framed on it.
struct DrawnExtent {
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool empty = true;
    void Add(const Playback& playback, const FrameRecord& frame);
    // Of the whole record.
    static DrawnExtent Of(const Playback& playback);

private:
    std::vector<bool> drawn_;  // the bones the GIF draws, by frame index
};

// One output file, written as the playback runs. Begin, then Frame for every
// output frame in order (the frame's bones and skin need to live only for the
// call), then Finish, then Commit. Each returns an empty string on success,
// else what went wrong, naming the file (and the system's reason).
class OutputWriter {
public:
    explicit OutputWriter(std::string path) : path_(std::move(path)) {}
    virtual ~OutputWriter() = default;
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    const std::string& Path() const { return path_; }
    // Makes the temporary file (Begin does, unless done before).
    std::string Open();
    // The box of what the frames draw, for a writer framed on it (the GIF),
    // given before Begin; the others take no notice.
    virtual void SetExtent(const DrawnExtent&) {}
    // Writes what comes before the frames.
    std::string Begin(const Playback& playback);
    virtual std::string Frame(const Playback& playback, const FrameRecord& frame) = 0;
    // Writes the rest and flushes the temporary file to disk.
    std::string Finish(const Playback& playback);
    // Puts the finished file in place of the target.
    std::string Commit();

protected:
    virtual std::string Start(const Playback& playback) = 0;
    virtual std::string End(const Playback& playback) = 0;
    AtomicFile& File() { return file_; }
    // Writes to the temporary file; an error names the file.
    std::string Put(const void* data, std::size_t size);
    std::string Put(const std::string& text) { return Put(text.data(), text.size()); }
    // "PATH: cannot be written: WHAT".
    std::string CannotWrite(const std::string& what) const;

private:
    std::string path_;
    AtomicFile file_;
};

// The writer for `path` by its extension (null for an unknown one). A GIF is
// framed on `extent`, which must hold every frame it will be fed.
std::unique_ptr<OutputWriter> MakeWriter(const std::string& path, const DrawnExtent& extent = DrawnExtent());
std::unique_ptr<OutputWriter> MakeGifWriter(const std::string& path, const DrawnExtent& extent);
std::unique_ptr<OutputWriter> MakeGltfWriter(const std::string& path, bool binary);
std::unique_ptr<OutputWriter> MakeCsvWriter(const std::string& path);
std::unique_ptr<OutputWriter> MakeSvgWriter(const std::string& path);

// Writes a whole recorded playback (its frames with their bones) to one file.
std::string WriteOutput(const Playback& playback, const std::string& path);
std::string WriteGif(const Playback& playback, const std::string& path);
std::string WriteGltf(const Playback& playback, const std::string& path, bool binary);
std::string WriteCsv(const Playback& playback, const std::string& path);
std::string WriteSvg(const Playback& playback, const std::string& path);

// glTF is right-handed, X files left-handed: the writers mirror the Z axis.
// A point (x, y, z) becomes (x, y, -z); a matrix M becomes F M F with
// F = diag(1, 1, -1, 1); a rotation (x, y, z, w) becomes (-x, -y, z, w).
D3DXMATRIX MirrorZ(const D3DXMATRIX& m);

}  // namespace velmora::play
