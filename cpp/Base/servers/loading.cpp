// Building instruments from definition files: load, load_file, load_dir and reload.
#include "servers.hpp"

namespace servers {
using kv::P;

namespace {

const char *const REQUIRED[] = {"NAME", "MODULE", "CLASS", "CREATE_INIT", "ACTUAL_INIT"};

bool has_key(py::handle d, const char *key) { return kv::contains(d, kv::text(key)); }

// `if d[key] == value:`
bool entry_is(py::handle d, const char *key, py::handle value) {
    return kv::compare_truth(kv::get_item(d, kv::text(key)), value, Py_EQ);
}

void print_loaded(py::handle path) { py::print(kv::format("{} has been sucessfully loaded semantics objects", path)); }

// Reads one definition file, loads it into `self` and records it in `subs` under the result.
void load_recorded(py::handle mod, py::handle self, py::handle path, py::handle load_path) {
    py::object d = mod.attr("settings_codec").attr("read")(path);
    py::object r = self.attr("load")(d, load_path);
    py::object subs = self.attr("subs");
    kv::set_item(subs, r, path);
    print_loaded(path);
}

}  // namespace

void def_loading(py::module_ &m) {
    py::object cls = m.attr("Server");
    py::object mod = m;

    // One definition: skipped (-1) when CONNECT is false or a required key is missing; a Phony when
    // PHONY is true; else the driver object, given its first settings through the key routing.
    kv::method(cls, "load", {P("self"), P("d"), P("path")}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0], d = a[1];
        if (has_key(d, "CONNECT") && entry_is(d, "CONNECT", Py_False)) return py::int_(-1);
        if (has_key(d, "PHONY") && entry_is(d, "PHONY", Py_True)) {
            py::object name = d[py::str("NAME")];
            py::object phony = mod.attr("Phony")();
            kv::check(PyObject_SetAttr(self.ptr(), name.ptr(), phony.ptr()));
            return name;
        }
        for (const char *key : REQUIRED)
            if (!has_key(d, key)) return py::int_(-1);
        py::object cm = mod.attr("cm");
        py::object name = d[py::str("NAME")];
        py::object driver = cm.attr("get_class")(d[py::str("MODULE")], d[py::str("CLASS")]);
        py::object obj = driver(*py::tuple(py::object(d[py::str("CREATE_INIT")])));
        kv::check(PyObject_SetAttr(self.ptr(), name.ptr(), obj.ptr()));
        py::object prefix = cm.attr("dash")(name);
        py::object items = d[py::str("ACTUAL_INIT")].attr("items")();
        for (py::handle kv_pair : items) {
            py::object key = cm.attr("dash")(prefix) + kv_pair[py::int_(0)];
            kv::set_item(self, key, kv_pair[py::int_(1)]);
        }
        return name;
    });

    kv::method(cls, "load_file", {P("self"), P("path")}, [mod](kv::Args &a) {
        kv::with_context([&] { return kv::format(" -ROOT- reading file '{}'\n", a[1]); },
                    [&] { load_recorded(mod, a[0], a[1], py::str("")); });
        return py::none();
    });

    // A directory in name order: definition files ("...json") into this server, sub-directories into
    // child servers named by the part of their name behind the last "-".  The first error ends the walk.
    kv::method(cls, "load_dir", {P("self"), P("path")}, [mod](kv::Args &a) {
        py::handle self = a[0];
        py::object os = mod.attr("os");
        py::object names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(a[1]));
        py::object base = mod.attr("cm").attr("os_slash")(a[1]);
        py::str dot("."), json("json");
        for (py::handle name : names) {
            if (name.attr("startswith")(dot).cast<bool>()) continue;
            py::object path = base + name;
            if (os.attr("path").attr("isfile")(path).cast<bool>() && path.attr("endswith")(json).cast<bool>())
                kv::with_context([&] { return kv::format(" -ROOT- reading file '{}'\n", name); },
                            [&] { load_recorded(mod, self, path, path); });
            if (os.attr("path").attr("isdir")(path).cast<bool>())
                kv::with_context([&] { return kv::format(" -ROOT- reading directory '{}'\n", name); }, [&] {
                    py::object part = name.attr("rsplit")("-", 1)[py::int_(-1)];
                    py::object child = mod.attr("Server")("branch");
                    kv::set_item(self, part, child);
                    child.attr("load_dir")(path);
                });
        }
        return py::none();
    });

    // Rebuilds one instrument from the file it was loaded from; the old object goes first, so that
    // its connection is closed before the new one opens.
    kv::method(cls, "reload", {P("self"), P("w")}, [mod](kv::Args &a) {
        py::handle self = a[0], w = a[1];
        py::object subs = self.attr("subs");
        if (!kv::contains(subs, w)) {
            py::print(w, "not in the server");
            return py::none();
        }
        py::print("reloading ", w);
        kv::check(PyObject_SetAttr(self.ptr(), w.ptr(), Py_None));
        py::object path = subs[w];
        self.attr("load")(mod.attr("settings_codec").attr("read")(path), path);
        return py::none();
    });
}

}  // namespace servers
