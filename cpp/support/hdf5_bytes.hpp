// The stored bytes of an HDF5 file open in h5py, read through the file's own descriptor, for
// looking at object headers and stored values without making the library read (and keep) what they
// point to: a virtual dataset's mappings, a large text in the global heap.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace kv {
namespace py = pybind11;

class HdfBytes {
  public:
    // `file`: an h5py File (or any object whose `id` is its FileID). Not usable for a file the
    // library reads through another driver (no descriptor to read).
    explicit HdfBytes(const py::object &file);
    bool usable() const { return usable_; }
    // The `n` bytes at address `addr` of the file (past its user block); false when fewer are there.
    bool read(unsigned long long addr, size_t n, std::string &out) const;
    size_t offset_size() const { return offset_size_; }
    size_t length_size() const { return length_size_; }

    // One message of an object header: its type, flags and the bytes of its data.
    struct Message {
        unsigned type, flags;
        const std::string &block;
        size_t at, size;
    };
    // Calls `seen` for each message of the object header at `addr`, continuation blocks included,
    // until it returns true. False when the header cannot be read, or is larger than this look
    // takes (32 blocks of at most 1 MiB).
    bool each_message(unsigned long long addr, const std::function<bool(const Message &)> &seen) const;

    // The bytes the value of the attribute `name` of the object whose header is at `addr` takes once
    // the library has read it: its elements times their size, and for one variable-length element
    // (a text as h5py stores it) the larger of its stored length and the size of the object it names
    // in the global heap. Empty when that cannot be told from the header (the attribute kept in a
    // heap of attributes, a shared type, more than one variable-length element, no such attribute).
    std::optional<unsigned long long> attribute_value_bytes(unsigned long long addr, const std::string &name) const;

  private:
    unsigned long long heap_object_bytes(unsigned long long collection, unsigned long index) const;
    py::object fd_, pread_;
    unsigned long long base_ = 0;
    size_t offset_size_ = 8, length_size_ = 8;
    bool usable_ = false;
};

// The address of the object header of `obj` (an h5py group, dataset or file: its root group).
unsigned long long object_address(const py::object &obj);

}  // namespace kv
