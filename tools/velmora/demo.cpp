// velmora demo [--out DIR] [--sample DIR] [--quiet]
//
// The main job on the bundled sample character: builds its motion library
// with the operations of `velmora bank`, writes the scene and a timeline
// into DIR and plays them the way `velmora play` does, into a GIF, glTF, CSV
// and SVG next to them, and the browser viewer's page when three.js is
// installed. The scene and timeline stay, so the demo can be replayed or
// changed with `velmora play`. It says what it wrote and how to look at it;
// --quiet, only what went wrong.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/stream/atomic_file.h"
#include "tools/velmora/bank_ops.h"
#include "tools/velmora/commands.h"
#include "tools/velmora/play/output.h"
#include "tools/velmora/play_command.h"

namespace velmora::cli {

namespace {

namespace fs = std::filesystem;
namespace vp = velmora::play;

struct DemoArgs {
    std::string out = "velmora-demo";
    std::string sample;
    bool quiet = false;
};

constexpr const char* kSampleFiles[] = {"character.x", "walk.x", "wave.x", "idle.x", "lean.x"};
constexpr int kMotions = static_cast<int>(std::size(kSampleFiles)) - 1;
// What the demo writes, with what each is and what to look at it with.
struct Output {
    const char* file;
    const char* what;
};
constexpr const char* kPage = "demo.html";  // needs three.js
constexpr Output kOutputs[] = {
    {kPage, "the character in 3D with the timeline's weights and what plays (a browser)"},
    {"demo.gif", "the skeleton from the front and the side, frame by frame (a browser or an image viewer)"},
    {"demo.glb", "the character with the playback baked in (glTF 2.0; any glTF viewer)"},
    {"demo.svg", "the instructions' weights, shares and frames over time (a browser)"},
    {"demo.csv", "every bone at every frame"},
};
constexpr const char* kSceneFile = "demo.vsc";
constexpr const char* kTimelineFile = "demo.timeline";

// Groups 0 walk, 1 wave, 2 idle and 3 lean; the wave plays on the upper body
// above the others, the lean is added on top of whatever plays. At 25 frames
// a second one motion frame passes per output frame.
constexpr const char* kTimeline =
    "# The demo: the sample character stands, walks, waves while walking,\n"
    "# stops at the end of a stride and stands again.\n"
    "# TIME OPERATION GROUP [VALUE]; times in seconds, fades in milliseconds.\n"
    "0    play idle\n"
    "1    fadein walk 500\n"
    "1    fadeout idle 500\n"
    "2    fadein wave 400      # the upper body, over the walk\n"
    "3.4  fadeout wave 400\n"
    "# The walk fades out as the idle fades in, both ending with the stride\n"
    "# at 4.6 s: a walk that stopped at full weight would snap to the idle.\n"
    "4    fadeout walk 600\n"
    "4    fadein idle 600\n"
    "# Standing again, the character leans to the side and straightens: the\n"
    "# spine's bend from the lean's first frame, added on top of the idle.\n"
    "4.7  additive lean\n"
    "4.7  speed lean 1.5\n";

bool HasSample(const fs::path& dir) {
    std::error_code error;
    for (const char* file : kSampleFiles)
        if (!fs::is_regular_file(dir / file, error)) return false;
    return true;
}

// Where the sample is: --sample, else BINDIR/../share/velmora/sample from
// the tool's own folder (where an install puts it, and where the build tree
// keeps a copy). Empty, with the places looked at, when it is not there.
fs::path FindSample(const std::string& given, std::vector<std::string>& looked) {
    fs::path place = given;
    if (given.empty()) {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (error) {
            looked.push_back("the tool's own folder (unknown: " + error.message() + ")");
            return {};
        }
        place = (self.parent_path() / VELMORA_SAMPLE_FROM_BINDIR).lexically_normal();
    }
    looked.push_back(place.string());
    return HasSample(place) ? place : fs::path();
}

// The sample library: the character as reference set, its four motions,
// an upper-body mask and a group for each motion.
void BuildScene(Context& context, const fs::path& sample, const std::string& scenePath) {
    Recording recording(context);
    bank::Recorder& recorder = recording.Recorder();
    auto scene = bank::BankScene::Create(context.Engine(), scenePath, (sample / "character.x").string(), "Sample", true,
                                         recorder);
    Zyn_Kinebank& library = scene->Library();
    int motions[kMotions];
    for (int i = 0; i < kMotions; ++i) {
        const bank::InputFile file((sample / kSampleFiles[i + 1]).string());
        const bank::AddResult added = bank::AddMotion(library, file, -1, recorder);
        if (!added.fits)
            throw bank::BankError(file.Label() +
                                  ": does not fit the sample character: " + recorder.Why("the library refused it"));
        motions[i] = added.index;
    }
    const int walk = motions[0], wave = motions[1], idle = motions[2], lean = motions[3];
    const int upper = bank::MakeMask(library, {"Upper Body", {}, {"Spine"}, {}}).index;
    bank::AddGroup(library, walk, 0, true, 0);
    bank::AddGroup(library, wave, upper, false, 5);
    bank::AddGroup(library, idle, 0, true, 0);
    bank::AddGroup(library, lean, 0, false, 0);
    // The library leaves loop points unset; a stop needs the loop end to stop at.
    for (int looping : {walk, idle})
        bank::SetLoop(library, looping, std::make_pair(0.0f, library.GetMotion(looping)->length));
    for (const std::string& warning : scene->Save()) context.Warn(warning);
}

// A word as a shell reads it back: as it is, or in single quotes.
std::string ShellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_./+-:=@%,") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file's URL, for a terminal to make a link of and a browser to open.
std::string FileUrl(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    std::string url = "file://";
    for (const unsigned char c : (error ? path : absolute).string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

// How to run this tool again from the current folder: "velmora" when that
// name on the PATH is this program, else the program's own path.
std::string SelfCommand() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return "velmora";
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t end = list.find(':', at);
            if (end == std::string::npos) end = list.size();
            const fs::path candidate =
                fs::path(list.substr(at, end - at).empty() ? "." : list.substr(at, end - at)) / "velmora";
            if (access(candidate.c_str(), X_OK) == 0) {
                // The first one on the PATH is what the shell runs.
                return fs::equivalent(candidate, self, error) ? "velmora" : self.string();
            }
            at = end + 1;
        }
    }
    return self.string();
}

void RunDemo(Context& context, const DemoArgs& args) {
    std::vector<std::string> looked;
    const fs::path sample = FindSample(args.sample, looked);
    if (sample.empty()) {
        std::string places;
        for (const std::string& place : looked) places += "\n  " + place;
        context.Fail("the sample character (character.x, walk.x, wave.x, idle.x, lean.x) is not in:" + places +
                     "\ngive its folder with --sample DIR");
        return;
    }
    const fs::path dir(args.out);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error || !fs::is_directory(dir)) {
        context.Fail(args.out + ": cannot make the folder: " + (error ? error.message() : "not a folder"));
        return;
    }
    const std::string scenePath = (dir / kSceneFile).string(), timelinePath = (dir / kTimelineFile).string();
    try {
        BuildScene(context, sample, scenePath);
    } catch (const bank::BankError& e) {
        context.Fail(e.what(), e.ExitCode());
        return;
    }
    if (Status written = WriteFileAtomically(timelinePath, kTimeline, std::strlen(kTimeline)); !written) {
        context.Fail(timelinePath + ": cannot be written: " + written.error);
        return;
    }

    // The page only where three.js is: without it the demo still runs, and
    // says how to get the page.
    std::string three;
    const Status page = vp::FindThree(three);
    PlayArgs play;
    play.scene = scenePath;
    play.timeline = timelinePath;
    play.quiet = true;  // what was written is told below, for the demo as a whole
    for (const Output& out : kOutputs)
        if (page || std::strcmp(out.file, kPage) != 0) play.outputs.push_back((dir / out.file).string());
    RunPlay(context, play);
    if (context.ExitCode() != 0 || args.quiet) return;

    std::string replay = ShellWord(SelfCommand()) + " play " + ShellWord(scenePath) + " " + ShellWord(timelinePath);
    for (const std::string& out : play.outputs) replay += " --out " + ShellWord(out);
    std::ostream& said = context.Out();
    auto column = [](std::string file) {
        return "  " + file.append(std::max<std::size_t>(11, file.size() + 1) - file.size(), ' ');
    };
    said << "The demo is in " << dir.string()
         << "/: the sample character stands, walks, waves as it walks, stands again and leans.\n";
    for (const Output& out : kOutputs)
        if (page || std::strcmp(out.file, kPage) != 0) said << column(out.file) << out.what << "\n";
    said << column(kSceneFile) << "the scene with the motion library, and demo.timeline, what it plays\n";
    if (page)
        said << "To watch it, open " << FileUrl(dir / kPage)
             << " in a browser (space plays and pauses, the arrow keys step a frame).\n";
    else
        said << "To watch it, open " << FileUrl(dir / "demo.gif") << " in a browser.\nNo " << kPage << ": "
             << page.error << "\n";
    said << "Change " << timelinePath << " and play it again with\n  " << replay << "\n";
}

}  // namespace

void AddDemoCommands(CLI::App& app, Context& context) {
    auto args = std::make_shared<DemoArgs>();
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Build the sample character's library, play a timeline on it and write a GIF, glTF, CSV and SVG, and with "
        "three.js installed a page for the browser");
    demo->add_option("--out", args->out, "Folder for the scene, the timeline and the pictures")->capture_default_str();
    demo->add_option("--sample", args->sample,
                     "Folder with the sample's character.x, walk.x, wave.x, idle.x and lean.x");
    demo->add_flag("--quiet", args->quiet, "Print errors and warnings only");
    demo->callback([&context, args] { RunDemo(context, *args); });
}

}  // namespace velmora::cli
