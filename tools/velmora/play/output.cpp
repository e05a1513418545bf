#include "tools/velmora/play/output.h"

#include <algorithm>
#include <cctype>

namespace velmora::play {

std::optional<OutputKind> KindOf(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "gif") return OutputKind::Gif;
    if (ext == "glb") return OutputKind::Glb;
    if (ext == "gltf") return OutputKind::Gltf;
    if (ext == "csv") return OutputKind::Csv;
    if (ext == "svg") return OutputKind::Svg;
    if (ext == "html" || ext == "htm") return OutputKind::Html;
    return std::nullopt;
}

Status OutputWriter::CannotWrite(const std::string& what) const {
    return Status::Failure(path_ + ": cannot be written: " + what);
}

Status OutputWriter::Put(const void* data, std::size_t size) {
    const Status written = file_.Write(data, size);
    return written ? written : CannotWrite(written.error);
}

Status OutputWriter::Open() {
    if (file_.IsOpen()) return {};
    const Status opened = file_.Open(path_);
    return opened ? opened : CannotWrite(opened.error);
}

Status OutputWriter::Begin(const Playback& playback) {
    if (Status opened = Open(); !opened) return opened;
    return Start(playback);
}

Status OutputWriter::Finish(const Playback& playback) {
    if (!file_.IsOpen()) return CannotWrite("the file was not begun");
    if (Status ended = End(playback); !ended) {
        file_.Abandon();
        return ended;
    }
    const Status finished = file_.Finish();
    return finished ? finished : CannotWrite(finished.error);
}

Status OutputWriter::Commit() {
    const Status committed = file_.Commit();
    return committed ? committed : CannotWrite(committed.error);
}

std::unique_ptr<OutputWriter> MakeWriter(const std::string& path) {
    const std::optional<OutputKind> kind = KindOf(path);
    if (!kind) return nullptr;
    switch (*kind) {
        case OutputKind::Gif: return MakeGifWriter(path);
        case OutputKind::Glb: return MakeGltfWriter(path, true);
        case OutputKind::Gltf: return MakeGltfWriter(path, false);
        case OutputKind::Csv: return MakeCsvWriter(path);
        case OutputKind::Svg: return MakeSvgWriter(path);
        case OutputKind::Html: return MakeHtmlWriter(path);
    }
    return nullptr;
}

namespace {

Status WriteRecorded(const Playback& playback, std::unique_ptr<OutputWriter> writer) {
    Status status = writer->Begin(playback);
    for (std::size_t f = 0; status && f < playback.frames.size(); ++f)
        status = writer->Frame(playback, playback.frames[f]);
    if (status) status = writer->Finish(playback);
    if (status) status = writer->Commit();
    return status;
}

}  // namespace

Status WriteOutput(const Playback& playback, const std::string& path) {
    if (!KindOf(path))
        return Status::Failure(path + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)");
    return WriteRecorded(playback, MakeWriter(path));
}

Status WriteGif(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeGifWriter(path));
}
Status WriteGltf(const Playback& playback, const std::string& path, bool binary) {
    return WriteRecorded(playback, MakeGltfWriter(path, binary));
}
Status WriteCsv(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeCsvWriter(path));
}
Status WriteSvg(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeSvgWriter(path));
}
Status WriteHtml(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeHtmlWriter(path));
}

D3DXMATRIX MirrorZ(const D3DXMATRIX& m) {
    D3DXMATRIX out = m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if ((r == 2) != (c == 2)) out.m[r][c] = -m.m[r][c];
    return out;
}

}  // namespace velmora::play
