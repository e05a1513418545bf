// Linked into programs that want the built-in channel types: names their
// registration functions, so their libraries are loaded and every engine
// knows the outside types and the X-file import.
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/ximport/import_channel.h"

namespace {
struct BuiltinTypes {
    BuiltinTypes() {
        RegisterBuiltinTypeProvider(&dx8::RegisterTypes);
        RegisterBuiltinTypeProvider(&velmora::ximport::RegisterTypes);
    }
} builtinTypes;
}  // namespace
