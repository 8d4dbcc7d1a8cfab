// Root: runs.  The run directory and data file, point settings, the run entry with the normal point
// loop, and run control (stop, pause, channels, roll and plot switches).
#include "root_loop.hpp"
#include "run_checks.hpp"
#include "tree_api.hpp"

#include <cerrno>

namespace run_core {
namespace {

using namespace flow;

// Prepares and drives a measuring run on the controller object, whose state lives in its Python
// attributes. run calls initiate_run, which sorts the settings, picks the directory and data file
// and opens a log group. Then run resets the per-run state and hands over to a loop function,
// either directly or in a thread. In the normal loop PointLoop measures each generated point and
// writes it in chunks. The order matters: sorting fills the sweep list, the channel counts and the
// start index that the later steps read. stop and pause reach a running loop through flags on the
// same object.
Global G_brrrt{"brrrt"}, G_threading{"threading"};
Name n_get_vols("get_vols"), n_values("values"), n_get_iter("get_iter"), n_os_slash("os_slash"),
    n_SAVE_PATH("SAVE_PATH"), n_SAVE_PATH_MAJ("SAVE_PATH_MAJ"), n_SAVE_PATH_MNR("SAVE_PATH_MNR"), n_keys("keys"),
    n_mnr_type("__mnr_type__"), n_POINT("POINT"), n_TRACE("TRACE"), n_sort("sort"), n_CHARTER("CHARTER"),
    n_offrep("offrep"), n_map("map"), n_path("path"), n_dir_choices("dir_choices"),
    n_append_able("append_able"), n_CHANNEL_NAMES("CHANNEL_NAMES"), n_DATA_FILE("DATA_FILE"), n_LOG_KEY("LOG_KEY"),
    n_log_key_choices("log_key_choices"), n_vol_write("vol_write"), n_create_basic("create_basic"), n_fresh("fresh"),
    n_mkdir("mkdir"), n_copy_settings("copy_settings"), n_wmethod("wmethod"), n_POINT_SHOT("POINT_SHOT"),
    n_TRACE_SHOT("TRACE_SHOT"), n_DIR_TO_SAVE("DIR_TO_SAVE"), n_FILE_TO_SAVE("FILE_TO_SAVE"), n_cpr("cpr"), n_cp("cp"),
    n_findall("findall"), n_get_opts("get_opts"), n_initiate_run("initiate_run"),
    n_dynstart("dynstart"), n_Temp("Temp"), n_stack("stack"), n_CHUNK("CHUNK"), n_lcm("lcm"),
    n_cz("cz"), n_chunk_size("chunk_size"), n_ShouldStop("ShouldStop"), n_Thread("Thread"),
    n_th("th"), n_start("start"), n_run_action("run_action"), n_run_action_ahead2("run_action_ahead2"),
    n_st_ex("st_ex"), n_L("L"), n_SEL_ACT("SEL_ACT"), n_flag("flag"), n_v("v"),
    n_wbash("wbash"), n_is_alive("is_alive"), n_join("join"), n_pausen("__pausen__"), n_ShouldPause("ShouldPause"),
    n_update("update"), n_roll("roll"), n_TOKEN_KEY("TOKEN_KEY"), n_isfile("isfile");

// The fixed file name is joined here for both uses, testing the latest directory and creating a
// new file, so the two cannot drift apart.
py::object data_file_in(py::handle dir) { return add(call_method(G_cm.value(), n_os_slash, dir), text("DATA.hdf5")); }

// key[0] == "!", with the interpreter's errors for an empty or a non-text key.
bool marked(py::handle key) {
    // An exact str is tested directly, which saves making an index object and a slice of text for
    // every key of every point. Other key types go through ordinary indexing and comparison.
    if (PyUnicode_CheckExact(key.ptr())) {
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0) kv::raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ_CHAR(key.ptr(), 0) == '!';
    }
    return eq(get_item(key, integer(0)), text("!"));
}
// key[1:]
py::object unmarked(py::handle key) {
    // Drops the first character whatever it is, so callers test marked() first: "!gate" gives
    // "gate".
    py::object one = integer(1);
    py::object sl = steal(PySlice_New(one.ptr(), nullptr, nullptr));
    return get_item(key, sl);
}

// ---------------------------------------------------------------- run directory and data file

py::object chunk_size(kv::Args &a) {
    // get_vols reads the order that sort stored, so before a first sort there are no sweeps to
    // find and the answer is 1. The last sweep in that order is the innermost: with an outer sweep
    // of 5 values and an inner one of 101, the result is 101.
    py::object vols = call_method(a[0], n_get_vols);
    if (length(vols) == 0) return integer(1);
    py::object values = as_list(call_method(vols, n_values));
    py::object last = get_item(values, integer(-1));
    return steal(PyLong_FromSsize_t(length(call_method(G_cm.value(), n_get_iter, last))));
}

// initiate_run calls this at every run because SAVE_PATH is later overwritten with the directory
// actually chosen. Composing it again makes the next run search from the base path and not from
// the previous run's directory.
py::object path(kv::Args &a) {
    py::handle self = a[0];
    py::object p = add(call_method(G_cm.value(), n_os_slash, get_attr(self, n_SAVE_PATH_MAJ)), get_attr(self, n_SAVE_PATH_MNR));
    set_attr(self, n_SAVE_PATH, p);
    return get_attr(self, n_SAVE_PATH);
}

// The new data file of a "C" or "N" choice in the directory SAVE_PATH.
void new_data_file(py::handle self, py::handle vols) {
    // Reads SAVE_PATH, so the caller must have set it to the chosen directory, and a new directory
    // must exist by then.
    set_attr(self, n_DATA_FILE, data_file_in(get_attr(self, n_SAVE_PATH)));
    call_method(G_h5_store.value(), n_create_basic, get_attr(self, n_DATA_FILE), vols, get_attr(self, n_CHANNEL_NAMES));
}

// The error of a run whose save path is empty (no RUN section set SAVE_PATH_MAJ or SAVE_PATH_MNR):
// the FileNotFoundError that making the directory "" would raise, saying where the path comes from.
[[noreturn]] void raise_empty_save_path() {
    // Giving an errno and a text fills errno and strerror on the exception, so Python code that
    // handles an ordinary missing path handles this one too.
    py::object err = call(PyExc_FileNotFoundError, integer(ENOENT),
                          text("the run directory's path is empty: SAVE_PATH_MAJ and SAVE_PATH_MNR are both empty. "
                               "They come from the RUN section of a settings document (\"RUN\": {\"SAVE_PATH_MAJ\": "
                               "\"runs\", \"SAVE_PATH_MNR\": \"gate_map\"}) or from the script "
                               "(root.SAVE_PATH_MAJ = \"runs\") before run()"));
    // PyErr_SetRaisedException takes over the reference, hence release(); error_already_set then
    // picks the pending error up and carries it through the C++ frames.
    PyErr_SetRaisedException(err.release().ptr());
    throw py::error_already_set();
}

// LOG_KEY: the next free log group of DATA_FILE, which then receives the sweep values.
void open_log(py::handle self, py::handle vols) {
    // Needs DATA_FILE to exist already, so it runs after new_data_file or on a file that passed
    // the append test. Item 1 of the choices is the group this run uses, and LOG_KEY must be set
    // before vol_write, which is told where to put the sweep values.
    py::tuple choices = call_method(G_h5_store.value(), n_log_key_choices, get_attr(self, n_DATA_FILE));
    set_attr(self, n_LOG_KEY, get_item(choices, integer(1)));
    call_method(G_h5_store.value(), n_vol_write, get_attr(self, n_DATA_FILE), vols, get_attr(self, n_LOG_KEY));
}

// Returns True when the run may start and False for "X". The steps build on each other: the extra
// point channel goes in before sort, sort comes before get_vols, and the directory is settled
// before the data file and the log group. Even an "X" run has sorted the settings and composed
// SAVE_PATH by the time it gives up.
py::object initiate_run(kv::Args &a) {
    py::handle self = a[0];
    py::handle choose = a[1];
    // 1-3. the last top-level sweep records its value as a point channel
    py::object last = py::none();
    {
        // Each sweep found replaces the one before it, so after the loop `last` is the sweep set
        // last, or None without sweeps. attr_opt gives an empty object for plain values that carry
        // no type tag.
        py::object it = iterate(call_method(self, n_keys));
        while (py::object k = next_item(it)) {
            py::object value = get_item(self, k);
            py::object tag = attr_opt(value, n_mnr_type);
            if (tag && eq(tag, text("vol"))) last = k;
        }
    }
    py::print(last);
    // Adds a channel that reads the sweep's own setting: for the key "gate", POINT["gate"] becomes
    // "$gate", replacing a channel of that name. It must happen before sort, which turns the
    // channel expressions into the tables and counts used from here on.
    if (!is_none(last)) set_item(get_attr(self, n_POINT), last, add(text("$"), last));
    // 4. sort
    call_method(self, n_sort);
    // 5. the plot object's key
    py::object charter = get_attr(self, n_CHARTER);
    // None means no plot object, and then step 16 sends no channel names either.
    if (!is_none(charter)) set_attr(self, n_CHARTER, call_method(G_cm.value(), n_offrep, call_method(self, n_map, charter)));
    // 6, 7
    call_method(self, n_path);
    // Taken after sort, since get_vols looks the sweeps up in the sorted order. The same object
    // serves the checks, the append test and the new file, so all three see the same sweeps.
    py::object vols = call_method(self, n_get_vols);
    // 8
    KV_ASSERT_NOMSG(eq(choose, text("A")) || eq(choose, text("N")) || eq(choose, text("C")) || eq(choose, text("X")));
    // mistakes in the settings are told before anything is made (an aborted run uses nothing)
    if (!eq(choose, text("X"))) check_before_run(self, vols);
    // 9
    py::object choices = call_method(G_h5_store.value(), n_dir_choices, get_attr(self, n_SAVE_PATH));
    // pre_dir is the latest existing run directory, or None when there is none; new_dir is the
    // path a new one would get. Nothing is created yet.
    auto [pre_dir, new_dir] = unpack2(choices);
    // 10. appendability: only an "A" run asks, and a latest data file that cannot be read is
    // simply not appendable (a file left broken by a crash must not block the next run)
    bool is_a = eq(choose, text("A"));
    bool appendable = false;
    // Without an earlier directory `appendable` stays false, so an "A" run falls through to step
    // 13 and makes a new one.
    if (is_a && !is_none(pre_dir)) {
        py::object fn = data_file_in(pre_dir);
        py::object isfile = get_attr(get_attr(G_os.get(), n_path), n_isfile);
        if (truth(call(isfile, fn))) {
            try {
                appendable = truth(call_method(G_h5_store.value(), n_append_able, fn, vols, get_attr(self, n_CHANNEL_NAMES)));
            } catch (py::error_already_set &e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so a Ctrl+C
                // during the test still ends the run and is not taken for an unreadable file.
                if (!e.matches(PyExc_Exception)) throw;
                appendable = false;
            }
        }
    }
    bool is_c = eq(choose, text("C"));
    bool is_n = eq(choose, text("N"));
    // An "A" run whose latest file does not match, and a "C" run without an earlier directory,
    // both end up in the new directory branch below. `fresh` is not raised here, so appending does
    // not by itself ask for another copy of the settings files.
    if (is_a && appendable) {
        // 11. a new log group in the latest run's data file
        set_attr(self, n_SAVE_PATH, pre_dir);
        set_attr(self, n_DATA_FILE, data_file_in(get_attr(self, n_SAVE_PATH)));
        open_log(self, vols);
    } else if (is_c && !is_none(pre_dir)) {
        // 12. a new data file in the latest run directory
        set_attr(self, n_fresh, py::bool_(true));
        set_attr(self, n_SAVE_PATH, pre_dir);
        new_data_file(self, vols);
        open_log(self, vols);
    } else if (is_a || is_c || is_n) {
        // 13. a new run directory
        set_attr(self, n_fresh, py::bool_(true));
        if (PyUnicode_CheckExact(new_dir.ptr()) && PyUnicode_GET_LENGTH(new_dir.ptr()) == 0) raise_empty_save_path();
        set_attr(self, n_SAVE_PATH, new_dir);
        // The directory has to be made before new_data_file, which creates DATA.hdf5 inside it.
        call_method(G_cm.value(), n_mkdir, get_attr(self, n_SAVE_PATH));
        new_data_file(self, vols);
        open_log(self, vols);
    } else if (eq(choose, text("X"))) {
        // 14
        py::print("Experiment Aborted");
        // False makes run() return at once, before it replaces Temp, the stack or the chunk
        // buffer.
        return py::bool_(false);
    }
    // 15. copies of the settings files and directories
    if (truth(get_attr(self, n_fresh))) {
        call_method(self, n_copy_settings);
        // Cleared after the copies succeed; if copying raises, the flag stays set and the next run
        // that gets this far copies again.
        set_attr(self, n_fresh, py::bool_(false));
    }
    // 16. the channel names to the plot object
    charter = get_attr(self, n_CHARTER);
    if (!is_none(charter)) {
        // Iterating POINT_SHOT gives its keys, which include the channels written with a leading
        // "*". Those are evaluated but not recorded, so this list can be longer than the one in
        // the data file.
        call_method(self, n_wmethod, add(charter, text("-pcn")), as_list(get_attr(self, n_POINT_SHOT)));
        charter = get_attr(self, n_CHARTER);
        call_method(self, n_wmethod, add(charter, text("-tcn")), as_list(get_attr(self, n_TRACE_SHOT)));
    }
    return py::bool_(true);
}

py::object copy_settings(kv::Args &a) {
    py::handle self = a[0];
    // Pairs a list attribute with the copy function for its kind of entry, directories with cpr
    // and files with cp. The whole entry is appended to the run directory, so "conf/a.json" lands
    // under "conf/" there and not at the top.
    auto copy_all = [&](Name &list_name, Name &copier) {
        py::object it = iterate(get_attr(self, list_name));
        while (py::object entry = next_item(it)) {
            py::object dest = add(call_method(G_cm.value(), n_os_slash, get_attr(self, n_SAVE_PATH)), entry);
            call_method(G_cm.value(), copier, entry, dest);
        }
    };
    copy_all(n_DIR_TO_SAVE, n_cpr);
    copy_all(n_FILE_TO_SAVE, n_cp);
    return py::none();
}

// ---------------------------------------------------------------- run entry

py::object run(kv::Args &a) {
    py::handle self = a[0];
    // The positions follow the parameter list given for "run" in def_root_runs; changing one means
    // changing the other.
    py::object choose = a[1], block = a[2], mode = a[3], run_whole = a[4], action = a[5];
    // 1. mode: the pattern anywhere in the word means "A"; anything else but "A" and "N" means "N"
    if (length(call_method(G_brrrt.value(), n_findall, mode)) > 0)
        mode = text("A");
    else if (!eq(mode, text("A")) && !eq(mode, text("N")))
        mode = text("N");
    // 2. the default loop, taken from the class so that the controller is passed first
    if (eq(action, py::none())) {
        // Looked up on the class, the function comes unbound, so a default loop and a caller's own
        // action are both called as action(self, start).
        py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
        action = get_attr(cls, eq(mode, text("A")) ? n_run_action_ahead2 : n_run_action);
    }
    // 3. optimisation markers are driven through the optimiser hooks, not by a run
    KV_ASSERT(length(call_method(self, n_get_opts)) == 0, "Can't do run with opt instance");
    // 4
    if (!truth(call_method(self, n_initiate_run, choose))) return py::none();
    // 5-8
    py::object start = truth(run_whole) ? integer(0) : get_attr(self, n_dynstart);
    // Temp and the stack start empty, so no value of an earlier run leaks into this one. When
    // run_whole is false, `start` is the index sort stored in dynstart, and the settings before it
    // are skipped.
    set_attr(self, n_Temp, py::dict());
    set_attr(self, n_stack, py::list());
    // The buffer is sized by lcm, the number of recorded channels, which sort has just recomputed;
    // an older buffer could have the wrong number of columns.
    set_attr(self, n_CHUNK, call(G_empl.value(), get_attr(self, n_lcm)));
    py::object cz = call_method(self, n_chunk_size);
    // At least 10 points per chunk: an inner sweep of 3 values gives 10, one of 200 gives 200.
    // This keeps short sweeps from writing to the file every few points.
    set_attr(self, n_cz, compare_truth(cz, integer(10), Py_GE) ? cz : integer(10));
    // Clears a stop request left from an earlier run, which would otherwise end this one after its
    // first point.
    set_attr(self, n_ShouldStop, py::bool_(false));
    // 9
    if (truth(block)) {
        // Errors of the loop reach the caller on this path. In a thread they do not, and run() has
        // returned by then.
        call(action, self, start);
        return py::none();
    }
    py::dict kw;
    kw["target"] = action;
    kw["args"] = py::make_tuple(self, start);
    py::object th = steal(PyObject_Call(get_attr(G_threading.get(), n_Thread).ptr(), py::tuple().ptr(), kw.ptr()));
    // Stored before it starts, so stop() can find the thread as soon as it is running.
    set_attr(self, n_th, th);
    call_method(get_attr(self, n_th), n_start);
    return py::none();
}

// ---------------------------------------------------------------- point settings

py::object set_val(kv::Args &a) {
    py::handle self = a[0];
    // st_ex and L are rebuilt for each point, so L holds just the server keys of this point. With
    // {"!gate": 0.5, "wait": 1}, L becomes {"gate": 0.5} while Temp receives both keys, the first
    // with its "!".
    set_attr(self, n_st_ex, py::dict());
    tree::expand_settings(a[1], get_attr(self, n_st_ex));
    set_attr(self, n_L, py::dict());
    py::object sel_act;  // common's SEL_ACT, looked up at the first marked key
    py::object it = iterate(items(get_attr(self, n_st_ex)));
    while (py::object pair = next_item(it)) {
        auto [k, v] = unpack2(pair);
        if (marked(k)) {
            if (!sel_act) sel_act = get_attr(G_cm.get(), n_SEL_ACT);
            int inst = PyObject_IsInstance(v.ptr(), sel_act.ptr());
            // PyObject_IsInstance returns -1 on an error, which would count as true below, so it
            // is checked first.
            check(inst);
            if (inst) {
                // A SEL_ACT value is sent when its flag equals True, and then its v is sent.
                // Otherwise the key is left out of the request, though Temp still gets the whole
                // object below.
                if (eq(get_attr(v, n_flag), py::bool_(true))) set_item(get_attr(self, n_L), unmarked(k), get_attr(v, n_v));
            } else {
                set_item(get_attr(self, n_L), unmarked(k), v);
            }
        }
        set_item(get_attr(self, n_Temp), k, v);
    }
    // Sent once after the loop, so the marked keys of a point travel together. Temp is already
    // updated by then, even if the request fails.
    call_method(self, n_wbash, get_attr(self, n_L));
    return py::none();
}

py::object set_single(kv::Args &a) {
    py::handle self = a[0];
    // The server is written first, so when that raises, Temp keeps its old value; set_val works in
    // the other order.
    if (marked(a[1])) call_method(self, n_wmethod, unmarked(a[1]), a[2]);
    set_item(get_attr(self, n_Temp), a[1], a[2]);
    return py::none();
}

// ---------------------------------------------------------------- normal point loop

py::object run_action(kv::Args &a) {
    PointLoop loop(borrow(a[0]), truth(a[2]), false);
    loop.setup();
    try {
        {
            py::object it = iterate(loop.numbered_points(a[1], a[3]));
            while (py::object item = next_item(it)) {
                auto [stid, st] = unpack2(item);
                loop.measure(stid, st);
                // Tested after measure, so the point during which a stop was asked for is complete
                // and counted.
                if (loop.should_end()) break;
            }
        }  // the point source (and its progress bar) is released before the loop end
        // Inside the try, so an error or a Ctrl+C during the last write also goes through rescue.
        loop.final_write();
    } catch (...) {
        // Rescue comes first because it may still write points, and the message after it tells how
        // many are in the file. The bare throw then passes on the original error.
        loop.rescue();
        loop.tell_if_interrupted();
        throw;
    }
    return loop.result();
}

// ---------------------------------------------------------------- run control

py::object stop(kv::Args &a) {
    py::handle self = a[0];
    py::object th = attr_opt(self, n_th);
    // A missing th means no threaded run was started. With a live thread, join returns after the
    // loop has finished its final write; otherwise the flag is set without waiting.
    if (th && truth(call_method(th, n_is_alive))) {
        set_attr(self, n_ShouldStop, py::bool_(true));
        call_method(get_attr(self, n_th), n_join);
    } else {
        set_attr(self, n_ShouldStop, py::bool_(true));
    }
    return py::none();
}

py::object set_pause(py::handle self, bool on) {
    // Reset for both pausing and resuming, so each pause starts from zero.
    set_attr(self, n_pausen, integer(0));
    set_attr(self, n_ShouldPause, py::bool_(on));
    return py::none();
}

py::object update_channels(py::handle self, Name &table, py::handle kwds) {
    // Changes the source table alone. The loop uses the tables that sort derives from it, which is
    // why a new channel counts from the next run; a name given twice keeps its latest expression.
    call_method(get_attr(self, table), n_update, kwds);
    return py::none();
}

// The defaults quoted in this help text are set in def_root_runs, so both must be changed
// together.
const char *const kRunDoc =
    "Measure every point of the sweeps, writing the channels to DATA.hdf5 in a run directory.\n"
    "\n"
    "The sweeps are the settings that hold a vol.  The sweep set first is the outer one, the one set\n"
    "last the innermost (it steps at every point and is recorded as a point channel too); see vol.\n"
    "Before its progress bar run() prints the innermost sweep's key on a line of its own (None\n"
    "without sweeps).  At each point the changed server keys go to the server in one request, the\n"
    "ACTIONS keys are read, the TRACE then POINT channels are evaluated, sent to CHARTER and written\n"
    "to DATA.hdf5 in chunks.\n"
    "\n"
    "Choose picks where, under the save path SAVE_PATH_MAJ/SAVE_PATH_MNR (name, then name_1, ...):\n"
    "\"A\" (default) appends a log group to the latest run's DATA.hdf5 when its channels and sweeps\n"
    "match, else makes a new run directory; \"N\" a new run directory; \"C\" a new DATA.hdf5 in the\n"
    "latest run directory (its earlier log groups are lost); \"X\" aborts (prints \"Experiment\n"
    "Aborted\").  block=False runs the points in a thread of its own (stop() ends it); mode \"A\"\n"
    "runs the batched loop that sends the AHEAD keys ahead of each batch; run_whole=False starts at\n"
    "the first setting that holds a sweep; action, when given, is called as action(root, start)\n"
    "instead of the point loop.  Returns None.\n"
    "\n"
    "Before it makes anything, run checks that every sweep has values and that DELAY (seconds, 0 or\n"
    "more) and CHUNK_SIZE are numbers; a mistake raises TypeError or ValueError naming the key, the\n"
    "value and the settings file whose RUN section gave it.\n"
    "\n"
    "A Ctrl+C writes every complete point to DATA.hdf5, prints how many and where, and raises the\n"
    "KeyboardInterrupt.  Any other error ends the run with that error; the points not yet written\n"
    "are kept, as a printed line says.";

}  // namespace

// Binds the functions above as methods of the Python class. Names and defaults given here are what
// scripts see, and the order of each parameter list fixes the a[i] positions the functions read.
void def_root_runs(py::handle cls) {
    kv::method(cls, "chunk_size", {P("self")}, chunk_size, "The innermost sweep's number of values (1 without sweeps).");
    kv::method(cls, "path", {P("self")}, path,
               "Compose SAVE_PATH from SAVE_PATH_MAJ and SAVE_PATH_MNR (joined by one separator); returns it.");
    kv::method(cls, "initiate_run", {P("self"), P("Choose").def(py::str("A"))}, initiate_run,
               "Prepare a run: sort the settings, choose the run directory and data file as Choose says\n"
               "(see run), open a new log group, copy FILE_TO_SAVE and DIR_TO_SAVE; False for \"X\".");
    kv::method(cls, "copy_settings", {P("self")}, copy_settings,
               "Copy each path of DIR_TO_SAVE and FILE_TO_SAVE into the run directory SAVE_PATH.");
    kv::method(cls, "run",
               {P("self"), P("Choose").def(py::str("A")), P("block").def(py::bool_(true)), P("mode").def(py::str("N")),
                P("run_whole").def(py::bool_(true)), P("action").def(py::none())},
               run, kRunDoc);
    kv::method(cls, "set_val", {P("self"), P("st")}, set_val);
    kv::method(cls, "set_single", {P("self"), P("k"), P("v")}, set_single);
    // run() passes the controller and the start index, so idx receives that index while RET_DATA
    // and progress keep their defaults. The progress default is fetched when the class is set up,
    // not at each call.
    kv::method(cls, "run_action",
               {P("self"), P("idx").def(py::int_(0)).typed(kv::t_int()), P("RET_DATA").def(py::bool_(false)),
                P("progress").def(G_tqdm.value())},
               run_action);
    kv::method(cls, "stop", {P("self")}, stop,
               "End the run after the point under way (its points are written); waits for a run started\n"
               "with block=False to end.");
    kv::method(cls, "pause", {P("self")}, [](kv::Args &a) { return set_pause(a[0], true); },
               "Hold the run after the point under way until unpause() (prints \"pausing\" now and then).");
    kv::method(cls, "unpause", {P("self")}, [](kv::Args &a) { return set_pause(a[0], false); },
               "Let a paused run go on.");
    kv::method(cls, "ap", {P("self"), P::kwargs("kwds")}, [](kv::Args &a) { return update_channels(a[0], n_POINT, a[1]); },
               "Add point channels, name=expression (ap(current_nA=\"$current / 1n\")), from the next run on.");
    kv::method(cls, "at", {P("self"), P::kwargs("kwds")}, [](kv::Args &a) { return update_channels(a[0], n_TRACE, a[1]); },
               "Add trace channels (an array per point), name=expression, from the next run on.");
    // With roll off, the point generator leaves out the roll token it otherwise marks at the start
    // of the walk and at the end of each sweep.
    kv::method(cls, "disable_roll", {P("self")}, [](kv::Args &a) {
        set_attr(a[0], n_roll, py::bool_(false));
        return py::none();
    });
    kv::method(cls, "enable_roll", {P("self")}, [](kv::Args &a) {
        set_attr(a[0], n_roll, py::bool_(true));
        return py::none();
    });
    // Roll must go off together with TOKEN_KEY, because marking the roll token maps that key.
    // enable_roll alone does not bring CHARTER or TOKEN_KEY back.
    kv::method(cls, "disable_charter", {P("self")}, [](kv::Args &a) {
        set_attr(a[0], n_CHARTER, py::none());
        set_attr(a[0], n_TOKEN_KEY, py::none());
        set_attr(a[0], n_roll, py::bool_(false));
        return py::none();
    }, "Send no plot keys: CHARTER and TOKEN_KEY become None, roll off.");
}

}  // namespace run_core
