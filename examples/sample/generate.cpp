// Writes the sample character and its motions.
//
//   velmora-sample-generate [--format txt|bin|tzip|bzip] [--float 32|64] [--variants] OUTDIR
//
// Text files with 32-bit floats are what examples/sample holds. --variants
// adds walk_renamed.x (LeftHand is called LeftPalm) and walk_missing.x
// (without RightToes), fixtures for skeleton matching.
#include <cstring>
#include <iostream>
#include <string>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"

// Turns the arguments into write options, builds all the documents in memory, then writes them one
// after another into OUTDIR with those same options. Bad arguments end the run with 2 before
// anything is built. The first failed write ends it with 1, and files written before it stay on
// disk.
int main(int argc, char** argv) {
    using namespace velmora;
    xfile::WriteOptions options;
    bool variants = false;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // When --format or --float comes last, without a value, this bound keeps argv from being
        // overrun; the argument then matches no branch and ends at the usage text.
        if (arg == "--format" && i + 1 < argc) {
            auto f = xfile::ParseFormat(argv[++i]);
            if (!f) {
                std::cerr << "unknown format " << argv[i] << " (txt, bin, tzip, bzip)\n";
                return 2;
            }
            options.format = *f;
        } else if (arg == "--float" && i + 1 < argc) {
            options.floatBits = std::atoi(argv[++i]);
        } else if (arg == "--variants") {
            // A second plain argument also lands in the usage branch, because outDir is already
            // filled.
            variants = true;
        } else if (!arg.empty() && arg[0] != '-' && outDir.empty()) {
            outDir = arg;
        } else {
            std::cerr
                << "usage: velmora-sample-generate [--format txt|bin|tzip|bzip] [--float 32|64] [--variants] OUTDIR\n";
            return 2;
        }
    }
    if (outDir.empty()) {
        std::cerr
            << "usage: velmora-sample-generate [--format txt|bin|tzip|bzip] [--float 32|64] [--variants] OUTDIR\n";
        return 2;
    }
    std::vector<sample::SampleFile> files = sample::MakeAll();
    if (variants) {
        // Each variant starts from its own new walk, since the edits change the document in place.
        xfile::Document renamed = sample::MakeWalk();
        sample::RenameFrame(renamed, "LeftHand", "LeftPalm");
        files.push_back({"walk_renamed.x", std::move(renamed)});
        xfile::Document missing = sample::MakeWalk();
        sample::RemoveFrame(missing, "RightToes");
        files.push_back({"walk_missing.x", std::move(missing)});
    }
    for (const auto& f : files) {
        Status s = xfile::WriteFile(f.document, outDir + "/" + f.fileName, options);
        if (!s) {
            std::cerr << s.error << "\n";
            return 1;
        }
    }
    return 0;
}
