// The sizes in memory that the reader's budget counts for what it makes (CPython 3.12, 64-bit): what
// the interpreter allocates, rounded up as its allocator rounds (16 bytes), with the items a
// container holds and the room it grows into.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr std::uint64_t POINTER = 8;
constexpr std::uint64_t INT_SIZE = 32, FLOAT_SIZE = 32, COMPLEX_SIZE = 48, SLICE_SIZE = 64;
constexpr std::uint64_t BYTES_SIZE = 48, BYTEARRAY_SIZE = 80, TEXT_SIZE = 80;
constexpr std::uint64_t TUPLE_SIZE = 48, LIST_SIZE = 64, DICT_SIZE = 64, SET_SIZE = 224;
constexpr std::uint64_t LIST_ITEM = 16, TUPLE_ITEM = 8, DICT_ITEM = 64, SET_ITEM = 64;
constexpr std::uint64_t INSTANCE_SIZE = 64 + 128, ARRAY_SIZE = 128, SCALAR_SIZE = 64;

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
