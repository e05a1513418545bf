// What a file given as a scene is when it is none: said instead of the
// scene reader's chunk errors ("offset 0: chunk '# Th' announces ...").
#pragma once

#include <string>

#include "host/status.h"

namespace velmora::cli {

// Fails with "PATH: is a timeline, not a scene file", "PATH: is an X file:
// make a scene with ...", ...; ok when the file starts like a scene (or
// cannot be read: the scene reader says why).
Status CheckLooksLikeScene(const std::string& path);

}  // namespace velmora::cli
