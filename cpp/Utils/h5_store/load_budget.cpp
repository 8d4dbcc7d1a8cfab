// What one load may take in memory, and which datasets it does not read at all.
#include "h5_store.hpp"

namespace h5_store {

namespace {

// Past FLOOR_BYTES in memory a load is done only when it takes at most MAX_INFLATION times the bytes
// it reads from the file.
constexpr long long FLOOR_BYTES = 256LL * 1024 * 1024;
constexpr long long MAX_INFLATION = 64;

kv::Name n_size{"size"}, n_dtype{"dtype"}, n_itemsize{"itemsize"}, n_id{"id"}, n_get_storage_size{"get_storage_size"},
    n_get_filesize{"get_filesize"}, n_name{"name"}, n_get_create_plist{"get_create_plist"},
    n_get_nfilters{"get_nfilters"}, n_chunks{"chunks"}, n_get_num_chunks{"get_num_chunks"}, n_is_virtual{"is_virtual"},
    n_hasobject{"hasobject"};

const char *VIRTUAL = "it is a virtual dataset (its values are mapped from other datasets), which a run never holds";

std::string rule_text() {
    return "(a load over " + std::to_string(FLOOR_BYTES) + " bytes in memory is done only when that is at most " +
           std::to_string(MAX_INFLATION) + " times the bytes it reads from the file)";
}

bool over(const py::object &a, const py::object &b) { return kv::compare(a, b, Py_GT); }

// What reading dataset `ds` of `bytes` in memory takes. The library inflates a compressed chunk whole,
// at the size its chunk shape declares, whatever part of it a read wants: a chunk declared at 1 GiB
// holding three values takes 1 GiB, and so does every chunk stored. So a compressed dataset counts
// for the larger of its size and the declared size of a chunk times the chunks stored.
py::object read_cost(const py::object &ds, const py::object &bytes) {
    py::object chunks = kv::get_attr(ds, n_chunks);
    if (chunks.is_none()) return bytes;
    py::object dsid = kv::get_attr(ds, n_id);
    if (py::cast<long>(kv::call_method(kv::call_method(dsid, n_get_create_plist), n_get_nfilters)) == 0) return bytes;
    py::object inflated = dim_size(chunks) * kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize) *
                          kv::call_method(dsid, n_get_num_chunks);
    return over(inflated, bytes) ? inflated : bytes;
}

}  // namespace

LoadBudget::LoadBudget(const py::object &file, const py::object &fn)
    : fn_(fn), file_(file), memory_(py::int_(0)), in_file_(py::int_(0)), largest_bytes_(py::int_(-1)) {}

void LoadBudget::add(const py::object &ds) {
    // A dataset with no dataspace (h5py's Empty) has no size and reads as it is.
    py::object size = kv::get_attr(ds, n_size);
    if (size.is_none()) return;
    py::object bytes = read_cost(ds, size * kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize));
    memory_ = memory_ + bytes;
    in_file_ = in_file_ + kv::call_method(kv::get_attr(ds, n_id), n_get_storage_size);
    ++count_;
    if (over(bytes, largest_bytes_)) {
        largest_name_ = kv::get_attr(ds, n_name);  // the name only: the dataset is not kept open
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
                                    " bytes in the file; the largest is " + quoted(largest_name_) + " with " +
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

std::string LoadBudget::not_opened(const py::object &group, const Link &link) {
    if (link.kind != Link::HARD) return "";
    if (!stored_) stored_.emplace(file_);
    if (!stored_->virtual_dataset(group, link)) return "";
    return std::string(VIRTUAL) + "; it is not opened";
}

std::string not_read(const py::object &ds) {
    if (std::string odd = unreadable(ds); !odd.empty()) return odd;
    if (kv::truth(kv::get_attr(ds, n_is_virtual)))
        return VIRTUAL;
    if (kv::truth(kv::get_attr(kv::get_attr(ds, n_dtype), n_hasobject)))
        return "its elements are variable-length data or references, which a run never holds";
    return unbounded_filter(ds);
}

}  // namespace h5_store
