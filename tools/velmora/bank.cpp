// velmora bank: motion libraries (the Kinebank plug-in) in scene files.
//
//   check REFERENCE MOTION...   which motions fit a character, nothing kept
//   new SCENE --reference X     a scene with one library (--append: one more)
//   combine SCENE NAME LIBRARY...  a combiner of libraries
//   add, subset, link, reload, update, loop, mask, group, remove, list
//
// The work is done by bank_ops; this file parses, prints and saves. Every
// editing command loads the scene, changes it in memory and writes it back
// atomically only when every step succeeded.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/ximport/formats.h"
#include "host/ximport/import_channel.h"
#include "host/ximport/onto.h"
#include "host/ximport/source.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/commands.h"
#include "tools/velmora/files.h"
#include "tools/velmora/progress.h"
#include "tools/velmora/table.h"

namespace velmora::cli {

namespace {

using bank::BankError;
using bank::BankScene;
using bank::InputFile;
using bank::Recorder;

std::string Number(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// A name in a sentence: in quotes, so that blanks at its ends show.
std::string Quoted(const std::string& name) { return "'" + name + "'"; }
// A null name is shown as '' because constructing a std::string from a null pointer is undefined
// behaviour.
std::string Quoted(const char* name) { return Quoted(std::string(name ? name : "")); }

void PrintWarnings(Context& context, const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) context.Warn(w);
}

// Runs one command; a BankError ends it with its exit status.
template <class F>
void Guard(Context& context, F&& work) {
    // Only BankError is turned into an exit status; an exception of another type passes through to
    // the caller. When Fail runs, the stack of `work` is already unwound, so a scene that Edit had
    // open is gone without having reached its save.
    try {
        work();
    } catch (const BankError& e) {
        context.Fail(e.what(), e.ExitCode());
    }
}

// Prints what the engine said during a step, except notices and boxes (the
// answerer has shown those), and forgets it.
void Flush(Context& context, const std::string& label, Recorder& recorder) {
    // rfind with position 0 can match only at the very start, so it works as a prefix test:
    // "notice: x" is skipped, while "a notice: x" is printed.
    for (const auto& line : recorder.lines)
        if (line.rfind("notice: ", 0) != 0 && line.rfind("box ", 0) != 0)
            context.Err() << "velmora: " << label << ": " << line << '\n';
    // Without the clear, the same lines would come out again at the next flush. Edit flushes twice
    // with one recorder, and Add flushes in between after each motion.
    recorder.Clear();
}

// Opens SCENE, lets `edit` change it and saves it when `edit` returns true.
// A scene that cannot be written is refused before anything is done.
// `pick` false: no library is picked (the edit works on the scene).
template <class F>
void Edit(Context& context, const std::string& scene, const std::string& library, F&& edit, bool writes = true,
          bool pick = true) {
    // The steps depend on their order. The recorder exists before the scene is opened, so that
    // what is said while loading is reported under the scene's name and not mixed with the
    // messages of the edit. A BankError from any step leaves through Guard, past the save, so the
    // file on disk stays as it was.
    Guard(context, [&] {
        if (writes) bank::CheckWritable(scene);
        Recording recording(context);
        auto opened = BankScene::Open(context.Engine(), scene, library, pick);
        Flush(context, scene, recording.Recorder());
        PrintWarnings(context, opened->Warnings());
        // The return value decides whether the file is rewritten. Update returns false when
        // nothing was reloaded and List returns false in both of its branches; the other edits
        // return true once their work is done and report failure by throwing.
        const bool changed = edit(*opened, recording.Recorder());
        Flush(context, scene, recording.Recorder());
        if (changed) PrintWarnings(context, opened->Save());
    });
}

// Options every command that opens a scene has.
struct SceneOptions {
    // An empty `library` means that --library was not given. It is passed on as it is, and List
    // tests for it before it looks for a combiner.
    std::string scene;
    std::string library;
};

// CLI11 keeps references to `options` and fills them while parsing, long after this function has
// returned, so the caller must keep the object alive until then. `verb` only completes the help
// text: the default gives "The library to edit, by channel name", and the list command passes its
// own words.
void AddSceneOptions(CLI::App* command, SceneOptions& options, const char* verb = "edit") {
    command->add_option("SCENE", options.scene, "The scene file")->required();
    command->add_option("--library", options.library,
                        std::string("The library to ") + verb +
                            ", by channel name (needed when the scene holds more than one)");
}

// ---------------------------------------------------------------- compression

void AddCompressionOptions(CLI::App* command, std::string& tolerance, std::string& units) {
    // The tolerance stays text here, because it carries its unit with it ("0.1mm");
    // bank::CompressionOf receives it together with --units when the command runs. An empty text
    // is what it gets when the option is absent.
    CLI::Option* option = command->add_option(
        "--tolerance", tolerance,
        "Keep each motion compressed: its keys within this length (0.1mm, 0.01cm, 1e-4m) at points 3 cm from "
        "every joint");
    // `needs` makes the parser refuse --units without --tolerance, so the commands do not have to
    // check for that combination themselves.
    command
        ->add_option("--units", units,
                     "With --tolerance: the motion files' units (default: the file's own; X files metres, BVH "
                     "centimetres)")
        ->check(CLI::IsMember({"mm", "cm", "m"}))
        ->needs(option);
}

// One row per motion: its label, then the compression's figures.
void PrintCompressions(std::ostream& out, const std::vector<std::vector<std::string>>& labels,
                       const std::vector<kinebank::MotionCompression>& kept) {
    // The first entry of `labels` is the header and the rest are rows, so labels[i + 1] belongs to
    // kept[i]. With {{"motion"}, {"a.x"}, {"b.x"}} and two results, kept[1] lands in the row of
    // "b.x". Callers must therefore append to both lists together, and only for motions that have
    // a compression.
    std::vector<std::string> header = labels.empty() ? std::vector<std::string>{} : labels.front();
    for (const std::string& column : bank::CompressionColumns()) header.push_back(column);
    Table table(header);
    // Written as i + 1 < size and not i < size - 1: the size is unsigned, and for an empty list
    // the subtraction would wrap round to a huge number instead of ending the loop at once.
    for (std::size_t i = 0; i + 1 < labels.size() && i < kept.size(); ++i) {
        std::vector<std::string> row = labels[i + 1];
        for (const std::string& cell : bank::CompressionCells(kept[i])) row.push_back(cell);
        table.Add(row);
    }
    table.Print(out);
}

// ---------------------------------------------------------------- check

struct CheckOptions {
    // The options of one run of `check`. An empty boneMap, tolerance or units means that the
    // option was not given; the parser accepts a bone map only together with --retarget.
    std::string reference;
    std::vector<std::string> motions;
    bool retarget = false;
    std::string boneMap;
    std::string tolerance, units;
};

// How a motion file's skeleton maps onto the reference's: a row per
// reference bone (its source bone, role and how it was matched), then the
// source bones that no reference bone plays, folded into a mapped one or
// dropped. Nothing when the files cannot be read (the fit table says why).
void PrintMapping(std::ostream& out, const std::string& label, const ximport::Character& reference,
                  const InputFile& file, const std::optional<std::string>& boneMap) {
    const ximport::MotionSource& source = file.Source();
    // The file is read again into a character of its own, because the next step may add a pose
    // animation to it. The motion that AddMotion imports is not touched by that.
    Result<ximport::Character> read = ximport::ReadCharacter(source.file);
    if (!read) return;
    ximport::Character& motion = read.value;
    std::size_t animation = 0;
    ximport::AddPoseAnimation(motion, source);  // a file without animation: its pose, as the import takes it
    if (!ximport::ChosenAnimation(motion, source, animation)) return;
    // An empty map text leaves the match to the automatic one by role. The optional itself tells
    // whether to retarget at all, and callers reach this function only when it is set.
    ximport::RetargetTarget onto{reference.frames, boneMap.value_or("")};
    ximport::SkeletonMapping mapping;
    ximport::Animation moved;
    // The retargeting is run here for the sake of `mapping`; the converted animation in `moved` is
    // dropped. The import that decides whether the motion fits is done separately by AddMotion.
    const Status mapped = ximport::RetargetOnto(motion, animation, onto, moved, &mapping);
    out << '\n' << "mapping of " << label << " onto the reference set:";
    if (!mapped) {
        out << " none: " << mapped.error << '\n';
        return;
    }
    out << '\n';
    // The reference's root above its hips takes the travel on the ground.
    int carrier = -1;
    // Climbs from the hips to the topmost ancestor, keeping the last parent met. With frames root
    // 0, armature 1 (parent 0) and hips 2 (parent 1), the carrier goes 1, then 0, and stays 0
    // because the root has no parent. It stays -1 when the hips are missing or are themselves the
    // root. The index has to fall at each step, otherwise the climb stops, so a parent that comes
    // later in the list cannot make the loop run for ever.
    for (int at = mapping.targetRoles.hips; at >= 0 && static_cast<std::size_t>(at) < reference.frames.size();) {
        const int parent = reference.frames[static_cast<std::size_t>(at)].parent;
        if (parent >= 0) carrier = parent;
        at = parent < at ? parent : -1;
    }
    Table table({"reference bone", "source bone", "role", "matched"});
    // Row i is compared with `carrier`, which is an index into the reference's frames, so this
    // relies on mapping.bones being in the same order as reference.frames.
    for (std::size_t i = 0; i < mapping.bones.size(); ++i) {
        const ximport::BoneMatch& bone = mapping.bones[i];
        // A negative source means that no source bone plays this one. The upper bound is tested
        // too, because the index is used on sourceNames below.
        const bool has = bone.source >= 0 && static_cast<std::size_t>(bone.source) < mapping.sourceNames.size();
        std::string how = bone.how == ximport::Match::Rest ? "left at rest" : ximport::MatchName(bone.how);
        if (!bone.note.empty()) how += ": " + bone.note;
        // The carrier has no source bone of its own, yet it is not simply at rest, so this text
        // replaces the match and its note. A carrier that did get a source bone keeps its ordinary
        // description.
        if (static_cast<int>(i) == carrier && !has) how = "carries the hips' travel on the ground";
        table.Add({ShowName(bone.name),
                   has ? ShowName(mapping.sourceNames[static_cast<std::size_t>(bone.source)]) : "-",
                   bone.role == ximport::Role::None ? "-" : ximport::RoleName(bone.role), how});
    }
    table.Print(out);
    // When each source bone found a place, the second table would be only a header, so it is left
    // out.
    if (mapping.unmapped.empty()) return;
    Table unmapped({"source bone", "kept", "why"});
    for (const ximport::UnmappedBone& bone : mapping.unmapped) {
        // The same range test as for the matched bones: an index outside the names is shown as "-"
        // and the row still tells whether the bone was folded or dropped, and why.
        const bool named = bone.bone >= 0 && static_cast<std::size_t>(bone.bone) < mapping.sourceNames.size();
        unmapped.Add({named ? ShowName(mapping.sourceNames[static_cast<std::size_t>(bone.bone)]) : "-",
                      bone.folded ? "folded" : "dropped", bone.note.empty() ? "-" : bone.note});
    }
    out << '\n';
    unmapped.Print(out);
}

// The animations of a file, the one a motion takes marked ("'Walk' (taken),
// 'Run'"), and how it was read (format, units, conversions).
struct FileReading {
    // Two ready-made table cells. They are text and not data because Check only prints them.
    std::string animations;
    std::string readAs;
};

FileReading DescribeFile(const InputFile& file) {
    const ximport::MotionSource& source = file.Source();
    const Result<ximport::Character> read = ximport::ReadCharacter(source.file);
    // An unreadable file still gets a row in the table of files, so the user can see which one
    // failed; the caller does not have to test for it.
    if (!read) return {"(not read)", "-"};
    const ximport::Character& character = read.value;
    FileReading out{"", DescribeReading(character)};
    bool marked = false;
    for (const auto& animation : character.animations) {
        // Marks at most one animation: the first with the chosen name, or simply the first when no
        // name was chosen. For Walk, Run, Run with Run chosen, the text is "'Walk', 'Run' (taken),
        // 'Run'". A chosen name that the file does not have leaves the list without a mark.
        const bool taken = !marked && (source.chosen ? animation.name == source.animation : true);
        marked = marked || taken;
        out.animations += (out.animations.empty() ? "" : ", ") + Quoted(animation.name) + (taken ? " (taken)" : "");
    }
    if (out.animations.empty()) out.animations = "none";
    return out;
}

// The label of each motion: its file name, or the path as given when two
// motions share a file name.
std::vector<std::string> Labels(const std::vector<std::string>& paths) {
    // Two passes are needed, because whether a name is shared is known only after the whole list
    // has been counted. For a/walk.x, b/walk.x and run.x the labels are "a/walk.x", "b/walk.x" and
    // "run.x". A path that ends in a slash has an empty file name and keeps its full text.
    std::vector<std::string> names;
    std::multiset<std::string> seen;
    for (const auto& p : paths) {
        names.push_back(p == "-" ? "-" : std::filesystem::path(p).filename().string());
        seen.insert(names.back());
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (seen.count(names[i]) > 1 || names[i].empty()) names[i] = paths[i];
    return names;
}

// Standard input is used up by the first reader, so a second "-" would find nothing. The whole
// list of a command must be tested at once; Check adds its reference to the motions for that
// reason.
void RequireOneStdin(const std::vector<std::string>& files) {
    if (std::count(files.begin(), files.end(), "-") > 1)
        throw BankError("standard input ('-') can be read only once", kExitUsage);
}

// `rows` and `messages` run in parallel, one entry per motion, and each row brings the first three
// cells. A motion with three messages takes three lines, the last two with blank leading cells;
// one without messages shows "-".
void PrintCheckTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                     const std::vector<std::vector<std::string>>& messages) {
    // One row per message line; the first carries the motion.
    Table table({"motion", "frames", "fits", "messages"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> row = rows[i];
        row.push_back(messages[i].empty() ? "-" : messages[i].front());
        table.Add(row);
        for (std::size_t m = 1; m < messages[i].size(); ++m) table.Add({"", "", "", messages[i][m]});
    }
    table.Print(out);
}

// Works on a library channel made for this run and not on a scene file, so it goes through Guard
// directly and has no save. The motions share that one library and its reference set, and a motion
// that does not fit does not stop the loop: the verdict is given after the last one.
void Check(Context& context, const CheckOptions& options) {
    Guard(context, [&] {
        std::vector<std::string> files = options.motions;
        // The reference counts as well, so `check - -` is refused: the character and the motion
        // cannot both come from standard input.
        files.push_back(options.reference);
        RequireOneStdin(files);
        const std::optional<bank::CompressionRequest> compress = bank::CompressionOf(options.tolerance, options.units);
        // Starts with the header row that PrintCompressions expects, so it is one entry longer
        // than `compressed` from here on.
        std::vector<std::vector<std::string>> compressedLabels{{"motion"}};
        std::vector<kinebank::MotionCompression> compressed;
        EngineInterface& engine = context.Engine();
        bank::LoadKinebank(engine);
        auto* library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        if (!library) throw BankError("the engine made no Kinebank channel");
        Recording recording(context);
        Recorder& recorder = recording.Recorder();
        InputFile reference(options.reference);
        if (!library->SetReferenceSet(reference.Path()))
            throw BankError(reference.Label() + ": cannot be used as the reference set: " +
                            recorder.Why("it holds no skinned character (no frame hierarchy) to take the skeleton "
                                         "from"));
        // Fetched only to print the number of matrices; without a set the count is shown as 0.
        ReferenceSet* set = library->GetReferenceSet();
        context.Out() << "reference set: " << reference.Label() << " (" << (set ? set->GetMatrixCount() : 0)
                      << " matrices)\n\n";
        const std::vector<std::string> labels = Labels(options.motions);
        std::vector<std::vector<std::string>> rows, messages;
        Table animations({"file", "animations", "read as"});
        // Adds one row to the table of files. It is called for the reference first and then inside
        // the loop, so the reference heads the table and the motions follow in the order given.
        auto describe = [&animations](const std::string& label, const InputFile& file) {
            const FileReading reading = DescribeFile(file);
            animations.Add({label, reading.animations, reading.readAs});
        };
        describe(reference.Label(), reference);
        int fitting = 0;
        // Unset means no retargeting, and set but empty means retargeting by the automatic match.
        // Test the optional itself and not the text, or an automatic retarget would be taken for
        // none.
        const std::optional<std::string> retarget = bank::RetargetRequest(options.retarget, options.boneMap);
        // The mappings are made one by one inside the loop but belong below the tables, so they
        // are collected here and written out at the end. Without --retarget this stays empty and
        // prints nothing.
        std::ostringstream mappings;
        ximport::Character referenceCharacter;
        if (retarget)
            referenceCharacter = ximport::ReadCharacter(reference.Source().file).value;
        // One failing motion adds a "no" row and the loop goes on, so a single run reports on all
        // the motions that were given. Rows, messages and labels are filled in step, one entry per
        // motion.
        for (std::size_t i = 0; i < options.motions.size(); ++i) {
            InputFile file(options.motions[i]);
            describe(labels[i], file);
            if (retarget) PrintMapping(mappings, labels[i], referenceCharacter, file, retarget);
            bank::AddResult added = bank::AddMotion(*library, file, -1, recorder, retarget, compress);
            // Only motions that come back with a compression get a label and a result, so the two
            // lists stay in step even when some motions are refused.
            if (added.compression) {
                compressedLabels.push_back({labels[i]});
                compressed.push_back(*added.compression);
            }
            // Four outcomes: "no (not read)" when the file could not be read, "no" when it was
            // read but does not fit, "yes (names accepted)" when it fits after the question about
            // bone names, and a plain "yes". A motion that does not fit also shows "-" for its
            // frames, since there is no entry to measure.
            std::string fits = !added.fits           ? (added.read ? "no" : "no (not read)")
                               : added.namesAccepted ? "yes (names accepted)"
                                                     : "yes";
            fitting += added.fits ? 1 : 0;
            rows.push_back({labels[i], added.fits ? Number(added.frames) : "-", fits});
            // The system's texts, then what the tool makes of a refusal.
            messages.push_back(added.messages);
            messages.back().insert(messages.back().end(), added.advice.begin(), added.advice.end());
        }
        PrintCheckTable(context.Out(), rows, messages);
        context.Out() << '\n' << fitting << " of " << rows.size() << " motions fit\n\n";
        animations.Print(context.Out());
        context.Out() << mappings.str();
        if (compress) {
            context.Out() << "\ncompressed within " << options.tolerance << ":\n";
            PrintCompressions(context.Out(), compressedLabels, compressed);
        }
        // Thrown last on purpose: the tables are already printed, so the user sees which motions
        // failed, and the exit status still tells a script that not everything fits. With 4 of 5
        // fitting the report is complete and the status is kExitRefused.
        if (fitting != static_cast<int>(rows.size()))
            throw BankError("not every motion fits the reference set", bank::kExitRefused);
    });
}

// ---------------------------------------------------------------- new, add

struct NewOptions {
    // The options of `new`. `force` and `append` contradict each other, and the parser refuses
    // them together, so New can choose by `append` alone.
    std::string scene;
    std::string reference;
    std::string name = "Kinebank";
    bool force = false;
    bool append = false;
};

void New(Context& context, const NewOptions& options) {
    Guard(context, [&] {
        // Only an existing scene is tested here. A new one goes to Create, which is given `force`
        // to deal with a file that is already there.
        if (options.append) bank::CheckWritable(options.scene);
        Recording recording(context);
        auto created = options.append ? BankScene::Append(context.Engine(), options.scene, options.reference,
                                                          options.name, recording.Recorder())
                                      : BankScene::Create(context.Engine(), options.scene, options.reference,
                                                          options.name, options.force, recording.Recorder());
        if (options.append) PrintWarnings(context, created->Warnings());
        // The saving comes before the message, so "created" or "added to" is printed only after
        // Save has returned without an exception.
        PrintWarnings(context, created->Save());
        context.Out() << (options.append ? "added to " : "created ") << options.scene << ": library "
                      << Quoted(options.name) << ", reference set "
                      << (options.reference == "-" ? "from standard input" : options.reference) << " ("
                      << bank::Bones(created->Library()).size() << " bones)\n";
    });
}

// ---------------------------------------------------------------- combine

struct CombineOptions {
    // The order of `libraries` matters: it is the order in which their groups are numbered in the
    // combiner.
    std::string scene;
    std::string name;
    std::vector<std::string> libraries;
};

// "0 to 4", or "none" for no groups.
std::string Range(int first, int count) {
    // Both ends are included: first 3 with count 2 gives "3 to 4", and a single group gives "5 to
    // 5". With count 0 the end would come out one below the start, hence the separate word.
    return count ? std::to_string(first) + " to " + std::to_string(first + count - 1) : std::string("none");
}

void Combine(Context& context, const CombineOptions& options) {
    // The last argument tells Edit to pick no library. The libraries are named in the command
    // itself, and a scene worth combining usually holds several, which would otherwise call for
    // --library.
    Edit(
        context, options.scene, "",
        [&](BankScene& scene, Recorder&) {
            Zyn_Kinebank* combiner =
                bank::AddCombiner(scene.GetScene(), options.name, options.libraries, options.scene);
            // The combiner is read back after it was made, so the group ranges in the message are
            // those that the combiner really has and not a sum worked out from the command line.
            const bank::CombinerListing list = bank::ListCombiner(*combiner);
            context.Out() << "combiner " << Quoted(list.name) << ": " << list.groups.size() << " groups from";
            for (std::size_t i = 0; i < list.libraries.size(); ++i) {
                const bank::CombinedLibrary& l = list.libraries[i];
                context.Out() << (i ? ", " : " ") << Quoted(l.name) << " (groups " << Range(l.first, l.groups) << ")";
            }
            context.Out() << '\n';
            return true;
        },
        true, false);
}

// `replace` holds -1 to mean the first empty entry. An empty `animation`, `boneMap`, `tolerance`
// or `units` means that the option was not given.
struct AddOptions {
    SceneOptions scene;
    std::vector<std::string> motions;
    int replace = -1;
    std::string animation;  // taken from every file instead of its first
    bool retarget = false;
    std::string boneMap;
    std::string tolerance, units;
};

// Imports the files one after the other into the open library. A file that fails does not stop the
// loop, so that the table covers all of them; the decision whether to keep anything comes at the
// end, and it is for all files together.
void Add(Context& context, const AddOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder& recorder) {
        RequireOneStdin(options.motions);
        // The same index is handed to AddMotion for each file, so with two files the second would
        // take the place of the first.
        if (options.replace != -1 && options.motions.size() != 1)
            throw BankError("--replace takes exactly one motion file", kExitUsage);
        // A progress line on the error stream, drawn only on a terminal and for many files.
        ProgressBar progress(context.Err(), options.motions.size() >= 8 && isatty(STDERR_FILENO),
                             ProgressBar::End::Erase);
        // A question box may appear in the middle of an import. The progress line is erased first,
        // so that the box does not start behind half a line of text.
        recorder.beforeBox = [&progress] { progress.Done(); };
        const std::optional<bank::CompressionRequest> compress = bank::CompressionOf(options.tolerance, options.units);
        const std::optional<std::string> retarget = bank::RetargetRequest(options.retarget, options.boneMap);
        Table table({"index", "motion", "frames", "fits"});
        std::vector<std::string> poses;
        std::vector<std::vector<std::string>> compressedLabels{{"index", "motion"}};
        std::vector<kinebank::MotionCompression> compressed;
        int refused = 0, unread = 0;
        for (std::size_t i = 0; i < options.motions.size(); ++i) {
            progress.Items(i, options.motions.size(), options.motions[i]);
            InputFile file(options.motions[i]);
            file.ChooseAnimation(options.animation);
            bank::AddResult added =
                bank::AddMotion(scene.Library(), file, options.replace, recorder, retarget, compress);
            // The line must be gone before the messages below are written, because both go to the
            // error stream and would run into each other on a terminal.
            progress.Done();
            if (added.compression) {
                compressedLabels.push_back({std::to_string(added.index), ShowName(added.label)});
                compressed.push_back(*added.compression);
            }
            // Flushed after each file and under its label, so the engine's messages stand with the
            // motion that caused them. Left to the flush in Edit, they would all come out under
            // the scene's name.
            Flush(context, added.label, recorder);
            for (const std::string& line : added.advice)
                context.Err() << "velmora: " << added.label << ": " << line << '\n';
            if (added.fits && added.pose) poses.push_back(added.label);
            // A file counts once: as unread when it could not be read, otherwise as refused when
            // it does not fit. Reversing the tests would count unread files as refused, since they
            // do not fit either.
            if (!added.read) ++unread;
            else if (!added.fits) ++refused;
            table.Add({added.fits ? std::to_string(added.index) : "-", ShowName(added.label),
                       added.fits ? Number(added.frames) : "-",
                       !added.fits           ? (added.read ? "no" : "no (not read)")
                       : added.namesAccepted ? "yes (names accepted)"
                                             : "yes"});
        }
        progress.Done();
        table.Print(context.Out());
        // Motions made from a pose are remembered during the loop and explained here, so that the
        // notices do not break up the table.
        for (const std::string& label : poses) context.Out() << ShowName(label) << ": " << ximport::kPoseNotice << '\n';
        if (compress && !compressed.empty()) {
            context.Out() << '\n';
            PrintCompressions(context.Out(), compressedLabels, compressed);
        }
        // Comes after the printing, so the table shows which files failed. If one of ten motions
        // does not fit, this ends the edit with an exception, Edit does not reach the save, and
        // the nine good ones are not written either.
        bank::RequireAllAdded(refused, unread, options.motions.size());
        return true;
    });
}

// ---------------------------------------------------------------- subset, link, reload, update, loop

struct RangeOptions {
    // Shared by `subset` and `loop`. The ends are floats because a loop range may lie between
    // frames; Subset accepts whole numbers only. `clear` is used by Loop alone.
    SceneOptions scene;
    std::string motion;
    float start = 0, end = 0;
    bool clear = false;
};

void Subset(Context& context, const RangeOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder&) {
        const int source = bank::FindMotion(scene.Library(), options.motion);
        // The cast drops the fraction, so comparing with the original finds it: 12.5 becomes 12,
        // which differs, and the command is refused; 12.0 passes. Rounding silently would give the
        // user a range that was not asked for.
        const int start = static_cast<int>(options.start), end = static_cast<int>(options.end);
        if (start != options.start || end != options.end) throw BankError("a subset takes whole frames", kExitUsage);
        const int index = bank::AddSubset(scene.Library(), source, start, end);
        context.Out() << "motion " << index << " "
                      << Quoted(bank::ShownName(scene.Library().GetMotion(index)->GetName())) << ": frames " << start
                      << " to " << end << " of motion " << source << '\n';
        return true;
    });
}

// Shared by `link` and `reload`. Link uses only the file. In Reload, `index` may also be a
// motion's name, and an empty `file` means the motion's own file.
struct FileOptions {
    SceneOptions scene;
    std::string file;
    std::string index;
};

void Link(Context& context, const FileOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder& recorder) {
        InputFile file(options.file);
        bank::LinkResult linked = bank::AddLink(scene.GetScene(), scene.Library(), file, recorder);
        // Reported under the file's label. The recorder is empty afterwards, so the flush at the
        // end of Edit does not repeat these lines under the scene's name.
        Flush(context, file.Label(), recorder);
        // Looked up again only for the message; a missing entry or a missing name is shown as ''.
        MotionSet* motion = scene.Library().GetMotion(linked.index);
        context.Out() << "linked " << file.Label() << " at \"Motion Sets\" position " << linked.linkPosition
                      << (linked.namesAccepted ? " (names accepted)" : "") << "; motion " << linked.index << " "
                      << Quoted(motion && motion->GetName() ? bank::ShownName(motion->GetName()) : std::string())
                      << '\n';
        return true;
    });
}

void Reload(Context& context, const FileOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder& recorder) {
        const int index = bank::FindMotion(scene.Library(), options.index);
        // The InputFile is built only when a path was given, and has to live until the reload is
        // done, because Reload receives a pointer to it. A null pointer stands for the file that
        // the motion itself remembers.
        std::optional<InputFile> file;
        if (!options.file.empty()) file.emplace(options.file);
        bank::Reload(scene.Library(), index, file ? &*file : nullptr, recorder);
        // Described after the reload, so the name and the frame count in the message are the new
        // ones.
        const bank::MotionInfo info = bank::DescribeMotion(scene.Library(), index);
        context.Out() << "motion " << index << " " << Quoted(bank::ShownName(info.name)) << " reloaded from "
                      << (file ? file->Label() : info.file) << " (" << Number(info.frames.value_or(0))
                      << " frames); its loop range is cleared\n";
        return true;
    });
}

void Update(Context& context, const SceneOptions& options) {
    Edit(context, options.scene, options.library, [&](BankScene& scene, Recorder& recorder) {
        const std::vector<int> reloaded = bank::Update(scene.Library(), recorder);
        for (int index : reloaded) {
            const bank::MotionInfo info = bank::DescribeMotion(scene.Library(), index);
            context.Out() << "motion " << index << " " << Quoted(bank::ShownName(info.name)) << " reloaded from "
                          << info.file << " (" << Number(info.frames.value_or(0)) << " frames)\n";
        }
        if (reloaded.empty()) context.Out() << "every file motion is up to date; the scene is unchanged\n";
        // False when nothing was reloaded, so Edit leaves the scene file alone and running the
        // command again and again does not rewrite it.
        return !reloaded.empty();
    });
}

void Loop(Context& context, const RangeOptions& options, bool hasRange) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder&) {
        // Exactly one of the two must be given, so equal values are the error: neither a range nor
        // --clear (false, false), or both (true, true). A START without an END counts as no range,
        // so `loop SCENE walk 10` is refused here.
        if (options.clear == hasRange) throw BankError("give START and END, or --clear", kExitUsage);
        const int index = bank::FindMotion(scene.Library(), options.motion);
        // nullopt stands for clearing. A range of 0 to 0 could not do that job, since it is a
        // range that a user can ask for.
        if (options.clear) bank::SetLoop(scene.Library(), index, std::nullopt);
        else bank::SetLoop(scene.Library(), index, std::pair(options.start, options.end));
        context.Out() << "motion " << index << ": "
                      << (options.clear ? std::string("loop range cleared")
                                        : "loop " + Number(options.start) + " to " + Number(options.end))
                      << '\n';
        return true;
    });
}

// ---------------------------------------------------------------- mask, group, remove

struct MaskOptions {
    // The parser writes straight into `spec`, which goes to MakeMask unchanged, so a new mask
    // option needs a field there and a line in AddMaskCommand.
    SceneOptions scene;
    bank::MaskSpec spec;
};

void Mask(Context& context, const MaskOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder&) {
        // The counts printed below come from the result, so a pattern that matched more or fewer
        // bones than expected shows up at once, for example as "12 of 52 bones on".
        const bank::MaskResult made = bank::MakeMask(scene.Library(), options.spec);
        context.Out() << "mask " << made.index << " " << Quoted(options.spec.name) << (made.updated ? " (updated)" : "")
                      << ": " << made.on << " of " << made.count << " bones on\n";
        return true;
    });
}

// A group's mask when none is named: mask 0, the "Main Motion" that a new
// library's reference set brings, which covers every bone.
constexpr char kDefaultMask[] = "0";

// `mask` is text even for its default, so "0" takes the same way through FindMask as an index or
// name typed by the user.
struct GroupOptions {
    SceneOptions scene;
    std::string motion, mask = kDefaultMask;
    bool loop = false;
    int priority = 0;
};

void Group(Context& context, const GroupOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder&) {
        Zyn_Kinebank& library = scene.Library();
        // Both names are resolved before the group is made, so an unknown motion or mask ends the
        // command before AddGroup changes the library. The message gives the resolved index next
        // to the name, which shows what a typed name was taken for.
        const int motion = bank::FindMotion(library, options.motion);
        const int mask = bank::FindMask(library, options.mask);
        const int index = bank::AddGroup(library, motion, mask, options.loop, options.priority);
        context.Out() << "group " << index << ": motion " << motion << " "
                      << Quoted(bank::ShownName(library.GetMotion(motion)->GetName())) << ", mask " << mask << " "
                      << Quoted(library.GetDummySet(mask)->GetName()) << ", loop " << (options.loop ? "yes" : "no")
                      << ", priority " << options.priority << '\n';
        return true;
    });
}

// `what` can only be "motion", "mask" or "group", because the parser checks it. Remove relies on
// that.
struct RemoveOptions {
    SceneOptions scene;
    std::string what;
    std::string index;
};

void Remove(Context& context, const RemoveOptions& options) {
    Edit(context, options.scene.scene, options.scene.library, [&](BankScene& scene, Recorder&) {
        Zyn_Kinebank& library = scene.Library();
        // The last branch takes whatever is left as a group. A fourth word added to the parser's
        // list would silently remove groups unless it gets a branch here too.
        bank::Entry entry = options.what == "motion" ? bank::Entry::Motion
                            : options.what == "mask" ? bank::Entry::Mask
                                                     : bank::Entry::Group;
        // Motions and masks may be given by name, groups only by index. The digit test keeps out
        // "-1" and "2a"; stoi alone would accept both, the second as 2. all_of is true for an
        // empty text, so emptiness is tested separately. The throw may stand in the conditional
        // because it has no type of its own, and the result stays an int.
        const int index = entry == bank::Entry::Motion ? bank::FindMotion(library, options.index)
                          : entry == bank::Entry::Mask ? bank::FindMask(library, options.index)
                          : std::all_of(options.index.begin(), options.index.end(), ::isdigit) && !options.index.empty()
                              ? std::stoi(options.index)
                              : throw BankError("a group is named by its index", kExitUsage);
        // The lines come from bank::Remove because one removal can affect more than the entry
        // named: a motion takes its groups with it.
        for (const auto& line : bank::Remove(library, entry, index)) context.Out() << line << '\n';
        return true;
    });
}

// ---------------------------------------------------------------- list

std::string MotionFile(const bank::MotionInfo& m) {
    // There is no default label, so a compiler with its switch warnings on points here when a new
    // kind is added. Unknown leaves the switch and ends as "-".
    switch (m.kind) {
        case bank::MotionKind::File: {
            if (m.file.empty()) return "(read from standard input)";
            // Indexed by the numeric value of fileState, so the texts must stay in the order of
            // that enumeration, and a new state needs a new entry here.
            static const char* const kStates[] = {"(current)", "(newer: changed since it was read)",
                                                  "(older than the copy)", "(missing)", ""};
            std::string text = ShowName(bank::ShownName(m.file)) + " " + kStates[static_cast<int>(m.fileState)];
            // Three cases: no retarget adds nothing, an empty text is the automatic match, and any
            // other text is the bone map that was used.
            if (m.retarget)
                text +=
                    m.retarget->empty() ? " retargeted" : " retargeted by " + ShowName(bank::ShownName(*m.retarget));
            return text;
        }
        case bank::MotionKind::Subset:
            return "frames " + std::to_string(m.startFrame) + " to " + std::to_string(m.endFrame) + " of motion " +
                   std::to_string(m.source);
        case bank::MotionKind::Link:
            return "\"Motion Sets\" position " + std::to_string(m.linkPosition) + ": " +
                   (m.linkedChannel.empty() ? "nothing linked" : "channel " + ShowName(m.linkedChannel));
        case bank::MotionKind::Unknown: break;
    }
    return "-";
}

// The ends are optional one by one. Without both the cell is "-"; with only an end of 40 it is "-
// to 40".
std::string LoopText(const bank::MotionInfo& m) {
    if (!m.loopStart && !m.loopEnd) return "-";
    return (m.loopStart ? Number(*m.loopStart) : "-") + " to " + (m.loopEnd ? Number(*m.loopEnd) : "-");
}

void PrintListing(std::ostream& out, const std::string& scene, const bank::Listing& list) {
    out << "library " << Quoted(list.library) << " in " << scene << "\n\n";
    // A root has parent -1, which fails the range test and is shown as "-".
    auto boneName = [&](int index) {
        return index >= 0 && index < static_cast<int>(list.bones.size())
                   ? ShowName(list.bones[static_cast<std::size_t>(index)].name)
                   : std::string("-");
    };
    if (!list.hasReference) {
        out << "reference set: none\n";
    } else {
        out << "reference set: " << list.bones.size() << " bones\n";
        Table bones({"index", "bone", "parent"});
        for (const auto& b : list.bones) bones.Add({std::to_string(b.index), ShowName(b.name), boneName(b.parent)});
        bones.Print(out);
    }

    out << "\nmotions: " << list.motions.size() << (list.motions.size() == 1 ? " entry\n" : " entries\n");
    Table motions({"index", "kind", "name", "frames", "loop", "file / source"});
    // Counted by position and not by a field of the entry, because a removed motion leaves an
    // empty one that has no data. The number shown is the index that the other commands accept.
    for (std::size_t i = 0; i < list.motions.size(); ++i) {
        const auto& m = list.motions[i];
        if (!m) {
            motions.Add({std::to_string(i), "-", "(empty)"});
            continue;
        }
        motions.Add({std::to_string(i), bank::KindName(m->kind), ShowName(bank::ShownName(m->name)),
                     m->frames ? Number(*m->frames) : "-", LoopText(*m), MotionFile(*m)});
    }
    motions.Print(out);
    // The compression figures get a table of their own, and only when some motion has them. Empty
    // entries are passed over here, so each row carries the motion's own index.
    std::vector<std::vector<std::string>> compressedLabels{{"index", "name"}};
    std::vector<kinebank::MotionCompression> compressed;
    for (const auto& m : list.motions)
        if (m && m->compression) {
            compressedLabels.push_back({std::to_string(m->index), ShowName(bank::ShownName(m->name))});
            compressed.push_back(*m->compression);
        }
    if (!compressed.empty()) {
        out << "\ncompressed: " << compressed.size() << (compressed.size() == 1 ? " motion\n" : " motions\n");
        PrintCompressions(out, compressedLabels, compressed);
    }

    out << "\nmasks: " << list.masks.size() << '\n';
    Table masks({"index", "name", "bones on"});
    for (std::size_t i = 0; i < list.masks.size(); ++i) {
        const auto& m = list.masks[i];
        if (!m) masks.Add({std::to_string(i), "(empty)"});
        else
            masks.Add({std::to_string(i), ShowName(m->name),
                       std::to_string(m->on.size()) + " of " + std::to_string(m->boneCount)});
    }
    masks.Print(out);
    // `bank group` falls back on mask 0 by its number, whatever that mask contains, so the listing
    // says what it covers. The list can be empty or its first entry missing, and then there is
    // nothing to describe.
    if (!list.masks.empty() && list.masks.front()) {
        const bank::MaskInfo& first = *list.masks.front();
        const bool every = static_cast<int>(first.on.size()) == first.boneCount;
        out << "mask 0 " << Quoted(ShowName(first.name))
            << (every ? " covers every bone"
                      : " covers " + std::to_string(first.on.size()) + " of " + std::to_string(first.boneCount) +
                            " bones")
            << "; 'bank group' takes it when no mask is named\n";
    }

    out << "\ngroups: " << list.groups.size() << (list.groups.size() == 1 ? " entry\n" : " entries\n");
    Table groups({"index", "motion", "mask", "loop", "priority"});
    for (std::size_t i = 0; i < list.groups.size(); ++i) {
        const auto& g = list.groups[i];
        if (!g) {
            groups.Add({std::to_string(i), "(empty)"});
            continue;
        }
        // A group stores only the number of its mask. If there is no such mask, the number is
        // still shown, as in "7 (none)", instead of reading past the list.
        auto maskName = [&](int index) {
            const bool there = index >= 0 && index < static_cast<int>(list.masks.size()) &&
                               list.masks[static_cast<std::size_t>(index)];
            return std::to_string(index) + " " +
                   (there ? ShowName(list.masks[static_cast<std::size_t>(index)]->name) : "(none)");
        };
        groups.Add({std::to_string(i), std::to_string(g->motion), maskName(g->mask), g->loop ? "yes" : "no",
                    std::to_string(g->priority)});
    }
    groups.Print(out);
}

// Two numberings meet here: "groups" in the first table is how many groups a library has, and
// "combined" is where they lie in the combiner. With libraries of 3 and 2 groups the ranges are "0
// to 2" and "3 to 4", and combined index 4 is group 1 of the second library.
void PrintCombiner(std::ostream& out, const bank::CombinerListing& list) {
    out << "combiner " << Quoted(list.name) << ": " << list.libraries.size()
        << (list.libraries.size() == 1 ? " position, " : " positions, ") << list.groups.size()
        << (list.groups.size() == 1 ? " group\n" : " groups\n");
    Table libraries({"position", "library", "kind", "groups", "combined"});
    for (const auto& l : list.libraries) {
        if (l.empty) libraries.Add({std::to_string(l.position), "-", "(empty)"});
        else
            libraries.Add({std::to_string(l.position), ShowName(l.name), l.combiner ? "combiner" : "library",
                           std::to_string(l.groups), Range(l.first, l.groups)});
    }
    libraries.Print(out);
    out << '\n';
    Table groups({"index", "library", "group", "motion", "mask", "loop", "priority"});
    for (const auto& g : list.groups) {
        // An empty group keeps its row, because it also keeps its combined index; leaving it out
        // would look like a gap in the numbers.
        if (g.empty) {
            groups.Add({std::to_string(g.index), ShowName(g.library), std::to_string(g.group), "(empty)"});
            continue;
        }
        groups.Add({std::to_string(g.index), ShowName(g.library), std::to_string(g.group),
                    std::to_string(g.motion) + " " + ShowName(bank::ShownName(g.motionName)),
                    std::to_string(g.mask) + " " + ShowName(g.maskName), g.loop ? "yes" : "no",
                    std::to_string(g.priority)});
    }
    groups.Print(out);
}

// Empty positions and empty groups become null and are not left out, so the place in each array
// still agrees with the index. A reader of the JSON has to expect null among the objects.
nlohmann::ordered_json CombinerJson(const bank::CombinerListing& list) {
    using json = nlohmann::ordered_json;
    json libraries = json::array();
    for (const auto& l : list.libraries) {
        if (l.empty) libraries.push_back(nullptr);
        else
            libraries.push_back({{"position", l.position},
                                 {"name", l.name},
                                 {"kind", l.combiner ? "combiner" : "library"},
                                 {"groups", l.groups},
                                 {"first", l.first}});
    }
    json groups = json::array();
    for (const auto& g : list.groups) {
        if (g.empty) {
            groups.push_back(nullptr);
            continue;
        }
        groups.push_back({{"index", g.index},
                          {"library", g.library},
                          {"position", g.position},
                          {"group", g.group},
                          {"motion", g.motion},
                          {"motion_name", g.motionName},
                          {"mask", g.mask},
                          {"mask_name", g.maskName},
                          {"loop", g.loop},
                          {"priority", g.priority}});
    }
    // In nlohmann's initializer lists, a list made up only of two-element lists that begin with a
    // string becomes an object. An element of another shape would turn the whole value into an
    // array.
    return {{"name", list.name}, {"libraries", libraries}, {"groups", groups}};
}

// Carries the same data as PrintListing, but for programs: names are given as stored and not
// prepared for display, numbers stay numbers, and what is absent is null instead of "-". The
// ordered type keeps the keys in the order in which they are set here.
nlohmann::ordered_json ToJson(const std::string& scene, const bank::Listing& list) {
    using json = nlohmann::ordered_json;
    auto optionalNumber = [](const std::optional<float>& v) { return v ? json(*v) : json(nullptr); };
    json out;
    out["scene"] = scene;
    out["library"] = list.library;
    // A null reference means that the library has no reference set, which differs from a set with
    // an empty list of bones.
    if (list.hasReference) {
        json bones = json::array();
        for (const auto& b : list.bones)
            bones.push_back(
                {{"index", b.index}, {"name", b.name}, {"parent", b.parent >= 0 ? json(b.parent) : json(nullptr)}});
        out["reference"] = {{"bones", bones}};
    } else {
        out["reference"] = nullptr;
    }
    json motions = json::array();
    for (const auto& m : list.motions) {
        if (!m) {
            motions.push_back(nullptr);
            continue;
        }
        json entry = {{"index", m->index},
                      {"kind", bank::KindName(m->kind)},
                      {"name", m->name},
                      {"frames", optionalNumber(m->frames)},
                      {"loop_start", optionalNumber(m->loopStart)},
                      {"loop_end", optionalNumber(m->loopEnd)}};
        // The further keys depend on the kind, so a reader should look at "kind" first. A file
        // motion has no "source" and a subset has no "file"; a motion of unknown kind has only the
        // common keys.
        if (m->kind == bank::MotionKind::File) {
            entry["file"] = m->file.empty() ? json(nullptr) : json(m->file);
            entry["file_state"] = bank::FileStateName(m->fileState);
            // null means not retargeted, "automatic" means matched by role, and any other text is
            // the bone map.
            entry["retarget"] = !m->retarget           ? json(nullptr)
                                : m->retarget->empty() ? json("automatic")
                                                       : json(*m->retarget);
            if (m->compression) entry["compression"] = CompressionJson(*m->compression);
        } else if (m->kind == bank::MotionKind::Subset) {
            entry["source"] = m->source;
            entry["start_frame"] = m->startFrame;
            entry["end_frame"] = m->endFrame;
        } else if (m->kind == bank::MotionKind::Link) {
            entry["link_position"] = m->linkPosition;
            entry["linked_channel"] = m->linkedChannel.empty() ? json(nullptr) : json(m->linkedChannel);
        }
        motions.push_back(std::move(entry));
    }
    out["motions"] = motions;
    json masks = json::array();
    for (const auto& m : list.masks) {
        if (!m) {
            masks.push_back(nullptr);
            continue;
        }
        // Bones are given by name where the reference set has one. An index beyond the list, as in
        // a library without a reference set, is written as a number, so this array can hold both
        // strings and numbers.
        json on = json::array();
        for (int b : m->on)
            on.push_back(b < static_cast<int>(list.bones.size()) ? json(list.bones[static_cast<std::size_t>(b)].name)
                                                                 : json(b));
        masks.push_back({{"index", m->index}, {"name", m->name}, {"bones_on", m->on.size()}, {"bones", on}});
    }
    out["masks"] = masks;
    json groups = json::array();
    for (const auto& g : list.groups) {
        if (!g) groups.push_back(nullptr);
        else
            groups.push_back({{"index", g->index},
                              {"motion", g->motion},
                              {"mask", g->mask},
                              {"loop", g->loop},
                              {"priority", g->priority}});
    }
    out["groups"] = groups;
    return out;
}

struct ListOptions {
    SceneOptions scene;
    bool json = false;
};

// A library with every combiner of the scene after it; or, when --library
// names a combiner, that combiner alone.
void List(Context& context, const ListOptions& options) {
    // Uses Edit only to open the scene and report its messages. The first false at the end allows
    // a scene that cannot be written; the second picks no library beforehand, since --library may
    // name a combiner. Both branches return false, so nothing is saved.
    Edit(
        context, options.scene.scene, options.scene.library,
        [&](BankScene& opened, Recorder&) {
            using json = nlohmann::ordered_json;
            Scene& scene = opened.GetScene();
            // By default dump throws on text that is not valid UTF-8, and a name in a scene file
            // may well be in another encoding. With `replace`, the bad bytes become the
            // replacement character and the document is still printed.
            auto print = [&](const json& doc) {
                context.Out() << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
            };
            // Combiners are looked up only when a name was given. When the name is not a
            // combiner's, the pointer is null and the name is tried as a library's below.
            Zyn_Kinebank* picked =
                options.scene.library.empty() ? nullptr : bank::FindCombiner(scene, options.scene.library);
            if (picked) {
                const bank::CombinerListing list = bank::ListCombiner(*picked);
                if (options.json) {
                    // This document has the key "combiner" where the other has "library" and
                    // "combiners", so a program can tell the two forms apart.
                    json doc;
                    doc["scene"] = options.scene.scene;
                    doc["combiner"] = CombinerJson(list);
                    print(doc);
                } else {
                    context.Out() << "in " << options.scene.scene << "\n\n";
                    PrintCombiner(context.Out(), list);
                }
                return false;
            }
            const bank::Listing list =
                bank::List(*bank::FindLibrary(scene, options.scene.library, options.scene.scene));
            const std::vector<Zyn_Kinebank*> combiners = bank::Combiners(scene);
            if (options.json) {
                json doc = ToJson(options.scene.scene, list);
                // Set to an array before the loop, so that a scene without combiners gives [] and
                // not a missing key.
                doc["combiners"] = json::array();
                for (Zyn_Kinebank* combiner : combiners)
                    doc["combiners"].push_back(CombinerJson(bank::ListCombiner(*combiner)));
                print(doc);
            } else {
                PrintListing(context.Out(), options.scene.scene, list);
                for (Zyn_Kinebank* combiner : combiners) {
                    context.Out() << '\n';
                    PrintCombiner(context.Out(), bank::ListCombiner(*combiner));
                }
            }
            return false;
        },
        false, false);
}

// ---------------------------------------------------------------- registration, one function per command

void AddCheckCommand(CLI::App* parent, Context& context) {
    // Shared ownership keeps the options alive: CLI11 writes to them during parsing and runs the
    // callback afterwards, when this function has long returned. The callback holds the copy of
    // the pointer that lasts until then. `context` is captured by reference and has to outlive the
    // parsing. The other commands are registered in the same way.
    auto check = std::make_shared<CheckOptions>();
    CLI::App* c = parent->add_subcommand(
        "check",
        "Set REFERENCE as a library's reference set and import each MOTION, answering the questions about "
        "mismatching bone names on the terminal or by --yes / --no; nothing is kept. Exit status 1 when the "
        "reference set cannot be set, 2 when a motion does not fit");
    c->add_option("REFERENCE", check->reference,
                  "The character's file: X, glTF, BVH, FBX or COLLADA ('-': standard input)")
        ->required();
    c->add_option("MOTION", check->motions, "Motion files, of any of those formats ('-': standard input)")->required();
    CLI::Option* retarget =
        c->add_flag("--retarget", check->retarget,
                    "Retarget each motion onto the reference set's skeleton, and print how its bones were mapped");
    c->add_option("--bone-map", check->boneMap,
                  "With --retarget: a file of 'TARGET SOURCE' lines that overrides the automatic match")
        ->needs(retarget);
    AddCompressionOptions(c, check->tolerance, check->units);
    c->callback([&context, check] { Check(context, *check); });
}

void AddNewCommand(CLI::App* parent, Context& context) {
    auto made = std::make_shared<NewOptions>();
    CLI::App* n = parent->add_subcommand("new", "Make a scene with one library whose reference set is CHARACTER");
    n->add_option("SCENE", made->scene, "The scene file to write")->required();
    n->add_option("--reference", made->reference,
                  "The character's file: X, glTF, BVH, FBX or COLLADA ('-': standard input)")
        ->required();
    n->add_option("--name", made->name, "The library's channel name")->capture_default_str();
    // Kept in a variable because --append has to name it in `excludes`, so this flag must be
    // registered first.
    CLI::Option* force = n->add_flag("--force", made->force, "Replace an existing file");
    n->add_flag("--append", made->append, "Add the library to the existing scene SCENE (with a name of its own)")
        ->excludes(force);
    n->callback([&context, made] { New(context, *made); });
}

void AddCombineCommand(CLI::App* parent, Context& context) {
    auto combine = std::make_shared<CombineOptions>();
    CLI::App* cb = parent->add_subcommand(
        "combine",
        "Add a combiner NAME that presents the LIBRARY channels (libraries or combiners, by name, in this order) "
        "as one library to the blender: their groups one after the other");
    cb->add_option("SCENE", combine->scene, "The scene file")->required();
    cb->add_option("NAME", combine->name, "The combiner's channel name")->required();
    // Takes all the remaining words, so it has to be the last positional; one registered after it
    // would have nothing left to take.
    cb->add_option("LIBRARY", combine->libraries, "The libraries to combine, by channel name")->required();
    cb->callback([&context, combine] { Combine(context, *combine); });
}

void AddAddCommand(CLI::App* parent, Context& context) {
    auto add = std::make_shared<AddOptions>();
    CLI::App* a = parent->add_subcommand(
        "add",
        "Import motions from files; each must fit the reference set (exit status 2 and nothing written "
        "when one does not)");
    // Positionals are filled in the order of registration. This call adds SCENE, so it must come
    // before MOTION, or the first motion file would be taken for the scene.
    AddSceneOptions(a, add->scene);
    a->add_option(
         "MOTION", add->motions,
         "Motion files: X, glTF, BVH, FBX or COLLADA ('-': standard input); FILE#NAME takes the animation NAME")
        ->required();
    a->add_option("--animation", add->animation,
                  "Take the animation (set) of this name from every file instead of its first");
    a->add_option("--replace", add->replace, "Put the one motion given at this index (-1: the first empty entry)")
        ->capture_default_str();
    CLI::Option* retarget = a->add_flag(
        "--retarget", add->retarget,
        "Convert each motion onto the reference set's skeleton (bones matched by humanoid role), kept so that "
        "reload and update convert it again");
    a->add_option("--bone-map", add->boneMap,
                  "With --retarget: a file of 'TARGET SOURCE' lines ('#' comments) that overrides the automatic "
                  "match bone by bone")
        ->needs(retarget);
    AddCompressionOptions(a, add->tolerance, add->units);
    a->callback([&context, add] { Add(context, *add); });
}

void AddSubsetCommand(CLI::App* parent, Context& context) {
    auto subset = std::make_shared<RangeOptions>();
    CLI::App* s = parent->add_subcommand("subset", "Add the frames START to END of a file motion as a motion");
    AddSceneOptions(s, subset->scene);
    s->add_option("MOTION", subset->motion, "The source motion, by index or name")->required();
    s->add_option("START", subset->start, "First frame")->required();
    s->add_option("END", subset->end, "Last frame")->required();
    s->callback([&context, subset] { Subset(context, *subset); });
}

void AddLinkCommand(CLI::App* parent, Context& context) {
    auto link = std::make_shared<FileOptions>();
    CLI::App* l = parent->add_subcommand(
        "link", "Add FILE's interpolate set to the scene, link it to the library and add a motion that reads it");
    AddSceneOptions(l, link->scene);
    l->add_option("FILE", link->file, "A motion file with an animation ('-': standard input)")->required();
    l->callback([&context, link] { Link(context, *link); });
}

void AddReloadCommand(CLI::App* parent, Context& context) {
    auto reload = std::make_shared<FileOptions>();
    CLI::App* r = parent->add_subcommand("reload", "Read a file motion again, from its own file or from FILE");
    AddSceneOptions(r, reload->scene);
    // The motion goes into `index` and the file into `file`. FILE is not required, and leaving it
    // out is how the user asks for the motion's own file.
    r->add_option("MOTION", reload->index, "The motion, by index or name")->required();
    r->add_option("FILE", reload->file, "Another file to read it from ('-': standard input)");
    r->callback([&context, reload] { Reload(context, *reload); });
}

void AddUpdateCommand(CLI::App* parent, Context& context) {
    auto update = std::make_shared<SceneOptions>();
    CLI::App* u = parent->add_subcommand("update", "Reload every file motion whose file changed since it was read");
    AddSceneOptions(u, *update);
    u->callback([&context, update] { Update(context, *update); });
}

void AddLoopCommand(CLI::App* parent, Context& context) {
    auto loop = std::make_shared<RangeOptions>();
    CLI::App* lp = parent->add_subcommand(
        "loop",
        "Set or clear the frames a motion loops between: the range plays in the groups of the motion made with "
        "'bank group --loop' (a group without --loop plays the motion once, whatever its range)");
    AddSceneOptions(lp, loop->scene);
    lp->add_option("MOTION", loop->motion, "The motion, by index or name")->required();
    // START and END are not marked as required, because --clear is used without them. How often
    // each was given is counted in the callback, since the values alone cannot tell a typed 0 from
    // the default 0. The captured pointers belong to the command, which exists while its callback
    // runs.
    CLI::Option* start = lp->add_option("START", loop->start, "First frame of the loop");
    CLI::Option* end = lp->add_option("END", loop->end, "Last frame of the loop");
    lp->add_flag("--clear", loop->clear, "Clear the loop range");
    lp->callback([&context, loop, start, end] { Loop(context, *loop, start->count() + end->count() == 2); });
}

void AddMaskCommand(CLI::App* parent, Context& context) {
    auto mask = std::make_shared<MaskOptions>();
    CLI::App* m = parent->add_subcommand(
        "mask",
        "Make (or redo) the mask NAME: every bone on, or only those --bones and --subtree name, then "
        "--off turns bones off");
    AddSceneOptions(m, mask->scene);
    m->add_option("NAME", mask->spec.name, "The mask's name")->required();
    m->add_option("--bones", mask->spec.bones, "Bone names or patterns (*, ?, [...]; case ignored) to turn on");
    m->add_option("--subtree", mask->spec.subtrees, "Bones to turn on with everything below them");
    m->add_option("--off", mask->spec.off, "Bone names or patterns to turn off");
    m->callback([&context, mask] { Mask(context, *mask); });
}

void AddGroupCommand(CLI::App* parent, Context& context) {
    auto groupOptions = std::make_shared<GroupOptions>();
    CLI::App* g = parent->add_subcommand("group", "Pair a motion with a mask for the blender to play");
    AddSceneOptions(g, groupOptions->scene);
    g->add_option("MOTION", groupOptions->motion, "The motion, by index or name")->required();
    // Optional, with the default shown in the help: capture_default_str copies the value that the
    // field holds now, so it must be set before this line, as its initializer does.
    g->add_option("MASK", groupOptions->mask,
                  "The mask, by index or name; without one, mask 0 ('Main Motion', which 'bank new' makes: every "
                  "bone)")
        ->capture_default_str();
    g->add_flag("--loop", groupOptions->loop,
                "Loop the motion when played: over the motion's loop range when 'bank loop' set one (for every "
                "looping group of that motion), else over the whole motion");
    g->add_option("--priority", groupOptions->priority, "Layer: higher priorities are laid over lower ones")
        ->capture_default_str();
    g->callback([&context, groupOptions] { Group(context, *groupOptions); });
}

void AddRemoveCommand(CLI::App* parent, Context& context) {
    auto remove = std::make_shared<RemoveOptions>();
    CLI::App* rm = parent->add_subcommand(
        "remove",
        "Remove a motion (its groups go too; both leave empty entries), a mask (later masks move down) "
        "or a group (leaves an empty entry)");
    AddSceneOptions(rm, remove->scene);
    // The check against the three words is what lets Remove treat anything other than "motion" and
    // "mask" as a group.
    rm->add_option("WHAT", remove->what, "motion, mask or group")
        ->required()
        ->check(CLI::IsMember({"motion", "mask", "group"}));
    rm->add_option("INDEX", remove->index, "Which one: an index (or a motion's or mask's name)")->required();
    rm->callback([&context, remove] { Remove(context, *remove); });
}

void AddListCommand(CLI::App* parent, Context& context) {
    auto list = std::make_shared<ListOptions>();
    CLI::App* ls = parent->add_subcommand(
        "list",
        "Show the reference set, motions, masks and groups of a library, then every combiner of the scene with "
        "its libraries and combined groups (--library COMBINER: that combiner alone)");
    AddSceneOptions(ls, list->scene, "show (or combiner)");
    ls->add_flag("--json", list->json, "One JSON document instead of tables");
    ls->callback([&context, list] { List(context, *list); });
}

}  // namespace

void AddBankCommands(CLI::App& app, Context& context) {
    CLI::App* group = app.add_subcommand("bank", "Motion libraries (the Kinebank plug-in) in scene files");
    // Exactly one command must follow: `bank` alone, or two commands at once, is refused by the
    // parser.
    group->require_subcommand(1);
    // The braces form one list only if all the functions have the same signature. A new command
    // needs its function added here, and its place in the list is its place in the help.
    for (auto add : {&AddCheckCommand, &AddNewCommand, &AddCombineCommand, &AddAddCommand, &AddSubsetCommand,
                     &AddLinkCommand, &AddReloadCommand, &AddUpdateCommand, &AddLoopCommand, &AddMaskCommand,
                     &AddGroupCommand, &AddRemoveCommand, &AddListCommand})
        add(group, context);
}

}  // namespace velmora::cli
