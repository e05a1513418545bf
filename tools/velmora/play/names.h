// The one rule by which `velmora bank` and `velmora play` find a motion (and
// a group by its motion) named on the command line or in a timeline.
//
// A motion imported from a file is named by its path ("/data/walk.x"), with
// "#NAME" when an animation of the file other than its first was chosen
// ("/data/clips.glb#Run"). It is found by any of these, compared in this
// order; the first step that finds anything decides:
//   1. the whole name, exactly: the path (or the path relative to the
//      scene's folder, as `bank list` shows it), alone or with the
//      animation the motion plays ("clips.glb#Run" also for a motion added
//      as "clips.glb" whose first animation is Run);
//   2. the file name, as the motion was added or with its animation
//      ("walk.x", "clips.glb#Run");
//   3. the file name alone ("clips.glb", for any of its animations);
//   4. the short name, without folder and extension ("walk");
//   5. the name of the animation the motion plays ("Run");
//   6. to 10. the same, ignoring case (ASCII).
// A step that finds more than one entry is an error that lists them: the
// user names the entry by its index then.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::play {

// A motion of a library as it can be named.
struct MotionName {
    MotionName(const char* motionName) : name(motionName) {}
    MotionName(std::string motionName, std::string animationName = {}, std::string shownName = {})
        : name(std::move(motionName)), animation(std::move(animationName)), shown(std::move(shownName)) {}

    std::string name;       // as the library keeps it: a file motion's path, with "#NAME" when one was chosen
    std::string animation;  // the animation a motion read from a file plays; empty when unknown or not one
    std::string shown;      // the name as `bank list` shows it (relative to the scene's folder); empty: `name`

    const std::string& Shown() const { return shown.empty() ? name : shown; }
    friend bool operator==(const MotionName&, const MotionName&) = default;
};

// Entries by index; an empty entry is nullopt.
using MotionNames = std::vector<std::optional<MotionName>>;

// A motion name without folder ("/data/walk.x" -> "walk.x"), and without
// folder and extension ("/data/walk.x" -> "walk"). An extension is what
// follows the last dot of the file name when it holds no blank, so the name
// of a subset ("/data/walk.x from frame 0 to frame 30") keeps its whole file
// name as its short name.
std::string FileName(std::string_view name);
std::string ShortName(std::string_view name);

// The entries whose name fits `wanted` by the rule above (empty entries
// never fit); empty when none does, several when the deciding step found
// several.
std::vector<int> MatchName(std::string_view wanted, const MotionNames& names);

// How far `candidate` is from `wanted` for a suggestion: the edit distance,
// ignoring case, and 1 when one holds the other ("Spine" in "UpperSpine");
// nullopt when it is too far to suggest.
std::optional<std::size_t> Nearness(std::string_view wanted, std::string_view candidate);
// The candidates near `wanted`, nearest first, each once, at most `max`.
std::vector<std::string> NearNames(std::string_view wanted, const std::vector<std::string>& candidates,
                                   std::size_t max = 5);
// The names near `wanted` of the entries, nearest first: per entry the form
// of its name a user would type that comes nearest (its short name, its
// animation, its file name, its name as shown), at most `max`.
std::vector<std::string> NearMotionNames(std::string_view wanted, const MotionNames& names, std::size_t max = 3);

// "0, 2 and 5".
std::string ListIndices(const std::vector<int>& indices);

// A motion name as a person reads it in a message: relative to `folder` (an
// absolute folder, usually the scene's) when the name is a path inside it,
// else as it is.
std::string NameInFolder(const std::string& name, const std::string& folder);

}  // namespace velmora::play
