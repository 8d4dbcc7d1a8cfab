// What reading one message may cost.
//
// A message of n bytes may make the process build at most limit(n) = BUDGET_PER_BYTE * n +
// BUDGET_ALLOWANCE bytes of objects, counted as they are made at their real size (an int by its
// digits, a text by its characters, a container by its slots, an array by its data) together with
// the reader's own stack and memo.  The same bound holds for every value's size when each shared part
// is counted every time it is reached (what printing, comparing, hashing or copying the value walks,
// so a list of a hundred thousand references to one long number is refused however small it is on
// the wire), and for the work of hashing and comparing keys.  No container holds more than
// KEYS_PER_HASH keys with one hash value: keys that all hash alike make each insertion compare with
// every one before it.  Containers nest at most MAX_DEPTH levels.  So the memory a message makes is
// at most a fixed multiple of its size plus a fixed allowance, and the work is linear in its size.
//
// The counts are conservative (sizes.hpp): the memory a process really takes stays at about half of
// them.  For scale, in real memory: a list of floats takes about 3.5 bytes per message byte, a dict
// or set of ints about 12, a list of a million empty lists about 17; runs of empty containers that
// no pickler writes reach the bound after a few megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire {

constexpr std::uint64_t BUDGET_PER_BYTE = 64;
constexpr std::uint64_t BUDGET_ALLOWANCE = std::uint64_t(64) << 20;
constexpr std::uint32_t KEYS_PER_HASH = 16;
constexpr int MAX_DEPTH = 100;

// Why a message was refused (the text of the UnpicklingError raised for it).
struct PickleRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Budget {
  public:
    explicit Budget(std::size_t message_size);

    std::uint64_t limit() const { return limit_; }

    // `bytes` more are made.
    void made(std::uint64_t bytes) {
        made_ += bytes;
        if (made_ > limit_) over("it would make more than", "bytes of objects");
    }
    // Hashing or comparing keys walks `units` bytes of values.
    void work(std::uint64_t units) {
        work_ += units;
        if (work_ > limit_) over("hashing and comparing its keys would walk more than", "bytes");
    }
    // A value covers `covered` bytes when each shared part is counted every time it is reached.
    void covers(std::uint64_t covered) const {
        if (covered > limit_) over("a value in it covers more than", "bytes when its shared parts are counted each time they are reached");
    }
    // Container `node` is given a key of hash `hash`; returns how many keys of that hash it held before.
    std::uint32_t key(std::uint32_t node, std::int64_t hash);

  private:
    [[noreturn]] void over(const char *what, const char *unit) const;
    void grow();

    std::uint64_t limit_, made_ = 0, work_ = 0;
    // Keys per (container, hash), open addressing over a power-of-two table.
    struct Count {
        std::uint32_t node, count;
        std::int64_t hash;
    };
    std::vector<Count> counts_;
    std::size_t used_ = 0;
};

}  // namespace wire
