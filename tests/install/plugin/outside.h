// A channel plug-in built outside the Velmora tree against an installed
// Velmora (see ../CMakeLists.txt): its type, as the consumer program sees it.
#pragma once

#include "host/channel/guid.h"

// The build names the plug-in file after this GUID.
inline constexpr GUID kOutsideType = velmora::MakeGuid("D0000000-0000-4000-8000-0000000000A1");
