// The command-line conventions every velmora command follows.
#include <string>
#include <vector>

#include "tools/velmora/commands.h"

namespace velmora::cli {

namespace {

constexpr const char* kExitCodes =
    "Exit status: 0 success; 1 failure (a file cannot be read or written, a step of the command failed); "
    "2 usage error, or a motion that does not fit the reference set. A command that fails writes nothing.\n"
    "The global options (--yes, --no) may come before or after the command.";

// Walks up from `app`, putting each parent's name in front: `info` below `xfile` gives "velmora
// xfile info".
std::string Path(const CLI::App* app) {
    std::string path;
    for (; app; app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string Names(const CLI::App* app) {
    std::string out;
    // With a filter CLI11 returns the declared subcommands; without one, as in UsageError, only
    // those parsed.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        out += (out.empty() ? "" : ", ") + sub->get_name();
    return out;
}

}  // namespace

void ApplyConventions(CLI::App& app) {
    app.fallthrough();
    // Affects only options added afterwards, so it has to run before the command groups add
    // theirs.
    app.option_defaults()->always_capture_default();
    app.footer(kExitCodes);
}

void FinishConventions(CLI::App& app) {
    // Subcommands copy the footer when they are made; set it on any made
    // before ApplyConventions.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        sub->footer(kExitCodes);
        // Recursion reaches nested commands such as `xfile info`.
        FinishConventions(*sub);
    }
}

std::string UsageError(const CLI::App& app, const CLI::ParseError& error) {
    // The deepest command the parser got to, and what it left over.
    const CLI::App* at = &app;
    for (;;) {
        const auto parsed = at->get_subcommands();
        if (parsed.empty()) break;
        at = parsed.front();
    }
    // Gathered from the deepest command up to the root, so left.front() comes from the command
    // nearest the problem. Words starting with '-' are skipped, which keeps a stray option from
    // being reported as an unknown command.
    std::vector<std::string> left;
    for (const CLI::App* a = at; a; a = a->get_parent())
        for (const auto& arg : a->remaining())
            if (!arg.empty() && arg[0] != '-') left.push_back(arg);
    const std::string path = Path(at);
    const std::string help = "\nRun '" + path + " --help' for usage.";
    if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty()) {
        // Drops the tool's name and the space after it: for `velmora bank bogus` the path is
        // "velmora bank", the prefix "bank " and the message names 'bank bogus'. At the root the
        // prefix is empty.
        const std::string prefix =
            path.size() > app.get_name().size() ? path.substr(app.get_name().size() + 1) + " " : "";
        if (!left.empty())
            return app.get_name() + ": unknown command '" + prefix + left.front() + "' (the commands are " + Names(at) +
                   ")" + help;
        return app.get_name() + ": " + (prefix.empty() ? "a command is needed" : "'" + path + "' needs a command") +
               ": " + Names(at) + help;
    }
    return path + ": " + error.what() + help;
}

}  // namespace velmora::cli
