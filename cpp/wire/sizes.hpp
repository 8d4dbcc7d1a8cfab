// The sizes in memory that the reader's budget counts for what it makes (CPython 3.12, 64-bit): what
// the interpreter allocates, rounded up as its allocator rounds (16 bytes), measured with tracemalloc
// on many objects of each kind, and the tables of dicts and sets worked out as the interpreter grows
// them:
// - a dict takes 64 bytes; its first key makes a table of 8 slots, and the table doubles each time
//   two thirds of its slots are used; a table of s slots takes 32 bytes, its index (1, 2, 4 or 8
//   bytes a slot) and 2s/3 entries of 16 bytes (text keys only) or 24 (any other key); a dict of
//   text keys given another key moves to a table of the larger entries;
// - a set takes 224 bytes, which hold its first 4 items; past that its table of 16 bytes a slot is
//   kept more than four times larger than its items (twice, past 50,000 items);
// - a list takes 64 bytes; one item makes room for 4, a first batch of items room for exactly them;
//   a list given more items later grows by an eighth, and its room is counted twice (the old room is
//   held while it moves);
// - a tuple 40 bytes and 8 an item; an array 128 bytes, 16 for each dimension (its shape and
//   strides) and its data; a numpy text or bytes scalar up to twice its item size.
// Each table a container moves to is counted when it is made, the old one with it (the interpreter
// holds both while it moves the items).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr std::uint64_t POINTER = 8;
constexpr std::uint64_t INT_SIZE = 32, FLOAT_SIZE = 32, COMPLEX_SIZE = 48, SLICE_SIZE = 64;
constexpr std::uint64_t BYTES_SIZE = 48, BYTEARRAY_SIZE = 80, TEXT_SIZE = 80;
constexpr std::uint64_t LIST_SIZE = 64, DICT_SIZE = 64, SET_SIZE = 224;
constexpr std::uint64_t LIST_ITEM = 16;   // an item given to a list that already holds some
constexpr std::uint64_t LIST_FIRST_ROOM = 32;  // the room one item makes in an empty list (4 slots)
constexpr std::uint64_t INSTANCE_SIZE = 64 + 128, ARRAY_SIZE = 128, ARRAY_DIM = 16, SCALAR_SIZE = 64;

// Bytes of the message at least this long are copied only once their use is known.
constexpr std::uint64_t LAZY_BYTES = 4096;

constexpr std::uint64_t round16(std::uint64_t n) { return (n + 15) & ~std::uint64_t(15); }

// A tuple of `n` items.
constexpr std::uint64_t tuple_size(std::uint64_t n) { return round16(40 + 8 * n); }

// The room of `n` pointers a list given its first `n` items has.
constexpr std::uint64_t list_first_room(std::uint64_t n) { return n == 1 ? LIST_FIRST_ROOM : round16(8 * n); }

// A dict's table of 2**log2 slots, of text keys only (`text`) or of any keys.
constexpr std::uint64_t dict_table_size(unsigned log2, bool text) {
    std::uint64_t slots = std::uint64_t(1) << log2;
    std::uint64_t index = log2 < 8 ? 1 : log2 < 16 ? 2 : log2 < 32 ? 4 : 8;
    return round16(32 + slots * index + (2 * slots / 3) * (text ? 16 : 24));
}

// The smallest log2 of a dict table for a dict about to hold more than `used` keys: the interpreter
// makes room for three times the keys it holds.
inline unsigned dict_table_log2(std::uint64_t used) {
    unsigned log2 = 3;
    while ((std::uint64_t(1) << log2) < 3 * used) ++log2;
    return log2;
}

// The keys a dict's table of 2**log2 slots holds before it moves to a larger one.
constexpr std::uint64_t dict_usable(unsigned log2) { return 2 * (std::uint64_t(1) << log2) / 3; }

// A set's table of 2**log2 slots (the first 8 are the set's own).
constexpr std::uint64_t set_table_size(unsigned log2) { return log2 <= 3 ? 0 : std::uint64_t(16) << log2; }

// The log2 of the table a set of 2**log2 slots moves to once it holds `used` items; `log2` itself
// while it keeps its table.
inline unsigned set_table_after(unsigned log2, std::uint64_t used) {
    std::uint64_t mask = (std::uint64_t(1) << log2) - 1;
    if (used * 5 < mask * 3) return log2;
    std::uint64_t least = used > 50000 ? used * 2 : used * 4;
    while ((std::uint64_t(1) << log2) <= least) ++log2;
    return log2;
}

// An int of `n` bytes (two's complement) or of `d` decimal digits: 30 bits to 4 bytes.
constexpr std::uint64_t int_size_for_bytes(std::uint64_t n) { return INT_SIZE + (n * 8 / 30 + 1) * 4; }
constexpr std::uint64_t int_size_for_digits(std::uint64_t d) { return INT_SIZE + (d * 10 / 3 / 30 + 1) * 4; }

// A text object as made.
inline std::uint64_t text_size(PyObject *s) {
    return TEXT_SIZE + std::uint64_t(PyUnicode_GET_LENGTH(s) + 1) * PyUnicode_KIND(s);
}

}  // namespace wire
