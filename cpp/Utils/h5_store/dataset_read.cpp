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
    n_heap_size{"heap_size"}, n_index_size{"index_size"}, n_h5i{"h5i"}, n_get_file_id{"get_file_id"};
kv::Imported zlib_module{"zlib"};

// HDF5's numbers of the filters whose output size is known before they run.
constexpr long FILTER_DEFLATE = 1, FILTER_SHUFFLE = 2, FILTER_FLETCHER32 = 3, FILTER_NBIT = 5, FILTER_SCALEOFFSET = 6;
// The piece a stored chunk is inflated by when its inflated size is checked.
constexpr long INFLATE_PIECE = 1 << 20;

// "the HDF5 filter 32001 ("blosc")", for messages.
std::string filter_text(const py::object &filter) {
    py::object code = kv::get_item(filter, py::int_(0)), name = kv::get_item(filter, py::int_(3));
    std::string text = "the HDF5 filter " + kv::message_text(code);
    if (kv::length(name) > 0) text += " (" + quoted(decoded(name)) + ")";
    return text;
}

// The first filter the data of `ds` pass through that this HDF5 does not have; empty when it has
// them all.
std::string missing_filter(const py::object &ds) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    py::object h5z = kv::get_attr(G_h5py.get(), n_h5z);
    long n = py::cast<long>(kv::call_method(dcpl, n_get_nfilters));
    for (long i = 0; i < n; ++i) {
        py::object filter = kv::call_method(dcpl, n_get_filter, py::int_(i));
        if (!kv::truth(kv::call_method(h5z, n_filter_avail, kv::get_item(filter, py::int_(0))))) return filter_text(filter);
    }
    return "";
}

// One filter of a dataset's pipeline, as the inflation check undoes it. DEFLATE: its output is
// checked against `bound`, what the stages applied before it can make of a chunk. SHUFFLE (bytes of
// `width`-byte elements regrouped) and CHECKSUM (4 bytes appended) keep the size. EXACT (n-bit and
// scale-offset packing): its output is the chunk's own size, which its parameters repeat (checked);
// nothing that needs its output can be checked. OTHER: a filter whose output size nothing tells
// (LZF, szip, plugins) or that this HDF5 lacks (a read stops there).
struct Stage {
    enum Kind { DEFLATE, SHUFFLE, CHECKSUM, EXACT, OTHER } kind;
    size_t width = 1;
    long long bound = 0;
    py::object filter;
};

// The pipeline of `ds` (chunks of `chunk_bytes` bytes, elements of `itemsize`), in the order the
// filters are applied, each with the bound on what it is given.
std::vector<Stage> pipeline(const py::object &ds, long long chunk_bytes, long long itemsize) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    py::object h5z = kv::get_attr(G_h5py.get(), n_h5z);
    long n = py::cast<long>(kv::call_method(dcpl, n_get_nfilters));
    std::vector<Stage> out;
    long long bound = chunk_bytes;
    for (long i = 0; i < n; ++i) {
        py::object filter = kv::call_method(dcpl, n_get_filter, py::int_(i));
        long code = py::cast<long>(kv::get_item(filter, py::int_(0)));
        py::object values = kv::get_item(filter, py::int_(2));
        Stage s{Stage::OTHER, 1, bound, filter};
        bool available = kv::truth(kv::call_method(h5z, n_filter_avail, py::int_(code)));
        if (!available) {
            s.kind = Stage::OTHER;
        } else if (code == FILTER_DEFLATE) {
            s.kind = Stage::DEFLATE;
            bound += bound / 4096 + bound / 16384 + 64;  // what deflate may add to incompressible data
        } else if (code == FILTER_SHUFFLE) {
            s.kind = Stage::SHUFFLE;
            s.width = kv::length(values) > 0 ? py::cast<size_t>(kv::get_item(values, py::int_(0))) : itemsize;
        } else if (code == FILTER_FLETCHER32) {
            s.kind = Stage::CHECKSUM;
            bound += 4;
        } else if (code == FILTER_NBIT || code == FILTER_SCALEOFFSET) {
            // Parameters 2 and 4: the elements of a chunk and their size, as the library set them.
            bool exact = kv::length(values) > 4 && itemsize > 0 &&
                         py::cast<long long>(kv::get_item(values, py::int_(2))) == chunk_bytes / itemsize &&
                         py::cast<long long>(kv::get_item(values, py::int_(4))) == itemsize;
            s.kind = exact ? Stage::EXACT : Stage::OTHER;
            bound += 1024;  // their headers
        }
        out.push_back(std::move(s));
    }
    return out;
}

long long chunk_bytes_of(const py::object &ds, const py::object &chunks) {
    return py::cast<long long>(dim_size(chunks) * kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize));
}

// What undoing the deflate stream `raw` gives: `past` when it inflates to more than `limit` bytes
// (found in pieces, never more than one piece past `limit`); `broken` when it is no deflate stream
// (the library reports that); else, when `keep`, the inflated bytes.
struct Inflated {
    bool past = false, broken = false;
    py::object data;
};

Inflated inflate_within(const py::object &raw, long long limit, bool keep) {
    Inflated out;
    py::object d = kv::call(kv::get_attr(zlib_module.get(), n_decompressobj));
    py::object data = raw;
    py::list pieces;
    long long total = 0;
    try {
        for (;;) {
            py::object piece = kv::call_method(d, n_decompress, data, py::int_(INFLATE_PIECE));
            total += static_cast<long long>(kv::length(piece));
            if (total > limit) {
                out.past = true;
                return out;
            }
            if (keep) pieces.append(piece);
            if (kv::truth(kv::get_attr(d, n_eof))) break;
            data = kv::get_attr(d, n_unconsumed_tail);
            if (kv::length(piece) == 0 && kv::length(data) == 0) break;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(kv::get_attr(zlib_module.get(), n_error))) throw;
        out.broken = true;
        return out;
    }
    if (keep) out.data = py::bytes("").attr("join")(pieces);
    return out;
}

// `raw` with the shuffle of `width`-byte elements undone.
py::object unshuffled(const py::object &raw, size_t width) {
    std::string in = py::cast<std::string>(raw), out(in.size(), '\0');
    size_t n = width > 0 ? in.size() / width : 0;
    for (size_t j = 0; j < width && n > 0; ++j)
        for (size_t i = 0; i < n; ++i) out[i * width + j] = in[j * n + i];
    for (size_t k = n * width; k < in.size(); ++k) out[k] = in[k];
    return py::bytes(out);
}

[[noreturn]] void refuse_inflating(const py::object &ds, const py::object &fn, long long limit, long long chunk_bytes) {
    std::string what = limit == chunk_bytes ? "bytes its chunk shape declares"
                                            : "bytes its chunk shape of " + std::to_string(chunk_bytes) +
                                                  " bytes allows at that filter";
    kv::raise(PyExc_ValueError, "the dataset " + quoted(kv::get_attr(ds, n_name)) + " in file " + quoted(fn) +
                                    " is not read: one of its stored chunks inflates past the " +
                                    std::to_string(limit) + " " + what);
}

// Undoes the filters of one stored chunk `raw` (filter mask `mask`) as a read would, last applied
// first, far enough to know that no deflate layer inflates past what the stages before it can make;
// refuses dataset `ds` otherwise. Bytes are kept only while a deflate layer below still needs them.
void check_chunk(const py::object &ds, const py::object &fn, const std::vector<Stage> &stages, long mask,
                 py::object raw, long long chunk_bytes) {
    auto active = [&](size_t i) { return !(mask & (1L << i)); };
    for (size_t i = stages.size(); i-- > 0;) {
        if (!active(i)) continue;
        bool needed = false;  // a deflate layer below this one reads what this one gives
        for (size_t j = 0; j < i; ++j)
            if (active(j) && stages[j].kind == Stage::DEFLATE) needed = true;
        const Stage &s = stages[i];
        switch (s.kind) {
            case Stage::DEFLATE: {
                Inflated got = inflate_within(raw, s.bound, needed);
                if (got.past) refuse_inflating(ds, fn, s.bound, chunk_bytes);
                if (got.broken || !needed) return;
                raw = got.data;
                break;
            }
            case Stage::SHUFFLE:
                if (needed) raw = unshuffled(raw, s.width);
                break;
            case Stage::CHECKSUM:
                if (needed && kv::length(raw) >= 4) raw = kv::get_item(raw, py::slice(0, kv::length(raw) - 4, 1));
                break;
            default: return;  // nothing below needs checking (EXACT), or the read stops here (OTHER)
        }
    }
}

// Refuses dataset `ds` when one of its stored chunks inflates past what its chunk shape allows: the
// library inflates a deflate stream to its end, whatever the chunk shape says, so a chunk declared
// at 64 bytes may take 500 MB. Every deflate layer is checked, in whatever order the filters stand;
// a pipeline with a filter whose output size is not known is not read at all (unbounded_filter).
void check_inflation(const py::object &ds, const py::object &chunks, const py::object &fn) {
    py::object dsid = kv::get_attr(ds, n_id);
    if (py::cast<long>(kv::call_method(kv::call_method(dsid, n_get_create_plist), n_get_nfilters)) == 0) return;
    long long chunk_bytes = chunk_bytes_of(ds, chunks);
    long long itemsize = py::cast<long long>(kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize));
    std::vector<Stage> stages = pipeline(ds, chunk_bytes, itemsize);
    bool deflate = false;
    for (const Stage &s : stages) deflate = deflate || s.kind == Stage::DEFLATE;
    if (!deflate) return;
    // The stored chunks and their masks, from one walk through the chunk index (looking chunks up
    // one by one would walk it again for each).
    size_t rank = static_cast<size_t>(kv::length(chunks));
    std::vector<long long> offsets;
    std::vector<long> masks;
    kv::call_method(dsid, n_chunk_iter, py::cpp_function([&](py::handle info) {
        masks.push_back(py::cast<long>(kv::get_attr(info, n_filter_mask)));
        for (py::handle x : kv::get_attr(info, n_chunk_offset)) offsets.push_back(py::cast<long long>(x));
    }));
    for (size_t c = 0; c < masks.size(); ++c) {
        py::tuple offset(rank);
        for (size_t i = 0; i < rank; ++i) offset[i] = py::int_(offsets[c * rank + i]);
        py::object raw = kv::get_item(kv::call_method(dsid, n_read_direct_chunk, offset), py::int_(1));
        check_chunk(ds, fn, stages, masks[c], raw, chunk_bytes);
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

std::string unbounded_filter(const py::object &ds) {
    py::object chunks = kv::get_attr(ds, n_chunks);
    if (chunks.is_none()) return "";
    long long itemsize = py::cast<long long>(kv::get_attr(kv::get_attr(ds, n_dtype), n_itemsize));
    std::vector<Stage> stages = pipeline(ds, chunk_bytes_of(ds, chunks), itemsize);
    py::object h5z = kv::get_attr(G_h5py.get(), n_h5z);
    for (size_t i = 0; i < stages.size(); ++i) {
        const Stage &s = stages[i];
        bool lacking = !kv::truth(kv::call_method(h5z, n_filter_avail, kv::get_item(s.filter, py::int_(0))));
        bool deflate_below = false;
        for (size_t j = 0; j < i; ++j) deflate_below = deflate_below || stages[j].kind == Stage::DEFLATE;
        // A filter this HDF5 lacks is left to the read, which fails there and names it.
        if ((s.kind == Stage::OTHER && !lacking) || (s.kind == Stage::EXACT && deflate_below))
            return "its data pass through " + filter_text(s.filter) +
                   ", whose output size is not known before it runs (a run holds no compressed data)";
    }
    return "";
}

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

void keep_links_cached(const py::object &group) {
    py::object gid = kv::get_attr(group, n_id);
    py::handle h5py = G_h5py.get();
    py::object obj = kv::get_attr(kv::get_attr(kv::call_method(kv::get_attr(h5py, n_h5o), n_get_info, gid), n_meta_size), n_obj);
    long long links = py::cast<long long>(kv::get_attr(obj, n_heap_size)) + py::cast<long long>(kv::get_attr(obj, n_index_size));
    py::object fid = kv::call_method(kv::get_attr(h5py, n_h5i), n_get_file_id, gid);
    py::object config = kv::call_method(fid, n_get_mdc_config);
    long long now = py::cast<long long>(kv::get_attr(config, n_max_size));
    long long size = METADATA_CACHE_BYTES + links;
    if (size > MAX_METADATA_CACHE_BYTES) size = MAX_METADATA_CACHE_BYTES;
    if (size <= now) return;
    py::int_ bytes(size);
    kv::set_attr(config, n_max_size, bytes);
    kv::set_attr(config, n_initial_size, bytes);
    kv::set_attr(config, n_set_initial_size, py::bool_(true));
    kv::call_method(fid, n_set_mdc_config, config);
}

}  // namespace h5_store
