/*
 * Matches a typed name against a library's motions and suggests near names when none fits. Forms
 * expands a motion into one list of spellings per matching step; MatchName tries these lists from
 * the strictest to the loosest, first with case and then without, and stops after the first step
 * that finds something. The suggestion functions score names with Nearness and pass them to
 * Nearest, which orders them and drops repeats. Nothing is kept between calls.
 */
#include "tools/velmora/play/names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::play {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

constexpr int kSteps = 5;

// The forms of one entry's name that each step of the rule compares.
std::array<std::vector<std::string>, kSteps> Forms(const MotionName& motion) {
    const std::string& a = motion.animation;
    // A motion that chose its animation carries it in its name: what comes
    // before is the file. Taken off by the known animation, not at a '#',
    // since a file's or an animation's own name may hold one.
    const std::string suffix = "#" + a;
    // The strict size test keeps the file part from being empty. With animation "Run",
    // "/data/clips.glb#Run" is chosen and its file is "/data/clips.glb"; plain "/data/clips.glb"
    // is not.
    const bool chosen = !a.empty() && motion.name.size() > suffix.size() && EndsWith(motion.name, suffix);
    auto fileOf = [&](const std::string& name) {
        return chosen && EndsWith(name, suffix) ? name.substr(0, name.size() - suffix.size()) : name;
    };
    const std::string file = fileOf(motion.name);
    const std::string fileName = FileName(file);
    std::array<std::vector<std::string>, kSteps> forms;
    forms[0] = {motion.name};
    if (!motion.shown.empty()) forms[0].push_back(motion.shown);
    if (!a.empty()) {
        forms[0].push_back(file + suffix);
        if (!motion.shown.empty()) forms[0].push_back(fileOf(motion.shown) + suffix);
    }
    // The animation is cut off before the folder, as it may hold a slash itself: "/data/a.glb#x/y"
    // gives "a.glb#x/y", where FileName of the whole name would give "y".
    forms[1] = {chosen ? fileName + suffix : FileName(motion.name)};
    if (!a.empty()) forms[1].push_back(fileName + suffix);
    forms[2] = {fileName};
    forms[3] = {ShortName(file)};
    if (!a.empty()) forms[4] = {a};
    return forms;
}

// Levenshtein distance in bytes, kept in a single row: after pass i, row[j] is the distance from
// the first i bytes of `a` to the first j of `b`. Swapped letters cost two, so "wlak" to "walk" is
// 2.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Still the value of the previous pass; saved before the overwrite because the next
            // column needs it as its diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string FileName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string ShortName(std::string_view path) {
    const std::string file = FileName(path);
    std::string_view name = file;
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0 && name.find_first_of(" \t", dot) == std::string_view::npos)
        name = name.substr(0, dot);
    return std::string(name);
}

std::vector<int> MatchName(std::string_view wanted, const MotionNames& names) {
    std::vector<std::array<std::vector<std::string>, kSteps>> forms(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i]) forms[i] = Forms(*names[i]);
    const std::string lower = Lower(wanted);
    std::vector<int> found;
    // Steps 0 to 4 compare exactly and 5 to 9 repeat them folded, so step 7 is list 2 without
    // case. `found` is tested only between steps: a step collects all its entries, in index order
    // and each once.
    for (int step = 0; step < 2 * kSteps && found.empty(); ++step) {
        const bool folded = step >= kSteps;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!names[i]) continue;
            const auto& candidates = forms[i][static_cast<std::size_t>(step % kSteps)];
            if (std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
                    return folded ? Lower(candidate) == lower : candidate == wanted;
                }))
                found.push_back(static_cast<int>(i));
        }
    }
    return found;
}

std::optional<std::size_t> Nearness(std::string_view wanted, std::string_view candidate) {
    const std::string key = Lower(wanted), folded = Lower(candidate);
    std::size_t distance = EditDistance(key, folded);
    // One name inside the other counts as 1 however much longer it is, while equal names keep
    // their 0. An empty key is left out, since it would be found in everything.
    if (!key.empty() && (folded.find(key) != std::string::npos || key.find(folded) != std::string::npos))
        distance = std::min<std::size_t>(distance, 1);
    // The limit grows with the key: 2 up to 8 bytes, 3 from 9, 4 from 12.
    if (distance > std::max<std::size_t>(2, key.size() / 3)) return std::nullopt;
    return distance;
}

namespace {

std::vector<std::string> Nearest(std::vector<std::pair<std::size_t, std::string>> scored, std::size_t max) {
    // Stable, so equal distances keep the order of the input; of repeated names the nearest comes
    // first and is the one kept.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [distance, candidate] : scored)
        if (out.size() < max && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    return out;
}

}  // namespace

std::vector<std::string> NearNames(std::string_view wanted, const std::vector<std::string>& candidates,
                                   std::size_t max) {
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (const std::string& candidate : candidates)
        if (const std::optional<std::size_t> distance = Nearness(wanted, candidate))
            scored.emplace_back(*distance, candidate);
    return Nearest(std::move(scored), max);
}

std::vector<std::string> NearMotionNames(std::string_view wanted, const MotionNames& names, std::size_t max) {
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (const auto& motion : names) {
        if (!motion) continue;
        const auto forms = Forms(*motion);
        // The forms a user types, in the order a tie prefers them.
        std::optional<std::pair<std::size_t, std::string>> best;
        for (const std::string& form : {forms[3].front(), motion->animation, forms[2].front(), motion->Shown()}) {
            // Nearness would find an empty form inside any key that is not empty and score it 1.
            if (form.empty()) continue;
            const std::optional<std::size_t> distance = Nearness(wanted, form);
            if (distance && (!best || *distance < best->first)) best.emplace(*distance, form);
        }
        if (best) scored.push_back(*best);
    }
    return Nearest(std::move(scored), max);
}

std::string ListIndices(const std::vector<int>& indices) {
    std::string list;
    for (std::size_t i = 0; i < indices.size(); ++i)
        list += (i ? (i + 1 == indices.size() ? " and " : ", ") : "") + std::to_string(indices[i]);
    return list;
}

std::string NameInFolder(const std::string& name, const std::string& folder) {
    if (folder.empty() || name.size() <= folder.size() + 1) return name;
    const bool root = folder == "/";
    // The slash ends the folder's name, so "/data2/walk.x" is not taken as inside "/data".
    const std::string prefix = root ? folder : folder + "/";
    if (name.compare(0, prefix.size(), prefix) != 0) return name;
    return name.substr(prefix.size());
}

}  // namespace velmora::play
