// Telling a virtual dataset from its stored object header, without opening it: the library decodes
// every mapping of a virtual dataset when it opens one (some 7 KB each, 1.4 GB for 200,000 mappings
// in a 16 MB file), so the layout message is read from the file's bytes instead.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_id{"id"}, n_h5g{"h5g"}, n_get_objinfo{"get_objinfo"}, n_objno{"objno"}, n_type{"type"},
    n_DATASET{"DATASET"};

// The layout message's type, and the class of a layout message that says "virtual".
constexpr unsigned MSG_LAYOUT = 0x08, LAYOUT_VIRTUAL = 3;

enum class Layout { UNKNOWN, VIRTUAL, OTHER };

// The layout class of the dataset whose object header is at `addr`.
Layout layout_at(const StoredBytes &fb, unsigned long long addr) {
    Layout found = Layout::UNKNOWN;
    fb.each_message(addr, [&](const kv::HdfBytes::Message &m) {
        if (m.type != MSG_LAYOUT || m.size < 2) return false;
        unsigned version = static_cast<unsigned char>(m.block[m.at]);
        // Versions 1 and 2 have no virtual layout.
        found = version >= 3 && static_cast<unsigned char>(m.block[m.at + 1]) == LAYOUT_VIRTUAL ? Layout::VIRTUAL
                                                                                               : Layout::OTHER;
        return true;
    });
    return found;
}

}  // namespace

bool StoredBytes::virtual_dataset(const py::object &group, const Link &link) const {
    if (!usable() || link.kind != Link::HARD) return false;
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
