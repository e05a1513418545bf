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
// The text is split once, where it enters (a command's argument, a library
// operation's path, the import channel's file name), into a MotionSource;
// what follows takes that value, so that a file appearing or going away
// half-way through one operation cannot make it read the text two ways. A
// stored record keeps the text (Text()) and is split again when it is read.
//
// Header-only: the Kinebank plug-in and the tool use it without linking the
// import library.
#pragma once

#include <sys/stat.h>

#include <string>

namespace velmora::ximport {

struct MotionSource {
    std::string file;
    std::string animation;  // empty: the first one
    bool chosen = false;    // a "#NAME" was given (NAME may still be empty)

    // The one split of a text, by the files that exist now.
    static MotionSource Parse(const std::string& text) {
        struct stat info;
        auto exists = [&info](const std::string& p) { return ::stat(p.c_str(), &info) == 0; };
        if (text.find('#') == std::string::npos || exists(text)) return {text, {}, false};
        for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1))
            if (at > 0 && exists(text.substr(0, at))) return {text.substr(0, at), text.substr(at + 1), true};
        const std::size_t at = text.rfind('#');
        const std::size_t slash = text.rfind('/');
        if (at == 0 || (slash != std::string::npos && slash > at)) return {text, {}, false};
        return {text.substr(0, at), text.substr(at + 1), true};
    }

    // The text as a record stores it: the file, then "#NAME" when chosen.
    std::string Text() const { return chosen ? file + "#" + animation : file; }

    friend bool operator==(const MotionSource&, const MotionSource&) = default;
};

// The path that chooses `animation` of `file` (the file alone when empty).
inline std::string ChooseAnimation(const std::string& file, const std::string& animation) {
    return animation.empty() ? file : file + "#" + animation;
}

}  // namespace velmora::ximport
