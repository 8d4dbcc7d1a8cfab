// Reading a run file without leaving it: members are reached only through links that stay inside
// the file (an external link, or a soft link whose target is missing or leads out, is never
// resolved by the library), names that are not UTF-8 are taken as Python's os module takes such
// file names, and what is reached is told apart (group, dataset, named datatype) before it is used.
#include "h5_store.hpp"

#include <utility>

namespace h5_store {

namespace {

kv::Name n_encode{"encode"}, n_decode{"decode"}, n_id{"id"}, n_links{"links"}, n_exists{"exists"},
    n_get_info{"get_info"}, n_get_val{"get_val"}, n_type{"type"}, n_h5l{"h5l"}, n_h5d{"h5d"}, n_h5o{"h5o"},
    n_TYPE_HARD{"TYPE_HARD"}, n_TYPE_EXTERNAL{"TYPE_EXTERNAL"}, n_TYPE_SOFT{"TYPE_SOFT"}, n_VIRTUAL{"VIRTUAL"},
    n_endswith{"endswith"}, n_name{"name"}, n_Group{"Group"}, n_Dataset{"Dataset"}, n_get_create_plist{"get_create_plist"},
    n_get_external_count{"get_external_count"}, n_get_external{"get_external"}, n_get_layout{"get_layout"},
    n_get_virtual_count{"get_virtual_count"}, n_get_virtual_filename{"get_virtual_filename"},
    n_Datatype{"Datatype"}, n_u{"u"}, n_shape{"shape"}, n_dtype{"dtype"},
    n_get_type{"get_type"}, n_get_class{"get_class"}, n_h5t{"h5t"}, n_TIME{"TIME"}, n_h5{"h5"}, n_h5p{"h5p"},
    n_get_link_creation_order{"get_link_creation_order"}, n_CRT_ORDER_TRACKED{"CRT_ORDER_TRACKED"},
    n_iterate{"iterate"}, n_append{"append"}, n_INDEX_NAME{"INDEX_NAME"}, n_INDEX_CRT_ORDER{"INDEX_CRT_ORDER"},
    n_open{"open"}, n_h5i{"h5i"}, n_h5f{"h5f"}, n_GROUP{"GROUP"}, n_DATASET{"DATASET"}, n_DATATYPE{"DATATYPE"},
    n_get_file_id{"get_file_id"}, n_get_intent{"get_intent"}, n_ACC_RDONLY{"ACC_RDONLY"}, n_FileID{"FileID"},
    n_h5g{"h5g"}, n_get_size{"get_size"};

// h5py.h5l.<name>: a link type.
py::object link_type(kv::Name &name) { return kv::get_attr(h5py_attr(n_h5l), name); }
// The low-level links of a group.
py::object links_of(const py::object &group) { return kv::get_attr(kv::get_attr(group, n_id), n_links); }


bool is_a(const py::object &obj, kv::Name &h5py_class) { return py::isinstance(obj, h5py_attr(h5py_class)); }

// Where the data of dataset `ds` are kept when not in this file (external raw storage, a virtual
// dataset mapping other files); empty when they are in the file.
std::string storage_outside(const py::object &ds) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    if (py::cast<long>(kv::call_method(dcpl, n_get_external_count)) > 0) {
        py::object first = kv::call_method(dcpl, n_get_external, py::int_(0));
        return "a dataset whose data are kept in file " + quoted(decoded(kv::get_item(first, py::int_(0))));
    }
    if (kv::eq(kv::call_method(dcpl, n_get_layout), kv::get_attr(h5py_attr(n_h5d), n_VIRTUAL))) {
        long n = py::cast<long>(kv::call_method(dcpl, n_get_virtual_count));
        for (long i = 0; i < n; ++i) {
            py::object source = kv::call_method(dcpl, n_get_virtual_filename, py::int_(i));
            if (!kv::eq(source, py::str("."))) return "a virtual dataset whose data come from file " + quoted(source);
        }
    }
    return "";
}

}  // namespace

py::object open_member(const py::object &group, const py::object &key) {
    // What group[key] gives, without h5py's look-ups around the opening (a file object made for every
    // dataset, to ask whether the file is read-only).
    py::handle h5py = G_h5py.get();
    py::object oid = kv::call_method(kv::get_attr(h5py, n_h5o), n_open, kv::get_attr(group, n_id), key);
    py::object type = kv::call_method(kv::get_attr(h5py, n_h5i), n_get_type, oid);
    py::handle h5i = kv::get_attr(h5py, n_h5i);
    if (kv::eq(type, kv::get_attr(h5i, n_GROUP))) return kv::get_attr(h5py, n_Group)(oid);
    if (kv::eq(type, kv::get_attr(h5i, n_DATATYPE))) return kv::get_attr(h5py, n_Datatype)(oid);
    if (!kv::eq(type, kv::get_attr(h5i, n_DATASET))) return kv::get_item(group, key);  // h5py's own error
    py::object intent = kv::call_method(kv::call_method(kv::get_attr(h5py, n_h5i), n_get_file_id, oid), n_get_intent);
    bool readonly = kv::eq(intent, kv::get_attr(kv::get_attr(h5py, n_h5f), n_ACC_RDONLY));
    return kv::get_attr(h5py, n_Dataset)(oid, py::arg("readonly") = py::bool_(readonly));
}

py::object h5py_attr(kv::Name &name) { return kv::get_attr(G_h5py.get(), name); }

py::object encoded(py::handle name) { return kv::call_method(name, n_encode, kv::text("utf-8"), kv::text("surrogateescape")); }

py::str decoded(py::handle raw) { return kv::call_method(raw, n_decode, kv::text("utf-8"), kv::text("surrogateescape")); }

std::string quoted(py::handle text) { return "\"" + kv::message_text(text) + "\""; }

py::list member_names(const py::object &group) {
    // In h5py's order (creation order where the group tracks it, else by name), from one pass of the
    // library over the links: asking for the names one by one makes the library sort a large group
    // anew for each.
    py::object id = kv::get_attr(group, n_id);
    py::object h5 = h5py_attr(n_h5);
    // The order is the group's own: a file's creation properties do not tell whether its root group
    // tracks creation order, so the root group is asked itself.
    py::object own = py::isinstance(id, kv::get_attr(h5py_attr(n_h5f), n_FileID))
                         ? kv::call_method(h5py_attr(n_h5g), n_open, id, py::bytes("/"))
                         : id;
    py::object order = kv::call_method(kv::call_method(own, n_get_create_plist), n_get_link_creation_order);
    bool by_creation = kv::truth(order & kv::get_attr(h5py_attr(n_h5p), n_CRT_ORDER_TRACKED));
    py::list raw;
    py::object index = kv::get_attr(h5, by_creation ? n_INDEX_CRT_ORDER : n_INDEX_NAME);
    kv::get_attr(kv::get_attr(id, n_links), n_iterate)(kv::get_attr(raw, n_append), py::arg("idx_type") = index);
    py::list out;
    for (py::handle name : raw) out.append(decoded(name));
    return out;
}

Link link_of(const py::object &group, py::handle name) {
    py::object links = links_of(group);
    Link link;
    link.key = encoded(name);
    if (!kv::truth(kv::call_method(links, n_exists, link.key))) return link;
    py::object info = kv::call_method(links, n_get_info, link.key);
    py::object type = kv::get_attr(info, n_type);
    if (kv::eq(type, link_type(n_TYPE_HARD))) {
        link.kind = Link::HARD;
        link.addr = kv::get_attr(info, n_u);
    } else if (kv::eq(type, link_type(n_TYPE_SOFT))) {
        link.kind = Link::SOFT;
        link.target = decoded(kv::call_method(links, n_get_val, link.key));
    } else if (kv::eq(type, link_type(n_TYPE_EXTERNAL))) {
        link.kind = Link::EXTERNAL;
        py::object val = kv::call_method(links, n_get_val, link.key);
        link.target_file = decoded(kv::get_item(val, py::int_(0)));
        link.target = decoded(kv::get_item(val, py::int_(1)));
    } else {
        link.kind = Link::OTHER;
    }
    return link;
}

std::string link_text(const Link &link) {
    switch (link.kind) {
        case Link::SOFT: return "a soft link to " + quoted(link.target);
        case Link::EXTERNAL: return "an external link to " + quoted(link.target) + " in file " + quoted(link.target_file);
        case Link::OTHER: return "a user-defined link, which is not followed";
        default: return "";
    }
}

py::object object_path(const py::object &obj) {
    py::object name = kv::get_attr(obj, n_name);
    return PyBytes_Check(name.ptr()) ? py::object(decoded(name)) : name;
}

py::object member_path(const py::object &group, py::handle name) {
    py::object base = object_path(group);
    if (kv::truth(kv::call_method(base, n_endswith, kv::text("/")))) return kv::add(base, name);
    return kv::add(kv::add(base, py::str("/")), name);
}

bool is_group(const py::object &obj) { return is_a(obj, n_Group); }
bool is_dataset(const py::object &obj) { return is_a(obj, n_Dataset); }

std::string kind_text(const py::object &obj) {
    if (is_group(obj)) return "a group";
    if (is_dataset(obj)) return "a dataset";
    if (is_a(obj, n_Datatype)) return "a named datatype";
    return "no HDF5 object";
}

void warn_skipped(const py::object &fn, const py::object &path, const std::string &why) {
    py::print(py::str("skipped " + quoted(path) + " in file " + quoted(fn) + ": " + why));
}

std::string out_of_file(const std::string &how) { return "it leads out of the file (" + how + ")"; }

std::string unreached(const Reached &m) {
    if (m.endless) return "it is not resolved (" + m.out + ")";
    return out_of_file(m.out);
}

[[noreturn]] void refuse_outside(const py::object &fn, const py::object &path, const std::string &how) {
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " leads out of the file (" + how +
                                    "); it is not followed");
}

[[noreturn]] void refuse_unreached(const py::object &fn, const py::object &path, const Reached &m) {
    if (!m.endless) refuse_outside(fn, path, m.out);
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " is not resolved (" + m.out +
                                    "); it is not followed");
}

[[noreturn]] void refuse_missing(const py::object &fn, const py::object &path) {
    kv::raise(PyExc_KeyError, "file " + quoted(fn) + " has no " + quoted(path));
}

[[noreturn]] void refuse_kind(const py::object &fn, const py::object &obj, const char *wanted) {
    kv::raise(PyExc_ValueError,
              quoted(object_path(obj)) + " in file " + quoted(fn) + " is " + kind_text(obj) + ", not " + wanted);
}

py::object required_member(const py::object &group, const py::object &name, const py::object &fn) {
    Reached m = member_inside(group, name);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_unreached(fn, member_path(group, name), m);
    refuse_missing(fn, member_path(group, name));
}

std::string stored_type_text(const py::object &obj) {
    py::object tid = kv::call_method(kv::get_attr(obj, n_id), n_get_type);
    py::object cls = kv::call_method(tid, n_get_class);
    py::handle h5t = h5py_attr(n_h5t);
    static const std::pair<const char *, const char *> kinds[] = {
        {"TIME", "the HDF5 time type"}, {"FLOAT", "a float"},          {"INTEGER", "an integer"},
        {"STRING", "a text"},           {"BITFIELD", "a bit field"},   {"OPAQUE", "an opaque type"},
        {"COMPOUND", "a compound type"}, {"REFERENCE", "a reference"}, {"ENUM", "an enumeration"},
        {"VLEN", "a variable-length type"}, {"ARRAY", "an array type"}};
    std::string kind = "an HDF5 type of class " + kv::message_text(cls);
    for (const auto &[name, text] : kinds)
        if (py::hasattr(h5t, name) && kv::eq(cls, h5t.attr(name))) kind = text;
    return kind + " of " + kv::message_text(kv::call_method(tid, n_get_size)) + " bytes";
}

std::string unreadable(const py::object &ds) {
    if (kv::get_attr(ds, n_shape).is_none()) return "it is a dataset with a null dataspace, which holds no value";
    try {
        kv::get_attr(ds, n_dtype);
    } catch (py::error_already_set &e) {
        // h5py raises TypeError for a type class numpy lacks (the time type) and ValueError for a
        // float wider than numpy's widest.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        py::object cls = kv::call_method(kv::call_method(kv::get_attr(ds, n_id), n_get_type), n_get_class);
        bool time = kv::eq(cls, kv::get_attr(h5py_attr(n_h5t), n_TIME));
        return std::string("it is a dataset of ") + (time ? "the HDF5 time type" : stored_type_text(ds)) +
               ", which numpy has no type for";
    }
    return "";
}

std::string leads_out(const py::object &obj) {
    if (!is_dataset(obj)) return "";
    return storage_outside(obj);
}

}  // namespace h5_store
