// Room for the reader's working tables (its stack and memo, its nodes, the counts of key hashes).
//
// A table of a large message is taken afresh for each message and touched all over, often at
// random, so it costs a page fault for each page of it; with pages of 4 KiB that took as long as
// the rest of reading a dict of a hundred thousand keys.  From LARGE_ROOM bytes on, a table is
// therefore mapped on its own, starting at a 2 MiB boundary and marked for huge pages, so that the
// system can give it 2 MiB at a time.  It takes no more memory than the table needs (its last part
// short of 2 MiB has small pages), and goes back to the system when freed.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace wire {

constexpr std::size_t LARGE_ROOM = std::size_t(2) << 20;

void *take_large_room(std::size_t bytes);
void give_large_room(void *p, std::size_t bytes) noexcept;
// Room of all-zero bytes: fresh pages from the system, or cleared small room.
void *take_zeroed_room(std::size_t bytes);
void give_zeroed_room(void *p, std::size_t bytes) noexcept;

template <class T> struct LargeRoom {
    using value_type = T;
    LargeRoom() = default;
    template <class U> LargeRoom(const LargeRoom<U> &) {}
    T *allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
        return static_cast<T *>(bytes < LARGE_ROOM ? ::operator new(bytes) : take_large_room(bytes));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE_ROOM) ::operator delete(p);
        else give_large_room(p, bytes);
    }
    template <class U> bool operator==(const LargeRoom<U> &) const { return true; }
};

template <class T> using Table = std::vector<T, LargeRoom<T>>;

// A table of a fixed number of entries whose bytes start all zero (an entry of zeros is an empty
// one), so that a large one needs no pass that clears it: its fresh pages already are.
template <class T> class ZeroTable {
  public:
    ZeroTable() = default;
    explicit ZeroTable(std::size_t n) : p_(static_cast<T *>(take_zeroed_room(n * sizeof(T)))), n_(n) {}
    ~ZeroTable() {
        if (p_) give_zeroed_room(p_, n_ * sizeof(T));
    }
    ZeroTable(const ZeroTable &) = delete;
    ZeroTable &operator=(const ZeroTable &) = delete;
    void swap(ZeroTable &o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
    }
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

  private:
    T *p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace wire
