// Reading a dataset whole in memory bounded by its data: the HDF5 library keeps a few KB of
// bookkeeping for every chunk one read call touches, so a dataset of many small chunks is read in
// blocks of at most MAX_CHUNKS_PER_READ chunks; a compressed chunk that would inflate past the size
// its chunk shape declares is refused before the library inflates it; and the file's metadata cache
// is kept small, so that a file of many logs does not grow it with every object opened.
#include "h5_store.hpp"

#include <vector>

namespace h5_store {

namespace {

// Chunks one read call may touch. The library's bookkeeping for them (about 4 KB each) is freed when
// the call returns; 1,024 of them are a few MB.
constexpr long long MAX_CHUNKS_PER_READ = 1024;
// The metadata cache of a file a load reads: object headers and chunk index nodes recently used.
// The library's default lets it grow to 32 MiB (over 200 MB of process memory with its own
// bookkeeping) while a load walks through thousands of logs or a long chunk index. It is kept at
// METADATA_CACHE_BYTES, plus twice the heap of names of the file's top-level group: that heap is one
// entry of the cache (2.9 MB for 100,000 logs), read again from the file for every log looked up
// when the cache cannot hold it. The library takes at most MAX_METADATA_CACHE_BYTES.
constexpr long long METADATA_CACHE_BYTES = 2LL * 1024 * 1024;
constexpr long long MAX_METADATA_CACHE_BYTES = 128LL * 1024 * 1024;

kv::Name n_name{"name"}, n_shape{"shape"}, n_chunks{"chunks"}, n_dtype{"dtype"}, n_empty{"empty"},
    n_read_direct{"read_direct"}, n_id{"id"}, n_get_create_plist{"get_create_plist"}, n_get_nfilters{"get_nfilters"},
    n_get_filter{"get_filter"}, n_h5z{"h5z"}, n_filter_avail{"filter_avail"}, n_get_mdc_config{"get_mdc_config"},
    n_set_mdc_config{"set_mdc_config"}, n_max_size{"max_size"}, n_min_size{"min_size"}, n_initial_size{"initial_size"},
    n_set_initial_size{"set_initial_size"}, n_chunk_iter{"chunk_iter"},
    n_chunk_offset{"chunk_offset"}, n_filter_mask{"filter_mask"}, n_read_direct_chunk{"read_direct_chunk"},
    n_decompressobj{"decompressobj"}, n_decompress{"decompress"}, n_unconsumed_tail{"unconsumed_tail"}, n_eof{"eof"},
    n_error{"error"}, n_itemsize{"itemsize"}, n_h5o{"h5o"}, n_get_info{"get_info"}, n_meta_size{"meta_size"}, n_obj{"obj"},
    n_heap_size{"heap_size"};
kv::Imported zlib_module{"zlib"};

// HDF5's numbers of the deflate and checksum filters.
constexpr long FILTER_DEFLATE = 1, FILTER_FLETCHER32 = 3;
// The piece a stored chunk is inflated by when its inflated size is checked.
constexpr long INFLATE_PIECE = 1 << 20;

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

// Whether the deflate stream `raw` inflates to more than `limit` bytes, found by inflating it in
// pieces that are dropped at once: never more than one piece past `limit`.
bool inflates_past(const py::object &raw, const py::object &limit) {
    py::object d = kv::call(kv::get_attr(zlib_module.get(), n_decompressobj));
    py::object data = raw, total = py::int_(0);
    for (;;) {
        py::object piece = kv::call_method(d, n_decompress, data, py::int_(INFLATE_PIECE));
        total = total + py::int_(kv::length(piece));
        if (over(total, limit)) return true;
        if (kv::truth(kv::get_attr(d, n_eof))) return false;
        data = kv::get_attr(d, n_unconsumed_tail);
        if (kv::length(piece) == 0 && kv::length(data) == 0) return false;
    }
}

// Refuses dataset `ds` when one of its stored chunks inflates past `chunk_bytes`, the size its chunk
// shape declares: the library inflates a deflate stream to its end, whatever the chunk shape says,
// so a chunk declared at 64 bytes may take 500 MB. Checked where deflate is the first filter a read
// undoes (a checksum before it aside), as h5py writes gzip datasets; a stream that is no deflate
// stream is left for the library to report.
void check_inflation(const py::object &ds, const py::object &chunks, const py::object &fn) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    long nfilters = py::cast<long>(kv::call_method(dcpl, n_get_nfilters));
    if (nfilters == 0) return;
    py::object chunk_bytes = dim_size(chunks) * kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize);
    long deflate = -1;
    for (long i = nfilters; i-- > 0;) {
        long code = py::cast<long>(kv::get_item(kv::call_method(dcpl, n_get_filter, py::int_(i)), py::int_(0)));
        if (code == FILTER_DEFLATE) {
            deflate = i;
            break;
        }
        if (code != FILTER_FLETCHER32) return;
    }
    if (deflate < 0) return;
    // The offsets of the stored chunks deflate was applied to, from one walk through the chunk index
    // (looking chunks up one by one would walk it again for each).
    py::object dsid = kv::get_attr(ds, n_id);
    size_t rank = static_cast<size_t>(kv::length(chunks));
    std::vector<long long> offsets;
    kv::call_method(dsid, n_chunk_iter, py::cpp_function([&](py::handle info) {
        if (py::cast<long>(kv::get_attr(info, n_filter_mask)) & (1L << deflate)) return;
        for (py::handle x : kv::get_attr(info, n_chunk_offset)) offsets.push_back(py::cast<long long>(x));
    }));
    for (size_t at = 0; at + rank <= offsets.size(); at += rank) {
        py::tuple offset(rank);
        for (size_t i = 0; i < rank; ++i) offset[i] = py::int_(offsets[at + i]);
        py::object raw = kv::get_item(kv::call_method(dsid, n_read_direct_chunk, offset), py::int_(1));
        bool past;
        try {
            past = inflates_past(raw, chunk_bytes);
        } catch (py::error_already_set &e) {
            if (!e.matches(kv::get_attr(zlib_module.get(), n_error))) throw;
            continue;  // not a stream this check can read: the library reports it
        }
        if (past)
            kv::raise(PyExc_ValueError, "the dataset " + quoted(kv::get_attr(ds, n_name)) + " in file " + quoted(fn) +
                                            " is not read: one of its stored chunks inflates past the " +
                                            kv::message_text(chunk_bytes) + " bytes its chunk shape declares");
    }
}

// The block of chunks one read takes: along each axis, how many chunks (at most MAX_CHUNKS_PER_READ
// in all, whole rows of chunks along the last axes first). Empty when one read takes everything.
std::vector<long long> chunks_per_read(const std::vector<long long> &shape, const std::vector<long long> &chunk) {
    size_t n = shape.size();
    std::vector<long long> along(n), per(n);
    long double total = 1;
    for (size_t i = 0; i < n; ++i) {
        along[i] = (shape[i] + chunk[i] - 1) / chunk[i];
        total *= static_cast<long double>(along[i]);
    }
    if (total <= MAX_CHUNKS_PER_READ) return {};
    long long left = MAX_CHUNKS_PER_READ;
    for (size_t i = n; i-- > 0;) {
        per[i] = along[i] < left ? along[i] : left;
        left = per[i] > 0 ? left / per[i] : left;
        if (left < 1) left = 1;
    }
    return per;
}

std::vector<long long> as_lengths(py::handle tup) {
    std::vector<long long> out;
    for (py::handle x : tup) out.push_back(py::cast<long long>(x));
    return out;
}

// ds[()] for a dataset of more chunks than one read may touch, read block by block into one array of
// the dataset's own type (the array h5py would give).
py::object read_in_blocks(const py::object &ds, const std::vector<long long> &shape, const std::vector<long long> &chunk,
                          const std::vector<long long> &per) {
    py::object out = kv::get_attr(G_np.get(), n_empty)(kv::get_attr(ds, n_shape), py::arg("dtype") = kv::get_attr(ds, n_dtype));
    py::object read = kv::get_attr(ds, n_read_direct);
    size_t n = shape.size();
    std::vector<long long> step(n), at(n, 0);
    for (size_t i = 0; i < n; ++i) step[i] = per[i] * chunk[i];
    for (;;) {
        py::tuple sel(n);
        for (size_t i = 0; i < n; ++i) {
            long long end = at[i] + step[i] < shape[i] ? at[i] + step[i] : shape[i];
            sel[i] = py::slice(py::int_(at[i]), py::int_(end), py::none());
        }
        read(out, sel, sel);
        size_t i = n;
        while (i-- > 0) {
            at[i] += step[i];
            if (at[i] < shape[i]) break;
            at[i] = 0;
        }
        if (i == static_cast<size_t>(-1)) return out;
    }
}

py::object read_bounded(const py::object &ds, const py::object &fn) {
    // Only a chunked dataset has chunks to inflate or to read by blocks.
    py::object chunks = kv::get_attr(ds, n_chunks);
    if (chunks.is_none()) return kv::get_item(ds, py::tuple());
    check_inflation(ds, chunks, fn);
    std::vector<long long> shape = as_lengths(kv::get_attr(ds, n_shape)), chunk = as_lengths(chunks);
    for (long long n : shape)
        if (n == 0) return kv::get_item(ds, py::tuple());
    std::vector<long long> per = chunks_per_read(shape, chunk);
    if (per.empty()) return kv::get_item(ds, py::tuple());
    return read_in_blocks(ds, shape, chunk, per);
}

}  // namespace

py::object read_dataset(const py::object &ds, const py::object &fn) {
    try {
        return read_bounded(ds, fn);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        std::string head = "the dataset " + quoted(kv::get_attr(ds, n_name)) + " in file " + quoted(fn);
        std::string filter = missing_filter(ds);
        kv::raise_from(head + (filter.empty() ? " could not be read: " : " needs " + filter + ", which is not available here: "),
                       PyExc_OSError);
    }
}

void bound_metadata_cache(const py::object &file) {
    py::object fid = kv::get_attr(file, n_id);
    py::object root = kv::call_method(kv::get_attr(G_h5py.get(), n_h5o), n_get_info, fid);
    long long heap = py::cast<long long>(kv::get_attr(kv::get_attr(kv::get_attr(root, n_meta_size), n_obj), n_heap_size));
    long long size = METADATA_CACHE_BYTES + 2 * heap;
    if (size > MAX_METADATA_CACHE_BYTES) size = MAX_METADATA_CACHE_BYTES;
    py::object config = kv::call_method(fid, n_get_mdc_config);
    py::int_ bytes(size);
    kv::set_attr(config, n_max_size, bytes);
    kv::set_attr(config, n_initial_size, bytes);
    kv::set_attr(config, n_min_size, py::int_(METADATA_CACHE_BYTES / 2));
    kv::set_attr(config, n_set_initial_size, py::bool_(true));
    kv::call_method(fid, n_set_mdc_config, config);
}

}  // namespace h5_store
