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

std::string OutputWriter::CannotWrite(const std::string& what) const { return path_ + ": cannot be written: " + what; }

std::string OutputWriter::Put(const void* data, std::size_t size) {
    const std::string why = file_.Write(data, size);
    return why.empty() ? why : CannotWrite(why);
}

std::string OutputWriter::Open() {
    if (file_.IsOpen()) return {};
    const std::string why = file_.Open(path_);
    return why.empty() ? why : CannotWrite(why);
}

std::string OutputWriter::Begin(const Playback& playback) {
    if (std::string why = Open(); !why.empty()) return why;
    return Start(playback);
}

std::string OutputWriter::Finish(const Playback& playback) {
    if (!file_.IsOpen()) return CannotWrite("the file was not begun");
    if (std::string why = End(playback); !why.empty()) {
        file_.Abandon();
        return why;
    }
    const std::string why = file_.Finish();
    return why.empty() ? why : CannotWrite(why);
}

std::string OutputWriter::Commit() {
    const std::string why = file_.Commit();
    return why.empty() ? why : CannotWrite(why);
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

std::string WriteRecorded(const Playback& playback, std::unique_ptr<OutputWriter> writer) {
    std::string why = writer->Begin(playback);
    for (std::size_t f = 0; why.empty() && f < playback.frames.size(); ++f)
        why = writer->Frame(playback, playback.frames[f]);
    if (why.empty()) why = writer->Finish(playback);
    if (why.empty()) why = writer->Commit();
    return why;
}

}  // namespace

std::string WriteOutput(const Playback& playback, const std::string& path) {
    if (!KindOf(path)) return path + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)";
    return WriteRecorded(playback, MakeWriter(path));
}

std::string WriteGif(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeGifWriter(path));
}
std::string WriteGltf(const Playback& playback, const std::string& path, bool binary) {
    return WriteRecorded(playback, MakeGltfWriter(path, binary));
}
std::string WriteCsv(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeCsvWriter(path));
}
std::string WriteSvg(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeSvgWriter(path));
}
std::string WriteHtml(const Playback& playback, const std::string& path) {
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
