// What reading one message may cost.
//
// A message of n bytes may make the process build at most limit(n) = BUDGET_PER_BYTE * n +
// BUDGET_ALLOWANCE bytes of objects, counted as they are made at their real size (an int by its
// digits, a text by its characters, a container by its slots and the room it grows into, an array by
// its data, dims and strides) together with the reader's own stack and memo.  The same bound holds
// for every value's size when each shared part is counted every time it is reached (what printing,
// comparing, hashing or copying the value walks, so a list of a hundred thousand references to one
// long number is refused however small it is on the wire), and for the work of reading it: each
// object made costs OBJECT_WORK units, each numpy call NUMPY_CALL_WORK (NUMPY_ARRAY_WORK where it
// makes an array, and NUMPY_DIM_WORK for each dimension of it), hashing a key one unit per byte it covers, and comparing a key
// with each key of its hash its container already holds what that comparison can cost (keys.cpp;
// NUMPY_COMPARE_WORK where numpy compares) (a unit of the slowest kinds of work took 1 to 2.5 ns on
// the machine it was measured on).  No container holds more than KEYS_PER_HASH keys with one hash
// value: keys that all hash alike make each insertion compare with every one before it.  Values nest at most MAX_DEPTH levels, slices
// and the empty tuple included.  So the memory a message makes is at most a fixed multiple of its
// size plus a fixed allowance, and so is its work.
//
// Every value the reader makes is charged through charge(), whose receipt (Charged) is the only way
// a value enters the reader's stack (reader.hpp).  The sizes are what CPython 3.12 allocates
// (sizes.hpp): the memory a process really takes stays below the bound.
#pragma once

#include "wire/large_room.hpp"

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
constexpr std::uint64_t OBJECT_WORK = 16;
constexpr std::uint64_t NUMPY_CALL_WORK = 512;
constexpr std::uint64_t NUMPY_DIM_WORK = 64;  // more for each dimension of an array numpy makes
constexpr std::uint64_t NUMPY_ARRAY_WORK = 2048;  // numpy making an array over a buffer (a call of its array type)
constexpr std::uint64_t NUMPY_COMPARE_WORK = 16384;  // numpy comparing a numpy key with a plain number (keys.cpp)

// Why a message was refused (the text of the UnpicklingError raised for it).
struct PickleRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The receipt of a value's charge: only the budget issues one, and a value enters the reader's
// stack only with one.
class Charged {
  public:
    std::uint64_t bytes() const { return bytes_; }

  private:
    friend class Budget;
    explicit Charged(std::uint64_t bytes) : bytes_(bytes) {}
    std::uint64_t bytes_;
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
    // A value is made that takes `bytes` (it and what it owns): counted with the work of making it.
    Charged charge(std::uint64_t bytes) {
        made_ += bytes;
        work_ += OBJECT_WORK;
        if ((made_ > limit_) | (work_ > limit_)) [[unlikely]] {
            if (made_ > limit_) over("it would make more than", "bytes of objects");
            over("reading it would take more than", "units of work");
        }
        return Charged(bytes);
    }
    // A numpy call is about to be made.
    void numpy_call(std::uint64_t more = 0) { work(NUMPY_CALL_WORK + more); }
    // Hashing or comparing keys walks `units` bytes of values.
    void work(std::uint64_t units) {
        work_ += units;
        if (work_ > limit_) over("reading it would take more than", "units of work");
    }
    // A value covers `covered` bytes when each shared part is counted every time it is reached.
    void covers(std::uint64_t covered) const {
        if (covered > limit_) over("a value in it covers more than", "bytes when its shared parts are counted each time they are reached");
    }
    // Container `node` is given a key of hash `hash`; returns how many keys of that hash it held before.
    std::uint32_t key(std::uint32_t node, std::int64_t hash);
    // key(node, hash) is coming: its place in the table is fetched into the cache meanwhile.
    void prefetch(std::uint32_t node, std::int64_t hash) const;

  private:
    [[noreturn]] void over(const char *what, const char *unit) const;
    void grow();

    std::uint64_t limit_, made_ = 0, work_ = 0;
    // Keys per (container, hash), open addressing over a power-of-two table.  For one container the
    // mixed hash stands for the hash (mixing is one-to-one), and places the entry.
    struct Count {
        std::uint32_t node1, count;  // node1: the container's node + 1 (0: an empty entry)
        std::uint64_t mixed;
    };
    ZeroTable<Count> counts_;
    std::size_t used_ = 0;
    unsigned shift_ = 64;  // a place is the top 64 - shift_ bits of a mixed key
};

}  // namespace wire
