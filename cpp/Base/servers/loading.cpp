// Building instruments from definition files: load, load_file, load_dir and reload.
#include "servers.hpp"

namespace servers {
namespace {

using kv::call_method;
using kv::get_attr;
using kv::P;
using kv::truth;

kv::Imported builtins{"builtins"};
Global G_Phony{"Phony"}, G_settings_codec{"settings_codec"}, G_os{"os"};
kv::Name n_read("read"), n_load("load"), n_load_dir("load_dir"), n_subs("subs"), n_get_class("get_class"),
    n_dash("dash"), n_items("items"), n_sorted("sorted"), n_listdir("listdir"), n_os_slash("os_slash"),
    n_startswith("startswith"), n_endswith("endswith"), n_path("path"), n_isfile("isfile"), n_isdir("isdir"),
    n_rsplit("rsplit");

const char *const REQUIRED[] = {"NAME", "MODULE", "CLASS", "CREATE_INIT", "ACTUAL_INIT"};

bool has_key(py::handle d, const char *key) { return kv::contains(d, kv::text(key)); }

// d[key]
py::object entry(py::handle d, const char *key) { return kv::get_item(d, kv::text(key)); }

// `if d[key] == value:`
bool entry_is(py::handle d, const char *key, py::handle value) {
    return kv::compare_truth(entry(d, key), value, Py_EQ);
}

void print_loaded(py::handle path) { py::print(kv::format("{} has been sucessfully loaded semantics objects", path)); }

// Reads one definition file, loads it into `self` and records it in `subs` under the result.
void load_recorded(py::handle self, py::handle path, py::handle load_path) {
    py::object d = call_method(G_settings_codec.value(), n_read, path);
    py::object r = call_method(self, n_load, d, load_path);
    py::object subs = get_attr(self, n_subs);
    kv::set_item(subs, r, path);
    print_loaded(path);
}

// The context line of a failure in the file or directory `name`.
auto reading(const char *line, py::handle name) {
    return [line, name] { return kv::format(line, name); };
}

// ---------------------------------------------------------------- the methods

// One definition: skipped (-1) when CONNECT is false or a required key is missing; a Phony when
// PHONY is true; else the driver object, given its first settings through the key routing.
py::object load(kv::Args &a) {
    py::handle self = a[0], d = a[1];
    if (has_key(d, "CONNECT") && entry_is(d, "CONNECT", Py_False)) return py::int_(-1);
    if (has_key(d, "PHONY") && entry_is(d, "PHONY", Py_True)) {
        py::object name = entry(d, "NAME");
        py::object phony = kv::call(G_Phony.value());
        kv::check(PyObject_SetAttr(self.ptr(), name.ptr(), phony.ptr()));
        return name;
    }
    for (const char *key : REQUIRED)
        if (!has_key(d, key)) return py::int_(-1);
    py::object cm = G_cm.value();
    py::object name = entry(d, "NAME");
    py::object driver = call_method(cm, n_get_class, entry(d, "MODULE"), entry(d, "CLASS"));
    py::tuple create_init(entry(d, "CREATE_INIT"));
    py::object obj = kv::steal(PyObject_Call(driver.ptr(), create_init.ptr(), nullptr));  // driver(*CREATE_INIT)
    kv::check(PyObject_SetAttr(self.ptr(), name.ptr(), obj.ptr()));
    py::object prefix = call_method(cm, n_dash, name);
    py::object items = call_method(entry(d, "ACTUAL_INIT"), n_items);
    for (py::handle kv_pair : items) {
        py::object key = kv::add(call_method(cm, n_dash, prefix), kv_pair[py::int_(0)]);
        kv::set_item(self, key, kv_pair[py::int_(1)]);
    }
    return name;
}

py::object load_file(kv::Args &a) {
    kv::with_context(reading(" -ROOT- reading file '{}'\n", a[1]), [&] { load_recorded(a[0], a[1], py::str("")); });
    return py::none();
}

// A directory in name order: definition files ("...json") into this server, sub-directories into
// child servers named by the part of their name behind the last "-".  The first error ends the walk.
py::object load_dir(kv::Args &a) {
    py::handle self = a[0];
    py::object os = G_os.value();
    py::object names = call_method(builtins.get(), n_sorted, call_method(os, n_listdir, a[1]));
    py::object base = call_method(G_cm.value(), n_os_slash, a[1]);
    py::str dot("."), json("json");
    for (py::handle name : names) {
        if (truth(call_method(name, n_startswith, dot))) continue;
        py::object path = kv::add(base, name);
        if (truth(call_method(get_attr(os, n_path), n_isfile, path)) && truth(call_method(path, n_endswith, json)))
            kv::with_context(reading(" -ROOT- reading file '{}'\n", name), [&] { load_recorded(self, path, path); });
        if (truth(call_method(get_attr(os, n_path), n_isdir, path)))
            kv::with_context(reading(" -ROOT- reading directory '{}'\n", name), [&] {
                py::object part = kv::get_item(call_method(name, n_rsplit, kv::text("-"), py::int_(1)), py::int_(-1));
                py::object child = kv::call(G_Server.value(), kv::text("branch"));
                kv::set_item(self, part, child);
                call_method(child, n_load_dir, path);
            });
    }
    return py::none();
}

// Rebuilds one instrument from the file it was loaded from; the old object goes first, so that
// its connection is closed before the new one opens.
py::object reload(kv::Args &a) {
    py::handle self = a[0], w = a[1];
    py::object subs = get_attr(self, n_subs);
    if (!kv::contains(subs, w)) {
        py::print(w, "not in the server");
        return py::none();
    }
    py::print("reloading ", w);
    kv::check(PyObject_SetAttr(self.ptr(), w.ptr(), Py_None));
    py::object path = kv::get_item(subs, w);
    call_method(self, n_load, call_method(G_settings_codec.value(), n_read, path), path);
    return py::none();
}

}  // namespace

void def_loading(py::module_ &m) {
    py::object cls = m.attr("Server");
    kv::method(cls, "load", {P("self"), P("d"), P("path")}, load,
               "Build the instrument of the definition d (read from path): NAME, MODULE and CLASS name the\n"
               "driver, CREATE_INIT its constructor's arguments, ACTUAL_INIT its first settings; CONNECT\n"
               "false skips it, PHONY true makes a stand-in that accepts every setting.");
    kv::method(cls, "load_file", {P("self"), P("path")}, load_file, "Read the definition file path and load it.");
    kv::method(cls, "load_dir", {P("self"), P("path")}, load_dir,
               "Build an instrument of each definition file (.json) of the directory path, in name order; a\n"
               "sub-directory becomes a child server named after the part of its name after the last \"-\"\n"
               "(10-bench gives bench, so the key \"bench-sample-gate\" reaches the instrument sample).\n"
               "The first failure raises Exception naming the file, the cause chained.");
    kv::method(cls, "reload", {P("self"), P("w")}, reload, "Build the instrument w again from its definition file.");
}

}  // namespace servers
