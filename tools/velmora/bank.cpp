// velmora bank check REFERENCE.x MOTION.x...: builds a motion library in
// memory from a character's X file and imports motion files into it, the way
// an editor would, and tells which motions fit the character's skeleton.
//
// The library is the Kinebank plug-in, made by the engine and called only
// through its virtual operations (the CLI does not link the plug-in).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "host/dx8/dx8.h"
#include "tools/velmora/commands.h"

namespace velmora::cli {

namespace {

struct CheckOptions {
    std::string reference;
    std::vector<std::string> motions;
};

// The messages and boxes of one step, for its row of the table.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // error messages alone, for failures
    int yesAnswers = 0;
    bool refused = false;  // the library's "could not be imported" box was shown
};

// A box's text on one line: its first `maxLines` lines joined with "; ".
std::string OneLine(const std::string& text, std::size_t maxLines) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    for (std::size_t n = 0; n < maxLines && std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
        ++n;
    }
    return out;
}

// Routes the engine's messages and boxes into `recorder`; boxes are still
// answered (and shown on the error stream) by the CLI's answerer.
void Record(EngineInterface& engine, Context& context, Recorder& recorder) {
    engine.SetMessageSink([&recorder](MessageLevel level, const std::string& text) {
        recorder.lines.push_back(std::string(MessageLevelName(level)) + ": " + text);
        if (level == MessageLevel::Error) recorder.errors.push_back(text);
    });
    MessageBoxAnswerer answer =
        MakeAnswerer(context.boxPolicy, isatty(STDIN_FILENO) != 0, std::cin, context.Err());
    engine.SetMessageBoxAnswerer([&recorder, answer](const char* text, const char* caption, unsigned style) {
        const int result = answer(text, caption, style);
        const bool question = (style & ORN_MB_TYPEMASK) == ORN_MB_YESNO;
        // A question about a bone name: the matrix and the two names are
        // what tells one from another; the rest is the same every time.
        std::string line = std::string("box \"") + (caption ? caption : "") +
                           "\": " + OneLine(text ? text : "", question ? 3 : SIZE_MAX);
        if (question) {
            line += result == ORN_IDYES ? " -> yes" : " -> no";
            if (result == ORN_IDYES) ++recorder.yesAnswers;
        }
        if (!question) recorder.refused = true;
        recorder.lines.push_back(std::move(line));
        return result;
    });
}

struct Row {
    std::string motion;
    std::string frames;
    std::string fits;
    std::vector<std::string> messages;
};

// The label of each motion: its file name, or the path as given when two
// motions share a file name.
std::vector<std::string> Labels(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    std::multiset<std::string> seen;
    for (const auto& p : paths) {
        names.push_back(std::filesystem::path(p).filename().string());
        seen.insert(names.back());
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (seen.count(names[i]) > 1 || names[i].empty()) names[i] = paths[i];
    return names;
}

std::string Frames(float length) {
    std::ostringstream text;
    text << length;
    return text.str();
}

void PrintTable(std::ostream& out, const std::vector<Row>& rows) {
    Row header{"motion", "frames", "fits", {"messages"}};
    std::size_t w0 = header.motion.size(), w1 = header.frames.size(), w2 = header.fits.size();
    for (const Row& r : rows) {
        w0 = std::max(w0, r.motion.size());
        w1 = std::max(w1, r.frames.size());
        w2 = std::max(w2, r.fits.size());
    }
    auto pad = [](const std::string& s, std::size_t w) { return s + std::string(w - s.size() + 2, ' '); };
    auto print = [&](const Row& r) {
        out << pad(r.motion, w0) << pad(r.frames, w1) << pad(r.fits, w2);
        if (r.messages.empty()) out << "-";
        for (std::size_t i = 0; i < r.messages.size(); ++i) {
            if (i) out << '\n' << std::string(w0 + w1 + w2 + 6, ' ');
            out << r.messages[i];
        }
        out << '\n';
    };
    print(header);
    for (const Row& r : rows) print(r);
}

void Check(Context& context, const CheckOptions& options) {
    EngineInterface& engine = context.Engine();
    std::string error;
    if (!engine.LoadPluginForType(kKinebankType, &error)) {
        context.Fail("cannot load the Kinebank plug-in: " + error);
        return;
    }
    auto* library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
    if (!library) {
        context.Fail("the engine made no Kinebank channel");
        return;
    }

    Recorder recorder;
    Record(engine, context, recorder);
    // The recorder lives in this frame: the engine must not reach it afterwards.
    struct RestoreOnExit {
        Context& context;
        ~RestoreOnExit() { context.RestoreHandlers(); }
    } restore{context};
    if (!library->SetReferenceSet(options.reference.c_str())) {
        std::string why;
        for (const auto& e : recorder.errors) why += (why.empty() ? "" : "; ") + e;
        if (why.empty()) why = "it holds no skinned character (no frame hierarchy) to take the skeleton from";
        context.Fail(options.reference + ": cannot be used as the reference set: " + why);
        return;
    }
    ReferenceSet* reference = library->GetReferenceSet();
    context.Out() << "reference set: " << options.reference << " (" << (reference ? reference->GetMatrixCount() : 0)
                  << " matrices)\n\n";

    const std::vector<std::string> labels = Labels(options.motions);
    std::vector<Row> rows;
    int fitting = 0;
    for (std::size_t i = 0; i < options.motions.size(); ++i) {
        recorder = Recorder();
        Row row{labels[i], "-", "no", {}};
        if (library->AddNewMotionFromXFile(options.motions[i].c_str(), -1)) {
            ++fitting;
            // Nothing is ever removed here, so the new motion is the last one.
            MotionSet* motion = library->GetMotion(library->GetMotionCount() - 1);
            if (motion) row.frames = Frames(motion->length);
            row.fits = recorder.yesAnswers ? "yes (names accepted)" : "yes";
        } else if (!recorder.refused) {
            row.fits = "no (not read)";
        }
        row.messages = recorder.lines;
        rows.push_back(std::move(row));
    }
    PrintTable(context.Out(), rows);
    context.Out() << '\n' << fitting << " of " << rows.size() << " motions fit\n";
    if (fitting != static_cast<int>(rows.size())) context.Fail("not every motion fits the reference set", 2);
}

}  // namespace

void AddBankCommands(CLI::App& app, Context& context) {
    CLI::App* group = app.add_subcommand("bank", "Motion libraries (the Kinebank plug-in)");
    group->require_subcommand(1);

    auto options = std::make_shared<CheckOptions>();
    CLI::App* check = group->add_subcommand(
        "check",
        "Set REFERENCE as a library's reference set and import each MOTION, answering the questions about "
        "mismatching bone names on the terminal or by --yes / --no. Exit status 1 when the reference set "
        "cannot be set, 2 when a motion does not fit");
    check->add_option("REFERENCE", options->reference, "The character's X file")->required();
    check->add_option("MOTION", options->motions, "Motion X files")->required();
    check->callback([&context, options] { Check(context, *options); });
}

}  // namespace velmora::cli
