// Root: loading settings documents into the controller, and walking settings directories.
//
// A document's keywords are applied in a fixed order whatever the order of its keys; a directory is
// walked in name order, depth first, its script files executed into the expression namespace and its
// settings files read, expanded through the macro table and loaded.  A failure in a file or
// directory carries one context line per level, outermost first, the cause chained.
#include "root_internal.hpp"
#include "run_checks.hpp"
#include "tree_api.hpp"

#include "support/files.hpp"

namespace run_core::root {
namespace {

kv::Imported builtins{"builtins"};
Global G_settings_codec{"settings_codec"};
Name n_dash("dash"), n_endswith("endswith"), n_startswith("startswith"), n_split("split"), n_globals("globals"),
    n_ipl("ipl"), n_import_module("import_module"), n_rl("rl"), n_update("update"), n_vars("vars"), n_open("open"),
    n_read("read"), n_compile("compile"), n_exec("exec"), n_dkd("dkd"), n_MACROS("MACROS"), n_items("items"),
    n_mux_dict("mux_dict"), n_load("load"), n_load_dir("load_dir"), n_keys("keys"), n_defs("defs"),
    n_map_ret_none("_map_ret_none_"), n_set("set"), n_eval_hier("eval_hier"), n_dict_to_root_rec("dict_to_root_rec"),
    n_qmethod("qmethod"), n_exos("exos"), n_dict2attr("dict2attr"), n_run_attr("__run_attr__"), n_BEF("BEF"),
    n_AFF("AFF"), n_AHEAD("AHEAD"), n_extend("extend"), n_listdir("listdir"), n_sort("sort"), n_os_slash("os_slash"),
    n_path("path"), n_isfile("isfile"), n_isdir("isdir");

// common.dash(prx)
py::object dash(py::handle prx) { return call_method(G_cm.value(), n_dash, prx); }

bool ends_with(py::handle s, const char *suffix) { return truth(call_method(s, n_endswith, text(suffix))); }

// IMPORT and IMPORT_ONCE: each module of `section`, in order, bound into `globals` under its alias, or
// every name of its namespace when the alias is empty.
void import_modules(py::handle self, py::handle section, bool reload) {
    py::object globals = get_attr(self, n_globals);
    for (py::handle name : section) {
        py::object common = G_cm.value();
        py::object module = call_method(get_attr(common, n_ipl), n_import_module, name);
        if (reload) call_method(common, n_rl, module);
        py::object alias = get_item(section, name);
        if (length(alias) > 0) set_item(globals, alias, module);
        else call_method(globals, n_update, call_method(builtins.get(), n_vars, module));
    }
}

// Executes one script file of a settings directory: its top-level names go to a fresh local namespace
// and reach `globals` once the script has run to its end.
void run_script(py::handle self, py::handle target) {
    py::object globals = get_attr(self, n_globals);
    py::dict locals;
    py::object source = kv::with_closing(call_method(builtins.get(), n_open, target),
                                         [](py::object &f) { return call_method(f, n_read); });
    // Compiled under its own path, so tracebacks name the script.
    py::object code = call_method(builtins.get(), n_compile, source, target, text("exec"));
    call_method(builtins.get(), n_exec, code, globals, locals);
    call_method(globals, n_update, locals);
}

// Reads one settings file: its macros join `MACROS` (the first definition of a name wins), then the
// document is expanded through the macro table and loaded with the walk's prefix.  The numbers its
// RUN section sets are remembered with the file, so that a run refusing one names the file.
void load_settings_file(py::handle self, py::handle target, py::handle prx) {
    py::object codec = G_settings_codec.value();
    py::object doc = call_method(codec, n_read, target);
    py::object section = call_method(G_cm.value(), n_dkd, doc, text("MACRO"), py::dict());
    py::object macros = get_attr(self, n_MACROS);
    for (py::handle item : call_method(section, n_items)) {
        py::object name = item[py::int_(0)];
        if (!contains(macros, name)) set_item(macros, name, item[py::int_(1)]);
    }
    doc = call_method(codec, n_mux_dict, doc, get_attr(self, n_MACROS));
    call_method(self, n_load, doc, prx);
    note_run_file(self, doc, target);
}

// ---------------------------------------------------------------- the methods

py::object dict_to_root_rec(kv::Args &a) {
    py::handle self = a[0], droot = a[1], prx = a[2], d = a[3];
    for (py::handle k : call_method(d, n_keys)) {
        tree::climax_check(k);
        py::object key = call_method(get_attr(self, n_defs), n_map_ret_none, k);
        if (key.is_none()) key = tree::shift_climax(prx, k);
        py::object v = get_item(d, k);
        if (exactly(v, kv::t_dict())) {
            call_method(self, n_set, key, v);
            tree::to_global_ref_dict(droot, get_attr(self, n_defs), prx, v);
        } else if (exactly(v, kv::t_list())) {
            call_method(self, n_set, key, v);
            tree::to_global_ref_list(droot, get_attr(self, n_defs), prx, v);
        } else if (exactly(v, kv::t_str())) {
            call_method(self, n_set, key, tree::to_global_ref_str(droot, get_attr(self, n_defs), prx, v));
        } else if (v.is_none() || exactly(v, kv::t_int()) || exactly(v, kv::t_float()) || PyBool_Check(v.ptr())) {
            call_method(self, n_set, key, v);
        }
        // Any other value (a tuple, a complex, a marker, an array, a numpy scalar) is not a stored
        // setting.
    }
    return py::none();
}

py::object load(kv::Args &a) {
    py::handle self = a[0], d = a[1];
    py::object prx = a[2];
    py::list present = as_list(call_method(d, n_keys));
    auto has = [&](const char *k) { return contains(present, text(k)); };
    auto entry = [&](const char *k) { return get_item(d, text(k)); };

    if (has("CONNECT") && eq(entry("CONNECT"), Py_False)) return py::none();
    // dict's own update: the keys are stored without the alias map's item assignment
    if (has("MAP")) call_method(kv::t_dict(), n_update, get_attr(self, n_defs), entry("MAP"));
    if (has("NAME")) prx = add(dash(prx), entry("NAME"));
    if (has("STAGING_IMMEDIATE")) {
        py::object w = call_method(self, n_eval_hier, entry("STAGING_IMMEDIATE"));
        call_method(self, n_dict_to_root_rec, w, dash(prx), w, text(""));
    }
    if (has("PREDO")) {
        py::object predo = entry("PREDO");
        if (PyList_Check(predo.ptr()))
            for (py::handle key : predo) call_method(self, n_qmethod, key);
    }
    if (has("STAGING")) {
        py::object s = entry("STAGING");
        call_method(self, n_dict_to_root_rec, s, dash(prx), s, text(""));
    }
    if (has("IMPORT")) import_modules(self, entry("IMPORT"), true);
    if (has("IMPORT_ONCE")) import_modules(self, entry("IMPORT_ONCE"), false);
    if (has("ORDER")) {
        py::object exos = get_attr(self, n_exos);
        for (py::handle seq : entry("ORDER")) {
            Py_ssize_t n = length(seq);
            for (Py_ssize_t i = 0; i < n - 1; ++i) {
                py::list pair;
                pair.append(tree::shift_climax(dash(prx), tree::item_at(seq, i)));
                pair.append(tree::shift_climax(dash(prx), tree::item_at(seq, i + 1)));
                append(exos, pair);
            }
        }
    }
    if (has("RUN")) call_method(G_cm.value(), n_dict2attr, self, get_attr(self, n_run_attr), entry("RUN"));
    if (has("BEF")) set_attr(self, n_BEF, add(get_attr(self, n_BEF), entry("BEF")));
    if (has("AFF")) set_attr(self, n_AFF, add(get_attr(self, n_AFF), entry("AFF")));
    if (has("AHEAD")) call_method(get_attr(self, n_AHEAD), n_extend, entry("AHEAD"));
    return py::none();
}

py::object load_dir(kv::Args &a) {
    py::handle self = a[0], path = a[1], prx = a[2];
    py::object os = G_os.value();
    py::list names = as_list(call_method(os, n_listdir, path));
    call_method(names, n_sort);
    for (py::handle name : names) {
        if (truth(call_method(name, n_startswith, text(".")))) continue;
        py::object target = add(call_method(G_cm.value(), n_os_slash, path), name);
        py::object ospath = get_attr(os, n_path);
        bool is_file = truth(call_method(ospath, n_isfile, target));
        if (is_file && ends_with(target, "py")) {
            kv::with_context(context_line(" -root- reading file '{}'\n", target), [&] { run_script(self, target); });
        } else if (is_file && ends_with(target, "json")) {
            kv::with_context(context_line(" -root- reading file '{}'\n", name),
                             [&] { load_settings_file(self, target, prx); });
        } else if (truth(call_method(ospath, n_isdir, target))) {
            kv::with_context(context_line(" -root- reading directory '{}'\n", name), [&] {
                py::object part = tree::item_at(call_method(name, n_split, text("-")), -1);
                call_method(self, n_load_dir, target, dash(part));
            });
        }
        // Anything else is not part of the settings.
    }
    return py::none();
}

py::object am(kv::Args &a) {
    call_method(get_attr(a[0], n_MACROS), n_update, a[1]);
    return py::none();
}

}  // namespace
}  // namespace run_core::root

namespace run_core {

void def_root_loading(py::handle cls) {
    using root::P;
    kv::method(cls, "dict_to_root_rec", {P("self"), P("droot"), P("prx"), P("d"), P("dpath").def(py::str(""))},
               root::dict_to_root_rec);
    kv::method(cls, "load", {P("self"), P("d"), P("prx").def(py::str("")).typed(kv::t_str())}, root::load,
               "Load one settings document d (a dict: STAGING, RUN, MAP, ... ) with the key prefix prx.");
    kv::method(cls, "load_dir", {P("self"), P("path"), P("prx").def(py::str(""))}, root::load_dir,
               "Load the settings directory path, its entries in name order, sub-directories where they\n"
               "stand: a .py file is run in the expression namespace (its names stay there), a .json file\n"
               "is read, its MACRO section joins MACROS, its macro keys are chosen and it is loaded with\n"
               "the prefix prx (in a sub-directory, the part of its name after the last \"-\").  The RUN\n"
               "section of a document sets the run attributes (SAVE_PATH_MAJ, POINT, ...).  A failure\n"
               "raises Exception naming the directory and the file, the cause chained; what was loaded\n"
               "before it stays.");
    kv::method(cls, "am", {P("self"), P::kwargs("kwds")}, root::am,
               "Choose macros, name=alternative (am(speed=\"fine\")); a choice made here replaces an earlier\n"
               "one, and the MACRO sections of documents loaded later do not replace it.");
}

}  // namespace run_core
