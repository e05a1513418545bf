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

std::string WriteOutput(const Playback& playback, const std::string& path) {
    std::optional<OutputKind> kind = KindOf(path);
    if (!kind) return path + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)";
    switch (*kind) {
        case OutputKind::Gif: return WriteGif(playback, path);
        case OutputKind::Glb: return WriteGltf(playback, path, true);
        case OutputKind::Gltf: return WriteGltf(playback, path, false);
        case OutputKind::Csv: return WriteCsv(playback, path);
        case OutputKind::Svg: return WriteSvg(playback, path);
        case OutputKind::Html: return WriteHtml(playback, path);
    }
    return path + ": unknown output kind";
}

D3DXMATRIX MirrorZ(const D3DXMATRIX& m) {
    D3DXMATRIX out = m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if ((r == 2) != (c == 2)) out.m[r][c] = -m.m[r][c];
    return out;
}

}  // namespace velmora::play
