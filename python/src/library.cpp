// Motion libraries in scene files: the operations of `velmora bank` on one
// scene, opened (and locked) as the tool opens it, changed in memory and
// saved atomically. velmora.Library (library.py) drives them.
//
// The bank operations name motions relative to the folder of the scene
// opened last (one folder for the process), so one operation runs at a time
// in the process; each holds its own engine, bound to its thread for the call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/engine.h"
#include "python/src/bindings.h"
#include "tools/velmora/bank_detail.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/tolerance.h"

namespace py = pybind11;

namespace velmora::python {

namespace {

using bank::BankError;
using bank::BankScene;
using bank::InputFile;
using bank::Recorder;

// Taken by Run, Close and Check, each after it has released the GIL. Scope guards unwind in
// reverse, so the mutex is free again before the GIL is asked for, and no thread waits for the GIL
// while it holds this mutex. Locking first and releasing the GIL second would let two Python
// threads block each other.
std::mutex& BankMutex() {
    static std::mutex mutex;
    return mutex;
}

// Message boxes answered without asking: Yes with `yes` (the tool's --yes),
// else No. Each box is said in `said` as the tool prints it.
MessageBoxAnswerer Answerer(bool yes, std::vector<std::string>& said) {
    // `yes` is copied but `said` is held by reference, so the vector must outlive the recorder
    // that keeps this answerer. Caption "Save" and text "Replace it?" with yes set give "Save:
    // Replace it? [answered yes: yes=True]". A null caption or text counts as empty.
    return [yes, &said](const char* text, const char* caption, unsigned style) {
        std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "");
        // The mask leaves just the button type, so icon and other style bits do not disturb the
        // comparison. A box whose type is not exactly Yes/No is answered OK whatever `yes` is, and
        // its line carries no note of an answer.
        if ((style & ORN_MB_TYPEMASK) != ORN_MB_YESNO) {
            said.push_back(std::move(line));
            return ORN_IDOK;
        }
        said.push_back(line + (yes ? " [answered yes: yes=True]" : " [answered no: yes=False]"));
        return yes ? ORN_IDYES : ORN_IDNO;
    };
}

// Works on the text of the path and resolves no symbolic links: with /work as the current folder,
// "a/../b/s.scene" gives "/work/b". The error_code overload reports a failure without throwing,
// and the folder is then an empty string.
std::string SceneFolderOf(const std::string& scene) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(scene, error);
    return error ? std::string() : absolute.lexically_normal().parent_path().string();
}

py::object Number(const std::optional<float>& value) {
    return value ? py::object(py::float_(static_cast<double>(*value))) : py::object(py::none());
}

// One scene opened for a series of bank operations. Every call runs with the
// GIL released; what the tool would print on its error stream after
// "velmora: " is kept, and raised with a failure or issued as warnings.
class Edit {
public:
    // Delegates to the private constructor, which starts the engine and recorder. Once that one
    // has finished, C++ counts the object as constructed, so when Run raises in this body the
    // destructor still runs and Close gives back whatever was opened.
    Edit(const std::string& scene, const std::string& library, bool pick, bool writes, bool yes)
        : Edit(scene, yes) {
        Run([&] {
            // Comes before the open, so a scene that fails this test is never loaded. opened_ is
            // still null at that point, which makes Run look at the scene's path when it chooses
            // the exception.
            if (writes) bank::CheckWritable(scene_);
            Recorder& recorder = *recorder_;
            opened_ = BankScene::Open(*engine_, scene_, library, pick);
            Flush(scene_, recorder);
            Warnings(opened_->Warnings());
        });
    }

    // Also reached when the Python object is dropped without close(). After an explicit close it
    // does nothing, because Close returns at once when the engine is gone. Copying is ruled out
    // since the recorder's answerer refers to this object's own lines_.
    ~Edit() { Close(); }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    // A new scene with one library, or one more library in a scene; saved at once.
    static int Create(const std::string& scene, const std::string& reference, const std::string& name, bool force,
                      bool append, bool yes) {
        // Uses the private constructor because there is nothing to open yet: the step below fills
        // opened_ itself. The Edit is a local, so its scene and engine are released on return and
        // Python receives a bone count, not an open scene.
        Edit made(scene, yes);
        int bones = 0;
        // Making the library and saving it form one step under one lock, so no other bank
        // operation of the process comes between them, and a failed save is raised like a failed
        // creation.
        made.Run([&] {
            if (append) bank::CheckWritable(scene);
            Recorder& recorder = *made.recorder_;
            made.opened_ = append ? BankScene::Append(*made.engine_, scene, reference, name, recorder)
                                  : BankScene::Create(*made.engine_, scene, reference, name, force, recorder);
            if (append) made.Warnings(made.opened_->Warnings());
            made.Warnings(made.opened_->Save());
            bones = static_cast<int>(bank::Bones(made.opened_->Library()).size());
        });
        return bones;
    }

    // Tries the motions in the order given and counts those that do not go in, leaving the verdict
    // to RequireAllAdded after the last one. One bad file therefore does not keep the later ones
    // from being tried. If the step raises, no list is returned, and the lines gathered so far
    // travel with the exception.
    py::list Add(const std::vector<std::string>& motions, const std::string& animation, int replace, bool retarget,
                 const std::string& boneMap, const std::string& tolerance, const std::string& units) {
        // Plain C++ values, because the work below runs without the GIL and must not touch a
        // Python object. The other methods follow the same pattern: fill locals inside Run, build
        // dicts and lists after it.
        std::vector<bank::AddResult> results;
        Run([&] {
            // Standard input is used up by its first reader. {"-", "a", "-"} counts 2 and is
            // refused before any motion is added.
            if (std::count(motions.begin(), motions.end(), "-") > 1)
                throw BankError("standard input ('-') can be read only once", bank::kExitRefused);
            // -1 stands for "add a new entry"; any other value names one entry to replace, which
            // several files could not share. An empty list is refused here too, since its size is
            // 0.
            if (replace != -1 && motions.size() != 1)
                throw BankError("--replace takes exactly one motion file", bank::kExitRefused);
            Recorder& recorder = *recorder_;
            // The retarget and compression requests are worked out before the loop, so an error in
            // them ends the call with the library untouched.
            const std::optional<std::string> map = bank::RetargetRequest(retarget, boneMap);
            const std::optional<bank::CompressionRequest> compress = bank::CompressionOf(tolerance, units);
            int refused = 0, unread = 0;
            for (const std::string& motion : motions) {
                InputFile file(motion);
                file.ChooseAnimation(animation);
                bank::AddResult added = bank::AddMotion(Library(), file, replace, recorder, map, compress);
                // Flushed per motion so that the engine's lines carry this motion's label. Left
                // for the Flush at the end of Run, they would all be labelled with the scene's
                // path.
                Flush(added.label, recorder);
                for (const std::string& line : added.advice) lines_.push_back(added.label + ": " + line);
                // An unread file is counted once, as unread, even though it does not fit either.
                // Three files of which one is unreadable and one does not fit give unread 1 and
                // refused 1 out of 3.
                if (!added.read) ++unread;
                else if (!added.fits) ++refused;
                // Moves the result away, so the label, advice and flags have to be used above this
                // line.
                results.push_back(std::move(added));
            }
            bank::RequireAllAdded(refused, unread, motions.size());
        });
        py::list out;
        for (const bank::AddResult& added : results) {
            py::dict entry;
            entry["index"] = added.index;
            entry["motion"] = Text(added.label);
            entry["frames"] = added.fits ? py::object(py::float_(added.frames)) : py::object(py::none());
            entry["fits"] = added.fits;
            entry["read"] = added.read;
            entry["names_accepted"] = added.namesAccepted;
            entry["pose"] = added.pose;
            py::list messages;
            for (const std::string& line : added.messages) messages.append(Text(line));
            entry["messages"] = messages;
            out.append(entry);
        }
        return out;
    }

    int Subset(const std::string& motion, double start, double end) {
        int index = -1;
        Run([&] {
            const int source = bank::FindMotion(Library(), motion);
            // The casts drop the fraction and the comparison below finds it: 12.0 becomes 12 and
            // passes, 12.5 becomes 12 and is refused. Taking doubles lets a fractional frame be
            // refused with the bank's own message instead of a type error from the binding.
            const int first = static_cast<int>(start), last = static_cast<int>(end);
            if (first != start || last != end) throw BankError("a subset takes whole frames", bank::kExitRefused);
            index = bank::AddSubset(Library(), source, first, last);
        });
        return index;
    }

    py::dict Link(const std::string& path) {
        bank::LinkResult linked;
        Run([&] {
            Recorder& recorder = *recorder_;
            InputFile file(path);
            // A link needs the scene as well as the library, unlike the motions of Add. The flush
            // that follows uses the input file's label, so engine lines name that file and not the
            // scene.
            linked = bank::AddLink(opened_->GetScene(), Library(), file, recorder);
            Flush(file.Label(), recorder);
        });
        py::dict out;
        out["index"] = linked.index;
        out["link_position"] = linked.linkPosition;
        out["names_accepted"] = linked.namesAccepted;
        return out;
    }

    float Reload(const std::string& motion, const std::string& path) {
        float frames = 0;
        Run([&] {
            Recorder& recorder = *recorder_;
            const int index = bank::FindMotion(Library(), motion);
            // Holds an InputFile only when a path was given; with an empty path Reload receives a
            // null pointer. The optional sits outside the `if` because Reload is handed a pointer
            // into it.
            std::optional<InputFile> file;
            if (!path.empty()) file.emplace(path);
            bank::Reload(Library(), index, file ? &*file : nullptr, recorder);
            // Read back from the library after the reload, so it is the new length. A motion
            // without a length comes back as 0 here, where List would show None.
            frames = bank::DescribeMotion(Library(), index).frames.value_or(0);
        });
        return frames;
    }

    std::vector<int> Update() {
        std::vector<int> reloaded;
        Run([&] {
            Recorder& recorder = *recorder_;
            reloaded = bank::Update(Library(), recorder);
            Flush(scene_, recorder);
        });
        return reloaded;
    }

    int Loop(const std::string& motion, std::optional<float> start, std::optional<float> end, bool clear) {
        int index = -1;
        Run([&] {
            // True when both ends are given. Equality with `clear` is then the refused case: both
            // ends together with clear, or neither end without it. Start alone counts as no range,
            // so without clear it is refused too.
            const bool range = start && end;
            if (clear == range)
                throw BankError("give START and END, or --clear", bank::kExitRefused);
            index = bank::FindMotion(Library(), motion);
            if (clear) bank::SetLoop(Library(), index, std::nullopt);
            else bank::SetLoop(Library(), index, std::pair(*start, *end));
        });
        return index;
    }

    py::dict Mask(const bank::MaskSpec& spec) {
        bank::MaskResult made{};
        // `made` starts zeroed and is filled while the engine is bound; a failure leaves through
        // Run's exception, so the dict below is never built from the zeroes.
        Run([&] { made = bank::MakeMask(Library(), spec); });
        py::dict out;
        out["index"] = made.index;
        out["updated"] = made.updated;
        out["on"] = made.on;
        out["count"] = made.count;
        return out;
    }

    int Group(const std::string& motion, const std::string& mask, bool loop, int priority) {
        int index = -1;
        Run([&] {
            // Both names are resolved before the group is added, so an unknown motion or mask ends
            // the step with no group made.
            const int m = bank::FindMotion(Library(), motion);
            const int k = bank::FindMask(Library(), mask);
            index = bank::AddGroup(Library(), m, k, loop, priority);
        });
        return index;
    }

    std::vector<std::string> Remove(const std::string& what, const std::string& which) {
        std::vector<std::string> said;
        Run([&] {
            // Any word other than "motion" and "mask" is treated as a group, so the caller has to
            // pass one of the three kinds.
            const bank::Entry entry = what == "motion" ? bank::Entry::Motion
                                      : what == "mask" ? bank::Entry::Mask
                                                       : bank::Entry::Group;
            int index = -1;
            // Motions and masks go through the bank's lookup; a group takes digits alone. "12"
            // gives 12, while "", "-1" and "1a" are refused. A number too large for int makes stoi
            // throw, which Run reports as an ordinary failure with exit status 1.
            if (entry == bank::Entry::Motion) index = bank::FindMotion(Library(), which);
            else if (entry == bank::Entry::Mask) index = bank::FindMask(Library(), which);
            else if (!which.empty() && std::all_of(which.begin(), which.end(), ::isdigit)) index = std::stoi(which);
            else throw BankError("a group is named by its index", bank::kExitRefused);
            said = bank::Remove(Library(), entry, index);
        });
        return said;
    }

    py::dict Combine(const std::string& name, const std::vector<std::string>& libraries) {
        bank::CombinerListing list;
        // The listing is taken inside the step because it reads engine objects, which needs the
        // engine bound and the mutex held. The dict is built from that copy afterwards.
        Run([&] { list = bank::ListCombiner(*bank::AddCombiner(opened_->GetScene(), name, libraries, scene_)); });
        return CombinerDict(list);
    }

    // What `bank list --json` shows: the library named when the scene was
    // opened (a combiner's name: that combiner alone), with every combiner.
    py::dict List(const std::string& library) {
        std::optional<bank::Listing> listing;
        std::optional<bank::CombinerListing> picked;
        std::vector<bank::CombinerListing> combiners;
        Run([&] {
            Scene& scene = opened_->GetScene();
            // Combiners are looked up first, so a name shared by a combiner and a library shows
            // the combiner. An empty name skips this lookup and goes straight to FindLibrary.
            if (Zyn_Kinebank* combiner = library.empty() ? nullptr : bank::FindCombiner(scene, library)) {
                picked = bank::ListCombiner(*combiner);
                // Leaves the lambda, not List: Run still flushes the recorder, and `listing` stays
                // empty.
                return;
            }
            listing = bank::List(*bank::FindLibrary(scene, library, scene_));
            for (Zyn_Kinebank* combiner : bank::Combiners(scene)) combiners.push_back(bank::ListCombiner(*combiner));
        });
        py::dict out;
        out["scene"] = Text(scene_);
        if (picked) {
            out["combiner"] = CombinerDict(*picked);
            return out;
        }
        // `listing` is set whenever this line is reached: the lambda fills either it or `picked`,
        // and a failure has already been raised by Run.
        ListingInto(*listing, out);
        py::list all;
        for (const auto& c : combiners) all.append(CombinerDict(c));
        out["combiners"] = all;
        return out;
    }

    void Save() {
        Run([&] { Warnings(opened_->Save()); });
    }

    // Releases the scene (and its lock) and the engine.
    void Close() {
        // engine_ doubles as the "still open" mark, which makes a second close harmless and lets
        // Run turn down calls on a closed scene.
        if (!engine_) return;
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(BankMutex());
        EngineBinding bound(engine_.get());
        // Order matters: the scene goes first, while the engine it lives in is bound and the
        // recorder still listens; then the recorder, which was built on the engine; the engine
        // last.
        opened_.reset();
        recorder_.reset();
        engine_.reset();
    }

    // What the last call would have printed on the tool's error stream
    // after "velmora: " and did not raise, taken once.
    std::vector<std::string> TakeLines() { return std::exchange(lines_, {}); }

private:
    // Members are initialised in the order they are declared, not the order written here. folder_
    // is computed from the member scene_ because the parameter has been moved from, and lines_
    // exists before the answerer takes a reference to it.
    Edit(std::string scene, bool yes)
        : scene_(std::move(scene)), folder_(SceneFolderOf(scene_)), yes_(yes),
          engine_(std::make_unique<EngineInterface>()),
          recorder_(std::make_unique<Recorder>(*engine_, Answerer(yes_, lines_))) {}

    // Requires opened_ to be set, so it is called from inside Run, which has already turned away a
    // closed scene.
    Zyn_Kinebank& Library() { return opened_->Library(); }

    // Runs `work` as one step of a bank command: GIL released, alone in the
    // process, on this scene's engine and folder. A BankError is raised with
    // its message and the lines said before it.
    void Run(const std::function<void()>& work) {
        // Reaches Python as RuntimeError rather than as one of velmora.errors, since this is a
        // misuse of the object and not a failure of a bank step.
        if (!engine_) throw std::runtime_error("the scene is closed");
        // Kept outside the inner block so that an exception becomes plain data there. Raise needs
        // the GIL, which is back only when the block has ended.
        Failure failure;
        bool failed = false;
        {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(BankMutex());
            EngineBinding bound(engine_.get());
            // Set anew for every step, because another Edit may have run since the last one and
            // left its own folder in this process-wide value.
            bank::detail::SceneFolder() = folder_;
            try {
                work();
                // Collects what the step did not flush itself, labelled with the scene. It is
                // skipped when `work` throws, so those lines are dropped by the Clear below.
                Flush(scene_, *recorder_);
            } catch (const BankError& e) {
                failed = true;
                failure.message = e.what();
                failure.exitCode = e.ExitCode();
            } catch (const std::exception& e) {
                // Any other standard exception ends the same way, with the exit status left at its
                // default of 1.
                failed = true;
                failure.message = e.what();
            }
        }
        if (!failed) return;
        recorder_->Clear();  // the tool says nothing more of a step that failed
        // Once a scene is open the empty path makes KindOf skip its file lookup, so the exit
        // status alone decides. While opened_ is null the scene's path is looked up, and a scene
        // that is not there gives MissingFileError.
        failure.kind = KindOf(failure.exitCode, opened_ ? std::string() : scene_);
        // Taking the lines empties lines_, so a line raised with this failure is not issued again
        // as a warning by a later call.
        failure.details = TakeLines();
        Raise(failure);
    }

    // The engine's errors and warnings of a step, as the tool prints them
    // ("LABEL: warning: ..."); notices and boxes are the step's own messages.
    void Flush(const std::string& label, Recorder& recorder) {
        // rfind(prefix, 0) != 0 means "does not start with". For label "walk", "warning: x" is
        // kept as "walk: warning: x", while "notice: x" is dropped. Boxes lose nothing by this,
        // since the answerer has already put its own line into lines_.
        for (const auto& line : recorder.lines)
            if (line.rfind("notice: ", 0) != 0 && line.rfind("box ", 0) != 0) lines_.push_back(label + ": " + line);
        recorder.Clear();
    }

    void Warnings(const std::vector<std::string>& warnings) {
        for (const auto& w : warnings) lines_.push_back("warning: " + w);
    }

    static py::dict CombinerDict(const bank::CombinerListing& list) {
        py::list libraries, groups;
        for (const auto& l : list.libraries) {
            // An empty place stays in the list as None, so the entries after it keep their
            // offsets: used, empty, used gives [dict, None, dict]. Groups, and the motions and
            // masks of ListingInto, are treated alike.
            if (l.empty) {
                libraries.append(py::none());
                continue;
            }
            py::dict entry;
            entry["position"] = l.position;
            entry["name"] = Text(l.name);
            entry["kind"] = l.combiner ? "combiner" : "library";
            entry["groups"] = l.groups;
            entry["first"] = l.first;
            libraries.append(entry);
        }
        for (const auto& g : list.groups) {
            if (g.empty) {
                groups.append(py::none());
                continue;
            }
            py::dict entry;
            entry["index"] = g.index;
            entry["library"] = Text(g.library);
            entry["position"] = g.position;
            entry["group"] = g.group;
            entry["motion"] = g.motion;
            entry["motion_name"] = Text(g.motionName);
            entry["mask"] = g.mask;
            entry["mask_name"] = Text(g.maskName);
            entry["loop"] = g.loop;
            entry["priority"] = g.priority;
            groups.append(entry);
        }
        py::dict out;
        out["name"] = Text(list.name);
        out["libraries"] = libraries;
        out["groups"] = groups;
        return out;
    }

    static void ListingInto(const bank::Listing& list, py::dict& out) {
        out["library"] = Text(list.library);
        py::list bones;
        for (const auto& b : list.bones) {
            py::dict bone;
            bone["index"] = b.index;
            bone["name"] = Text(b.name);
            // A negative parent marks a bone without one and becomes None, so Python code cannot
            // use it by mistake as an index from the end of the list.
            bone["parent"] = b.parent >= 0 ? py::object(py::int_(b.parent)) : py::object(py::none());
            bones.append(bone);
        }
        // None says that the library has no reference set, which differs from a reference set
        // whose bone list is empty.
        out["reference"] = list.hasReference ? py::object(py::dict(py::arg("bones") = bones)) : py::object(py::none());
        py::list motions, masks, groups;
        for (const auto& m : list.motions) {
            if (!m) {
                motions.append(py::none());
                continue;
            }
            py::dict entry;
            entry["index"] = m->index;
            entry["kind"] = bank::KindName(m->kind);
            entry["name"] = Text(m->name);
            entry["frames"] = Number(m->frames);
            entry["loop_start"] = Number(m->loopStart);
            entry["loop_end"] = Number(m->loopEnd);
            // The keys from here on depend on the kind. An entry of another kind has just the five
            // common ones, so a reader must look at "kind" before asking for "file", "source" or
            // "link_position".
            if (m->kind == bank::MotionKind::File) {
                entry["file"] = m->file.empty() ? py::object(py::none()) : py::object(Text(m->file));
                entry["file_state"] = bank::FileStateName(m->fileState);
                // Three cases: no retargeting gives None, retargeting with an empty map gives
                // "automatic", and anything else is the map's own text.
                entry["retarget"] = !m->retarget           ? py::object(py::none())
                                    : m->retarget->empty() ? py::object(py::str("automatic"))
                                                           : py::object(Text(*m->retarget));
            } else if (m->kind == bank::MotionKind::Subset) {
                entry["source"] = m->source;
                entry["start_frame"] = m->startFrame;
                entry["end_frame"] = m->endFrame;
            } else if (m->kind == bank::MotionKind::Link) {
                entry["link_position"] = m->linkPosition;
                entry["linked_channel"] =
                    m->linkedChannel.empty() ? py::object(py::none()) : py::object(Text(m->linkedChannel));
            }
            motions.append(entry);
        }
        for (const auto& m : list.masks) {
            if (!m) {
                masks.append(py::none());
                continue;
            }
            py::list on;
            // A mask may switch on a bone number beyond the reference's list. With 3 bones, {0, 5}
            // gives the name of bone 0 and then the plain number 5, so nothing is left out and
            // nothing is read past the end.
            for (int b : m->on)
                on.append(b < static_cast<int>(list.bones.size())
                              ? py::object(Text(list.bones[static_cast<std::size_t>(b)].name))
                              : py::object(py::int_(b)));
            py::dict entry;
            entry["index"] = m->index;
            entry["name"] = Text(m->name);
            entry["bones_on"] = m->on.size();
            entry["bones"] = on;
            masks.append(entry);
        }
        for (const auto& g : list.groups) {
            if (!g) {
                groups.append(py::none());
                continue;
            }
            py::dict entry;
            entry["index"] = g->index;
            entry["motion"] = g->motion;
            entry["mask"] = g->mask;
            entry["loop"] = g->loop;
            entry["priority"] = g->priority;
            groups.append(entry);
        }
        out["motions"] = motions;
        out["masks"] = masks;
        out["groups"] = groups;
    }

    std::string scene_;
    std::string folder_;
    bool yes_ = false;
    // Must stay declared before recorder_: the answerer writes here through a reference, and
    // members are destroyed in reverse order.
    std::vector<std::string> lines_;
    std::unique_ptr<EngineInterface> engine_;
    // Every message and box of the engine, from its start to its end.
    std::unique_ptr<Recorder> recorder_;
    // Null until an open or a creation has succeeded, and again after Close. Declared last so
    // that, even without Close, it would be destroyed before the recorder and the engine.
    std::unique_ptr<BankScene> opened_;
};

// `bank check`: which motions fit a reference set, nothing kept.
py::dict Check(const std::string& reference, const std::vector<std::string>& motions, bool retarget,
               const std::string& boneMap, bool yes) {
    struct Checked {
        std::string label;
        bank::AddResult added;
    };
    std::vector<Checked> results;
    int bones = 0;
    Failure failure;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(BankMutex());
        // An engine of its own, created and destroyed under the lock. The library and every motion
        // added to it go with it at the end of the block, which is why nothing is kept.
        EngineInterface engine;
        EngineBinding bound(&engine);
        try {
            bank::LoadKinebank(engine);
            auto* library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
            if (!library) throw BankError("the engine made no Kinebank channel");
            std::vector<std::string> said;
            Recorder recorder(engine, Answerer(yes, said));
            InputFile file(reference);
            // A reference that cannot be used ends the whole check with an exception, whereas a
            // motion that does not fit is simply an entry in the result with "fits" false.
            if (!library->SetReferenceSet(file.Path()))
                throw BankError(file.Label() + ": cannot be used as the reference set: " +
                                recorder.Why("it holds no skinned character (no frame hierarchy) to take the "
                                             "skeleton from"));
            ReferenceSet* set = library->GetReferenceSet();
            bones = set ? set->GetMatrixCount() : 0;
            const std::optional<std::string> map = bank::RetargetRequest(retarget, boneMap);
            for (const std::string& motion : motions) {
                InputFile input(motion);
                // The same AddMotion that Add uses, always as a new entry and without a
                // compression request, so the verdict comes from the same code. The recorder is
                // cleared after each motion to keep one motion's messages out of the next.
                results.push_back({motion, bank::AddMotion(*library, input, -1, recorder, map)});
                recorder.Clear();
            }
        } catch (const BankError& e) {
            failure.message = e.what();
            failure.exitCode = e.ExitCode();
        } catch (const std::exception& e) {
            failure.message = e.what();
        }
    }
    if (!failure.message.empty()) {
        // The path looked up is the reference's: if it is not there, the failure becomes
        // MissingFileError, unless the exit status is 2, which KindOf tests first. "-" is never
        // looked up.
        failure.kind = KindOf(failure.exitCode, reference);
        Raise(failure);
    }
    py::list out;
    for (const Checked& c : results) {
        py::dict entry;
        entry["motion"] = Text(c.label);
        entry["frames"] = c.added.fits ? py::object(py::float_(c.added.frames)) : py::object(py::none());
        entry["fits"] = c.added.fits;
        entry["read"] = c.added.read;
        entry["names_accepted"] = c.added.namesAccepted;
        entry["pose"] = c.added.pose;
        py::list messages;
        for (const std::string& line : c.added.messages) messages.append(Text(line));
        // Advice joins the messages here because a check has no take_lines(); Add puts the same
        // advice into lines_ instead.
        for (const std::string& line : c.added.advice) messages.append(Text(line));
        entry["messages"] = messages;
        out.append(entry);
    }
    py::dict result;
    result["reference_bones"] = bones;
    result["motions"] = out;
    return result;
}

}  // namespace

// The argument names are part of the interface, as Python may pass them by keyword, and some
// differ from the C++ ones: `which` is "index" and `path` is "file". pybind11 calls each method
// with the GIL held, which Run and Close count on when they release it.
void RegisterBank(py::module_& m) {
    py::class_<Edit>(m, "_Edit",
                     "One scene opened for bank operations, locked until close(); see velmora.Library.")
        .def(py::init<const std::string&, const std::string&, bool, bool, bool>(), py::arg("scene"),
             py::arg("library"), py::arg("pick"), py::arg("writes"), py::arg("yes"))
        .def_static("create", &Edit::Create, py::arg("scene"), py::arg("reference"), py::arg("name"),
                    py::arg("force"), py::arg("append"), py::arg("yes"))
        .def("add", &Edit::Add, py::arg("motions"), py::arg("animation"), py::arg("replace"), py::arg("retarget"),
             py::arg("bone_map"), py::arg("tolerance"), py::arg("units"))
        .def("subset", &Edit::Subset, py::arg("motion"), py::arg("start"), py::arg("end"))
        .def("link", &Edit::Link, py::arg("file"))
        .def("reload", &Edit::Reload, py::arg("motion"), py::arg("file"))
        .def("update", &Edit::Update)
        .def("loop", &Edit::Loop, py::arg("motion"), py::arg("start"), py::arg("end"), py::arg("clear"))
        .def(
            "mask",
            [](Edit& edit, const std::string& name, const std::vector<std::string>& bones,
               const std::vector<std::string>& subtree, const std::vector<std::string>& off) {
                // Filled by position, and three of the four members are lists of the same type, so
                // a changed order here or in MaskSpec would still compile and mix up bones,
                // subtree and off.
                return edit.Mask(bank::MaskSpec{name, bones, subtree, off});
            },
            py::arg("name"), py::arg("bones"), py::arg("subtree"), py::arg("off"))
        .def("group", &Edit::Group, py::arg("motion"), py::arg("mask"), py::arg("loop"), py::arg("priority"))
        .def("remove", &Edit::Remove, py::arg("what"), py::arg("index"))
        .def("combine", &Edit::Combine, py::arg("name"), py::arg("libraries"))
        .def("list", &Edit::List, py::arg("library"))
        .def("save", &Edit::Save)
        .def("close", &Edit::Close)
        .def("take_lines", &Edit::TakeLines);
    m.def("_check", &Check, py::arg("reference"), py::arg("motions"), py::arg("retarget"), py::arg("bone_map"),
          py::arg("yes"));
}

}  // namespace velmora::python
