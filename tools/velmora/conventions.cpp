// The command-line conventions every velmora command follows.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/velmora/commands.h"

namespace velmora::cli {

namespace {

constexpr const char* kExitCodes =
    "Exit status: 0 success; 1 failure (a file cannot be read or written, a step of the command failed); "
    "2 usage error, or a motion that does not fit the reference set. A command that fails writes nothing.\n"
    "The global options (--yes, --no) may come before or after the command.";

std::string Path(const CLI::App* app) {
    std::string path;
    // Climbs from the command to the root and puts each name in front, so `bank` below `velmora`
    // gives "velmora bank".
    for (; app; app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string Names(const CLI::App* app) {
    std::string out;
    // The filter makes CLI11 return every defined subcommand; the call without one returns just
    // those the parser met.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        out += (out.empty() ? "" : ", ") + sub->get_name();
    return out;
}

}  // namespace

void ApplyConventions(CLI::App& app) {
    app.fallthrough();
    app.option_defaults()->always_capture_default();
    app.footer(kExitCodes);
}

void FinishConventions(CLI::App& app) {
    // Subcommands copy the footer when they are made; set it on any made
    // before ApplyConventions.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        sub->footer(kExitCodes);
        FinishConventions(*sub);
    }
}

std::string UsageError(const CLI::App& app, const CLI::ParseError& error) {
    // The deepest command the parser got to, and what it left over.
    const CLI::App* at = &app;
    // Follows the parsed subcommands down and stops at the first command that has none below it.
    for (;;) {
        const auto parsed = at->get_subcommands();
        if (parsed.empty()) break;
        at = parsed.front();
    }
    std::vector<std::string> left, options;
    // With fallthrough a leftover argument can be held by a parent, so the whole chain up to the
    // root is searched. "--out=x" is kept as "--out"; a bare "-" or "--" is dropped.
    for (const CLI::App* a = at; a; a = a->get_parent())
        for (const auto& arg : a->remaining())
            if (!arg.empty() && arg[0] != '-') left.push_back(arg);
            else if (arg.size() > 1 && arg != "--") options.push_back(arg.substr(0, arg.find('=')));
    const std::string path = Path(at);
    const std::string help = "\nRun '" + path + " --help' for usage.";
    // An option no command knows is named first: it may be why no command was found.
    if (!options.empty()) return path + ": unknown option '" + options.front() + "'" + help;
    // "Could not convert: --priority = high": every option converted is a number.
    const std::string what = error.what();
    const std::string convert = "Could not convert: ";
    // "Could not convert: --fps = abc" becomes "--fps: 'abc' is not a number"; a text without " =
    // " goes on to the general message at the end.
    if (what.rfind(convert, 0) == 0) {
        const std::size_t eq = what.find(" = ", convert.size());
        if (eq != std::string::npos)
            return path + ": " + what.substr(convert.size(), eq - convert.size()) + ": '" + what.substr(eq + 3) +
                   "' is not a number" + help;
    }
    // The command needs a subcommand and none was parsed. Below "velmora bank" the prefix is "bank
    // ", so a leftover "bogus" is named 'bank bogus'; at the root the prefix is empty.
    if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty()) {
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

CLI::Validator NumberIn(double lowest, double highest, bool whole) {
    // Built once and captured by value, because the validator outlives this call.
    std::ostringstream range;
    range << lowest << " to " << highest;
    const std::string text = range.str();
    return CLI::Validator(
        [=](std::string& value) -> std::string {
            const char* begin = value.c_str();
            char* end = nullptr;
            errno = 0;
            const double number = std::strtod(begin, &end);
            // strtod has to use up the whole text: "12abc" stops after two characters and is
            // refused. A value too large for a double comes back infinite and fails here too.
            if (value.empty() || end != begin + value.size() || !std::isfinite(number))
                return "'" + value + "' is not a number";
            // The test is on the spelling as well as the value: "2.0" and "1e3" are refused
            // although both are whole.
            if (whole && (value.find_first_not_of("+-0123456789") != std::string::npos || number != std::floor(number)))
                return "'" + value + "' is not a whole number";
            // Both ends of the range are accepted.
            if (number < lowest || number > highest) return "'" + value + "' is not in the range " + text;
            return {};
        },
        "[" + text + "]");
}

}  // namespace velmora::cli
