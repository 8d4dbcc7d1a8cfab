// Telling a virtual dataset from its stored object header, without opening it: the library decodes
// every mapping of a virtual dataset when it opens one (some 7 KB each, 1.4 GB for 200,000 mappings
// in a 16 MB file), so the layout message is read from the file's bytes instead.
#include "h5_store.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace h5_store {

namespace {

kv::Name n_id{"id"}, n_h5g{"h5g"}, n_get_objinfo{"get_objinfo"}, n_objno{"objno"}, n_type{"type"},
    n_DATASET{"DATASET"}, n_get_vfd_handle{"get_vfd_handle"}, n_get_create_plist{"get_create_plist"},
    n_get_userblock{"get_userblock"}, n_get_sizes{"get_sizes"}, n_pread{"pread"};

// Object header message types, and the class of a layout message that says "virtual".
constexpr unsigned MSG_LAYOUT = 0x08, MSG_CONTINUATION = 0x10, LAYOUT_VIRTUAL = 3;
// Work one look takes at most: header blocks and bytes read. A header past them is left to the
// library (the dataset is opened as any other).
constexpr int MAX_BLOCKS = 32;
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;

enum class Layout { UNKNOWN, VIRTUAL, OTHER };

unsigned long long number(const std::string &b, size_t at, size_t n) {
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<unsigned long long>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

struct Block {
    unsigned long long addr, size;
};

// Scans the messages of one header block `b` (the bytes of messages only): the layout class when the
// layout message is there; continuation blocks are added to `more`.
Layout scan(const std::string &b, bool v2, bool creation_order, const StoredBytes &fb, std::vector<Block> &more) {
    size_t head = v2 ? 4 + (creation_order ? 2 : 0) : 8;
    size_t at = 0;
    while (at + head <= b.size()) {
        unsigned type = v2 ? static_cast<unsigned char>(b[at]) : static_cast<unsigned>(number(b, at, 2));
        size_t size = v2 ? number(b, at + 1, 2) : number(b, at + 2, 2);
        size_t data = at + head;
        if (data + size > b.size()) return Layout::UNKNOWN;
        if (type == MSG_LAYOUT && size >= 2) {
            unsigned version = static_cast<unsigned char>(b[data]);
            if (version < 3) return Layout::OTHER;  // versions 1 and 2 have no virtual layout
            return static_cast<unsigned char>(b[data + 1]) == LAYOUT_VIRTUAL ? Layout::VIRTUAL : Layout::OTHER;
        }
        if (type == MSG_CONTINUATION && size >= fb.offset_size + fb.length_size)
            more.push_back({number(b, data, fb.offset_size), number(b, data + fb.offset_size, fb.length_size)});
        at = data + size;
    }
    return Layout::UNKNOWN;
}

// The layout class of the dataset whose object header is at `addr`.
Layout layout_at(const StoredBytes &fb, unsigned long long addr) {
    std::string b;
    if (!fb.read(addr, 16, b)) return Layout::UNKNOWN;
    bool v2 = b.compare(0, 4, "OHDR") == 0;
    bool creation_order = false;
    std::vector<Block> more;
    Block first;
    if (v2) {
        if (static_cast<unsigned char>(b[4]) != 2) return Layout::UNKNOWN;
        unsigned flags = static_cast<unsigned char>(b[5]);
        creation_order = flags & 0x04;
        size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        size_t width = size_t(1) << (flags & 0x03);
        if (!fb.read(addr, at + width, b)) return Layout::UNKNOWN;
        first = {addr + at + width, number(b, at, width)};
    } else {
        if (static_cast<unsigned char>(b[0]) != 1) return Layout::UNKNOWN;
        first = {addr + 16, number(b, 8, 4)};
    }
    more.push_back(first);
    for (int blocks = 0; blocks < MAX_BLOCKS && !more.empty(); ++blocks) {
        Block block = more.front();
        more.erase(more.begin());
        unsigned long long start = block.addr, size = block.size;
        if (v2 && blocks > 0) {
            // A continuation block: "OCHK", the messages, a checksum.
            if (size < 8) return Layout::UNKNOWN;
            start += 4;
            size -= 8;
        }
        if (size > MAX_BLOCK_BYTES) return Layout::UNKNOWN;
        if (!fb.read(start, size, b)) return Layout::UNKNOWN;
        if (v2 && blocks > 0) {
            std::string sig;
            if (!fb.read(block.addr, 4, sig) || sig != "OCHK") return Layout::UNKNOWN;
        }
        Layout found = scan(b, v2, creation_order, fb, more);
        if (found != Layout::UNKNOWN) return found;
    }
    return Layout::UNKNOWN;
}

}  // namespace

bool StoredBytes::read(unsigned long long addr, size_t n, std::string &out) const {
    py::object got = kv::call_method(G_os.get(), n_pread, fd, py::int_(n), py::int_(base + addr));
    out = py::cast<std::string>(got);
    return out.size() == n;
}

StoredBytes::StoredBytes(const py::object &file) {
    try {
        py::object fid = kv::get_attr(file, n_id);
        fd = kv::call_method(fid, n_get_vfd_handle);
        py::object fcpl = kv::call_method(fid, n_get_create_plist);
        base = py::cast<unsigned long long>(kv::call_method(fcpl, n_get_userblock));
        py::object sizes = kv::call_method(fcpl, n_get_sizes);
        offset_size = py::cast<size_t>(kv::get_item(sizes, py::int_(0)));
        length_size = py::cast<size_t>(kv::get_item(sizes, py::int_(1)));
        usable = offset_size <= 8 && length_size <= 8;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // another file driver: no file descriptor to read
    }
}

bool StoredBytes::virtual_dataset(const py::object &group, const Link &link) const {
    if (!usable || link.kind != Link::HARD) return false;
    try {
        py::object h5g = kv::get_attr(G_h5py.get(), n_h5g);
        py::object stat = kv::call_method(h5g, n_get_objinfo, kv::get_attr(group, n_id), link.key);
        if (!kv::eq(kv::get_attr(stat, n_type), kv::get_attr(h5g, n_DATASET))) return false;
        unsigned long long addr = py::cast<unsigned long long>(kv::get_item(kv::get_attr(stat, n_objno), py::int_(0)));
        return layout_at(*this, addr) == Layout::VIRTUAL;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a header this look cannot read: the library opens it as any other
    }
}

}  // namespace h5_store
