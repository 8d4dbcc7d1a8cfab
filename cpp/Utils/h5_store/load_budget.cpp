// What one load may take in memory, and reading a dataset whole.
#include "h5_store.hpp"

namespace h5_store {

namespace {

// Past FLOOR_BYTES in memory a load is done only when it takes at most MAX_INFLATION times the bytes
// it reads from the file.
constexpr long long FLOOR_BYTES = 256LL * 1024 * 1024;
constexpr long long MAX_INFLATION = 64;

kv::Name n_size{"size"}, n_dtype{"dtype"}, n_itemsize{"itemsize"}, n_id{"id"}, n_get_storage_size{"get_storage_size"},
    n_get_filesize{"get_filesize"}, n_name{"name"}, n_get_create_plist{"get_create_plist"},
    n_get_nfilters{"get_nfilters"}, n_get_filter{"get_filter"}, n_h5z{"h5z"}, n_filter_avail{"filter_avail"};

std::string rule_text() {
    return "(a load over " + std::to_string(FLOOR_BYTES) + " bytes in memory is done only when that is at most " +
           std::to_string(MAX_INFLATION) + " times the bytes it reads from the file)";
}

bool over(const py::object &a, const py::object &b) { return kv::compare(a, b, Py_GT); }

// The first filter the data of `ds` pass through that this HDF5 does not have ("the HDF5 filter
// 32001 ("blosc")"); empty when it has them all.
std::string missing_filter(const py::object &ds) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    py::object h5z = kv::get_attr(G_h5py.get(), n_h5z);
    long n = py::cast<long>(kv::call_method(dcpl, n_get_nfilters));
    for (long i = 0; i < n; ++i) {
        py::object filter = kv::call_method(dcpl, n_get_filter, py::int_(i));
        py::object code = kv::get_item(filter, py::int_(0)), name = kv::get_item(filter, py::int_(3));
        if (kv::truth(kv::call_method(h5z, n_filter_avail, code))) continue;
        std::string text = "the HDF5 filter " + kv::message_text(code);
        if (kv::length(name) > 0) text += " (" + quoted(decoded(name)) + ")";
        return text;
    }
    return "";
}

}  // namespace

LoadBudget::LoadBudget(const py::object &file, const py::object &fn)
    : fn_(fn), file_(file), memory_(py::int_(0)), in_file_(py::int_(0)), largest_bytes_(py::int_(-1)) {}

void LoadBudget::add(const py::object &ds) {
    // A dataset with no dataspace (h5py's Empty) has no size and reads as it is.
    py::object size = kv::get_attr(ds, n_size);
    if (size.is_none()) return;
    py::object bytes = size * kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize);
    memory_ = memory_ + bytes;
    in_file_ = in_file_ + kv::call_method(kv::get_attr(ds, n_id), n_get_storage_size);
    ++count_;
    if (over(bytes, largest_bytes_)) {
        largest_ = ds;
        largest_bytes_ = bytes;
    }
}

py::object LoadBudget::read_bytes() {
    // What the datasets occupy, but never more than the file: chunks of a crafted file may share bytes.
    if (!file_size_) file_size_ = kv::call_method(kv::get_attr(file_, n_id), n_get_filesize);
    return over(in_file_, file_size_) ? file_size_ : in_file_;
}

bool LoadBudget::within(const py::object &memory) {
    py::int_ floor(FLOOR_BYTES);
    return !over(memory, floor) || !over(memory, py::int_(MAX_INFLATION) * read_bytes());
}

void LoadBudget::check() {
    if (within(memory_)) return;
    std::string what = count_ == 1 ? "the dataset it reads would take " : "the " + std::to_string(count_) + " datasets it reads would take ";
    kv::raise(PyExc_ValueError, "file " + quoted(fn_) + " is not loaded: " + what + kv::message_text(memory_) +
                                    " bytes in memory and occupy " + kv::message_text(read_bytes()) +
                                    " bytes in the file; the largest is " + quoted(kv::get_attr(largest_, n_name)) + " with " +
                                    kv::message_text(largest_bytes_) + " bytes " + rule_text());
}

std::string LoadBudget::admit(const py::object &bytes) {
    py::object total = memory_ + bytes;
    if (within(total)) {
        memory_ = total;
        return "";
    }
    return "which would make the load take " + kv::message_text(total) + " bytes for " + kv::message_text(read_bytes()) +
           " bytes read from the file " + rule_text();
}

py::object read_dataset(const py::object &ds, const py::object &fn) {
    try {
        return kv::get_item(ds, py::tuple());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        std::string head = "the dataset " + quoted(kv::get_attr(ds, n_name)) + " in file " + quoted(fn);
        std::string filter = missing_filter(ds);
        kv::raise_from(head + (filter.empty() ? " could not be read: " : " needs " + filter + ", which is not available here: "),
                       PyExc_OSError);
    }
}

}  // namespace h5_store
