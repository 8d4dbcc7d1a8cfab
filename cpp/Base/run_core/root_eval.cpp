// Root: evaluating expression texts in the controller's namespace `globals`.
//
// Each settings reference of a text is replaced by a read of a value dictionary of the controller
// (`vb`, or `Temp` for the batched loops), SI-suffixed numbers are rewritten into arithmetic, and the
// result is evaluated.  The SI rewriting covers the user's text only: the key texts that reference
// substitution inserted are left alone, so a setting named ch1m or dev-2k is read under that name.
#include "root_internal.hpp"

#include <vector>

namespace run_core::root {
namespace {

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
    py::object refs = rc("get_refs")(s_);
    std::vector<Piece> pieces{Piece{borrow(s_), false}};
    if (py::len(refs)) {
        py::object ref_str = rc("ref_str");
        py::str open(head), close("\"]");
        for (py::handle r : refs) {
            py::object path = ref_str(r);
            py::object read = steal(PyUnicode_Concat(open.ptr(), path.ptr()));
            read = steal(PyUnicode_Concat(read.ptr(), close.ptr()));
            replace_first(pieces, r, std::move(read));
        }
    }
    py::object do_nums = rc("do_nums");
    if (pieces.size() == 1) return do_nums(pieces[0].text);
    py::list parts;
    for (Piece &p : pieces) {
        if (p.inserted) parts.append(p.text);
        else if (PyUnicode_GetLength(p.text.ptr()) > 0) parts.append(do_nums(p.text));
    }
    return py::str("").attr("join")(parts);
}

// The interpreter's eval, taken once.
py::handle builtin_eval() {
    static PyObject *eval = nullptr;
    if (!eval) eval = py::object(py::module_::import("builtins").attr("eval")).release().ptr();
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
    py::object source = sp.attr("lstrip")(" \t");
    py::object made = py::module_::import("builtins").attr("compile")(source, "<string>", "eval", 0, true);
    if (PyDict_GET_SIZE(table) >= kMaxTexts) PyDict_Clear(table);
    check(PyDict_SetItem(table, sp.ptr(), made.ptr()));
    return made;
}

py::object evaluate(py::handle self, py::handle s_, const char *head) {
    py::object sp = rewrite(s_, head);
    py::object globals = self.attr("globals");
    return with_line("eval_str - \"{}\"\n", sp, [&] { return builtin_eval()(compiled(sp), globals); });
}

}  // namespace

void def_root_eval(py::handle cls) {
    kv::method(cls, "eval_hier", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::handle w = a[1];
        if (exactly(w, kv::t_list())) {
            py::list out;
            py::object again = self.attr("eval_hier");
            for (py::handle x : w) out.append(again(x));
            return out;
        }
        if (exactly(w, kv::t_dict())) {
            py::dict out;
            py::object again = self.attr("eval_hier");
            for (py::handle item : w.attr("items")()) out[item[py::int_(0)]] = again(item[py::int_(1)]);
            return out;
        }
        if (exactly(w, kv::t_int()) || exactly(w, kv::t_float()) || PyBool_Check(w.ptr()))
            return borrow(w);
        if (exactly(w, kv::t_str())) return self.attr("eval_str")(w);
        // None, and anything that is not exactly one of the types above, yields None.
        return py::none();
    });

    kv::method(cls, "eval_str", {P("self"), P("s_")}, [](kv::Args &a) { return evaluate(a[0], a[1], "self.vb[\""); });
    kv::method(cls, "eval_str_tmp", {P("self"), P("s_")},
               [](kv::Args &a) { return evaluate(a[0], a[1], "self.Temp[\""); });

    kv::method(cls, "keep", {P("self"), P::kwargs("d")}, [](kv::Args &a) {
        a[0].attr("globals").attr("update")(a[1]);
        return py::none();
    });
}

}  // namespace run_core::root
