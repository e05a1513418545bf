// Which animation of a file a motion takes. A motion's file is named by a
// path, optionally followed by "#NAME": the animation set (X) or animation
// (glTF) called NAME instead of the file's first one. The choice is part of
// the path text, so a library stores and reloads it without a field of its
// own, and a record without it is the record of a plain path.
//
// The path is read as a whole first: a file whose own name holds a '#' is
// that file. Otherwise the first '#' whose text before it names an existing
// file splits it; when no such prefix exists, the last '#' with no '/' after
// it does (so that a missing file is reported by its own name).
//
// Header-only: the Kinebank plug-in and the tool use it without linking the
// import library.
#pragma once

#include <sys/stat.h>

#include <string>

namespace velmora::ximport {

struct AnimationSource {
    std::string file;
    std::string animation;  // empty: the first one
    bool chosen = false;    // a "#NAME" was given (NAME may still be empty)
};

inline AnimationSource SplitAnimationSource(const std::string& path) {
    struct stat info;
    auto exists = [&info](const std::string& p) { return ::stat(p.c_str(), &info) == 0; };
    if (path.find('#') == std::string::npos || exists(path)) return {path, {}, false};
    for (std::size_t at = path.find('#'); at != std::string::npos; at = path.find('#', at + 1))
        if (at > 0 && exists(path.substr(0, at))) return {path.substr(0, at), path.substr(at + 1), true};
    const std::size_t at = path.rfind('#');
    const std::size_t slash = path.rfind('/');
    if (at == 0 || (slash != std::string::npos && slash > at)) return {path, {}, false};
    return {path.substr(0, at), path.substr(at + 1), true};
}

// The path that chooses `animation` of `file` (the file alone when empty).
inline std::string ChooseAnimation(const std::string& file, const std::string& animation) {
    return animation.empty() ? file : file + "#" + animation;
}

}  // namespace velmora::ximport
