// The scripts a data file stores in its root attributes (FREE_CODE, DIM1_CODE, DIM2_CODE), read as
// the browser shows them: as text, with a text too large to show withheld.
#include "record_viewer.hpp"

#include "support/hdf5_bytes.hpp"
#include "support/run_id.hpp"

#include <memory>
#include <optional>

namespace record_viewer {

namespace {

kv::Name n_read_with{"_read_with"}, n_attrs{"attrs"}, n_get_id{"get_id"}, n_get_storage_size{"get_storage_size"},
    n_dtype{"dtype"}, n_shape{"shape"}, n_kind{"kind"}, n_check_string_dtype{"check_string_dtype"},
    n_decode{"decode"}, n_encode{"encode"}, n_isascii{"isascii"}, n_name{"__name__"}, n_hasobject{"hasobject"};
Global G_h5py{"h5py"};

py::object withheld_text(const py::object &key, const py::object &fn, const py::object &size) {
    return kv::format("{} of \"{}\" holds {} bytes, more than the {} a script may have to be shown; it is not shown, "
                      "and neither the editor nor the 1-D tab saves over it",
                      key, fn, size, py::int_(SCRIPT_SHOW_LIMIT));
}

}  // namespace

py::object stored_value_bytes(const py::object &f, const py::object &key) {
    kv::HdfBytes stored(f);
    if (!stored.usable()) return py::none();
    std::optional<unsigned long long> bytes =
        stored.attribute_value_bytes(kv::object_address(f), py::cast<std::string>(kv::call_method(key, n_encode, kv::text("utf-8"))));
    if (!bytes) return py::none();
    return py::int_(*bytes);
}

bool Script::shown_empty() const { return !withheld && kv::eq(text, py::str("")); }

void read_data_file(const py::object &fn, const std::function<void(const py::object &)> &use, bool mark) {
    // `use` is called only during this call: a replaced h5_store._read_with that kept the callable
    // and called it later would reach a reader that is gone.
    struct Live {
        std::shared_ptr<bool> during_call = std::make_shared<bool>(true);
        ~Live() { *during_call = false; }
    } live;
    py::cpp_function reader([&use, during_call = live.during_call](py::object f) {
        if (!*during_call)
            kv::raise(PyExc_RuntimeError, "a data file reader of the run browser was called after its reading ended");
        use(f);
    });
    kv::get_attr(G_h5_store.get(), n_read_with)(fn, reader, py::arg("mark") = py::bool_(mark));
}

void read_scripts(const py::object &fn, const std::function<void(ScriptFile &)> &read) {
    read_data_file(fn, [&](const py::object &f) {
        ScriptFile scripts(fn, f);
        read(scripts);
    });
}

Script ScriptFile::read(kv::Name &name) {
    py::object key = h5(name);
    py::object attrs = kv::get_attr(f_, n_attrs);
    Script s;
    if (!kv::contains(attrs, key)) return s;
    py::object id = kv::call_method(attrs, n_get_id, key);
    py::object stored = kv::call_method(id, n_get_storage_size);
    py::object dt = kv::get_attr(id, n_dtype);
    bool text = kv::eq(kv::get_attr(id, n_shape), py::tuple()) &&
                !kv::call_method(G_h5py.get(), n_check_string_dtype, dt).is_none();
    bool fixed_length = kv::eq(kv::get_attr(dt, n_kind), py::str("S"));
    bool small = kv::compare_truth(stored, py::int_(SCRIPT_SHOW_LIMIT), Py_LE);
    if (!text) {
        // A number, an array of texts or any other value: not shown as a script, and no guess is made
        // at which text it stands for.
        // Variable-length elements are described, not read: they may all name one large stored object,
        // which reading would copy once for each of them.
        if (!small || kv::truth(kv::get_attr(dt, n_hasobject)))
            kv::raise(PyExc_ValueError, kv::format("the root attribute \"{}\" of \"{}\" is not a text but {} bytes of "
                                                   "{} with shape {}", key, fn_, stored, dt, kv::get_attr(id, n_shape)));
        py::object value = kv::get_item(attrs, key);
        kv::raise(PyExc_ValueError,
                  kv::format("the root attribute \"{}\" of \"{}\" is not a text but a value of type {}: {!r:.100}", key,
                             fn_, kv::get_attr(py::type::of(value), n_name), value));
    }
    // A fixed-length text's size is known from its storage, a variable-length one's from the length
    // it is stored with: one too large is not read.
    if (fixed_length && !small) {
        s.withheld = withheld_text(key, fn_, stored);
        return s;
    }
    if (!fixed_length) {
        py::object held = stored_value_bytes(f_, key);
        if (!held.is_none() && kv::compare_truth(held, py::int_(SCRIPT_SHOW_LIMIT), Py_GT)) {
            s.withheld = withheld_text(key, fn_, held);
            return s;
        }
    }
    py::object value = kv::get_item(attrs, key);
    py::object size = py::int_(kv::length(value));  // of bytes, and of a text that is all ASCII
    if (!py::isinstance<py::bytes>(value) && !kv::truth(kv::call_method(value, n_isascii)))
        size = py::int_(kv::length(kv::call_method(value, n_encode, kv::text("utf-8"), kv::text("surrogatepass"))));
    if (kv::compare_truth(size, py::int_(SCRIPT_SHOW_LIMIT), Py_GT)) {
        s.withheld = withheld_text(key, fn_, size);
        return s;
    }
    s.text = py::isinstance<py::bytes>(value) ? kv::call_method(value, n_decode, kv::text("utf-8"), kv::text("replace"))
                                              : py::str(value);
    return s;
}

namespace {
kv::Name n_run_id{kv::RUN_ID_ATTR};
}  // namespace

py::object ScriptFile::run_id() {
    py::object key = py::reinterpret_borrow<py::object>(n_run_id.ptr());
    py::object attrs = kv::get_attr(f_, n_attrs);
    if (!kv::contains(attrs, key)) return py::none();
    // What h5_store stores is one short text; any other value (one set by hand) names no run and is
    // not read.
    py::object id = kv::call_method(attrs, n_get_id, key);
    py::object dt = kv::get_attr(id, n_dtype);
    if (!kv::eq(kv::get_attr(id, n_shape), py::tuple()) || kv::call_method(G_h5py.get(), n_check_string_dtype, dt).is_none())
        return py::none();
    py::object value = kv::get_item(attrs, key);
    if (py::isinstance<py::bytes>(value)) value = kv::call_method(value, n_decode, kv::text("utf-8"), kv::text("replace"));
    return py::str(value);
}

}  // namespace record_viewer
