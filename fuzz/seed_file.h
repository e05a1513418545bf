// Writing one seed file of a fuzzer's corpus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline bool WriteSeed(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}
