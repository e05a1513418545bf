// The velmora command line: shared state of one run and the command groups.
//
// Adding a command group: write a file with a function
//   void Add<Group>Commands(CLI::App& app, Context& context);
// that adds its subcommands to `app` (each with a callback that does the
// work and reports through `context`), declare it below, add it to
// kCommandGroups and the file to CMakeLists.txt.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <memory>
#include <string>

#include "host/engine/engine.h"

namespace velmora::bank {
class Recorder;
}

namespace velmora::cli {

// How message boxes are answered when nobody is asked on a terminal.
enum class BoxPolicy { Ask, Yes, No };

class Context {
public:
    Context(std::ostream& out, std::ostream& err);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The engine of this run, made on first use with the message box
    // answerer installed (see MakeAnswerer).
    EngineInterface& Engine();
    // Puts the engine's message sink and box answerer back to the CLI's own
    // (for a command that routed them elsewhere for a while: see Recording).
    void RestoreHandlers();
    // The CLI's box answerer (see MakeAnswerer), by the --yes / --no policy.
    MessageBoxAnswerer Answerer();

    std::ostream& Out() { return out_; }
    std::ostream& Err() { return err_; }
    // Prints "velmora: error: <message>" on the error stream and sets the exit code.
    void Fail(const std::string& message, int code = 1);
    void Warn(const std::string& message);
    int ExitCode() const { return exitCode_; }

    // Set by the global --yes / --no flags.
    BoxPolicy boxPolicy = BoxPolicy::Ask;

private:
    std::ostream& out_;
    std::ostream& err_;
    int exitCode_ = 0;
    std::unique_ptr<EngineInterface> engine_;
};

// For the length of one step of a command, the engine's messages and boxes
// go to a recorder (boxes still answered by the context's answerer); the
// CLI's own handlers come back when the recording ends, on every path.
class Recording {
public:
    explicit Recording(Context& context);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bank::Recorder& Recorder() { return *recorder_; }

private:
    Context& context_;
    std::unique_ptr<bank::Recorder> recorder_;
};

// The answerer of the CLI's message boxes: with BoxPolicy::Ask and a terminal
// on stdin the question is asked there ("[y/N]"); otherwise --yes answers Yes,
// anything else No. Every box is shown on `err`, with the answer given.
MessageBoxAnswerer MakeAnswerer(BoxPolicy policy, bool interactive, std::istream& in, std::ostream& err);

// Exit status of the tool: every command ends with one of these, or with 1
// (a file cannot be read or written, a step failed: Fail's default).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 2;  // the command line makes no sense; also a motion that does not fit

// What every command shares, set on the app before the command groups are
// added (subcommands inherit it): options are taken before or after the
// subcommand that names them, and help shows each option's default.
void ApplyConventions(CLI::App& app);
// After the groups are added: every help page lists the exit codes.
void FinishConventions(CLI::App& app);
// The message of a parse error, naming the problem ("velmora: unknown
// command 'bogus'") and where to find help.
std::string UsageError(const CLI::App& app, const CLI::ParseError& error);

// A check of a number option: "'abc' is not a number", "'1.5' is not a whole
// number", "'0' is not in the range 1 to 1000". NaN and infinities are not
// numbers.
CLI::Validator NumberIn(double lowest, double highest, bool whole);

using CommandGroup = void (*)(CLI::App& app, Context& context);

// `velmora info [FILE]`: the channel types the engine knows, or what a
// motion file holds.
void AddInfoCommands(CLI::App& app, Context& context);

// `velmora xfile info|convert`: X files.
void AddXFileCommands(CLI::App& app, Context& context);

// `velmora convert`: motion files of any readable format as X, glTF or BVH.
void AddConvertCommands(CLI::App& app, Context& context);

// `velmora bank ...`: motion libraries in scene files.
void AddBankCommands(CLI::App& app, Context& context);

// `velmora play`: a timeline through the blender, into pictures and data.
void AddPlayCommands(CLI::App& app, Context& context);

// `velmora demo`: the sample character's library played into pictures.
void AddDemoCommands(CLI::App& app, Context& context);

inline constexpr CommandGroup kCommandGroups[] = {&AddInfoCommands, &AddXFileCommands, &AddConvertCommands,
                                                  &AddBankCommands, &AddPlayCommands, &AddDemoCommands};

}  // namespace velmora::cli
