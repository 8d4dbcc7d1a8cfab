// kelvra.Utils.h5_store: the run data file "DATA.hdf5" (name lists, log groups, chunked channel
// data, loading onto the sweep grid, root attributes), written through h5py and numpy.
#pragma once

#include "support/hdf5_bytes.hpp"
#include "support/kv.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace h5_store {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;
using kv::P;

// Module-level names the functions of several files read when they are called, as a Python
// function's global look-up reads them: a rebinding is honoured, a removed name is a NameError.
inline Global G_np{"np"}, G_h5py{"h5py"}, G_os{"os"}, G_cm{"cm"};
inline Global G_NAME_OF_VOLS{"NAME_OF_VOLS"}, G_NAME_OF_VOL_NAMES{"NAME_OF_VOL_NAMES"}, G_NAME_OF_CN{"NAME_OF_CN"},
    G_LOG_NAME{"LOG_NAME"}, G_DATA_MATRIX_NAME{"DATA_MATRIX_NAME"}, G_DATA_MATRIX_DIM_NAME{"DATA_MATRIX_DIM_NAME"},
    G_LOGS_NAME{"LOGS_NAME"};
// Module functions other functions call (element_types.cpp): while a name holds the module's own
// function, its C++ implementation below is called directly.
inline Global G_decide_type{"decide_type"}, G_dim_size{"dim_size"}, G_vols_len{"vols_len"};
py::object decide_type(py::handle w);
py::object dim_size(py::handle tup);
py::object vols_len(py::handle vols, py::handle volkeys);

// Soft-link targets resolved while files are open for reading (inside_file.cpp). While one exists
// on a thread, the look-ups of that thread walk each soft-link target of a file at most once, however
// many links name it; it ends with the opening that made it.
class ResolvedLinks {
  public:
    ResolvedLinks();
    ~ResolvedLinks();
    ResolvedLinks(const ResolvedLinks &) = delete;
    ResolvedLinks &operator=(const ResolvedLinks &) = delete;
    struct Table;

  private:
    Table *table_, *outer_;
};

// How long a reading or a save waits for a file another process holds locked for writing: a chunk
// write holds it for milliseconds, a save for as long as the copy of the file takes. A look at one
// attribute (the run list reads every run's mark) waits only for the former. These are the defaults
// of the module settings LOCK_WAIT and ATTR_LOCK_WAIT, which lock_wait() and attr_lock_wait() read
// at each call (a script or a test may change them).
constexpr double kLockWait = 5.0, kShortLockWait = 0.1;
inline Global G_LOCK_WAIT{"LOCK_WAIT"}, G_ATTR_LOCK_WAIT{"ATTR_LOCK_WAIT"};
// h5_store.LOCK_WAIT and h5_store.ATTR_LOCK_WAIT now, in seconds; a value that is no number of
// seconds (negative, not a number) is a ValueError naming the setting.
double lock_wait();
double attr_lock_wait();
// Whether the HDF5 library's own file locking is off in this process (HDF5_USE_FILE_LOCKING set to
// FALSE or 0 when it started, as some clusters and network file systems need); found out once.
bool hdf5_locking_off();

// Locks the file open as the descriptor `fd` with flock (exclusive), as the HDF5 library locks a
// file it writes; a file another process holds locked raises BlockingIOError, as the library would.
// False on a file system without locks.
bool lock_descriptor(const py::object &fd);
// An open descriptor of the file at `target` (the name `fn` is for messages), opened for writing and
// locked with flock as the HDF5 library locks a file it writes, so that every process that opens the
// file through HDF5 (or through OpenFile for writing while HDF5's locking is off) finds it busy until
// release(). The lock is of the file at the name: a file replaced while the lock was being taken (a
// save that renamed its copy over it) is opened and locked again. A file locked by another process
// is waited for up to `wait` seconds (while_locked; none: the LOCK_WAIT setting), then a
// BlockingIOError names it. A file that cannot be opened for writing raises the error of that
// opening; on a file system without locks, the descriptor is held unlocked.
class FileLock {
  public:
    FileLock(py::handle fn, const py::object &target, std::optional<double> wait = std::nullopt);
    ~FileLock() { release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    const py::object &fd() const { return fd_; }
    void release() noexcept;

  private:
    bool take(const py::object &target);
    py::object fd_;
};

// An h5py file held open for the length of one call: opened by the constructor, closed by close()
// on the normal path (its error propagates) or by the destructor when the call fails. What is
// opened is checked, not the name before it: the file is opened once by the module itself
// (without waiting, so a named pipe cannot block), must be a regular file, and h5py then opens that
// very file through its descriptor, so nothing swapped in under the name meanwhile is ever read. A
// named pipe, directory, device or socket is refused with an OSError naming it and what it is. A
// file opened for reading resolves its soft links once (ResolvedLinks). A file that was replaced
// between the module's opening and the library's (a save put its changed copy in its place) is
// opened again under its name; one replaced at every try is refused as busy (BlockingIOError). An
// opening for reading ("r") that finds the file locked by a writer (a measurement writing a chunk,
// a save) waits for it up to `lock_wait` seconds (none: the LOCK_WAIT setting), then raises
// BlockingIOError saying that it is being written; the other modes find it busy at once, as the run
// controller's chunk writes expect. A file whose last name was removed after it was opened (a save
// put its copy in its place) is opened again under its name, so nothing is written into a file that
// no name leads to. While HDF5's own locking is off (hdf5_locking_off), an opening for writing also
// locks the file as FileLock does, for as long as it is open: a save then keeps it out all the same,
// and readers, which take no lock, never make it wait.
class OpenFile {
  public:
    OpenFile(py::handle fn, const char *mode, std::optional<double> lock_wait = std::nullopt);
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    const py::object &file() const { return f_; }
    void close();

  private:
    py::object own_lock_;  // the descriptor holding the module's own lock, or null (set while f_ opens)
    py::object f_;
    std::unique_ptr<ResolvedLinks> links_;
};

// Raises `type`(err, message, filename) (an OSError or one of its kinds, whose text then ends with
// the file name), with `cause` as its cause when given.
[[noreturn]] void raise_os_error(py::handle type, int err, const std::string &message, py::handle filename,
                                 py::handle cause = py::handle());

// attempt(), tried again every few milliseconds while it raises BlockingIOError (the data file `fn`
// locked by another process that writes it), for up to `wait` seconds; then a BlockingIOError
// naming the file says that it is being written and was neither read nor changed. No `wait`: the
// LOCK_WAIT setting.
py::object while_locked(py::handle fn, const std::function<py::object()> &attempt,
                        std::optional<double> wait = std::nullopt);

// Whether `fn` is a file name (a text, bytes or path object) rather than an open file object.
bool is_path(py::handle fn);
// Applies `change` to the data file `fn` (an existing file) so that the file is whole at every moment
// (whole_file_change.cpp): `change` works on a copy beside the file (given open for writing), and
// the copy, once on the disk, takes the file's place in one rename; a failure or a killed process
// leaves the file as it was. The file is locked meanwhile, as HDF5 locks a file it writes, so
// writers find it busy; a file another process holds locked is waited for (while_locked). `extra`
// is about how many bytes the change adds. Refused before anything is copied, with an OSError
// naming the file and saying it is left as it was: a file that may not be written (read-only,
// immutable: the error of opening it for writing), a file with more than one name (hard links), a
// folder without room for the copy (free space) or a copy over the process's file size limit. After
// the call the name leads to a new file (a new inode) with the permission bits, group and extended
// attributes of the old one, and its owner where this process may give it (else this process's
// user); a group that cannot be given is refused. A symbolic link stays and its target is replaced.
void change_whole(py::handle fn, py::handle extra, const std::function<void(const py::object &)> &change);

// Room for a write (room_check.cpp). Raises OSError naming `fn` when `adding` more bytes (plus
// kWriteMargin, for what the file system and the HDF5 library add) cannot be written to the file
// `fn` of `size` bytes now: errno EFBIG when the file would pass the process's file size limit
// (RLIMIT_FSIZE), ENOSPC when the file system that holds `where` (an open descriptor of the file, or
// a path in that file system) has fewer bytes free for an ordinary user. Nothing is written.
constexpr long long kWriteMargin = 64 * 1024;
// What stops `adding` more bytes being written to a file of `size` bytes on the file system of
// `where`: err is EFBIG (have: the file size limit) or ENOSPC (have: the bytes free), or 0 when
// nothing does. The check behind require_room, for callers that word the refusal themselves.
struct Shortfall {
    int err = 0;
    long long have = 0;
};
Shortfall room_shortfall(py::handle where, long long size, long long adding);
void require_room(py::handle fn, py::handle where, long long size, long long adding);
// The same for the open h5py file `f` of name `fn`, asked through its descriptor; the room is then
// set aside as set_aside_in does.
void require_room_in(py::handle fn, const py::object &f, long long adding);
// Sets aside on the disk the `bytes` bytes past the first `size` of the open h5py file `f` of name
// `fn` (its size stays), so that another program filling the disk cannot take them before the
// library writes there; raises OSError ENOSPC naming `fn` when the file system has no room for them.
// A driver without a descriptor, or a file system that cannot set room aside, is left to the check.
void set_aside_in(py::handle fn, const py::object &f, long long size, long long bytes);
// Gives back what was set aside and not written, once the write is done: the file `f` (open for
// writing) is flushed and the disk space past its end is freed. Call it just before closing `f`.
// A save does (its copy would keep a quarter of a megabyte and more); chunk writes do not, since
// freeing and setting aside again at every chunk costs a fifth of the write (bench_h5_store, 1.07
// to 1.20 of plain h5py against 0.98 to 1.00): the run controller gives the room back once, when
// it has written the run's file for the last time (give_back_room).
void give_back_aside(const py::object &f);
// Frees the disk space past the end of the file open as the descriptor `fd` (held locked against
// writers), keeping its size; a file that cannot be cut keeps it.
void cut_at_end(int fd);
// The same for a file `fn` that is not there yet (or is emptied), asked in its folder.
void require_room_for_new(py::handle fn, long long adding);
// What a new dataset or group adds to a file besides its data: its header and its entry in its group.
constexpr long long kObjectBytes = 4096;

// `parent[name]`, created as a group when `parent` has no member of that name.
py::object member_or_group(const py::object &parent, const py::object &name);

// Reading without leaving the file (inside_file.cpp; soft links in soft_links.cpp).
// h5py.<name>, through the module's name h5py.
py::object h5py_attr(kv::Name &name);
// A name as bytes in UTF-8, lone surrogates back to the bytes they stand for.
py::object encoded(py::handle name);
// The member names of `group` in h5py's order, as texts: a name that is not UTF-8 comes with its
// undecodable bytes as lone surrogates, as Python's os module gives such file names.
py::list member_names(const py::object &group);
// group[key] (key: a member's name as bytes), the same object h5py's look-up gives.
py::object open_member(const py::object &group, const py::object &key);
// A link as stored, not resolved: its kind, its name as bytes, for a hard link the address of its
// object in the file, for a soft link its target path, for an external link the target path and file.
struct Link {
    enum Kind { NONE, HARD, SOFT, EXTERNAL, OTHER } kind = NONE;
    py::object key, addr;
    py::str target, target_file;
};
Link link_of(const py::object &group, py::handle name);
// What a soft, external or user-defined link is, for messages ("a soft link to "/x"").
std::string link_text(const Link &link);
// What a member reached by name leads to: the object, or a null object. A null object with `out`
// empty means no such member; with `out` set, a link that is not followed, described by `out`: one
// that leads out of the file (an external link, a soft link whose target is missing or leads out),
// or, with `endless` set, a soft link that never arrives (a cycle of soft links, or a chain of more
// than 16 in one look-up, where the HDF5 library stops too). No link is resolved by the library
// before it is known to stay inside the file, and no look-up takes more than 16 soft links.
struct Reached {
    py::object obj;
    std::string out;
    bool endless = false;
};
Reached member_inside(const py::object &group, py::handle name);
// The same for `link`, a link of `group` already looked up (link_of).
Reached member_inside(const py::object &group, const Link &link);
// The same for a path of member names separated by "/", taken as h5py takes a path: from the file's
// root when it begins with "/", empty and "." parts skipped, bytes as UTF-8; the empty path reaches
// nothing.
Reached path_inside(const py::object &group, py::handle path);
// The path of member `name` of `group` in the file, for messages.
py::object member_path(const py::object &group, py::handle name);
// The path of `obj` in the file as text (a name that is not UTF-8 with lone surrogates), for messages.
py::object object_path(const py::object &obj);
bool is_group(const py::object &obj);
bool is_dataset(const py::object &obj);
// "a group", "a dataset" or "a named datatype", for messages.
std::string kind_text(const py::object &obj);
// `text` between double quotes, for messages (what UTF-8 cannot carry as backslash escapes).
std::string quoted(py::handle text);
// Bytes decoded as UTF-8, undecodable bytes kept as lone surrogates.
py::str decoded(py::handle raw);
// Prints that the member at `path` of file `fn` was skipped, and why ("it is a group, not a dataset").
void warn_skipped(const py::object &fn, const py::object &path, const std::string &why);
// The reason for warn_skipped of a member that leads out of the file in the way `how` describes.
std::string out_of_file(const std::string &how);
// The reason for warn_skipped of a member that was not reached (`m.out` set).
std::string unreached(const Reached &m);
// Raises ValueError naming the member at `path` of file `fn` and how it leads out of the file.
[[noreturn]] void refuse_outside(const py::object &fn, const py::object &path, const std::string &how);
// Raises ValueError naming the member at `path` of file `fn` that was not reached (`m.out` set).
[[noreturn]] void refuse_unreached(const py::object &fn, const py::object &path, const Reached &m);
// Raises KeyError naming the member at `path` that file `fn` lacks.
[[noreturn]] void refuse_missing(const py::object &fn, const py::object &path);
// Raises ValueError naming `obj` of file `fn`: it is a group, dataset, ..., not `wanted`.
[[noreturn]] void refuse_kind(const py::object &fn, const py::object &obj, const char *wanted);
// group[name] when it stays inside the file; refused (ValueError) when it leads out or is not
// reached; a KeyError naming the file and the member when there is no such member.
py::object required_member(const py::object &group, const py::object &name, const py::object &fn);
// Why dataset `ds` cannot be read as an array ("it is a dataset with a null dataspace, ..."); empty
// when it can.
std::string unreadable(const py::object &ds);
// The element type of dataset or named datatype `obj` as stored, for messages ("a float of 16 bytes",
// "the HDF5 time type of 4 bytes"): told from the file's type, also where numpy has none for it.
std::string stored_type_text(const py::object &obj);
// How the data of `obj` (a dataset with external storage or a virtual dataset over other files)
// lead out of the file; empty when they are in the file or `obj` is no dataset.
std::string leads_out(const py::object &obj);

// The stored bytes of an open file, read through its own file descriptor, for looking at object
// headers without opening the objects (object_header.cpp).
struct StoredBytes : kv::HdfBytes {
    using kv::HdfBytes::HdfBytes;
    // Whether `link`, a member of `group`, is a hard link to a dataset whose stored layout is
    // virtual, read from the file's bytes (the library decodes every mapping of a virtual dataset
    // when it opens one, at some 7 KB each). False when that cannot be told.
    bool virtual_dataset(const py::object &group, const Link &link) const;
};

// What one load may take in memory (load_budget.cpp): every dataset it reads (a compressed one at
// what the library inflates to read it) and every sweep grid it builds together. Past a floor of
// 256 MiB, the load may take at most 64 times the bytes it reads from the file (chunks declared but
// never written, heavy compression or a sweep grid far larger than the points recorded make a small
// file unfold). It keeps no dataset open: the largest is remembered by name.
class LoadBudget {
  public:
    LoadBudget(const py::object &file, const py::object &fn);
    // Counts dataset `ds`, which the load is going to read.
    void add(const py::object &ds);
    // Refuses the load (ValueError naming the file, how many datasets, their size in memory and in
    // the file, and the largest) when the datasets counted take more than the load may take.
    // Called before any of them is read.
    void check();
    // Counts a sweep grid of `bytes` when it still fits in what the load may take and returns "";
    // else returns why it does not fit, worded to follow "the grid would take N bytes, ".
    std::string admit(const py::object &bytes);
    // Why the load does not open the member `name` of `group` at all, worded as not_read words it: a
    // hard link to a virtual dataset, told from its stored object header. Empty when it may be opened.
    std::string not_opened(const py::object &group, const Link &link);

  private:
    py::object read_bytes();
    bool within(const py::object &memory);
    py::object fn_, file_, file_size_;
    py::object memory_, in_file_, largest_name_, largest_bytes_;
    long count_ = 0;
    std::optional<StoredBytes> stored_;
};
// Why a load does not read dataset `ds` at all, worded to follow "skipped ...: " (what cannot be
// read as an array, see unreadable; a virtual dataset, whose opening alone the library spends memory
// on per mapping; variable-length elements, which may all name one large stored object); empty when
// it reads it.
std::string not_read(const py::object &ds);

// Reading (dataset_read.cpp).
// ds[()], the whole dataset as a new array, read in blocks of a bounded number of chunks. A stored
// chunk one of whose deflate layers inflates past what its declared size allows there is refused
// (ValueError naming the dataset and the file) before the library inflates it. A failure of the library names the dataset and the file (and the
// filter the data need when this HDF5 lacks it).
py::object read_dataset(const py::object &ds, const py::object &fn);
// Why dataset `ds` is not read because of its filters, worded to follow "skipped ...: " ("its data
// pass through the HDF5 filter 32000 ("lzf"), ..."): a filter whose output size is not known before
// it runs (anything but deflate, shuffle, the checksum, and n-bit or scale-offset packing whose
// parameters give the chunk's size), or a packing a deflate layer must be reached through. Empty
// when every layer can be checked before the library inflates it.
std::string unbounded_filter(const py::object &ds);
// The name list `constant` (CHANNEL_NAMES or VOL_NAMES) of the open file f read as a load reads it
// (loaders.cpp): texts, a list that leads out of the file or is not a list of texts refused with an
// error naming it and the file `fn`.
py::list read_name_list(const py::object &f, const py::object &fn, Global &constant);
// Keeps the metadata cache of the open file `file` small for the length of a load.
void bound_metadata_cache(const py::object &file);
// Lets the metadata cache of the file of `group` hold the group's own index of links and the heap
// of their names and values (their bytes in the file past the usual 2 MiB, at most 128 MiB), so that looking its
// members up one by one does not read them from the file again for each: for a group of tens of
// thousands of links that no longer fit, every look-up would.
void keep_links_cached(const py::object &group);

// Element types (element_types.cpp).
// The element type under which `values` (whose natural numpy type is `natural`) are stored in a
// dataset of type `dt` without losing information: `dt` itself, or a wider type (bool to integer
// to float to complex; a fixed-length text wide enough for the longest text).
py::object lossless_type(const py::object &dt, const py::object &natural);
// `values` as an array of element type `dt`; `arr` is np.asarray(values).
py::object as_type(const py::object &arr, const py::object &dt);

// Module body steps, in the order the module body runs them.
void body_imports(py::module_ &m);
void def_constants(py::module_ &m);
void def_dir_choices(py::module_ &m);
void def_print_tree(py::module_ &m);
void def_print_tree_rec(py::module_ &m);
void def_get_vnames(py::module_ &m);
void def_create_basic(py::module_ &m);
void def_load_basic(py::module_ &m);
void def_append_able(py::module_ &m);
void def_log_key_choices(py::module_ &m);
void def_type_shoot(py::module_ &m);
void def_dim(py::module_ &m);
void def_vols_len(py::module_ &m);
void def_dim_size(py::module_ &m);
void def_decide_type_r(py::module_ &m);
void def_decide_type(py::module_ &m);
void def_vol_write(py::module_ &m);
void def_load_vol(py::module_ &m);
void def_data_write(py::module_ &m);
void def_load_data(py::module_ &m);
void def_ser_to_shape(py::module_ &m);
void def_load_log(py::module_ &m);
void def_set_attr(py::module_ &m);
void def_get_attr(py::module_ &m);
void def_give_back_room(py::module_ &m);
void def_load(py::module_ &m);
// The browser's reading of a data file through the module's open (read_with.cpp).
void def_read_with(py::module_ &m);

// Gives the run data file open in `file` a new run id (support/run_id.hpp; root_attrs.cpp).
void stamp_run_id(const py::object &file);

}  // namespace h5_store
