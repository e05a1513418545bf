// The one rule by which `velmora bank` and `velmora play` find a motion (and
// a group by its motion) named on the command line or in a timeline.
//
// A motion imported from a file is named by its path ("/data/walk.x"); it is
// also found by its file name ("walk.x") and by its short name ("walk"). A
// name is compared in this order, and the first step that finds anything
// decides:
//   1. the whole name, exactly;
//   2. the file name, exactly;
//   3. the short name, exactly;
//   4. to 6. the same, ignoring case (ASCII).
// A step that finds more than one entry is an error that lists them: the
// user names the entry by its index then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::play {

// A motion name without folder ("/data/walk.x" -> "walk.x"), and without
// folder and extension ("/data/walk.x" -> "walk"). An extension is what
// follows the last dot of the file name when it holds no blank, so the name
// of a subset ("/data/walk.x from frame 0 to frame 30") keeps its whole file
// name as its short name.
std::string FileName(std::string_view name);
std::string ShortName(std::string_view name);

// The entries whose name fits `wanted` by the rule above (empty entries are
// nullopt and never fit); empty when none does, several when the deciding
// step found several.
std::vector<int> MatchName(std::string_view wanted, const std::vector<std::optional<std::string>>& names);

// "0, 2 and 5".
std::string ListIndices(const std::vector<int>& indices);

// A motion name as a person reads it in a message: relative to `folder` (an
// absolute folder, usually the scene's) when the name is a path inside it,
// else as it is.
std::string NameInFolder(const std::string& name, const std::string& folder);

}  // namespace velmora::play
