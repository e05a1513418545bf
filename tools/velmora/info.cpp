// velmora info: the channel types the engine knows, after loading every
// plug-in on the search path; velmora info FILE: what a motion file holds
// (files.cpp).
#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/velmora/commands.h"
#include "tools/velmora/files.h"

namespace velmora::cli {

namespace {

// Plug-ins are loaded before the types are fetched, so the list includes theirs. A plug-in that
// fails to load does not stop the listing: its message is collected, and the command fails only
// after the table is out.
void RunInfo(Context& context) {
    EngineInterface& engine = context.Engine();
    std::vector<std::string> errors;
    engine.LoadAllPlugins(&errors);

    auto types = engine.GetTypes();
    std::sort(types.begin(), types.end(), [](const ChannelTypeInfo& a, const ChannelTypeInfo& b) {
        return std::string(a.record.name) < std::string(b.record.name);
    });
    // Starts at 4, the length of the heading NAME, so the heading fits even when the list is empty
    // or every name is shorter.
    std::size_t width = 4;
    for (const auto& t : types) width = std::max(width, std::string(t.record.name).size());
    // Each resize pads the line to where the next column starts, but would also cut longer text,
    // so width must cover the longest name. With width 10, the columns start at 0, 12, 50 and 88.
    auto row = [&](const std::string& name, const std::string& type, const std::string& base, const std::string& from) {
        std::string line = name;
        line.resize(width + 2, ' ');
        line += type;
        line.resize(width + 2 + 38, ' ');
        line += base;
        line.resize(width + 2 + 76, ' ');
        context.Out() << line << from << '\n';
    };
    row("NAME", "TYPE GUID", "BASE TYPE GUID", "SOURCE");
    for (const auto& t : types)
        row(t.record.name, FormatGuid(t.record.typeGUID), FormatGuid(t.record.baseTypeGUID), t.source);
    context.Out() << types.size() << " channel type" << (types.size() == 1 ? "" : "s") << '\n';

    if (!errors.empty()) {
        for (const auto& e : errors) context.Err() << "velmora: error: " << e << '\n';
        context.Fail(std::to_string(errors.size()) + " plug-in" + (errors.size() == 1 ? "" : "s") +
                     " could not be loaded");
    }
}

}  // namespace

void AddInfoCommands(CLI::App& app, Context& context) {
    CLI::App* info = app.add_subcommand(
        "info",
        "List the channel types the engine knows (built in, or from the plug-ins on the search path); with FILE, "
        "what a motion file (X, glTF, BVH, FBX, COLLADA) holds: skeleton, meshes, animations, conversions");
    // The options write through these references when the command line is parsed, after this
    // function has returned. The callback's copies of the pointers keep the values alive until
    // then.
    auto file = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    info->add_option("FILE", *file, "A motion file to describe ('-': standard input)");
    info->add_flag("--json", *json, "With FILE: the description as JSON");
    auto tolerance = std::make_shared<std::string>(), units = std::make_shared<std::string>();
    CLI::Option* within = info->add_option(
        "--tolerance", *tolerance,
        "With FILE: also each animation compressed within this length (0.1mm, 0.01cm, 1e-4m): sizes and errors");
    info->add_option("--units", *units, "With --tolerance: FILE's units (default: the file's own)")
        ->check(CLI::IsMember({"mm", "cm", "m"}))
        ->needs(within);
    // An empty string counts as not given. Without FILE, --tolerance is reported before --json, so
    // giving both names only the first.
    info->callback([&context, file, json, tolerance, units] {
        if (!file->empty()) RunFileInfo(context, *file, *json, *tolerance, *units);
        else if (!tolerance->empty()) context.Fail("--tolerance needs a FILE", kExitUsage);
        else if (*json) context.Fail("--json needs a FILE", kExitUsage);
        else RunInfo(context);
    });
}

}  // namespace velmora::cli
