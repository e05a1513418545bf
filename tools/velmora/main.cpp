// velmora: the command line of the Velmora engine.
#include <exception>
#include <iostream>

#include "tools/velmora/commands.h"

int main(int argc, char** argv) {
    // Declared before app because the callbacks registered below keep a reference to it and run
    // during app.parse.
    velmora::cli::Context context(std::cout, std::cerr);

    CLI::App
        app{"Velmora: channel engine tools.\n"
            "Plug-ins are searched in VELMORA_PLUGIN_PATH (colon separated), then the install folder.",
            "velmora"};
    velmora::cli::ApplyConventions(app);
    app.set_version_flag("--version", "velmora " VELMORA_VERSION);
    app.require_subcommand(1);
    bool yes = false, no = false;
    auto* yesFlag = app.add_flag("--yes", yes, "Answer Yes to every question asked when no terminal is there");
    app.add_flag("--no", no, "Answer No to every question (the default without a terminal)")->excludes(yesFlag);
    // CLI11 runs this once the arguments are parsed and before the subcommand's own callback, so
    // the policy is set by the time a command asks anything. With neither flag, boxPolicy keeps
    // its initial value.
    app.parse_complete_callback([&] {
        if (yes) context.boxPolicy = velmora::cli::BoxPolicy::Yes;
        if (no) context.boxPolicy = velmora::cli::BoxPolicy::No;
    });

    for (auto group : velmora::cli::kCommandGroups) group(app, context);
    velmora::cli::FinishConventions(app);

    // The chosen command runs inside parse, through its callback, so its exceptions arrive here
    // too. ParseError derives from std::exception and must be caught first, or usage errors would
    // end as ordinary failures.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cerr);  // --help, --version
        std::cerr << velmora::cli::UsageError(app, e) << '\n';
        return velmora::cli::kExitUsage;
    } catch (const std::exception& e) {
        context.Fail(e.what());
    }
    return context.ExitCode();
}
