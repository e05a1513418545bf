// Editing (bank_ops.h): motions, masks, groups and combiners.
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "channels/kinebank/records.h"
#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/scene/unknown_channel.h"
#include "host/stream/record.h"
#include "host/stream/stream.h"
#include "host/ximport/formats.h"
#include "host/ximport/onto.h"
#include "host/ximport/source.h"
#include "tools/velmora/bank_detail.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/play/names.h"
#include "tools/velmora/play/rig.h"

namespace velmora::bank {

using namespace detail;

namespace {

// True for one to nine ASCII digits. The limit keeps the callers' std::stoi in range, since
// 999999999 still fits an int while ten digits might not. A sign, a space or an empty text makes
// it a name, so "-1" is looked up as a name and not taken as an index.
bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes a snapshot of the entry pointers, position by position, with null for an empty entry. It
// owns nothing; ChangedEntry compares two of them by address to find where the library put a new
// motion.
std::vector<MotionSet*> Motions(Zyn_Kinebank& library) {
    std::vector<MotionSet*> out;
    for (int i = 0; i < library.GetMotionCount(); ++i) out.push_back(library.GetMotion(i));
    return out;
}

// The entry that changed between two snapshots of the motion list, or -1.
int ChangedEntry(const std::vector<MotionSet*>& before, const std::vector<MotionSet*>& after) {
    // An entry counts when it holds a motion now and is either past the old end or had another
    // pointer before. With {A, null, C} before and {A, B, C} after the answer is 1; an entry that
    // became empty is passed over.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] && (i >= before.size() || before[i] != after[i])) return static_cast<int>(i);
    return -1;
}

// Copes with an index that has no mask or a mask without a name by giving the number alone, so
// error messages can use it for an index that was not checked.
std::string MaskLabel(Zyn_Kinebank& library, int index) {
    DummySet* mask = library.GetDummySet(index);
    const char* name = mask ? mask->GetName() : nullptr;
    return "mask " + std::to_string(index) + (name ? " " + Quote(name) : std::string());
}

// Called before work that needs the reference set's bones, so that the user reads how to get one
// instead of a later import or mask error.
void RequireReference(Zyn_Kinebank& library) {
    if (!library.GetReferenceSetInterpolateSet())
        throw BankError("the library has no reference set (make the scene with 'velmora bank new --reference')");
}

// Checks the kind before the cast. `what` names the operation for the message, such as "a subset";
// a missing entry is already thrown by RequireMotion.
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
    // The empty path is what Reload later sees as "keeps no file name", which makes it ask for a
    // file. The cast is unchecked, so callers pass file motions: a fresh import, or one that went
    // through RequireFileMotion.
    static_cast<FileMotionSet*>(motion)->SetFileInfo("", 0, 0);
    motion->SetName("stdin");
}

// Tells a pattern from a plain name in mask options: "Arm*" goes to fnmatch, while "Arm" is
// compared as a whole name.
bool HasGlob(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

// An index as it is; else the one entry named `what`, or failing that the one
// whose name `loosely` accepts.
int Pick(const std::string& what, const char* kind, int count, const std::function<const char*(int)>& nameOf,
         const std::function<bool(const std::string& name)>& loosely) {
    // A number is returned without a look at `count`, so the caller has to check that the entry
    // exists. It also wins over names: an entry named "12" cannot be picked by that name.
    if (IsNumber(what)) return std::stoi(what);
    std::vector<int> exact, loose;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = nameOf(i);
        // Empty and unnamed entries can be reached by index alone, and they are left out of the
        // list in the error message too.
        if (!name) continue;
        names.push_back(Quote(name));
        if (name == what) exact.push_back(i);
        if (loosely(name)) loose.push_back(i);
    }
    // Loose matches count only when no exact one exists. With "Arm" and "arm" in the library,
    // asking for "arm" gives the second, while "ARM" matches both loosely and is refused as
    // ambiguous.
    const std::vector<int>& found = exact.empty() ? loose : exact;
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw BankError(std::string("no ") + kind + " named " + Quote(what) + "; the library holds " +
                        (names.empty() ? std::string("none") : Join(names, ", ")));
    std::vector<std::string> which;
    for (int i : found) which.push_back(std::to_string(i));
    throw BankError(Quote(what) + " names " + kind + "s " + Join(which, ", ") + "; give the index");
}

// The bones of the motion a file makes, as the library imports it: the
// chosen animation's tracks (one per frame, or per animated frame of an X
// file without frames), or the skeleton of a file without animation. None
// when the file cannot be read.
std::optional<std::vector<std::string>> MotionBones(const ximport::MotionSource& source) {
    // Reads the file again by itself, apart from the library's import, because a refused motion
    // leaves nothing in the library to take bone names from.
    Result<ximport::Character> read = ximport::ReadCharacter(source.file);
    if (!read) return std::nullopt;
    ximport::Character& character = read.value;
    // Has to come before ChosenAnimation: it is what gives a file without animation, a bare
    // skeleton, something to choose.
    ximport::AddPoseAnimation(character, source);
    std::size_t chosen = 0;
    if (!ximport::ChosenAnimation(character, source, chosen)) return std::nullopt;
    std::vector<std::string> names;
    for (const dx8::MatrixTrack& track : character.animations[chosen].tracks) names.push_back(track.name);
    return names;
}

// Quoted names, at most `most` of them and how many more.
std::string FewNames(const std::vector<std::string>& names, std::size_t most = 6) {
    // With eight names and the default limit the text is six quoted names followed by " and 2
    // more".
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) shown.push_back(Quote(names[i]));
    std::string text = Join(shown, ", ");
    if (names.size() > most) text += " and " + std::to_string(names.size() - most) + " more";
    return text;
}

// What the tool says after the library refused a motion that does not fit:
// the bones that differ from the reference set's (compared as the reference
// set compares them, ASCII case folded) and the options that take it.
std::vector<std::string> FitAdvice(const std::vector<std::string>& reference, const std::vector<std::string>& motion) {
    const std::string retarget =
        "--retarget converts it onto the reference set's skeleton, its bones matched by their humanoid role";
    std::vector<std::string> out;
    // With equal counts the bones are paired by index, as accepting the motion would pair them.
    // With unequal counts there is no such pairing, so the code further down compares the names as
    // sets.
    if (reference.size() == motion.size()) {
        std::vector<std::string> pairs;
        for (std::size_t i = 0; i < motion.size(); ++i)
            if (Lower(reference[i]) != Lower(motion[i]))
                pairs.push_back("bone " + std::to_string(i) + " is " + Quote(reference[i]) + " in the reference set, " +
                                Quote(motion[i]) + " in the motion");
        // If the names agree at each index, the names are not why the motion was refused, so no
        // advice is given.
        if (pairs.empty()) return out;
        // Keeps a wholly different skeleton from flooding the output: nine differing bones give
        // six lines and then "and 3 more bones differ".
        constexpr std::size_t kMost = 6;
        for (std::size_t i = 0; i < pairs.size() && i < kMost; ++i) out.push_back(pairs[i]);
        if (pairs.size() > kMost) out.push_back("and " + std::to_string(pairs.size() - kMost) + " more bones differ");
        out.push_back("--yes takes it with these names (each of its bones plays the reference bone of its index); " +
                      retarget);
        return out;
    }
    // Gives the entries of `names` that occur nowhere in `from`, ASCII case folded and whatever
    // their position. Calling it both ways round separates the motion's extra bones from those it
    // lacks.
    auto missingFrom = [](const std::vector<std::string>& names, const std::vector<std::string>& from) {
        std::vector<std::string> missing;
        for (const auto& name : names)
            if (std::none_of(from.begin(), from.end(), [&](const std::string& n) { return Lower(n) == Lower(name); }))
                missing.push_back(name);
        return missing;
    };
    const std::vector<std::string> extra = missingFrom(motion, reference), lacking = missingFrom(reference, motion);
    auto bones = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " bone" : " bones"); };
    out.push_back("the motion has " + bones(motion.size()) + ", the reference set " + bones(reference.size()));
    if (!extra.empty()) out.push_back("not in the reference set: " + FewNames(extra));
    if (!lacking.empty()) out.push_back("missing from the motion: " + FewNames(lacking));
    // Reached when the counts differ though neither side has a name the other lacks. A motion with
    // Hip, hip and Leg against a reference of Hip and Leg is such a case: three bones to two, with
    // a repeated name.
    if (extra.empty() && lacking.empty()) out.push_back("the same names, some of them more than once");
    out.push_back(retarget + " (--yes cannot take it: a motion needs as many bones as the reference set)");
    return out;
}

}  // namespace

// Turns what the user typed into an index. A number passes through unchecked, so callers still
// need RequireMotion or a check of their own; a name has to match exactly one motion, or the error
// lists the candidates.
int FindMotion(Zyn_Kinebank& library, const std::string& what) {
    if (IsNumber(what)) return std::stoi(what);
    // The rule `velmora play` names motions by, too.
    const play::MotionNames names = play::MotionNamesOf(library, SceneFolder());
    const std::vector<int> found = play::MatchName(what, names);
    if (found.size() == 1) return found.front();
    if (found.empty()) {
        // Gathers the names the library holds and, apart from them, those close to what was typed.
        // Entries without a name are skipped.
        std::vector<std::string> shown, near;
        for (const auto& name : names)
            if (name) shown.push_back(Quote(name->Shown()));
        for (const std::string& name : play::NearMotionNames(what, names)) near.push_back(Quote(name));
        throw BankError("no motion named " + Quote(what) + "; the library holds " +
                        (shown.empty() ? std::string("none") : Join(shown, ", ")) +
                        (near.empty() ? std::string() : "; did you mean " + Join(near, " or ") + "?"));
    }
    std::vector<std::string> which;
    // The matches are positions in `names`, which are also the motion indices, so the number
    // printed here is what the user can type to settle the choice.
    for (int i : found) which.push_back(std::to_string(i) + " " + Quote(names[static_cast<std::size_t>(i)]->Shown()));
    throw BankError(Quote(what) + " names motions " + Join(which, ", ") + "; give the index");
}

// A mask's exact name goes first, then a match that ignores ASCII case. As with motions, a number
// comes back without a range check.
int FindMask(Zyn_Kinebank& library, const std::string& what) {
    return Pick(
        what, "mask", library.GetDummySetCount(),
        [&](int i) { return library.GetDummySet(i) ? library.GetDummySet(i)->GetName() : nullptr; },
        [&](const std::string& name) { return Lower(name) == Lower(what); });
}

// Imports one file and reports how it went. A motion the library does not take is returned as a
// result and not thrown, so a caller can go through several files and then let RequireAllAdded
// decide; a bad `replaceIndex` or a missing reference set does throw.
AddResult AddMotion(Zyn_Kinebank& library, const InputFile& file, int replaceIndex, Recorder& recorder,
                    const std::optional<std::string>& retarget, const std::optional<CompressionRequest>& compress) {
    RequireReference(library);
    // -1 asks for a new entry. Other values have to be existing positions: with three motions 0 to
    // 2 pass, while 3 and -2 are refused.
    if (replaceIndex != -1 && (replaceIndex < 0 || replaceIndex >= library.GetMotionCount()))
        throw BankError("--replace " + std::to_string(replaceIndex) +
                        ": there is no such motion entry (the library has " + std::to_string(library.GetMotionCount()) +
                        ")");
    AddResult result;
    result.label = file.Label();
    // The recorder gathers lines, yes answers and the refusal. Clearing it here ties all that is
    // read from it below to this file and not to the one before.
    recorder.Clear();
    const std::vector<MotionSet*> before = Motions(library);
    // The retarget value has three states: absent means a plain import, an empty string an
    // automatic bone match, and other text the path of a bone map. Test whether it is present, not
    // whether it is empty.
    const bool added = retarget ? library.AddNewMotionFromXFileRetargeted(file.Path(), replaceIndex, retarget->c_str())
                                : library.AddNewMotionFromXFile(file.Path(), replaceIndex);
    if (added) {
        result.read = result.fits = true;
        // A replaced motion stays at the index asked for. For a new one the snapshots are
        // compared, because the library may have filled an entry that was empty.
        result.index = replaceIndex >= 0 ? replaceIndex : ChangedEntry(before, Motions(library));
        MotionSet* motion = library.GetMotion(result.index);
        if (motion && file.FromStdin()) MarkFromStdin(motion);
        if (motion) result.frames = motion->length;
        if (motion && compress) {
            // The units are the ones asked for or, failing that, assumed from the source and from
            // whether the motion was retargeted; the tolerance is worked out from them.
            const LengthUnit units = compress->units.value_or(AssumedUnits(file.Source(), retarget.has_value()));
            result.compression = CompressMotion(*motion, CompressionFor(compress->tolerance, units));
        }
        // A yes answer means the library asked about the bone names during this import and was
        // told to go on, so the caller can mention it.
        result.namesAccepted = recorder.yesAnswers > 0;
    } else {
        // The library shows its "could not be imported" box only for a motion it read.
        result.read = recorder.refused;
    }
    result.messages = recorder.lines;
    // The pose notice is known by its "notice: " start and its ending, since other text may stand
    // between them. The size test has to come before the subtraction, which would wrap round for a
    // line shorter than the notice.
    const std::string pose = ximport::kPoseNotice;
    for (const std::string& line : recorder.lines)
        if (line.rfind("notice: ", 0) == 0 && line.size() >= pose.size() &&
            line.compare(line.size() - pose.size(), pose.size(), pose) == 0)
            result.pose = true;
    // A retargeted motion has the reference's bones: only a plain one is
    // refused for them.
    if (result.read && !result.fits && !retarget)
        if (const auto bones = MotionBones(file.Source())) {
            // The advice is built for a motion that was read but refused. If the second read of
            // the file fails, the result simply carries no advice.
            std::vector<std::string> reference;
            for (const Bone& bone : Bones(library)) reference.push_back(bone.name);
            result.advice = FitAdvice(reference, *bones);
        }
    return result;
}

// Rewrites the motion in place and returns the compression its record holds afterwards. Only a
// record that starts as a file motion's is accepted; other kinds throw before the motion is
// changed.
kinebank::MotionCompression CompressMotion(MotionSet& motion, const kinebank::MotionCompression& compression) {
    namespace tag = kinebank::tag;
    // The motion is told its tolerance through its record: the same record
    // with the request as its path block's tail (after the path and a
    // retargeting, in place of a tolerance kept before), loaded back into
    // it, which compresses the keys it holds (ximport.h).
    OrnFileSaver saver;
    saver.OpenMemory();
    motion.SaveChannel(saver);
    // A copy of its own, since the loader below reads from this memory and the parts around the
    // path block are later saved out of it.
    const std::vector<std::uint8_t> record(saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize());
    OrnFileLoader in;
    in.SetBuffer(record.data(), static_cast<std::uint32_t>(record.size()), false);
    if (!in.GetInfoIfTag(tag::kFileMotion)) throw BankError("only a file motion can be kept compressed");
    // The tags are taken in the order they stand in the record. The nested motion set record is
    // skipped up to the path size tag, so the reader stands where the path fields begin.
    if (in.GetInfoIfTag(tag::kFileMotionSet))
        kinebank::SkipNestedRecord(in, nullptr,
                                   [](const char next[4]) { return tag::Is(next, tag::kFileMotionPathSize); });
    std::uint32_t pathSize = 0;
    if (in.GetInfoIfTag(tag::kFileMotionPathSize)) velmora::ReadBlockValue(in, pathSize);
    // `at` and `end` bracket the path block, header included. If the block starts at byte 900 and
    // ends at 960 of a 1000 byte record, bytes 0 to 899 and 960 to 999 are kept as they are and
    // just the middle is rewritten.
    const std::uint32_t at = in.GetPosition();
    std::vector<std::uint8_t> block;
    if (!in.GetInfoIfTag(tag::kFileMotionPath) || !velmora::ReadBlock(in, block))
        throw BankError("the motion's record has no path block to keep the tolerance in");
    const std::uint32_t end = in.GetPosition();
    // Cuts the block where a compression tail begins, which keeps the path and a retargeting but
    // drops an older tolerance. Without the cut a second request would be appended behind the
    // first.
    block.resize(kinebank::LoadPathTails(block.data(), block.size(), pathSize, nullptr, nullptr).compressionAt);
    kinebank::MotionCompression request = compression;
    // Marks the tail as a request still to be carried out, even if the caller passes a compression
    // that was already done.
    request.done = false;
    kinebank::SaveCompression(request, block);
    OrnFileSaver patched;
    // The order is fixed: the untouched start, the new path block, the untouched rest. The path
    // size stored in the start stays right because the path itself does not change.
    patched.OpenMemory();
    patched.SaveRaw(record.data(), at);
    patched.SaveChunk(tag::kFileMotionPath, block.data(), static_cast<std::uint32_t>(block.size()));
    patched.SaveRaw(record.data() + end, record.size() - end);
    OrnFileLoader loader;
    loader.SetBuffer(patched.GetBuffer(), patched.GetBufferSize(), false);
    Orn_ChannelGroup context(motion.engineInterface);
    motion.LoadChannel(loader, &context);
    // The record is read back rather than trusting the request, so the caller gets what the motion
    // really keeps; nothing kept is an error.
    std::optional<kinebank::MotionCompression> kept = ReadRecord(&motion).compression;
    if (!kept) throw BankError("the library kept no tolerance for the motion");
    return *kept;
}

// Cuts a range out of a file motion and returns the index of the new entry. The source has to be a
// file motion, so a subset cannot be cut from another subset or from a link motion.
int AddSubset(Zyn_Kinebank& library, int source, int startFrame, int endFrame) {
    MotionSet* motion = RequireFileMotion(library, source, "a subset");
    // The end may equal the length but not pass it. For a motion of length 30, frames 0 to 30 are
    // taken, while 10 to 10 and 10 to 31 are refused.
    if (startFrame < 0 || endFrame <= startFrame || static_cast<float>(endFrame) > motion->length)
        throw BankError(
            "frames " + std::to_string(startFrame) + " to " + std::to_string(endFrame) + " are not a range of " +
                MotionLabel(library, source) + " (frames 0 to " +
                [&] {
                    // The stream prints a whole length as 30, where std::to_string would give
                    // 30.000000.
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

// Puts the file's interpolate set into the scene as a channel, links it to the library and makes a
// motion from the link. Up to the link, each failure after the channel is made removes it again,
// so no stray channel stays in the scene.
LinkResult AddLink(Scene& scene, Zyn_Kinebank& library, const InputFile& file, Recorder& recorder) {
    RequireReference(library);
    EngineInterface* engine = scene.GetEngine();
    recorder.Clear();
    kinebank::XFileImport import(engine);
    Orn_Channel* found = nullptr;
    // The order of these tests matters: the import needs an importer, the search needs an import,
    // and `found` is set on the way. An interpolate set without an animation is refused too.
    if (!import.HasImporter() || !import.Import(file.Source()) ||
        !(found = import.Find(dx8::kMatrixInterpolateSetType, true)) || import.AnimationCount() == 0)
        throw BankError(file.Label() +
                        ": cannot be linked: " + recorder.Why("it holds no animation to take an interpolate set from"));
    // The set is copied into a channel that the scene makes, so the library links to a channel of
    // its own scene and not to one of the import.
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
    // Read after the fit check, so that a yes given to a question asked there is counted as well.
    result.namesAccepted = recorder.yesAnswers > 0;
    // The motion is made from a position within link 0, not from the child index, so children on
    // other links are left out. The loop counts the link 0 children before the new set, and the
    // step after it counts the set itself.
    for (int i = 0; i < library.GetChildCount() && library.GetChild(i) != set; ++i)
        if (library.GetChildLink(i) == 0) ++result.linkPosition;
    ++result.linkPosition;
    const std::vector<MotionSet*> before = Motions(library);
    library.AddNewMotionFromChild(result.linkPosition, -1);
    result.index = ChangedEntry(before, Motions(library));
    return result;
}

// Reads a file motion again, from `file` when given and else from the path in its record. Neither
// the index nor the motion object changes, so groups that play it go on doing so.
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
    // Kept for comparison after the call, because the reload's outcome is judged by whether this
    // pointer changed.
    Zyn_DX8_MatrixInterpolateSet* old = motion->GetInterpolateSet();
    library.ReloadMotionFromXFile(path.c_str(), index);
    // A successful reload replaces the interpolate set; a failed one keeps it.
    if (motion->GetInterpolateSet() == old)
        throw BankError(label + ": cannot reload " + MotionLabel(library, index) + ": " +
                        recorder.Why("the file holds no animation"));
    // Done after success alone, so a failed reload leaves the motion's file name and name as they
    // were.
    if (file && file->FromStdin()) MarkFromStdin(motion);
    // By now the motion in memory already holds the new keys. The throw is what tells the caller
    // not to save the scene; nothing is put back here.
    if (!library.MotionFitsToReferenceSet(motion))
        throw BankError(label + ": the reloaded " + MotionLabel(library, index) +
                            " does not fit the reference set; nothing was written",
                        kExitRefused);
}

// Lets the library reload the file motions it finds out of date and returns the indices of those
// whose interpolate set was replaced. An empty result means none was.
std::vector<int> Update(Zyn_Kinebank& library, Recorder& recorder) {
    recorder.Clear();
    // File motions only: a subset reads its source's interpolate set.
    std::vector<Zyn_DX8_MatrixInterpolateSet*> before;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        // Null marks an entry to ignore later: an empty one, or a motion that is not a file
        // motion. Without it a subset could be reported as reloaded because its source was.
        before.push_back(motion && ReadRecord(motion).kind == MotionKind::File ? motion->GetInterpolateSet() : nullptr);
    }
    library.UpdateXFileMotions();
    std::vector<int> reloaded;
    for (int i = 0; i < library.GetMotionCount(); ++i) {
        MotionSet* motion = library.GetMotion(i);
        // The snapshot is read by motion index, so this relies on the update keeping entries in
        // place.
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

// Sets the loop range, or clears it when `range` is absent. The motion is left alone if the range
// is refused.
void SetLoop(Zyn_Kinebank& library, int index, std::optional<std::pair<float, float>> range) {
    MotionSet* motion = RequireMotion(library, index);
    if (!range) {
        motion->loopStartPosition = motion->loopEndPosition = -1.0f;
        return;
    }
    // The end may lie on the last frame: with length 30, 0 to 30 is taken and 0 to 31 is not. A
    // motion without a length has no upper limit to test against.
    const auto [start, end] = *range;
    // -1 means "not set" to the blender, so no negative frame is taken.
    const bool inside = !motion->HasLength() || end <= motion->length;
    // Written as negations so that NaN is refused too: a comparison with NaN is false, which makes
    // the negated test true.
    if (!(start >= 0.0f) || !(end > start) || !inside) {
        std::ostringstream text;
        text << "loop " << start << " to " << end << " is not a range of frames of " << MotionLabel(library, index);
        if (motion->HasLength()) text << " (frames 0 to " << motion->length << ")";
        throw BankError(text.str(), kExitRefused);
    }
    motion->loopStartPosition = start;
    motion->loopEndPosition = end;
}

// Uses the same nearness rule as `velmora play`, so both tools make the same suggestions.
std::vector<std::string> NearMatches(const std::string& name, const std::vector<std::string>& candidates,
                                     std::size_t max) {
    return play::NearNames(name, candidates, max);
}

// Works out one flag per bone and then creates the mask or overwrites the one of that name. The
// bones are chosen before the library is touched, so a mistyped name leaves it unchanged.
MaskResult MakeMask(Zyn_Kinebank& library, const MaskSpec& spec) {
    RequireReference(library);
    if (spec.name.empty()) throw BankError("a mask needs a name", kExitRefused);
    const std::vector<Bone> bones = Bones(library);
    std::vector<std::string> names;
    for (const Bone& bone : bones) names.push_back(bone.name);

    // Builds the error for a plain name and returns it for the caller to throw. Patterns get a
    // message without suggestions, as nearness makes no sense for them.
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
        // The result holds at least one bone, or the call throws. A plain name shared by several
        // bones selects all of them.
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

    // If no bones are named to switch on, the mask starts with all of them on, so --off alone
    // means "everything but these". Once --bones or --subtree is given it starts with all of them
    // off.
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
                // Climbs from the bone until it meets the root `r` or leaves the skeleton. In a
                // chain 0, 1, 2 with `r` at 1, bone 2 climbs to 1 and is on, bone 1 matches at
                // once, and bone 0 ends at its negative parent. The step limit ends the walk even
                // if parents form a circle.
                for (std::size_t steps = 0; at >= 0 && at != r && steps <= bones.size(); ++steps)
                    at = bones[static_cast<std::size_t>(at)].parent;
                if (at == r) on[static_cast<std::size_t>(bone.index)] = true;
            }
    }
    // Goes last so that it wins: --subtree Spine with --off Head switches on the whole branch and
    // then takes the head out of it.
    for (const auto& pattern : spec.off)
        for (int b : matching(pattern, "--off")) on[static_cast<std::size_t>(b)] = false;

    MaskResult result{-1, false, 0, static_cast<int>(bones.size())};
    // The name is compared exactly here, unlike in FindMask: "arm" does not update "Arm" but makes
    // a second mask. If several masks share the name, the last one is updated.
    for (int i = 0; i < library.GetDummySetCount(); ++i)
        if (DummySet* mask = library.GetDummySet(i); mask && mask->GetName() && spec.name == mask->GetName()) {
            result.index = i;
            result.updated = true;
        }
    if (result.index < 0) {
        library.AddDummySet(spec.name.c_str());
        // A new mask is expected at the end of the list. The check below also guards an existing
        // mask whose flag count does not suit the present reference set.
        result.index = library.GetDummySetCount() - 1;
    }
    DummySet* mask = library.GetDummySet(result.index);
    if (!mask || mask->GetMatrixCount() != static_cast<int>(bones.size()))
        throw BankError(MaskLabel(library, result.index) + " does not have one flag per bone of the reference set");
    // Each flag is written, on or off, so an updated mask keeps nothing of its earlier choice.
    for (std::size_t b = 0; b < bones.size(); ++b) {
        mask->SetMatrixActive(static_cast<int>(b), on[b]);
        result.on += on[b] ? 1 : 0;
    }
    return result;
}

// Joins a motion and a mask into a group, sets its looping and priority, and returns its index.
// Both have to exist beforehand.
int AddGroup(Zyn_Kinebank& library, int motion, int mask, bool loop, int priority) {
    RequireMotion(library, motion);
    if (!library.GetDummySet(mask))
        throw BankError("there is no mask " + std::to_string(mask) + " (the library has " +
                        std::to_string(library.GetDummySetCount()) + ")");
    // The library's answer does not give the index, and the group may land in an entry that was
    // empty, so its place is found by comparing pointers as ChangedEntry does for motions.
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

// Removes one entry and returns the lines to tell the user. The kinds differ: motion and group
// entries stay as empty places, while masks move up to close the gap, which changes what a stored
// mask number means.
std::vector<std::string> Remove(Zyn_Kinebank& library, Entry entry, int index) {
    std::vector<std::string> said;
    switch (entry) {
        case Entry::Motion: {
            // The label has to be made before the removal, while the motion still has a name to
            // show.
            const std::string label = MotionLabel(library, index);
            RequireMotion(library, index);
            // The groups and subsets that refer to the motion are collected first, because after
            // the removal the released groups can no longer be asked which motion they played.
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
            // The count from before the removal separates numbers that named a mask from those
            // that already named none.
            const int count = library.GetDummySetCount();
            library.RemoveDummySet(index);
            said.push_back(label + " removed; the masks after it moved down one index");
            for (int g = 0; g < library.GetMotionDummyGroupCount(); ++g) {
                MotionDummyGroup* group = library.GetMotionDummyGroup(g);
                const int used = group ? group->GetDummySetIndex() : -1;
                // Lower numbers still name the same mask. When mask 1 of four is removed, a group
                // storing 0 is unaffected, one storing 1 or 2 now names the mask that followed,
                // and one storing 3 names none.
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
    // All names are resolved before the combiner is made, so an unknown or ambiguous library
    // leaves the scene without a new channel. An empty list of libraries gives a combiner with no
    // links.
    if (name.empty()) throw BankError("a combiner needs a name", kExitRefused);
    RequireFreeName(scene, name, sceneLabel);
    std::vector<Orn_Channel*> linked;
    for (const std::string& wanted : libraries) {
        std::vector<Orn_Channel*> found;
        std::vector<std::string> names;
        for (Orn_Channel* channel : scene.GetChannels()) {
            // Combiners pass this test as well, so one combiner can be linked into another.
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
        // A library that could not be loaded stands in the scene as a placeholder that still
        // reports its own type, so it gets through the type test and has to be caught here before
        // it is linked.
        if (auto* unknown = dynamic_cast<UnknownChannel*>(found.front()))
            throw BankError(sceneLabel + ": the library " + Quote(wanted) +
                            " could not be read: " + unknown->GetReason());
        linked.push_back(found.front());
    }
    // Has to come before the channel is created, so that the engine has the Kinefuse type at hand.
    LoadKinefuse(*scene.GetEngine());
    auto* combiner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    if (!combiner) throw BankError("the engine made no Kinefuse channel");
    combiner->SetChannelName(name.c_str());
    // The libraries are linked in the order they were given, all on link 0.
    for (Orn_Channel* library : linked)
        if (!combiner->SetChild(library, 0, -1))
            throw BankError(sceneLabel + ": " + Quote(library->GetChannelName()) + " cannot be linked to the combiner");
    return combiner;
}

// Makes the three-state value that AddMotion takes: absent for no retargeting, empty for an
// automatic match, else the path of the bone map.
std::optional<std::string> RetargetRequest(bool retarget, const std::string& boneMap) {
    if (!retarget) return std::nullopt;
    if (boneMap.empty()) return std::string();
    // The pairs are thrown away; the map is read so that a bad file is reported once, before a
    // motion is imported with it.
    std::vector<ximport::BonePair> pairs;
    if (Status read = ximport::ReadBoneMap(boneMap, pairs); !read) throw BankError(read.error);
    std::error_code error;
    const auto absolute = std::filesystem::absolute(boneMap, error);
    // The path is kept in the motion's record, so it is made absolute: from /work, "maps/../a.map"
    // becomes "/work/a.map". If that fails, the path stays as typed.
    return error ? boneMap : absolute.lexically_normal().string();
}

// Turns the tallies of a run over several files into one error, or returns if both are zero.
// Refused motions are reported first and decide the exit code: with one refused and two unread of
// five, the message is "1 of 5 motions do not fit".
void RequireAllAdded(int refused, int unread, std::size_t files) {
    if (refused)
        throw BankError(std::to_string(refused) + " of " + std::to_string(files) +
                            " motions do not fit the reference set; nothing was written",
                        kExitRefused);
    if (unread)
        throw BankError(std::to_string(unread) + " of " + std::to_string(files) +
                        " motion files could not be read; nothing was written");
}

}  // namespace velmora::bank
