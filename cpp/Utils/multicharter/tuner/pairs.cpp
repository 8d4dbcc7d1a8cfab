// Pair expressions: "(X name, Y pattern; Y pattern ...)" groups that pick the (X, Y) channel pairs
// of the panels.  Only the first line counts and blanks are dropped; Y patterns are the standard
// `re` syntax and must match a whole channel name.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
inline kv::Name N_re("re"), N_re_bras("re_bras"), N_de_space("de_space"), N_get_matches("get_matches"),
    N_compile("compile"), N_fullmatch("fullmatch"), N_finditer("finditer"), N_group("group");

// The text before the first line feed of de_space(v).
py::object first_line(py::handle v) {
    py::object w = kv::call(kv::get_attr(mod(), N_de_space), v);
    py::object lines = kv::steal(PyUnicode_Split(w.ptr(), kv::text("\n").ptr(), 1));
    return kv::borrow(PyList_GET_ITEM(lines.ptr(), 0));
}

py::list split(py::handle text, const char *sep) {
    return kv::steal(PyUnicode_Split(text.ptr(), kv::text(sep).ptr(), -1));
}
}  // namespace

void def_re_bras(py::module_ &m) {
    m.attr("re_bras") = kv::call_method(m.attr("re"), N_compile, kv::text("\\([^()]*\\)"));
}

void def_get_matches(py::module_ &m) {
    kv::def(m, "get_matches", {P("a"), P("b")}, [](kv::Args &a) -> py::object {
        py::dict found;  // insertion-ordered: a name keeps the place its first pattern gave it
        py::object re = kv::get_attr(mod(), N_re);
        for (py::handle piece : split(first_line(a[0]), ";")) {
            if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
            py::object pattern = kv::call_method(re, N_compile, piece);
            py::object it = kv::iterate(a[1]);
            while (py::object name = kv::next_item(it))
                if (!kv::call_method(pattern, N_fullmatch, name).is_none()) kv::set_item(found, name, py::none());
        }
        return kv::as_list(found);
    }, "The names of b that one of the Y patterns of a (separated by \";\") matches as a whole,\n"
       "each once, in pattern order and then in the order of b.");
}

void def_xy_pair_from_match(py::module_ &m) {
    kv::def(m, "xy_pair_from_match", {P("inp"), P("cns")}, [](kv::Args &a) -> py::object {
        py::list pairs;
        py::handle cns = a[1];
        py::object groups = kv::call_method(kv::get_attr(mod(), N_re_bras), N_finditer, first_line(a[0]));
        py::object it = kv::iterate(groups);
        while (py::object match = kv::next_item(it)) {
            py::object group = kv::call_method(match, N_group);
            Py_ssize_t n = PyUnicode_GET_LENGTH(group.ptr());
            py::list parts = split(kv::steal(PyUnicode_Substring(group.ptr(), 1, n - 1)), ",");
            if (PyList_GET_SIZE(parts.ptr()) < 2) continue;
            py::object x = kv::borrow(PyList_GET_ITEM(parts.ptr(), 0));
            if (!kv::contains(cns, x)) continue;
            py::object ys = kv::call(kv::get_attr(mod(), N_get_matches), PyList_GET_ITEM(parts.ptr(), 1), cns);
            for (py::handle y : ys) pairs.append(py::make_tuple(x, y));
        }
        return pairs;
    }, "The (X name, Y name) pairs that the groups of the pair expression inp select among the\n"
       "channel names cns, group after group.");
}

}  // namespace tuner
