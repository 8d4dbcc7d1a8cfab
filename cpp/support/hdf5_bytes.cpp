// Reading an HDF5 file's object headers, attribute messages and global heap collections from its
// stored bytes (the layouts of the HDF5 file format, version 0 to 3 superblocks).
#include "support/hdf5_bytes.hpp"

#include "support/kv.hpp"

#include <algorithm>
#include <deque>

namespace kv {

namespace {

constexpr unsigned MSG_DATATYPE_VLEN = 9, MSG_CONTINUATION = 0x10, MSG_ATTRIBUTE = 0x0C;
constexpr int MAX_BLOCKS = 32;
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;
// A global heap collection this size or smaller is read whole to find an object in it; in a larger
// one at most MAX_HEAP_STEPS objects are stepped over before the collection's size stands for the
// object's.
constexpr unsigned long long SMALL_COLLECTION = 1 << 20;
constexpr int MAX_HEAP_STEPS = 4096;

unsigned long long number(const std::string &b, size_t at, size_t n) {
    unsigned long long v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i)
        v |= static_cast<unsigned long long>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

size_t padded8(size_t n) { return (n + 7) & ~size_t(7); }

Imported os_module{"os"};

}  // namespace

HdfBytes::HdfBytes(const py::object &file) {
    try {
        py::object fid = file.attr("id");
        if (!py::hasattr(fid, "get_vfd_handle")) fid = py::module_::import("h5py").attr("h5i").attr("get_file_id")(fid);
        fd_ = fid.attr("get_vfd_handle")();
        py::object fcpl = fid.attr("get_create_plist")();
        base_ = py::cast<unsigned long long>(fcpl.attr("get_userblock")());
        py::object sizes = fcpl.attr("get_sizes")();
        offset_size_ = py::cast<size_t>(sizes[py::int_(0)]);
        length_size_ = py::cast<size_t>(sizes[py::int_(1)]);
        pread_ = os_module.get().attr("pread");
        usable_ = offset_size_ <= 8 && length_size_ <= 8;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // another file driver: no file descriptor to read
    }
}

bool HdfBytes::read(unsigned long long addr, size_t n, std::string &out) const {
    py::object got = pread_(fd_, py::int_(n), py::int_(base_ + addr));
    out = py::cast<std::string>(got);
    return out.size() == n;
}

bool HdfBytes::each_message(unsigned long long addr, const std::function<bool(const Message &)> &seen) const {
    if (!usable_) return false;
    std::string b;
    if (!read(addr, 16, b)) return false;
    bool v2 = b.compare(0, 4, "OHDR") == 0;
    bool creation_order = false;
    struct Block {
        unsigned long long addr, size;
    };
    std::deque<Block> more;
    if (v2) {
        if (static_cast<unsigned char>(b[4]) != 2) return false;
        unsigned flags = static_cast<unsigned char>(b[5]);
        creation_order = flags & 0x04;
        size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        size_t width = size_t(1) << (flags & 0x03);
        if (!read(addr, at + width, b)) return false;
        more.push_back({addr + at + width, number(b, at, width)});
    } else {
        if (static_cast<unsigned char>(b[0]) != 1) return false;
        more.push_back({addr + 16, number(b, 8, 4)});
    }
    size_t head = v2 ? 4 + (creation_order ? 2 : 0) : 8;
    for (int blocks = 0; blocks < MAX_BLOCKS && !more.empty(); ++blocks) {
        Block block = more.front();
        more.pop_front();
        unsigned long long start = block.addr, size = block.size;
        if (v2 && blocks > 0) {
            // A continuation block: "OCHK", the messages, a checksum.
            if (size < 8) return false;
            start += 4;
            size -= 8;
        }
        if (size > MAX_BLOCK_BYTES) return false;
        if (!read(start, size, b)) return false;
        if (v2 && blocks > 0) {
            std::string sig;
            if (!read(block.addr, 4, sig) || sig != "OCHK") return false;
        }
        size_t at = 0;
        while (at + head <= b.size()) {
            unsigned type = v2 ? static_cast<unsigned char>(b[at]) : static_cast<unsigned>(number(b, at, 2));
            size_t msize = v2 ? number(b, at + 1, 2) : number(b, at + 2, 2);
            unsigned flags = static_cast<unsigned char>(b[at + (v2 ? 3 : 4)]);
            size_t data = at + head;
            if (data + msize > b.size()) return false;
            if (type == MSG_CONTINUATION && msize >= offset_size_ + length_size_)
                more.push_back({number(b, data, offset_size_), number(b, data + offset_size_, length_size_)});
            if (seen(Message{type, flags, b, data, msize})) return true;
            at = data + msize;
        }
    }
    return more.empty();
}

unsigned long long HdfBytes::heap_object_bytes(unsigned long long collection, unsigned long index) const {
    std::string b;
    if (!read(collection, 8 + length_size_, b) || b.compare(0, 4, "GCOL") != 0) return 0;
    unsigned long long size = number(b, 8, length_size_);
    unsigned long long at = 8 + length_size_;
    size_t object_head = 8 + length_size_;
    bool whole = size <= SMALL_COLLECTION;
    std::string all;
    if (whole && !read(collection, size, all)) return size;
    for (int step = 0; at + object_head <= size && (whole || step < MAX_HEAP_STEPS); ++step) {
        std::string h;
        if (whole)
            h = all.substr(at, object_head);
        else if (!read(collection + at, object_head, h))
            return size;
        unsigned long i = static_cast<unsigned long>(number(h, 0, 2));
        unsigned long long osize = number(h, 8, length_size_);
        if (osize > size) return size;  // not a collection this look can read
        if (i == index) return osize;
        if (i == 0) break;  // the free space: the last object
        at += object_head + padded8(osize);
    }
    return size;  // not found within the steps taken: the collection holds it
}

std::optional<unsigned long long> HdfBytes::attribute_value_bytes(unsigned long long addr, const std::string &name) const {
    std::optional<unsigned long long> out;
    bool found = false;
    bool ok = each_message(addr, [&](const Message &m) {
        if (m.type != MSG_ATTRIBUTE || (m.flags & 0x02)) return false;  // not an attribute, or a shared one
        const std::string &b = m.block;
        size_t at = m.at, end = m.at + m.size;
        if (m.size < 8) return false;
        unsigned version = static_cast<unsigned char>(b[at]);
        unsigned aflags = static_cast<unsigned char>(b[at + 1]);
        size_t name_size = number(b, at + 2, 2), type_size = number(b, at + 4, 2), space_size = number(b, at + 6, 2);
        size_t p = at + 8 + (version == 3 ? 1 : 0);
        auto field = [&](size_t n) { return version == 1 ? padded8(n) : n; };
        if (version < 1 || version > 3 || p + field(name_size) > end) return false;
        std::string stored(b, p, name_size);
        while (!stored.empty() && stored.back() == '\0') stored.pop_back();
        if (stored != name) return false;
        found = true;
        if (version > 1 && (aflags & 0x03)) return true;  // a shared type or dataspace: not told here
        size_t type_at = p + field(name_size), space_at = type_at + field(type_size), data_at = space_at + field(space_size);
        if (data_at > end || type_size < 8 || space_size < 4) return true;
        unsigned type_class = static_cast<unsigned char>(b[type_at]) & 0x0F;
        unsigned long long element = number(b, type_at + 4, 4);
        // The dataspace: its rank and (for version 1) 8 bytes of header, or (version 2) 4 with its kind.
        unsigned sversion = static_cast<unsigned char>(b[space_at]), rank = static_cast<unsigned char>(b[space_at + 1]);
        size_t dims_at = space_at + (sversion == 1 ? 8 : 4);
        if (dims_at + rank * length_size_ > end) return true;
        unsigned long long count = (sversion == 2 && static_cast<unsigned char>(b[space_at + 3]) == 2) ? 0 : 1;
        bool huge = false;
        for (unsigned i = 0; i < rank; ++i)
            huge = __builtin_mul_overflow(count, number(b, dims_at + i * length_size_, length_size_), &count) || huge;
        if (type_class != MSG_DATATYPE_VLEN) {
            unsigned long long bytes;
            huge = __builtin_mul_overflow(count, element, &bytes) || huge;
            out = huge ? ~0ULL : bytes;
            return true;
        }
        if (count != 1) return true;
        // One variable-length element: its length (in elements of the base type: bytes for a text),
        // then the address of its global heap collection and its index there.
        if (data_at + 4 + offset_size_ + 4 > end) return true;
        unsigned long long length = number(b, data_at, 4);
        unsigned long long base = 1;
        if (((static_cast<unsigned char>(b[type_at + 1])) & 0x0F) != 1 && type_at + 8 + 8 <= end)
            base = number(b, type_at + 8 + 4, 4);  // a sequence: the size of its base type
        unsigned long long collection = number(b, data_at + 4, offset_size_);
        unsigned long index = static_cast<unsigned long>(number(b, data_at + 4 + offset_size_, 4));
        unsigned long long held = length == 0 ? 0 : heap_object_bytes(collection, index);
        out = std::max(length * base, held);
        return true;
    });
    if (!ok || !found) return std::nullopt;
    return out;
}

unsigned long long object_address(const py::object &obj) {
    py::object h5g = py::module_::import("h5py").attr("h5g");
    py::object stat = h5g.attr("get_objinfo")(obj.attr("id"));
    return py::cast<unsigned long long>(stat.attr("objno")[py::int_(0)]);
}

}  // namespace kv
