// The sizes in memory that the reader's budget counts for what it makes (CPython 3.12, 64-bit): what
// the interpreter allocates, rounded up as its allocator rounds (16 bytes), with the items a
// container holds and the room it grows into, measured with tracemalloc on many objects of each kind:
// - an empty dict takes 64 bytes; its first key allocates a table for 5 (160 more); as it grows its
//   tables take at most about 52 bytes a key, and the old table is held while the new one is filled;
// - a set takes 216 bytes up to 5 keys; past that its table (16 bytes an entry) is kept at least
//   four times larger than its keys: at most 128 bytes a key once it has grown;
// - a list takes 56 bytes; its first append makes room for 4 items, and it grows by an eighth and 6
//   more each time;
// - a tuple 40 bytes and 8 an item; an array 128 bytes, 16 for each dimension (its shape and
//   strides) and its data; a numpy text or bytes scalar up to twice its item size.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr std::uint64_t POINTER = 8;
constexpr std::uint64_t INT_SIZE = 32, FLOAT_SIZE = 32, COMPLEX_SIZE = 48, SLICE_SIZE = 64;
constexpr std::uint64_t BYTES_SIZE = 48, BYTEARRAY_SIZE = 80, TEXT_SIZE = 80;
constexpr std::uint64_t TUPLE_SIZE = 48, LIST_SIZE = 64, DICT_SIZE = 64, SET_SIZE = 224;
constexpr std::uint64_t LIST_ITEM = 16, TUPLE_ITEM = 8, DICT_ITEM = 80, SET_ITEM = 128;
constexpr std::uint64_t LIST_ROOM = 48;          // a small list's first room for items
constexpr std::uint64_t DICT_FIRST_TABLE = 160;  // the table a dict's first key makes
constexpr std::uint64_t INSTANCE_SIZE = 64 + 128, ARRAY_SIZE = 128, ARRAY_DIM = 16, SCALAR_SIZE = 64;

// Bytes of the message at least this long are copied only once their use is known.
constexpr std::uint64_t LAZY_BYTES = 4096;

// An int of `n` bytes (two's complement) or of `d` decimal digits: 30 bits to 4 bytes.
constexpr std::uint64_t int_size_for_bytes(std::uint64_t n) { return INT_SIZE + (n * 8 / 30 + 1) * 4; }
constexpr std::uint64_t int_size_for_digits(std::uint64_t d) { return INT_SIZE + (d * 10 / 3 / 30 + 1) * 4; }

// A text object as made.
inline std::uint64_t text_size(PyObject *s) {
    return TEXT_SIZE + std::uint64_t(PyUnicode_GET_LENGTH(s) + 1) * PyUnicode_KIND(s);
}

}  // namespace wire
