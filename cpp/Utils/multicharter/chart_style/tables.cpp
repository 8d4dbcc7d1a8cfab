// The constants: roll count, per-roll drawing tables, colours and the window's style sheet.
#include "chart_style.hpp"

namespace chart_style {

namespace {
py::tuple rgb(int r, int g, int b) { return py::make_tuple(r, g, b); }

py::list int_list(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(v);
    return out;
}
}  // namespace

void def_style(py::module_ &m) {
    m.attr("style") = py::str(
        "\nQWidget {\n"
        "    font: medium Ubuntu;\n"
        "    background-color: #011F2F;\n"
        "    font-size: 16px;\n"
        "    font-size: 16px;\n"
        "    color:#FFFFFF;\n"
        "}\n");
}

void def_nroll(py::module_ &m) { m.attr("Nroll") = 6; }

void def_form_keys(py::module_ &m) { m.attr("form_keys") = kv::as_list(m.attr("forms")); }

void def_colours(py::module_ &m) {
    m.attr("COL_SEL") = rgb(0, 0, 0);
    m.attr("COL_UNSEL") = rgb(6, 6, 8);
    py::list colours;
    colours.append(rgb(200, 0, 0));
    colours.append(rgb(55, 100, 180));
    colours.append(rgb(40, 80, 150));
    colours.append(rgb(30, 50, 110));
    colours.append(rgb(25, 40, 70));
    colours.append(rgb(25, 30, 50));
    m.attr("chart_style_colors") = colours;
}

void def_roll_pens(py::module_ &m) {
    m.attr("widths") = int_list({3, 2, 2, 2, 1, 1});
    m.attr("SymSize") = int_list({5, 0, 0, 0, 0, 0});
}

// The roll indices from the oldest to the newest: range(Nroll) as a list, reversed in place.
void def_ridx(py::module_ &m) {
    py::list ridx = kv::as_list(py::module_::import("builtins").attr("range")(m.attr("Nroll")));
    kv::check(PyList_Reverse(ridx.ptr()));
    m.attr("ridx") = ridx;
}

}  // namespace chart_style
