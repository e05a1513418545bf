// velmora xfile info FILE, velmora xfile convert IN OUT: looking into X files
// and writing them in another form. "-" as FILE or IN reads standard input.
#include <string>

#include "host/xfile/xfile.h"
#include "tools/velmora/commands.h"

namespace velmora::cli {

namespace {

// The initial values are the defaults for options the user leaves out.
struct ConvertOptions {
    std::string in;
    std::string out;
    std::string format = "txt";
    int floatBits = 32;
    bool strict = false;
};

}  // namespace

// Only registers the commands; the work happens in the callbacks, which CLI11 runs once parsing
// has filled the bound variables. The callbacks hold `context` by reference, so it must outlive
// the parsing of `app`.
void AddXFileCommands(CLI::App& app, Context& context) {
    CLI::App* group = app.add_subcommand("xfile", "Look into X files and convert them");
    // Exactly one subcommand is needed: `xfile` alone is a parse error.
    group->require_subcommand(1);

    // CLI11 keeps a reference to the string and writes to it after this function has returned. The
    // callback's copy of the shared pointer keeps it alive until then; a local variable would be
    // gone.
    auto path = std::make_shared<std::string>();
    CLI::App* info = group->add_subcommand("info", "Format, frame tree, meshes and animation sets of an X file");
    info->add_option("FILE", *path, "The X file (- for standard input)")->required();
    info->callback([&context, path] {
        Status status = xfile::PrintInfo(context.Out(), *path);
        if (!status) context.Fail(status.error);
    });

    // Shared with the callback for the same reason as `path`.
    auto options = std::make_shared<ConvertOptions>();
    CLI::App* convert = group->add_subcommand("convert", "Write an X file in another form");
    convert->add_option("IN", options->in, "The X file to read (- for standard input)")->required();
    convert->add_option("OUT", options->out, "The X file to write")->required();
    convert->add_option("--format", options->format, "txt (text), bin (binary), tzip or bzip (compressed)")
        ->check(CLI::IsMember({"txt", "bin", "tzip", "bzip"}));
    convert->add_option("--float", options->floatBits, "Float size in bits")->check(CLI::IsMember({32, 64}));
    convert->add_flag("--strict", options->strict,
                      "Refuse to write when the output would lose data the input holds (listed on stderr)");
    convert->callback([&context, options] {
        // The IsMember list above and the names ParseFormat knows are kept apart; this test keeps
        // `*format` below from being read empty if they come to differ.
        auto format = xfile::ParseFormat(options->format);
        if (!format) {
            context.Fail("unknown format " + options->format);
            return;
        }
        xfile::ConvertResult result =
            xfile::Convert(options->in, options->out, {*format, options->floatBits, options->strict});
        // What the output leaves out, so that nothing goes missing unnoticed.
        for (const std::string& what : result.value.dropped) context.Warn("not converted: " + what);
        // Comes after the warnings, so that a failed conversion still lists what was dropped
        // before its error.
        if (!result) context.Fail(result.error);
    });
}

}  // namespace velmora::cli
