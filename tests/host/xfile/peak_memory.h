// Counts the bytes a program holds through operator new, and their peak, by
// replacing the global allocation functions. Include it in exactly one
// source file of a program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace peak_memory {

inline std::atomic<std::size_t> held{0}, peak{0};

inline void* Allocate(std::size_t n) {
    // The size is kept in front of the block, so that delete knows it.
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t now = held += n;
    for (std::size_t top = peak; now > top && !peak.compare_exchange_weak(top, now);) {
    }
    return static_cast<char*>(p) + 16;
}
inline void Free(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - 16;
    held -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

// The most bytes held at once while `fn` runs, above what was held before.
template <class Fn>
std::size_t PeakDuring(Fn&& fn) {
    const std::size_t before = held;
    peak = before;
    fn();
    return peak - before;
}

}  // namespace peak_memory

void* operator new(std::size_t n) { return peak_memory::Allocate(n); }
void* operator new[](std::size_t n) { return peak_memory::Allocate(n); }
void operator delete(void* p) noexcept { peak_memory::Free(p); }
void operator delete[](void* p) noexcept { peak_memory::Free(p); }
void operator delete(void* p, std::size_t) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { peak_memory::Free(p); }
