// Inside of the engine; not installed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/engine/engine.h"

struct EngineInterface::Impl {
    // Given when the engine is made, never reused (see the current engine's
    // binding in engine.cpp).
    std::uint64_t serial = 0;
    struct TypeEntry {
        ChannelTypeInfo info;
        ChannelFactory factory;
    };
    std::map<GUID, TypeEntry> types;
    std::map<std::uint64_t, Orn_Channel*> owned;  // by creation serial: oldest first
    std::map<Orn_Channel*, std::uint64_t> order;
    std::map<std::pair<GUID, std::string>, Orn_Channel*> shared;
    std::uint64_t nextSerial = 1;
    std::vector<std::string> searchPath;
    MessageSink sink;
    MessageBoxAnswerer answerer;
    std::uint64_t renderCount = 0;
    std::uint32_t frameTicks = 0;
    std::string sceneFile;
};

std::vector<std::string> DefaultPluginSearchPath();
// Loads the library of the built-in types (once per process) unless it is
// loaded already; a failure says why it cannot be.
velmora::Status LoadBuiltinTypeLibraries();
