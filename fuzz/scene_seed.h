// Writing a scene as one seed file of a fuzzer's corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_file.h"
#include "host/scene/scene.h"

inline bool WriteSceneSeed(const std::string& path, const velmora::Scene& scene) {
    std::vector<std::uint8_t> bytes;
    return scene.SaveToMemory(bytes) && WriteSeed(path, bytes.data(), bytes.size());
}
