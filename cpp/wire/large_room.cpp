#include "wire/large_room.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace wire {

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20, PAGE = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + PAGE - 1) & ~(PAGE - 1); }

}  // namespace

void *take_large_room(std::size_t bytes) {
    std::size_t len = whole_pages(bytes);
    if (len > SIZE_MAX - HUGE_PAGE) throw std::bad_alloc();
    // Mapped with room to spare, then cut down to `len` bytes from the first 2 MiB boundary.
    std::size_t spare = len + HUGE_PAGE - PAGE;
    void *m = mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    std::uintptr_t from = reinterpret_cast<std::uintptr_t>(m);
    std::uintptr_t at = (from + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (at > from) munmap(m, at - from);
    if (from + spare > at + len) munmap(reinterpret_cast<void *>(at + len), from + spare - (at + len));
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(at), len, MADV_HUGEPAGE);  // (a hint: without it, small pages)
#endif
    return reinterpret_cast<void *>(at);
}

void give_large_room(void *p, std::size_t bytes) noexcept { munmap(p, whole_pages(bytes)); }

void *take_zeroed_room(std::size_t bytes) {
    if (bytes >= LARGE_ROOM) return take_large_room(bytes);  // (fresh pages are all zero)
    void *p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void give_zeroed_room(void *p, std::size_t bytes) noexcept {
    if (bytes >= LARGE_ROOM) give_large_room(p, bytes);
    else std::free(p);
}

}  // namespace wire
