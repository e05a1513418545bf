// Writers of a playback record, chosen by the output file's extension:
//   .gif          the skeleton, front and side views, one picture per frame
//   .glb, .gltf   glTF 2.0: the character, its skin and the playback baked in
//   .csv          one row per frame and bone: local scale, rotation,
//                 translation and the world matrix
//   .svg          every instruction's weight, share of the pose and frame over time
//   .html         a page for the browser: the character in 3D, a scrub bar,
//                 the SVG plot with a playhead and the playing instructions
// Each writes a temporary file beside the target and renames it into place,
// so a failed write leaves no partial file and keeps what was there.
#pragma once

#include <optional>
#include <string>

#include "tools/velmora/play/playback.h"

namespace velmora::play {

enum class OutputKind { Gif, Glb, Gltf, Csv, Svg, Html };

// The kind an output file name asks for (extension, any case); nullopt when
// no writer knows it.
std::optional<OutputKind> KindOf(const std::string& path);

// Each returns an empty string on success, else what went wrong (naming the file).
std::string WriteOutput(const Playback& playback, const std::string& path);
std::string WriteGif(const Playback& playback, const std::string& path);
std::string WriteGltf(const Playback& playback, const std::string& path, bool binary);
std::string WriteCsv(const Playback& playback, const std::string& path);
std::string WriteSvg(const Playback& playback, const std::string& path);
std::string WriteHtml(const Playback& playback, const std::string& path);

// The binary glTF and the SVG plot as the writers write them, for the page
// that embeds them. GlbBytes returns an error message, or "".
std::string GlbBytes(const Playback& playback, std::string& bytes);
std::string SvgText(const Playback& playback);

// The folder of the npm package three that the page embeds; "" with how to
// install it when it is not there.
std::string FindThree(std::string& why);

// glTF is right-handed, X files left-handed: the writers mirror the Z axis.
// A point (x, y, z) becomes (x, y, -z); a matrix M becomes F M F with
// F = diag(1, 1, -1, 1); a rotation (x, y, z, w) becomes (-x, -y, z, w).
D3DXMATRIX MirrorZ(const D3DXMATRIX& m);

}  // namespace velmora::play
