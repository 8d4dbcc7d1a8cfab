// Root: loading settings documents into the controller, and walking settings directories.
//
// A document's keywords are applied in a fixed order whatever the order of its keys; a directory is
// walked in name order, depth first, its script files executed into the expression namespace and its
// settings files read, expanded through the macro table and loaded.  A failure in a file or
// directory carries one context line per level, outermost first, the cause chained.
#include "root_internal.hpp"
#include "support/files.hpp"

namespace run_core::root {
namespace {

py::object dash(py::handle prx) { return cm().attr("dash")(prx); }

bool ends_with(py::handle text, const char *suffix) {
    return truth(text.attr("endswith")(suffix));
}

// IMPORT and IMPORT_ONCE: each module of `section`, in order, bound into `globals` under its alias, or
// every name of its namespace when the alias is empty.
void import_modules(py::handle self, py::handle section, bool reload) {
    py::object globals = self.attr("globals");
    for (py::handle name : section) {
        py::object common = cm();
        py::object module = common.attr("ipl").attr("import_module")(name);
        if (reload) common.attr("rl")(module);
        py::object alias = section[name];
        if (py::len(alias) > 0) globals[alias] = module;
        else globals.attr("update")(py::module_::import("builtins").attr("vars")(module));
    }
}

// Executes one script file of a settings directory: its top-level names go to a fresh local namespace
// and reach `globals` once the script has run to its end.
void run_script(py::handle self, py::handle target) {
    py::object builtins = py::module_::import("builtins");
    py::object globals = self.attr("globals");
    py::dict locals;
    py::object text = kv::with_closing(builtins.attr("open")(target), [](py::object &f) { return f.attr("read")(); });
    // Compiled under its own path, so tracebacks name the script.
    py::object code = builtins.attr("compile")(text, target, "exec");
    builtins.attr("exec")(code, globals, locals);
    globals.attr("update")(locals);
}

// Reads one settings file: its macros join `MACROS` (the first definition of a name wins), then the
// document is expanded through the macro table and loaded with the walk's prefix.
void load_settings_file(py::handle self, py::handle target, py::handle prx) {
    py::object codec = rc("settings_codec");
    py::object doc = codec.attr("read")(target);
    py::object section = cm().attr("dkd")(doc, "MACRO", py::dict());
    py::object macros = self.attr("MACROS");
    for (py::handle item : section.attr("items")()) {
        py::object name = item[py::int_(0)];
        if (!macros.contains(name)) macros[name] = item[py::int_(1)];
    }
    doc = codec.attr("mux_dict")(doc, self.attr("MACROS"));
    self.attr("load")(doc, prx);
}

}  // namespace
}  // namespace run_core::root

namespace run_core {
using namespace root;

void def_root_loading(py::handle cls) {
    kv::method(cls, "dict_to_root_rec", {P("self"), P("droot"), P("prx"), P("d"), P("dpath").def(py::str(""))},
               [](kv::Args &a) {
                   py::handle self = a[0], droot = a[1], prx = a[2], d = a[3];
                   for (py::handle k : d.attr("keys")()) {
                       rc("climax_check")(k);
                       py::object defs = self.attr("defs");
                       py::object key = defs.attr("_map_ret_none_")(k);
                       if (key.is_none()) key = rc("shift_climax")(prx, k);
                       py::object v = d[k];
                       if (exactly(v, kv::t_dict())) {
                           self.attr("set")(key, v);
                           rc("to_global_ref_dict")(droot, self.attr("defs"), prx, v);
                       } else if (exactly(v, kv::t_list())) {
                           self.attr("set")(key, v);
                           rc("to_global_ref_list")(droot, self.attr("defs"), prx, v);
                       } else if (exactly(v, kv::t_str())) {
                           self.attr("set")(key, rc("to_global_ref_str")(droot, self.attr("defs"), prx, v));
                       } else if (v.is_none() || exactly(v, kv::t_int()) || exactly(v, kv::t_float()) ||
                                  PyBool_Check(v.ptr())) {
                           self.attr("set")(key, v);
                       }
                       // Any other value (a tuple, a complex, a marker, an array, a numpy scalar) is
                       // not a stored setting.
                   }
                   return py::none();
               });

    kv::method(cls, "load", {P("self"), P("d"), P("prx").def(py::str("")).typed(kv::t_str())}, [](kv::Args &a) {
        py::handle self = a[0], d = a[1];
        py::object prx = a[2];
        py::list present(d.attr("keys")());
        auto has = [&](const char *k) { return present.contains(k); };

        if (has("CONNECT") && eq(d[py::str("CONNECT")], Py_False)) return py::none();
        // dict's own update: the keys are stored without the alias map's item assignment
        if (has("MAP")) kv::t_dict().attr("update")(self.attr("defs"), d[py::str("MAP")]);
        if (has("NAME")) prx = dash(prx) + d[py::str("NAME")];
        if (has("STAGING_IMMEDIATE")) {
            py::object w = self.attr("eval_hier")(d[py::str("STAGING_IMMEDIATE")]);
            self.attr("dict_to_root_rec")(w, dash(prx), w, py::str(""));
        }
        if (has("PREDO")) {
            py::object predo = d[py::str("PREDO")];
            if (PyList_Check(predo.ptr()))
                for (py::handle key : predo) self.attr("qmethod")(key);
        }
        if (has("STAGING")) {
            py::object s = d[py::str("STAGING")];
            self.attr("dict_to_root_rec")(s, dash(prx), s, py::str(""));
        }
        if (has("IMPORT")) import_modules(self, d[py::str("IMPORT")], true);
        if (has("IMPORT_ONCE")) import_modules(self, d[py::str("IMPORT_ONCE")], false);
        if (has("ORDER")) {
            py::object exos = self.attr("exos");
            for (py::handle seq : d[py::str("ORDER")]) {
                Py_ssize_t n = static_cast<Py_ssize_t>(py::len(seq));
                for (Py_ssize_t i = 0; i < n - 1; ++i) {
                    py::object shift = rc("shift_climax");
                    py::list pair;
                    pair.append(shift(dash(prx), seq[py::int_(i)]));
                    pair.append(shift(dash(prx), seq[py::int_(i + 1)]));
                    exos.attr("append")(pair);
                }
            }
        }
        if (has("RUN")) cm().attr("dict2attr")(self, self.attr("__run_attr__"), d[py::str("RUN")]);
        if (has("BEF")) self.attr("BEF") = py::object(self.attr("BEF")) + py::object(d[py::str("BEF")]);
        if (has("AFF")) self.attr("AFF") = py::object(self.attr("AFF")) + py::object(d[py::str("AFF")]);
        if (has("AHEAD")) self.attr("AHEAD").attr("extend")(d[py::str("AHEAD")]);
        return py::none();
    });

    kv::method(cls, "load_dir", {P("self"), P("path"), P("prx").def(py::str(""))}, [](kv::Args &a) {
        py::handle self = a[0], path = a[1], prx = a[2];
        py::object os = py::module_::import("os");
        py::list names(os.attr("listdir")(path));
        names.attr("sort")();
        for (py::handle name : names) {
            if (truth(name.attr("startswith")("."))) continue;
            py::object target = cm().attr("os_slash")(path) + name;
            py::object ospath = os.attr("path");
            bool is_file = truth(ospath.attr("isfile")(target));
            if (is_file && ends_with(target, "py")) {
                with_line(" -root- reading file '{}'\n", target, [&] { run_script(self, target); });
            } else if (is_file && ends_with(target, "json")) {
                with_line(" -root- reading file '{}'\n", name, [&] { load_settings_file(self, target, prx); });
            } else if (truth(ospath.attr("isdir")(target))) {
                with_line(" -root- reading directory '{}'\n", name, [&] {
                    py::object part = name.attr("split")("-")[py::int_(-1)];
                    self.attr("load_dir")(target, cm().attr("dash")(part));
                });
            }
            // Anything else is not part of the settings.
        }
        return py::none();
    });

    kv::method(cls, "am", {P("self"), P::kwargs("kwds")}, [](kv::Args &a) {
        a[0].attr("MACROS").attr("update")(a[1]);
        return py::none();
    });
}

}  // namespace run_core
