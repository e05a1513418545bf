// The shared third-party X files: a folder outside the project (the build's
// VELMORA_SHARED_XFILES cache variable) that some tests read. A test that
// reads them starts with SKIP_WITHOUT_SHARED_XFILES(): without the folder it
// skips, and the build counts these calls to say at configure time how many
// tests skip.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora_test {

inline std::string SharedXFile(const std::string& name) { return std::string(VELMORA_SHARED_XFILES) + "/" + name; }
inline bool HaveSharedXFiles() { return std::filesystem::is_directory(VELMORA_SHARED_XFILES); }

}  // namespace velmora_test

#define SKIP_WITHOUT_SHARED_XFILES()                                                                            \
    do {                                                                                                        \
        if (!::velmora_test::HaveSharedXFiles()) GTEST_SKIP() << "no shared X files at " VELMORA_SHARED_XFILES; \
    } while (0)
