// Helpers shared by the X file tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shared_xfiles.h"

namespace xfile_test {

// The well-formed third-party files, and the ones that must be rejected.
inline const std::vector<std::string> kGoodShared = {"test_cube_text.x",
                                                     "test_cube_binary.x",
                                                     "test_cube_compressed.x",
                                                     "kwxport_test_cubewithvcolors.x",
                                                     "test.x",
                                                     "fromtruespace_bin32.x",
                                                     "anim_test.x"};
// Kept apart from the good files because the round trip needs documents that can be read, while
// the truncation test joins both lists.
inline const std::vector<std::string> kBadShared = {"malformed_skinweights_oob.x", "OV_GetNextToken"};

// Turns a bare file name into its path.
inline std::string SharedPath(const std::string& name) { return velmora_test::SharedXFile(name); }

// Reads in binary mode so that no line ending is changed. A file that cannot be opened gives an
// empty string and no error, so callers must check for that.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace xfile_test
