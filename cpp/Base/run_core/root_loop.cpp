#include "root_loop.hpp"
#include "tree_api.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>

namespace run_core::flow {
namespace {

Global G_empd{"empd"}, G_time{"time"}, G_PAUSE_TIME{"PAUSE_TIME"};
kv::Imported builtins{"builtins"}, pickle{"pickle"}, tempfile{"tempfile"}, threading{"threading"}, signal_module{"signal"},
    stat_module{"stat"};
Name n_unpause("unpause"), n_DATA("DATA"), n_CHANNEL_NAMES_SHOT("CHANNEL_NAMES_SHOT"), n_gen("gen"), n_stack("stack"),
    n_total("total"), n_set_val("set_val"), n_DELAY("DELAY"), n_sleep("sleep"), n_LASTDO("LASTDO"),
    n_eval_str("eval_str"), n_eval_str_tmp("eval_str_tmp"),
    n_ACTIONS("ACTIONS"), n_qmethod("qmethod"), n_map("map"), n_wmethod("wmethod"), n_TRACE_SHOT("TRACE_SHOT"),
    n_POINT_SHOT("POINT_SHOT"), n_Temp("Temp"), n_rec_idx("rec_idx"), n_CHUNK("CHUNK"), n_CHARTER("CHARTER"),
    n_cz("cz"), n_data_write("data_write"), n_DATA_FILE("DATA_FILE"), n_CHANNEL_NAMES("CHANNEL_NAMES"),
    n_LOG_KEY("LOG_KEY"), n_lcm("lcm"), n_ShouldStop("ShouldStop"), n_ShouldPause("ShouldPause"),
    n_pausen("__pausen__"), n_path("path"), n_dirname("dirname"), n_splitext("splitext"), n_basename("basename"),
    n_join("join"), n_lexists("lexists"), n_open("open"), n_remove("remove"), n_makedirs("makedirs"),
    n_normpath("normpath"), n_gettempdir("gettempdir"), n_dump("dump"), n_current_thread("current_thread"),
    n_main_thread("main_thread"), n_getsignal("getsignal"), n_signal("signal"), n_SIGINT("SIGINT"),
    n_get_vols("get_vols"), n_create_basic("create_basic"), n_vol_write("vol_write"), n_abspath("abspath"),
    n_close("close"), n_mkdir("mkdir"), n_lstat("lstat"), n_chmod("chmod"), n_getuid("getuid"), n_mkdtemp("mkdtemp"),
    n_st_uid("st_uid"), n_st_mode("st_mode"), n_S_ISDIR("S_ISDIR"), n_errno("errno"), n_prefix("prefix"),
    n_give_back_room("give_back_room");

const char *const kNotExisting = "hdf5 file writing IO temporarily not existing";
const char *const kBlocked = "hdf5 file writing IO temporarily blocked";

py::object cached(PyObject *&slot, PyObject *(*make)()) {
    if (!slot) slot = make();
    if (!slot) throw py::error_already_set();
    return borrow(slot);
}
py::object zero() {
    static PyObject *o = nullptr;
    return cached(o, [] { return PyLong_FromLong(0); });
}
py::object minus_one() {
    static PyObject *o = nullptr;
    return cached(o, [] { return PyLong_FromLong(-1); });
}
py::object ten() {
    static PyObject *o = nullptr;
    return cached(o, [] { return PyLong_FromLong(10); });
}
py::object channel_prefix() {
    static Name prefix("CHANNEL-");
    return borrow(prefix.ptr());
}

void say(const char *line) { py::print(line); }

// time.sleep(seconds)
void time_sleep(py::handle seconds) { call_method(G_time.value(), n_sleep, seconds); }

// Holds back an interrupt (SIGINT, a Ctrl+C) that arrives while a block of the data file is being
// written, so that a write is never cut between two channels: the interrupt is delivered once the
// write has ended, and the points of the block are then in the file. Only the main thread receives
// interrupts (and only it may change their handler); a handler that is not a Python callable (the
// signal ignored, or left to the system) is not touched.
class InterruptHold {
  public:
    InterruptHold() {
        if (!call_method(threading.get(), n_current_thread).is(call_method(threading.get(), n_main_thread))) return;
        py::handle signal = signal_module.get();
        py::object previous = call_method(signal, n_getsignal, get_attr(signal, n_SIGINT));
        if (!PyCallable_Check(previous.ptr())) return;
        auto held = held_;
        py::cpp_function record([held](py::args) { *held = true; });
        call_method(signal, n_signal, get_attr(signal, n_SIGINT), record);
        previous_ = previous;
    }
    // Puts the previous handler back; an interrupt that arrived meanwhile is raised now when
    // deliver_now is true, else it is left pending for the next Python code that runs.
    void release(bool deliver_now) {
        if (!previous_) return;
        py::handle signal = signal_module.get();
        py::object previous = std::move(previous_);
        previous_ = py::object();
        call_method(signal, n_signal, get_attr(signal, n_SIGINT), previous);
        if (!*held_) return;
        PyErr_SetInterruptEx(SIGINT);
        if (deliver_now && PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    ~InterruptHold() {
        if (!previous_) return;
        // left by an exception: put the handler back and keep the interrupt pending
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            release(false);
        } catch (...) {
        }
        PyErr_Restore(type, value, tb);
    }
    InterruptHold(const InterruptHold &) = delete;
    InterruptHold &operator=(const InterruptHold &) = delete;

  private:
    std::shared_ptr<bool> held_ = std::make_shared<bool>(false);
    py::object previous_;
};

}  // namespace

PointLoop::PointLoop(py::object self, bool ret_data, bool tmp) : self_(std::move(self)), ret_data_(ret_data), tmp_(tmp) {}

void PointLoop::setup() {
    call_method(self_, n_unpause);
    if (ret_data_) set_attr(self_, n_DATA, call(G_empd.value(), get_attr(self_, n_CHANNEL_NAMES_SHOT)));
    lc_ = 0;
    pending_ = 0;
}

py::object PointLoop::numbered_points(py::handle idx, py::handle progress) {
    py::object gen = call_method(self_, n_gen, get_attr(self_, n_stack), idx);
    py::object numbered = call(reinterpret_cast<PyObject *>(&PyEnum_Type), gen);
    py::dict kw;
    kw["total"] = call_method(self_, n_total);
    return steal(PyObject_Call(progress.ptr(), py::make_tuple(numbered).ptr(), kw.ptr()));
}

void PointLoop::restore(py::handle values) { tree::expand_settings(values, get_attr(self_, n_Temp)); }

py::object PointLoop::channel_key(py::handle k) {
    // "CHANNEL-" + k, made once per loop for each text key (the same keys come at every point)
    if (!PyUnicode_CheckExact(k.ptr())) return add(channel_prefix(), k);
    if (!channel_keys_) channel_keys_ = steal(PyDict_New());
    PyObject *known = PyDict_GetItemWithError(channel_keys_.ptr(), k.ptr());
    if (known) return borrow(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = add(channel_prefix(), k);
    set_item(channel_keys_, k, made);
    return made;
}

py::object PointLoop::channels(Name &table) {
    py::object out = steal(PyList_New(0));
    Name &eval = tmp_ ? n_eval_str_tmp : n_eval_str;
    py::object it = iterate(items(get_attr(self_, table)));
    while (py::object kv_pair = next_item(it)) {
        auto [k, r] = unpack2(kv_pair);
        py::object w = call_method(self_, eval, str_of(r));
        set_item(get_attr(self_, n_Temp), channel_key(k), w);
        append(out, w);
        py::object rec_idx = get_attr(r, n_rec_idx);
        if (compare_truth(rec_idx, minus_one(), Py_NE)) append(get_item(get_attr(self_, n_CHUNK), rec_idx), w);
        if (ret_data_) append(get_item(get_attr(self_, n_DATA), k), w);
        ++lc_;
    }
    return out;
}

void PointLoop::measure(py::handle stid, py::handle st) {
    // 1. the point's settings: its server keys in one set request, every value into Temp
    call_method(self_, n_set_val, st);
    // 2. settle delay
    py::object delay = get_attr(self_, n_DELAY);
    if (compare_truth(delay, zero(), Py_NE)) {
        // a real number that time.sleep does not take itself (numpy.float32, Fraction) as a float
        if (!PyFloat_Check(delay.ptr()) && !PyIndex_Check(delay.ptr())) delay = steal(PyNumber_Float(delay.ptr()));
        time_sleep(delay);
    }
    // 3. last-do expressions
    Name &eval = tmp_ ? n_eval_str_tmp : n_eval_str;
    {
        py::object it = iterate(get_attr(self_, n_LASTDO));
        while (py::object e = next_item(it)) call_method(self_, eval, e);
    }
    // 4. action reads
    {
        py::object it = iterate(get_attr(self_, n_ACTIONS));
        while (py::object k = next_item(it)) call_method(self_, n_qmethod, call_method(self_, n_map, k));
    }
    // 5, 6. trace channels, then point channels
    py::object trc = channels(n_TRACE_SHOT);
    py::object pnt = channels(n_POINT_SHOT);
    ++pending_;
    // 7. plot keys
    py::object charter = get_attr(self_, n_CHARTER);
    if (!is_none(charter)) {
        call_method(self_, n_wmethod, add(charter, text("-trs")), trc);
        call_method(self_, n_wmethod, add(charter, text("-pts")), pnt);
    }
    // 8. chunk write: after the first point and every cz points; a blocked file keeps the values
    py::object rem = steal(PyNumber_Remainder(stid.ptr(), get_attr(self_, n_cz).ptr()));
    if (eq(rem, zero()) && lc_ > 0) write_once(nullptr);
}

PointLoop::Write PointLoop::write_once(py::object *blocked_error, bool quiet) {
    InterruptHold hold;
    try {
        call_method(G_h5_store.value(), n_data_write, get_attr(self_, n_DATA_FILE), get_attr(self_, n_CHUNK),
                    get_attr(self_, n_CHANNEL_NAMES), get_attr(self_, n_LOG_KEY));
    } catch (py::error_already_set &e) {
        const char *line = e.matches(PyExc_FileExistsError) ? kNotExisting
                           : e.matches(PyExc_BlockingIOError) ? kBlocked
                                                              : nullptr;
        if (!line) {
            if (no_room(e)) end_for_room(e);
            write_failed_ = true;  // the file may hold part of the blocks now: do not write them there again
            throw;
        }
        if (blocked_error) *blocked_error = borrow(e.value());
        hold.release(false);
        if (!quiet) say(line);
        return Write::Blocked;
    }
    written_ += pending_;
    clear_chunk();
    hold.release(true);  // the block is in the file: an interrupt held meanwhile ends the loop now
    return Write::Done;
}

// Whether data_write refused a chunk because the disk or the file size limit has no room for it
// (the data file is then left as it was).
bool PointLoop::no_room(const py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = attr_opt(e.value(), n_errno);
    if (!code || !PyLong_CheckExact(code.ptr())) return false;
    long c = PyLong_AsLong(code.ptr());
    return c == ENOSPC || c == EFBIG || c == EDQUOT;
}

// Ends the run after the data file had no room for a chunk: the chunk's points go where there is
// room, and the run ends with an OSError (the errno of `e`, which becomes its cause) that says why,
// where the points are and how many.
void PointLoop::end_for_room(const py::error_already_set &e) {
    py::object cause = borrow(e.value());
    py::object code = get_attr(cause, n_errno);
    Py_ssize_t points = pending_;
    std::string kept;
    if (length(get_attr(self_, n_CHUNK)) == 0) {
        kept = "it records no channel, so no point is lost";
        clear_chunk();
    } else {
        try {
            std::string elsewhere;
            py::object where = save_beside(pending_chunk(), elsewhere);
            kept = "its " + saved_text(points, where, elsewhere);
            clear_chunk();
        } catch (py::error_already_set &failed) {
            kept = "its " + std::to_string(points) + " unwritten points could not be saved: " + utf8(failed.value());
            // they stay in CHUNK; the loop's end does not try them again
            lc_ = 0;
            pending_ = 0;
        }
    }
    std::string file = "\"" + utf8(get_attr(self_, n_DATA_FILE)) + "\"";
    std::string what = PyLong_AsLong(code.ptr()) == EFBIG
                           ? "the data file " + file + " reached the file size limit of this process"
                           : "the disk holding the data file " + file + " is full";
    py::object exc = call(PyExc_OSError, code, py::str(what + "; the run ends, and " + kept));
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

void PointLoop::clear_chunk() {
    set_attr(self_, n_CHUNK, call(G_empl.value(), get_attr(self_, n_lcm)));
    lc_ = 0;
    pending_ = 0;
}

bool PointLoop::should_end() {
    // 9. stop test
    if (truth(get_attr(self_, n_ShouldStop))) return true;
    // 10. pause wait; a stop requested meanwhile ends the wait and the loop
    while (truth(get_attr(self_, n_ShouldPause))) {
        if (truth(get_attr(self_, n_ShouldStop))) return true;
        time_sleep(G_PAUSE_TIME.value());
        py::object count = add(get_attr(self_, n_pausen), integer(1));
        set_attr(self_, n_pausen, count);
        if (eq(steal(PyNumber_Remainder(count.ptr(), ten().ptr())), zero())) say("pausing");
    }
    return false;
}

py::object PointLoop::pending_chunk() {
    py::object chunk = get_attr(self_, n_CHUNK);
    py::object out = steal(PyList_New(0));
    py::object it = iterate(chunk);
    while (py::object values = next_item(it)) append(out, steal(PySequence_GetSlice(values.ptr(), 0, pending_)));
    return out;
}

// The file `name` in `folder` with "_1", "_2", ... added before `ext` until the name is free.
py::object PointLoop::free_name(const py::object &folder, const py::object &name, const char *ext) {
    py::object path = get_attr(G_os.value(), n_path);
    for (int i = 0;; ++i) {
        py::object count = i ? format("_{}", i) : text("");
        py::object full = call_method(path, n_join, folder, format("{}{}{}", name, count, text(ext)));
        if (!truth(call_method(path, n_lexists, full))) return full;
    }
}

// A new empty file named after `name` in `folder` (never a file that is there: one made meanwhile
// by another run is passed over), opened for writing in binary; returns (path, file).
std::pair<py::object, py::object> PointLoop::new_file(const py::object &folder, const py::object &name, const char *ext) {
    for (;;) {
        py::object target = free_name(folder, name, ext);
        try {
            return {target, call_method(builtins.get(), n_open, target, text("xb"))};
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

// Writes the pickle of `content` to a new file named after `name` in `folder`; returns its path.
py::object PointLoop::new_pickle(const py::object &folder, const py::object &name, const py::dict &content) {
    auto [target, f] = new_file(folder, name, ".pickle");
    try {
        kv::with_closing(f, [&](py::object &file) { call_method(pickle.get(), n_dump, content, file); });
    } catch (...) {
        try {
            call_method(G_os.value(), n_remove, target);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return target;
}

// The folder "kelvra-unwritten" of the user's temporary folder, made private (only its owner may
// enter it) when it is this user's own. One that is not (another user's, a symbolic link, not a
// folder) is not used: a new private folder is made beside it instead, and `why` says so.
py::object PointLoop::spare_folder(std::string &why) {
    py::handle os = G_os.value();
    py::object tmp = call_method(tempfile.get(), n_gettempdir);
    py::object spare = call_method(get_attr(os, n_path), n_join, tmp, text("kelvra-unwritten"));
    try {
        call_method(os, n_mkdir, spare, integer(0700));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
    py::object st = call_method(os, n_lstat, spare);
    py::object mode = get_attr(st, n_st_mode);
    bool folder = truth(call_method(stat_module.get(), n_S_ISDIR, mode));
    bool own = eq(get_attr(st, n_st_uid), call_method(os, n_getuid));
    if (folder && own) {
        if (PyLong_AsLong(mode.ptr()) & 077) call_method(os, n_chmod, spare, integer(0700));
        return spare;
    }
    why = "\"" + utf8(spare) + "\" is " +
          (folder ? "the folder of another user (uid " + utf8(py::str(get_attr(st, n_st_uid))) + ")"
                  : std::string("no folder of its own (a symbolic link or a file)")) +
          ", so a new private folder was made for them";
    return get_attr(tempfile.get(), n_mkdtemp)(py::arg("prefix") = text("kelvra-unwritten-"), py::arg("dir") = tmp);
}

// Saves `chunk` beside the data file, in a file of the data file's layout that h5_store.load reads
// (the vol and channel name lists, the log's sweep values and the blocks under DATA), or, when the
// blocks cannot be stored that way (or the disk has no room for that file), as a pickle of the
// blocks with their channel names, the data file's absolute path and the log key. When nothing can
// be written beside the data file (its folder became unwritable, or its disk is full), the pickle
// goes to the user's spare folder (spare_folder), named after the run folder, and `elsewhere` says
// why. Returns the path.
py::object PointLoop::save_beside(py::handle chunk, std::string &elsewhere) {
    py::object path = get_attr(G_os.value(), n_path);
    py::object data_file = get_attr(self_, n_DATA_FILE);
    py::object log_key = get_attr(self_, n_LOG_KEY);
    py::object names = get_attr(self_, n_CHANNEL_NAMES);
    py::object folder = call_method(path, n_dirname, data_file);
    py::tuple parts = call_method(path, n_splitext, call_method(path, n_basename, data_file));
    // The name stays a Python text: a data file's name may hold what UTF-8 cannot carry.
    py::object stem = truth(parts[0]) ? borrow(parts[0]) : text("DATA");
    py::object name = format("{}_{}_unwritten", stem, log_key);
    py::object target;
    try {
        auto made = new_file(folder, name, ".hdf5");
        target = made.first;
        call_method(made.second, n_close);
        py::object vols = call_method(self_, n_get_vols);
        call_method(G_h5_store.value(), n_create_basic, target, vols, names);
        call_method(G_h5_store.value(), n_vol_write, target, vols, log_key);
        call_method(G_h5_store.value(), n_data_write, target, chunk, names, log_key);
        return target;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The file the refused chunk left goes again.
        try {
            if (target) call_method(G_os.value(), n_remove, target);
        } catch (py::error_already_set &) {
        }
    }
    py::dict content;
    content["DATA_FILE"] = call_method(path, n_abspath, data_file);
    content["LOG_KEY"] = log_key;
    content["CHANNEL_NAMES"] = names;
    content["CHUNK"] = chunk;
    try {
        return new_pickle(folder, name, content);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        elsewhere = utf8(e.value());
    }
    std::string why;
    py::object spare = spare_folder(why);
    if (!why.empty()) elsewhere += "; " + why;
    py::object run_folder = call_method(path, n_basename, call_method(path, n_normpath, folder));
    return new_pickle(spare, format("{}_{}", run_folder, name), content);
}

// "the N unwritten points were saved to "path"", with why that is not beside the data file.
std::string PointLoop::saved_text(Py_ssize_t points, const py::object &saved, const std::string &elsewhere) {
    std::string out = std::to_string(points) + " unwritten points were saved to \"" + utf8(saved) + "\"";
    if (!elsewhere.empty()) out += " (nothing could be written beside the data file: " + elsewhere + ")";
    return out;
}

void PointLoop::final_write() {
    // A run that was stopped before its final write still waits a few retries for a file that is
    // only briefly held (a run browser reading it), so a stop does not split the run's data.
    constexpr int kGraceRetries = 10;
    // A file still held after this long is held by someone on purpose (a console or a notebook that
    // opened it for writing): the run says once what it waits for.
    constexpr auto kSayAfter = std::chrono::seconds(2);
    const bool stopped_before = truth(get_attr(self_, n_ShouldStop));
    const auto started = std::chrono::steady_clock::now();
    bool said = false;
    int grace = 0;
    while (lc_ > 0) {
        py::object blocked;
        if (write_once(&blocked, said) == Write::Done) break;
        if (!said && std::chrono::steady_clock::now() - started >= kSayAfter) {
            said = true;
            say(("the final write of this run waits for the data file \"" + utf8(get_attr(self_, n_DATA_FILE)) +
                 "\": another process holds it for writing (a console or a notebook that opened it, a save); the run "
                 "goes on waiting until it is free, and Ctrl+C saves the unwritten points beside it instead")
                    .c_str());
        }
        // The file stays unavailable: wait and try again, unless a stop request or an interrupt
        // ends the waiting; the values then go to a file beside the data file.
        bool stop = truth(get_attr(self_, n_ShouldStop)) && !(stopped_before && grace++ < kGraceRetries);
        py::object interrupt;
        if (!stop) {
            try {
                time_sleep(py::float_(0.5));
                continue;
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_Exception)) throw;
                interrupt = borrow(e.value());
            }
        }
        Py_ssize_t points = pending_;
        if (length(get_attr(self_, n_CHUNK)) == 0) {
            // no recorded channel: nothing waits for the file
            clear_chunk();
            if (interrupt) {
                PyErr_SetRaisedException(interrupt.release().ptr());
                throw py::error_already_set();
            }
            break;
        }
        std::string saved;
        try {
            std::string elsewhere;
            py::object where = save_beside(pending_chunk(), elsewhere);
            saved = "the " + saved_text(points, where, elsewhere);
            clear_chunk();
        } catch (py::error_already_set &e) {
            saved = "the " + std::to_string(points) + " unwritten points could not be saved: " + utf8(e.value());
        }
        std::string msg = "final write of the data file \"" + utf8(get_attr(self_, n_DATA_FILE)) +
                          "\" given up while it was unavailable (" + (interrupt ? "interrupted" : "stop requested") +
                          "); " + saved;
        py::object exc = interrupt ? call(PyExc_KeyboardInterrupt, py::str(msg)) : call(PyExc_Exception, py::str(msg));
        py::object cause = interrupt ? interrupt : blocked;
        PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
        PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
        PyErr_SetRaisedException(exc.release().ptr());
        throw py::error_already_set();
    }
    give_back_room(false);
}

// The run has written its data file for the last time: the room its chunk writes set aside past
// the file's end and did not use goes back to the disk. At the normal end a file held by another
// process is waited for as a save waits (an interrupt meanwhile goes on); while an error ends the
// run, it is tried at once, and nothing it meets is raised.
void PointLoop::give_back_room(bool ending_by_error) {
    try {
        py::object store = G_h5_store.value();
        py::object fn = get_attr(self_, n_DATA_FILE);
        if (ending_by_error) get_attr(store, n_give_back_room)(fn, py::arg("wait") = py::float_(0.0));
        else call_method(store, n_give_back_room, fn);
    } catch (py::error_already_set &e) {
        if (!ending_by_error && !e.matches(PyExc_Exception)) throw;
    } catch (...) {
        if (!ending_by_error) throw;
    }
}

py::object PointLoop::result() { return ret_data_ ? get_attr(self_, n_DATA) : py::none(); }

void PointLoop::rescue() {
    rescue_points();
    give_back_room(true);
}

void PointLoop::rescue_points() {
    if (pending_ <= 0) return;
    try {
        py::object chunk = pending_chunk();
        if (length(chunk) == 0) return;  // no recorded channel
        if (!write_failed_) {
            try {
                InterruptHold hold;  // a second interrupt comes after this write, not within it
                call_method(G_h5_store.value(), n_data_write, get_attr(self_, n_DATA_FILE), chunk,
                            get_attr(self_, n_CHANNEL_NAMES), get_attr(self_, n_LOG_KEY));
                written_ += pending_;
                clear_chunk();
                hold.release(false);
                return;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        Py_ssize_t points = pending_;
        std::string elsewhere;
        py::object saved = save_beside(chunk, elsewhere);
        clear_chunk();
        py::print(py::str("the run ended by an error; its " + saved_text(points, saved, elsewhere)));
    } catch (py::error_already_set &e) {
        try {
            py::print(format("the run ended by an error; its unwritten points could not be saved: {}", e.value()));
        } catch (...) {
        }
    } catch (...) {
    }
}

// "run interrupted: N complete points of this run are in "DATA_FILE" (LOG_KEY)"
std::string PointLoop::interrupted_text() {
    const char *are = written_ == 1 ? " complete point of this run is in \"" : " complete points of this run are in \"";
    return "run interrupted: " + std::to_string(written_) + are + utf8(get_attr(self_, n_DATA_FILE)) + "\" (" +
           utf8(get_attr(self_, n_LOG_KEY)) + ")";
}

void PointLoop::tell_if_interrupted() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) return;
        try {
            py::print(py::str(interrupted_text()));
        } catch (py::error_already_set &) {
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace run_core::flow
