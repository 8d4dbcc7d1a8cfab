// Pair expressions: "(X name, Y pattern; Y pattern ...)" groups that pick the (X, Y) channel pairs
// of the panels.  Only the first line counts and blanks are dropped; Y patterns are the standard
// `re` syntax and must match a whole channel name.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
kv::Name n_compile("compile"), n_fullmatch("fullmatch"), n_finditer("finditer"), n_group("group");

// The module-level names the two functions read: `re`, the compiled group pattern, chart_style's
// de_space (star-imported) and get_matches, which xy_pair_from_match calls.
Global G_re{"re"}, G_re_bras{"re_bras"}, G_de_space{"de_space"}, G_get_matches{"get_matches"},
    G_xy_pair_from_match{"xy_pair_from_match"};

// The text before the first line feed of de_space(v).
py::object first_line(py::handle v) {
    py::object w = kv::call(G_de_space.get(), v);
    py::object lines = kv::steal(PyUnicode_Split(w.ptr(), kv::text("\n").ptr(), 1));
    return kv::borrow(PyList_GET_ITEM(lines.ptr(), 0));
}

py::list split(py::handle text, const char *sep) {
    return kv::steal(PyUnicode_Split(text.ptr(), kv::text(sep).ptr(), -1));
}

py::object get_matches(py::handle a, py::handle b) {
    py::dict found;  // insertion-ordered: a name keeps the place its first pattern gave it
    py::object re = G_re.value();
    for (py::handle piece : split(first_line(a), ";")) {
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
        py::object pattern = kv::call_method(re, n_compile, piece);
        py::object it = kv::iterate(b);
        while (py::object name = kv::next_item(it))
            if (!kv::call_method(pattern, n_fullmatch, name).is_none()) kv::set_item(found, name, py::none());
    }
    return kv::as_list(found);
}

py::object xy_pair_from_match(py::handle inp, py::handle cns) {
    py::list pairs;
    py::object groups = kv::call_method(G_re_bras.get(), n_finditer, first_line(inp));
    py::object it = kv::iterate(groups);
    while (py::object match = kv::next_item(it)) {
        py::object group = kv::call_method(match, n_group);
        Py_ssize_t n = PyUnicode_GET_LENGTH(group.ptr());
        py::list parts = split(kv::steal(PyUnicode_Substring(group.ptr(), 1, n - 1)), ",");
        if (PyList_GET_SIZE(parts.ptr()) < 2) continue;
        py::object x = kv::borrow(PyList_GET_ITEM(parts.ptr(), 0));
        if (!kv::contains(cns, x)) continue;
        py::object ys = G_get_matches.call(get_matches, py::handle(PyList_GET_ITEM(parts.ptr(), 1)), cns);
        for (py::handle y : ys) pairs.append(py::make_tuple(x, y));
    }
    return pairs;
}

}  // namespace

py::object call_xy_pair_from_match(py::handle inp, py::handle cns) {
    return G_xy_pair_from_match.call(xy_pair_from_match, inp, cns);
}

void def_re_bras(py::module_ &m) {
    m.attr("re_bras") = kv::call_method(m.attr("re"), n_compile, kv::text("\\([^()]*\\)"));
}

void def_get_matches(py::module_ &m) {
    kv::def_global(m, G_get_matches, {P("a"), P("b")}, [](kv::Args &a) { return get_matches(a[0], a[1]); },
                   "The names of b that one of the Y patterns of a (separated by \";\") matches as a whole,\n"
                   "each once, in pattern order and then in the order of b.");
}

void def_xy_pair_from_match(py::module_ &m) {
    kv::def_global(m, G_xy_pair_from_match, {P("inp"), P("cns")},
                   [](kv::Args &a) { return xy_pair_from_match(a[0], a[1]); },
                   "The (X name, Y name) pairs that the groups of the pair expression inp select among the\n"
                   "channel names cns, group after group.");
}

}  // namespace tuner
