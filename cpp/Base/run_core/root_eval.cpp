// Root: evaluating expression texts in the controller's namespace `globals`.
//
// Each settings reference of a text is replaced by a read of a value dictionary of the controller
// (`vb`, or `Temp` for the batched loops), SI-suffixed numbers are rewritten into arithmetic, and the
// result is evaluated.  The SI rewriting covers the user's text only: the key texts that reference
// substitution inserted are left alone, so a setting named ch1m or dev-2k is read under that name.
#include "root_internal.hpp"
#include "tree_api.hpp"

#include <vector>

namespace run_core::root {
namespace {

kv::Imported builtins{"builtins"};
Global G_do_nums{"do_nums"};
Name n_eval("eval"), n_compile("compile"), n_lstrip("lstrip"), n_eval_hier("eval_hier"), n_eval_str("eval_str"),
    n_items("items"), n_update("update"), n_globals("globals");

struct Piece {
    py::object text;
    bool inserted;  // a read of the value dictionary put in place of a reference
};

// Replaces the first occurrence of `ref`, searched in the user's text only, by `read`.
void replace_first(std::vector<Piece> &pieces, py::handle ref, py::object read) {
    Py_ssize_t ref_len = PyUnicode_GetLength(ref.ptr());
    if (ref_len < 0) throw py::error_already_set();
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].inserted) continue;
        PyObject *text = pieces[i].text.ptr();
        Py_ssize_t len = PyUnicode_GetLength(text);
        Py_ssize_t pos = PyUnicode_Find(text, ref.ptr(), 0, len, 1);
        if (pos == -2) throw py::error_already_set();
        if (pos < 0) continue;
        py::object before = steal(PyUnicode_Substring(text, 0, pos));
        py::object after = steal(PyUnicode_Substring(text, pos + ref_len, len));
        pieces[i] = Piece{std::move(before), false};
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      {Piece{std::move(read), true}, Piece{std::move(after), false}});
        return;
    }
}

// The text that is evaluated for s_: each reference replaced by `head` + its path + "\"]" (a read of
// self.vb or self.Temp), then SI-suffixed numbers rewritten in the user's text.
py::object rewrite(py::handle s_, const char *head) {
    py::object refs = tree::get_refs(s_);
    std::vector<Piece> pieces{Piece{borrow(s_), false}};
    if (length(refs)) {
        py::str open(head), close("\"]");
        for (py::handle r : refs) {
            py::object path = tree::ref_str(r);
            py::object read = steal(PyUnicode_Concat(open.ptr(), path.ptr()));
            read = steal(PyUnicode_Concat(read.ptr(), close.ptr()));
            replace_first(pieces, r, std::move(read));
        }
    }
    py::object do_nums = G_do_nums.value();
    if (pieces.size() == 1) return call(do_nums, pieces[0].text);
    py::list parts;
    for (Piece &p : pieces) {
        if (p.inserted) parts.append(p.text);
        else if (PyUnicode_GetLength(p.text.ptr()) > 0) parts.append(call(do_nums, p.text));
    }
    return steal(PyUnicode_Join(text("").ptr(), parts.ptr()));
}

// The interpreter's eval, taken once.
py::handle builtin_eval() {
    static PyObject *eval = nullptr;
    if (!eval) eval = get_attr(builtins.get(), n_eval).release().ptr();
    return eval;
}

// The compiled form of an evaluated text. Compiling is a pure function of the text, and the point
// loops evaluate the same channel texts at every point, so the code objects are kept (a bounded
// table) instead of compiling each text anew; every call still evaluates anew in `globals`.
py::object compiled(py::handle sp) {
    constexpr Py_ssize_t kMaxTexts = 4096;
    static PyObject *table = PyDict_New();
    PyObject *code = PyDict_GetItemWithError(table, sp.ptr());
    if (code) return borrow(code);
    if (PyErr_Occurred()) throw py::error_already_set();
    // What eval does with a text: leading blanks and tabs dropped, compiled as "<string>".
    py::object source = call_method(sp, n_lstrip, text(" \t"));
    py::object made =
        call_method(builtins.get(), n_compile, source, text("<string>"), text("eval"), py::int_(0), py::bool_(true));
    if (PyDict_GET_SIZE(table) >= kMaxTexts) PyDict_Clear(table);
    check(PyDict_SetItem(table, sp.ptr(), made.ptr()));
    return made;
}

// ---------------------------------------------------------------- rewrites kept per text
//
// The rewrite of a text depends on nothing but the text and the module names it goes through:
// get_refs (over the patterns ref1 and ref2), ref_str and do_nums (over regex, nums and the table
// nreps).  While each of these names is bound to the object the module body bound it to, and nreps
// has not changed since, the rewritten text and its code are kept per input text, so a point loop
// rewrites each channel text once.  Any rebinding (a test's monkeypatch, a user's replacement)
// turns the table off for as long as it lasts; a change of nreps empties it.

enum Head { kVb = 0, kTemp = 1 };
const char *const kHeads[] = {"self.vb[\"", "self.Temp[\""};

Global *const kDeps[] = {&G_get_refs, &G_ref_str, &G_do_nums, &G_ref1, &G_ref2, &G_regex, &G_nums, &G_nreps};

struct Rewrites {
    PyObject *table[2] = {nullptr, nullptr};  // per head: input text -> (rewritten text, code)
    bool usable = false;                  // originals taken and nreps watched
    unsigned long nreps_changes = 0;      // bumped by the watcher of nreps
    unsigned long seen_changes = 0;       // the count the tables were last valid for
} g_rw;

int on_nreps_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++g_rw.nreps_changes;
    return 0;
}

// Takes the module's current bindings of the rewrite's names as the originals (called while the
// module body runs, right after it bound them) and watches nreps for changes.
void take_rewrite_originals() {
    static int watcher = -1;
    g_rw.usable = false;
    for (Global *g : kDeps)
        if (!g->made()) g->bind(g->get());  // the module's own functions are bound already
    PyObject *nreps = G_nreps.made();
    if (!PyDict_CheckExact(nreps)) return;
    if (watcher < 0) watcher = PyDict_AddWatcher(on_nreps_change);
    if (watcher < 0 || PyDict_Watch(watcher, nreps) < 0) {
        PyErr_Clear();  // no watcher slot left: texts are rewritten at every call, as before
        return;
    }
    for (PyObject *&t : g_rw.table) {
        if (!t) t = PyDict_New();
        if (!t) throw py::error_already_set();
        PyDict_Clear(t);
    }
    g_rw.usable = true;
}

// The table of kept rewrites for `head`, or null when the rewrite's names are not all bound to
// their originals now.
PyObject *rewrite_table(Head head) {
    if (!g_rw.usable) return nullptr;
    for (Global *g : kDeps)
        if (!g->holds_made()) return nullptr;
    if (g_rw.seen_changes != g_rw.nreps_changes) {
        for (PyObject *t : g_rw.table) PyDict_Clear(t);
        g_rw.seen_changes = g_rw.nreps_changes;
    }
    return g_rw.table[head];
}

const char *const kEvalLine = "eval_str - \"{}\"\n";

py::object evaluate(py::handle self, py::handle s_, Head head) {
    constexpr Py_ssize_t kMaxTexts = 4096;
    PyObject *table = PyUnicode_CheckExact(s_.ptr()) ? rewrite_table(head) : nullptr;
    if (table) {
        PyObject *kept = PyDict_GetItemWithError(table, s_.ptr());
        if (!kept && PyErr_Occurred()) throw py::error_already_set();
        if (kept) {
            py::object sp = borrow(PyTuple_GET_ITEM(kept, 0));
            py::object globals = get_attr(self, n_globals);
            return kv::with_context(context_line(kEvalLine, sp),
                                    [&] { return call(builtin_eval(), PyTuple_GET_ITEM(kept, 1), globals); });
        }
    }
    py::object sp = rewrite(s_, kHeads[head]);
    py::object globals = get_attr(self, n_globals);
    return kv::with_context(context_line(kEvalLine, sp), [&] {
        py::object code = compiled(sp);
        if (table) {
            if (PyDict_GET_SIZE(table) >= kMaxTexts) PyDict_Clear(table);
            check(PyDict_SetItem(table, s_.ptr(), py::make_tuple(sp, code).ptr()));
        }
        return call(builtin_eval(), code, globals);
    });
}

py::object eval_hier(kv::Args &a) {
    py::handle self = a[0];
    py::handle w = a[1];
    if (exactly(w, kv::t_list())) {
        py::list out;
        py::object again = get_attr(self, n_eval_hier);
        for (py::handle x : w) out.append(call(again, x));
        return out;
    }
    if (exactly(w, kv::t_dict())) {
        py::dict out;
        py::object again = get_attr(self, n_eval_hier);
        for (py::handle item : call_method(w, n_items)) out[item[py::int_(0)]] = call(again, item[py::int_(1)]);
        return out;
    }
    if (exactly(w, kv::t_int()) || exactly(w, kv::t_float()) || PyBool_Check(w.ptr())) return borrow(w);
    if (exactly(w, kv::t_str())) return call_method(self, n_eval_str, w);
    // None, and anything that is not exactly one of the types above, yields None.
    return py::none();
}

py::object keep(kv::Args &a) {
    call_method(get_attr(a[0], n_globals), n_update, a[1]);
    return py::none();
}

}  // namespace

void def_root_eval(py::handle cls) {
    take_rewrite_originals();
    kv::method(cls, "eval_hier", {P("self"), P("w")}, eval_hier);
    kv::method(cls, "eval_str", {P("self"), P("s_")}, [](kv::Args &a) { return evaluate(a[0], a[1], kVb); });
    kv::method(cls, "eval_str_tmp", {P("self"), P("s_")}, [](kv::Args &a) { return evaluate(a[0], a[1], kTemp); });
    kv::method(cls, "keep", {P("self"), P::kwargs("d")}, keep);
}

}  // namespace run_core::root
