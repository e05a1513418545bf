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

// Every block starts `offset` bytes before what the caller gets; the two
// words just before it hold the caller's size and that offset.
inline void* Allocate(std::size_t n, std::size_t align = 16) {
    const std::size_t offset = align < 16 ? 16 : align;
    const std::size_t total = (offset + n + offset - 1) / offset * offset;
    void* p = std::aligned_alloc(offset, total);
    if (!p) return nullptr;
    char* user = static_cast<char*>(p) + offset;
    reinterpret_cast<std::size_t*>(user)[-2] = n;
    reinterpret_cast<std::size_t*>(user)[-1] = offset;
    const std::size_t now = held += n;
    for (std::size_t top = peak; now > top && !peak.compare_exchange_weak(top, now);) {
    }
    return user;
}
inline void* AllocateOrThrow(std::size_t n, std::size_t align = 16) {
    void* p = Allocate(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}
inline void Free(void* p) noexcept {
    if (!p) return;
    char* user = static_cast<char*>(p);
    held -= reinterpret_cast<std::size_t*>(user)[-2];
    std::free(user - reinterpret_cast<std::size_t*>(user)[-1]);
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

// Every form of the global allocation functions, so that no block is
// allocated by one allocator and freed by the other.
void* operator new(std::size_t n) { return peak_memory::AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return peak_memory::AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return peak_memory::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return peak_memory::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    return peak_memory::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return peak_memory::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return peak_memory::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return peak_memory::Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { peak_memory::Free(p); }
void operator delete[](void* p) noexcept { peak_memory::Free(p); }
void operator delete(void* p, std::size_t) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { peak_memory::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { peak_memory::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { peak_memory::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { peak_memory::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { peak_memory::Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { peak_memory::Free(p); }
