// Editing (bank_ops.h): motions, masks, groups and combiners.
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/scene/unknown_channel.h"
#include "tools/velmora/bank_detail.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/play/names.h"

namespace velmora::bank {

using namespace detail;

namespace {

bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<MotionSet*> Motions(Zyn_Kinebank& library) {
    std::vector<MotionSet*> out;
    for (int i = 0; i < library.GetMotionCount(); ++i) out.push_back(library.GetMotion(i));
    return out;
}

// The entry that changed between two snapshots of the motion list, or -1.
int ChangedEntry(const std::vector<MotionSet*>& before, const std::vector<MotionSet*>& after) {
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] && (i >= before.size() || before[i] != after[i])) return static_cast<int>(i);
    return -1;
}

std::string MaskLabel(Zyn_Kinebank& library, int index) {
    DummySet* mask = library.GetDummySet(index);
    const char* name = mask ? mask->GetName() : nullptr;
    return "mask " + std::to_string(index) + (name ? " " + Quote(name) : std::string());
}

void RequireReference(Zyn_Kinebank& library) {
    if (!library.GetReferenceSetInterpolateSet())
        throw BankError("the library has no reference set (make the scene with 'velmora bank new --reference')");
}

FileMotionSet* RequireFileMotion(Zyn_Kinebank& library, int index, const char* what) {
    MotionSet* motion = RequireMotion(library, index);
    const MotionKind kind = ReadRecord(motion).kind;
    if (kind != MotionKind::File)
        throw BankError(MotionLabel(library, index) + " is a " + KindName(kind) + " motion; " + what +
                            " needs a motion read from an X file",
                        kExitRefused);
    // The kind was read from the record the set itself wrote.
    return static_cast<FileMotionSet*>(motion);
}

// A motion read from standard input keeps no file to reload from.
void MarkFromStdin(MotionSet* motion) {
    static_cast<FileMotionSet*>(motion)->SetFileInfo("", 0, 0);
    motion->SetName("stdin");
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

bool HasGlob(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

// An index as it is; else the one entry named `what`, or failing that the one
// whose name `loosely` accepts.
int Pick(const std::string& what, const char* kind, int count, const std::function<const char*(int)>& nameOf,
         const std::function<bool(const std::string& name)>& loosely) {
    if (IsNumber(what)) return std::stoi(what);
    std::vector<int> exact, loose;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = nameOf(i);
        if (!name) continue;
        names.push_back(Quote(name));
        if (name == what) exact.push_back(i);
        if (loosely(name)) loose.push_back(i);
    }
    const std::vector<int>& found = exact.empty() ? loose : exact;
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw BankError(std::string("no ") + kind + " named " + Quote(what) + "; the library holds " +
                        (names.empty() ? std::string("none") : Join(names, ", ")));
    std::vector<std::string> which;
    for (int i : found) which.push_back(std::to_string(i));
    throw BankError(Quote(what) + " names " + kind + "s " + Join(which, ", ") + "; give the index");
}

}  // namespace

int FindMotion(Zyn_Kinebank& library, const std::string& what) {
    const std::string& folder = SceneFolder();
    if (IsNumber(what)) return std::stoi(what);
    // The rule `velmora play` names motions by, too.
    std::vector<std::optional<std::string>> names;
    std::vector<std::string> shown;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        const char* name = motion ? motion->GetName() : nullptr;
        names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
        if (name) shown.push_back(Quote(play::NameInFolder(name, folder)));
    }
    const std::vector<int> found = play::MatchName(what, names);
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw BankError("no motion named " + Quote(what) + "; the library holds " +
                        (shown.empty() ? std::string("none") : Join(shown, ", ")));
    std::vector<std::string> which;
    for (int i : found)
        which.push_back(std::to_string(i) + " " +
                        Quote(play::NameInFolder(*names[static_cast<std::size_t>(i)], folder)));
    throw BankError(Quote(what) + " names motions " + Join(which, ", ") + "; give the index");
}

int FindMask(Zyn_Kinebank& library, const std::string& what) {
    return Pick(
        what, "mask", library.GetDummySetCount(),
        [&](int i) { return library.GetDummySet(i) ? library.GetDummySet(i)->GetName() : nullptr; },
        [&](const std::string& name) { return Lower(name) == Lower(what); });
}

AddResult AddMotion(Zyn_Kinebank& library, const InputFile& file, int replaceIndex, Recorder& recorder,
                    const std::optional<std::string>& retarget) {
    RequireReference(library);
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= library.GetMotionCount()))
        throw BankError("--replace " + std::to_string(replaceIndex) +
                        ": there is no such motion entry (the library has " + std::to_string(library.GetMotionCount()) +
                        ")");
    AddResult result;
    result.label = file.Label();
    recorder.Clear();
    const std::vector<MotionSet*> before = Motions(library);
    const bool added = retarget ? library.AddNewMotionFromXFileRetargeted(file.Path(), replaceIndex, retarget->c_str())
                                : library.AddNewMotionFromXFile(file.Path(), replaceIndex);
    if (added) {
        result.read = result.fits = true;
        result.index = replaceIndex >= 0 ? replaceIndex : ChangedEntry(before, Motions(library));
        MotionSet* motion = library.GetMotion(result.index);
        if (motion && file.FromStdin()) MarkFromStdin(motion);
        if (motion) result.frames = motion->length;
        result.namesAccepted = recorder.yesAnswers > 0;
    } else {
        // The library shows its "could not be imported" box only for a motion it read.
        result.read = recorder.refused;
    }
    result.messages = recorder.lines;
    return result;
}

int AddSubset(Zyn_Kinebank& library, int source, int startFrame, int endFrame) {
    MotionSet* motion = RequireFileMotion(library, source, "a subset");
    if (startFrame < 0 || endFrame <= startFrame || static_cast<float>(endFrame) > motion->length)
        throw BankError(
            "frames " + std::to_string(startFrame) + " to " + std::to_string(endFrame) + " are not a range of " +
                MotionLabel(library, source) + " (frames 0 to " +
                [&] {
                    std::ostringstream text;
                    text << motion->length;
                    return text.str();
                }() +
                ")",
            kExitRefused);
    const std::vector<MotionSet*> before = Motions(library);
    if (!library.AddNewSubsetMotion(source, startFrame, endFrame))
        throw BankError("the library refused the subset of " + MotionLabel(library, source));
    return ChangedEntry(before, Motions(library));
}

LinkResult AddLink(Scene& scene, Zyn_Kinebank& library, const InputFile& file, Recorder& recorder) {
    RequireReference(library);
    EngineInterface* engine = scene.GetEngine();
    recorder.Clear();
    kinebank::XFileImport import(engine);
    Orn_Channel* found = nullptr;
    if (!import.HasImporter() || !import.Import(file.Path()) ||
        !(found = import.Find(dx8::kMatrixInterpolateSetType, true)) || import.AnimationCount() == 0)
        throw BankError(file.Label() +
                        ": cannot be linked: " + recorder.Why("it holds no animation to take an interpolate set from"));
    Orn_Channel* set = scene.CreateChannel(dx8::kMatrixInterpolateSetType);
    if (!set) throw BankError("the engine made no matrix interpolate set");
    OrnFileSaver saver;
    saver.OpenMemory();
    kinebank::CopyThroughMemory(found, set, saver, engine);
    set->SetChannelName(file.FromStdin() ? "stdin" : std::filesystem::path(file.Label()).stem().c_str());
    // A linked channel is read as it is, so it has to fit the skeleton as an
    // imported motion has to.
    if (!library.InterpolateSetFitsToReferenceSet(static_cast<Zyn_DX8_MatrixInterpolateSet*>(set))) {
        scene.RemoveChannel(set);
        throw BankError(file.Label() + ": its interpolate set does not fit the reference set; nothing was linked",
                        kExitRefused);
    }
    if (!library.SetChild(set, 0, -1)) {
        scene.RemoveChannel(set);
        throw BankError("the library's \"Motion Sets\" link refused the interpolate set");
    }
    LinkResult result;
    result.namesAccepted = recorder.yesAnswers > 0;
    for (int i = 0; i < library.GetChildCount() && library.GetChild(i) != set; ++i)
        if (library.GetChildLink(i) == 0) ++result.linkPosition;
    ++result.linkPosition;
    const std::vector<MotionSet*> before = Motions(library);
    library.AddNewMotionFromChild(result.linkPosition, -1);
    result.index = ChangedEntry(before, Motions(library));
    return result;
}

void Reload(Zyn_Kinebank& library, int index, const InputFile* file, Recorder& recorder) {
    FileMotionSet* motion = RequireFileMotion(library, index, "a reload");
    const std::string own = ReadRecord(motion).file;
    if (!file && own.empty())
        throw BankError(MotionLabel(library, index) +
                        " keeps no file name (it was read from standard input); "
                        "name the file to reload it from");
    const std::string path = file ? file->Path() : own;
    const std::string label = file ? file->Label() : own;
    recorder.Clear();
    Zyn_DX8_MatrixInterpolateSet* old = motion->GetInterpolateSet();
    library.ReloadMotionFromXFile(path.c_str(), index);
    // A successful reload replaces the interpolate set; a failed one keeps it.
    if (motion->GetInterpolateSet() == old)
        throw BankError(label + ": cannot reload " + MotionLabel(library, index) + ": " +
                        recorder.Why("the file holds no animation"));
    if (file && file->FromStdin()) MarkFromStdin(motion);
    if (!library.MotionFitsToReferenceSet(motion))
        throw BankError(label + ": the reloaded " + MotionLabel(library, index) +
                            " does not fit the reference set; nothing was written",
                        kExitRefused);
}

std::vector<int> Update(Zyn_Kinebank& library, Recorder& recorder) {
    recorder.Clear();
    // File motions only: a subset reads its source's interpolate set.
    std::vector<Zyn_DX8_MatrixInterpolateSet*> before;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        before.push_back(motion && ReadRecord(motion).kind == MotionKind::File ? motion->GetInterpolateSet() : nullptr);
    }
    library.UpdateXFileMotions();
    std::vector<int> reloaded;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        Zyn_DX8_MatrixInterpolateSet* was = before[static_cast<std::size_t>(i)];
        if (!motion || !was || motion->GetInterpolateSet() == was) continue;
        reloaded.push_back(i);
        if (!library.MotionFitsToReferenceSet(motion))
            throw BankError("the reloaded " + MotionLabel(library, i) +
                                " does not fit the reference set any more; nothing was written",
                            kExitRefused);
    }
    return reloaded;
}

void SetLoop(Zyn_Kinebank& library, int index, std::optional<std::pair<float, float>> range) {
    MotionSet* motion = RequireMotion(library, index);
    if (!range) {
        motion->loopStartPosition = motion->loopEndPosition = -1.0f;
        return;
    }
    const auto [start, end] = *range;
    // -1 means "not set" to the blender, so no negative frame is taken.
    const bool inside = !motion->HasLength() || end <= motion->length;
    if (!(start >= 0.0f) || !(end > start) || !inside) {
        std::ostringstream text;
        text << "loop " << start << " to " << end << " is not a range of frames of " << MotionLabel(library, index);
        if (motion->HasLength()) text << " (frames 0 to " << motion->length << ")";
        throw BankError(text.str(), kExitRefused);
    }
    motion->loopStartPosition = start;
    motion->loopEndPosition = end;
}

std::vector<std::string> NearMatches(const std::string& name, const std::vector<std::string>& candidates,
                                     std::size_t max) {
    const std::string key = Lower(name);
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (const auto& candidate : candidates) {
        const std::string folded = Lower(candidate);
        std::size_t distance = EditDistance(key, folded);
        // A name that holds the other (Spine in UpperSpine) is close whatever its length.
        if (!key.empty() && (folded.find(key) != std::string::npos || key.find(folded) != std::string::npos))
            distance = std::min<std::size_t>(distance, 1);
        if (distance <= std::max<std::size_t>(2, key.size() / 3)) scored.emplace_back(distance, candidate);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [distance, candidate] : scored)
        if (out.size() < max && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    return out;
}

MaskResult MakeMask(Zyn_Kinebank& library, const MaskSpec& spec) {
    RequireReference(library);
    if (spec.name.empty()) throw BankError("a mask needs a name", kExitRefused);
    const std::vector<Bone> bones = Bones(library);
    std::vector<std::string> names;
    for (const Bone& bone : bones) names.push_back(bone.name);

    auto unknown = [&](const std::string& what, const std::string& option) {
        const auto near = NearMatches(what, names);
        std::string text = option + " " + Quote(what) + ": no bone of the reference set has this name";
        if (!near.empty()) {
            std::vector<std::string> quoted;
            for (const auto& n : near) quoted.push_back(Quote(n));
            text += "; did you mean " + Join(quoted, ", ") + "?";
        }
        return BankError(text, kExitRefused);
    };
    // The bones a pattern names; a plain name is compared like the
    // reference set compares names (ASCII case folded).
    auto matching = [&](const std::string& pattern, const std::string& option) {
        std::vector<int> out;
        for (const Bone& bone : bones)
            if (HasGlob(pattern) ? fnmatch(pattern.c_str(), bone.name.c_str(), FNM_CASEFOLD) == 0
                                 : Lower(bone.name) == Lower(pattern))
                out.push_back(bone.index);
        if (out.empty()) {
            if (!HasGlob(pattern)) throw unknown(pattern, option);
            throw BankError(option + " " + Quote(pattern) + ": the pattern matches no bone of the reference set",
                            kExitRefused);
        }
        return out;
    };

    const bool named = !spec.bones.empty() || !spec.subtrees.empty();
    std::vector<bool> on(bones.size(), !named);
    for (const auto& pattern : spec.bones)
        for (int b : matching(pattern, "--bones")) on[static_cast<std::size_t>(b)] = true;
    for (const auto& root : spec.subtrees) {
        if (HasGlob(root))
            throw BankError("--subtree " + Quote(root) + ": give a bone name, not a pattern", kExitRefused);
        for (int r : matching(root, "--subtree"))
            for (const Bone& bone : bones) {
                // Parents come before their children; walk up from each bone.
                int at = bone.index;
                for (std::size_t steps = 0; at >= 0 && at != r && steps <= bones.size(); ++steps)
                    at = bones[static_cast<std::size_t>(at)].parent;
                if (at == r) on[static_cast<std::size_t>(bone.index)] = true;
            }
    }
    for (const auto& pattern : spec.off)
        for (int b : matching(pattern, "--off")) on[static_cast<std::size_t>(b)] = false;

    MaskResult result{-1, false, 0, static_cast<int>(bones.size())};
    for (int i = 0; i < library.GetDummySetCount(); ++i)
        if (DummySet* mask = library.GetDummySet(i); mask && mask->GetName() && spec.name == mask->GetName()) {
            result.index = i;
            result.updated = true;
        }
    if (result.index < 0) {
        library.AddDummySet(spec.name.c_str());
        result.index = library.GetDummySetCount() - 1;
    }
    DummySet* mask = library.GetDummySet(result.index);
    if (!mask || mask->GetMatrixCount() != static_cast<int>(bones.size()))
        throw BankError(MaskLabel(library, result.index) + " does not have one flag per bone of the reference set");
    for (std::size_t b = 0; b < bones.size(); ++b) {
        mask->SetMatrixActive(static_cast<int>(b), on[b]);
        result.on += on[b] ? 1 : 0;
    }
    return result;
}

int AddGroup(Zyn_Kinebank& library, int motion, int mask, bool loop, int priority) {
    RequireMotion(library, motion);
    if (!library.GetDummySet(mask))
        throw BankError("there is no mask " + std::to_string(mask) + " (the library has " +
                        std::to_string(library.GetDummySetCount()) + ")");
    std::vector<MotionDummyGroup*> before;
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) before.push_back(library.GetMotionDummyGroup(i));
    if (!library.AddNewMotionDummyGroup(motion, mask)) throw BankError("the library refused the group");
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        if (group && (i >= static_cast<int>(before.size()) || before[static_cast<std::size_t>(i)] != group)) {
            group->SetLooping(loop);
            group->priority = priority;
            return i;
        }
    }
    throw BankError("the new group is not in the library");
}

std::vector<std::string> Remove(Zyn_Kinebank& library, Entry entry, int index) {
    std::vector<std::string> said;
    switch (entry) {
        case Entry::Motion: {
            const std::string label = MotionLabel(library, index);
            RequireMotion(library, index);
            std::vector<std::string> released;
            for (int g = 0; g < library.GetMotionDummyGroupCount(); ++g)
                if (MotionDummyGroup* group = library.GetMotionDummyGroup(g); group && group->GetMotionIndex() == index)
                    released.push_back(std::to_string(g));
            std::vector<std::string> dependants;
            for (int i = 0; i < library.GetMotionCount(); ++i)
                if (MotionSet* other = library.GetMotion(i);
                    other && i != index && ReadRecord(other).kind == MotionKind::Subset &&
                    static_cast<SubsetMotionSet*>(other)->GetSourceMotionIndex() == index)
                    dependants.push_back(std::to_string(i));
            library.RemoveMotion(index);
            said.push_back(label + " removed; its entry stays empty, so the other motions keep their indices");
            said.push_back(released.empty() ? "no group played it"
                                            : "released the groups that played it: " + Join(released, ", ") +
                                                  " (their entries stay empty)");
            if (!dependants.empty())
                said.push_back("subset motions " + Join(dependants, ", ") +
                               " cut from it now find no source and yield the rest pose");
            break;
        }
        case Entry::Mask: {
            if (!library.GetDummySet(index))
                throw BankError("there is no mask " + std::to_string(index) + " (the library has " +
                                std::to_string(library.GetDummySetCount()) + ")");
            const std::string label = MaskLabel(library, index);
            const int count = library.GetDummySetCount();
            library.RemoveDummySet(index);
            said.push_back(label + " removed; the masks after it moved down one index");
            for (int g = 0; g < library.GetMotionDummyGroupCount(); ++g) {
                MotionDummyGroup* group = library.GetMotionDummyGroup(g);
                const int used = group ? group->GetDummySetIndex() : -1;
                if (used < index || used >= count) continue;
                // Groups keep the number they store; say what it names now.
                said.push_back("group " + std::to_string(g) + " still refers to mask " + std::to_string(used) +
                               ", which is now " +
                               (library.GetDummySet(used) ? MaskLabel(library, used) : std::string("no mask")));
            }
            break;
        }
        case Entry::Group:
            if (!library.GetMotionDummyGroup(index))
                throw BankError("there is no group " + std::to_string(index) + " (the library has " +
                                std::to_string(library.GetMotionDummyGroupCount()) + " group entries)");
            library.RemoveMotionDummyGroup(index);
            said.push_back("group " + std::to_string(index) +
                           " removed; its entry stays empty, so the other groups keep their indices");
            break;
    }
    return said;
}

// ---------------------------------------------------------------- combiners

Zyn_Kinebank* AddCombiner(Scene& scene, const std::string& name, const std::vector<std::string>& libraries,
                          const std::string& sceneLabel) {
    if (name.empty()) throw BankError("a combiner needs a name", kExitRefused);
    RequireFreeName(scene, name, sceneLabel);
    std::vector<Orn_Channel*> linked;
    for (const std::string& wanted : libraries) {
        std::vector<Orn_Channel*> found;
        std::vector<std::string> names;
        for (Orn_Channel* channel : scene.GetChannels()) {
            if (!IsAnyLibrary(channel)) continue;
            names.push_back(Quote(channel->GetChannelName()));
            if (wanted == channel->GetChannelName()) found.push_back(channel);
        }
        if (found.empty())
            throw BankError(
                sceneLabel + ": no library named " + Quote(wanted) +
                (names.empty() ? std::string("; the scene holds none") : "; the scene holds " + Join(names, ", ")));
        if (found.size() > 1)
            throw BankError(sceneLabel + ": " + std::to_string(found.size()) + " libraries are named " + Quote(wanted) +
                            "; a combiner names its libraries by name");
        if (auto* unknown = dynamic_cast<UnknownChannel*>(found.front()))
            throw BankError(sceneLabel + ": the library " + Quote(wanted) +
                            " could not be read: " + unknown->GetReason());
        linked.push_back(found.front());
    }
    LoadKinefuse(*scene.GetEngine());
    auto* combiner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    if (!combiner) throw BankError("the engine made no Kinefuse channel");
    combiner->SetChannelName(name.c_str());
    for (Orn_Channel* library : linked)
        if (!combiner->SetChild(library, 0, -1))
            throw BankError(sceneLabel + ": " + Quote(library->GetChannelName()) + " cannot be linked to the combiner");
    return combiner;
}

}  // namespace velmora::bank
