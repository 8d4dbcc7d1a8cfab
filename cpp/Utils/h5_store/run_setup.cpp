// Before a run records anything: the next run directory, the file with its two name lists, whether
// a run may append to an existing file, and the next log group.
#include "h5_store.hpp"

namespace h5_store {

namespace {

constexpr long NAME_FIELD = 128;  // bytes of one entry of VOL_NAMES and CHANNEL_NAMES

kv::Name n_encode{"encode"}, n_string_dtype{"string_dtype"}, n_array{"array"},
    n_path{"path"}, n_isfile{"isfile"}, n_exists{"exists"}, n_os_noslash{"os_noslash"}, n_create_dataset{"create_dataset"},
    n_keys{"keys"};
Global G_get_vnames{"get_vnames"};

py::object get_vnames(py::handle vols) {
    py::list out;
    for (py::handle k : vols) out.append(k);
    return out;
}
py::object call_get_vnames(py::handle vols) { return G_get_vnames.call(get_vnames, vols); }

// A stored name (a text) != expected
bool differs(py::handle name, py::handle expected) { return kv::compare(name, expected, Py_NE); }

// The entries of one name list as UTF-8 bytes (for ASCII names the very bytes of the name). A name
// too long for its field is refused here, before the file is touched.
py::list encode_names(const py::object &names, const char *what, const py::object &fn) {
    py::list out;
    for (py::handle name : names) {
        py::object b = kv::call_method(name, n_encode, kv::text("utf-8"));
        if (static_cast<long>(py::len(b)) > NAME_FIELD)
            kv::raise(PyExc_ValueError,
                      kv::format("the {} name {!r} takes {} bytes in UTF-8; a name in \"{}\" may take at most {} bytes",
                                 what, name, py::len(b), fn, NAME_FIELD));
        out.append(b);
    }
    return out;
}

// A name list as an array of 128-byte entries: plain ASCII text type when every name is ASCII, the
// UTF-8 text type of the same width otherwise.
py::object name_array(const py::list &encoded) {
    bool ascii = true;
    for (py::handle b : encoded) {
        std::string s = py::cast<std::string>(b);
        for (unsigned char c : s)
            if (c >= 0x80) ascii = false;
    }
    py::object dt = ascii ? py::object(py::str("S128"))
                          : kv::call_method(G_h5py.get(), n_string_dtype, kv::text("utf-8"), py::int_(NAME_FIELD));
    return kv::get_attr(G_np.get(), n_array)(encoded, py::arg("dtype") = dt);
}


// Creating a file empties an existing one before the HDF5 library takes its lock, so a file that
// another process holds (the run browser reading it) would be emptied and then reported as busy.
// Taking the lock once first leaves such a file whole and reports the would-block error, after
// waiting as a reader does for a file held only for a moment (a save).
void ensure_not_held(const py::object &fn) {
    if (!py::cast<bool>(kv::call_method(kv::get_attr(G_os.get(), n_path), n_isfile, fn))) return;
    try {
        while_locked(fn, [&] {
            OpenFile probe(fn, "r+");
            probe.close();
            return py::none();
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_BlockingIOError) || e.matches(PyExc_FileExistsError)) throw;
        // Anything else (not an HDF5 file, no permission): creating the file reports it, or replaces it.
    }
}

py::object dir_choices(kv::Args &a) {
    py::object path = kv::get_attr(G_os.get(), n_path);
    py::object latest = py::none();
    py::object cand = a[0];
    long i = 0;
    while (py::cast<bool>(kv::call_method(path, n_exists, cand))) {
        latest = cand;
        ++i;
        cand = kv::add(kv::add(kv::call_method(G_cm.get(), n_os_noslash, a[0]), py::str("_")), py::str(py::int_(i)));
    }
    return py::make_tuple(latest, cand);
}

py::object create_basic(kv::Args &a) {
    py::list cn = encode_names(a[2], "channel", a[0]);
    py::list vn = encode_names(call_get_vnames(a[1]), "vol", a[0]);
    py::object vn_arr = name_array(vn), cn_arr = name_array(cn);
    require_room_for_new(a[0], 2 * kObjectBytes + py::cast<long long>(vn_arr.attr("nbytes")) +
                                   py::cast<long long>(cn_arr.attr("nbytes")));
    ensure_not_held(a[0]);
    OpenFile f(a[0], "w");
    stamp_run_id(f.file());
    kv::get_attr(f.file(), n_create_dataset)(G_NAME_OF_VOL_NAMES.value(), py::arg("data") = vn_arr);
    kv::get_attr(f.file(), n_create_dataset)(G_NAME_OF_CN.value(), py::arg("data") = cn_arr);
    f.close();
    return py::none();
}

py::object append_able(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::list vn = call_get_vnames(a[1]);
    // Read as a load reads them: a list that leads out of the file (an external link, perhaps to a
    // named pipe that would never answer) is refused, not followed.
    py::list svn = read_name_list(f.file(), a[0], G_NAME_OF_VOL_NAMES);
    py::list scn = read_name_list(f.file(), a[0], G_NAME_OF_CN);
    py::object pn = a[2];
    bool same = py::len(svn) == py::len(vn) && py::len(scn) == py::len(pn);
    for (size_t i = 0; same && i < py::len(vn); ++i)
        if (differs(svn[i], vn[i])) same = false;
    for (size_t i = 0; same && i < py::len(scn); ++i)
        if (differs(scn[i], kv::get_item(pn, py::int_(i)))) same = false;
    f.close();
    return py::bool_(same);
}

py::object log_key_choices(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::list names = kv::as_list(kv::call_method(f.file(), n_keys));
    py::object latest = py::none();
    for (long i = 0;; ++i) {
        py::object cand = kv::add(kv::add(G_LOG_NAME.value(), py::str("_")), py::str(py::int_(i)));
        if (!kv::contains(names, cand)) {
            f.close();
            return py::make_tuple(latest, cand);
        }
        latest = cand;
    }
}

}  // namespace

void def_dir_choices(py::module_ &m) {
    kv::def(m, "dir_choices", {P("path")}, dir_choices,
            "(latest existing run directory or None, first missing one): path, then path_1, path_2, ...");
}

void def_get_vnames(py::module_ &m) {
    kv::def_global(m, G_get_vnames, {P("vols")}, [](kv::Args &a) { return get_vnames(a[0]); },
                   "The vol names of a sweep mapping, in order.");
}

void def_create_basic(py::module_ &m) {
    kv::def(m, "create_basic",
            {P("fn").typed(kv::t_str()), P("vols").typed(kv::t_dict()).def(py::dict()),
             P("pn_").typed(kv::t_list()).def(py::list())},
            create_basic, "Create (or empty) the run data file fn with its lists of vol names and channel names.");
}

void def_append_able(py::module_ &m) {
    py::object f = kv::def(m, "append_able",
                           {P("fn").typed(kv::t_str()), P("vols").typed(kv::t_dict()).def(py::dict()),
                            P("pn_").typed(kv::t_list()).def(py::list())},
                           append_able,
                           "True when the file fn holds exactly these vol names and channel names, in this order.");
    py::dict ann;
    ann["return"] = reinterpret_cast<PyObject *>(&PyBool_Type);
    f.attr("__annotations__") = ann;
}

void def_log_key_choices(py::module_ &m) {
    kv::def(m, "log_key_choices", {P("fn").typed(kv::t_str())}, log_key_choices,
            "(latest existing log key or None, first missing log key) of the file fn: LOG_0, LOG_1, ...");
}

}  // namespace h5_store
