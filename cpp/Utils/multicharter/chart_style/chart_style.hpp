// Module kelvra.Utils.multicharter.chart_style: what the modules of the multi-plot window share —
// the roll count and drawing tables, the style sheet, the forms, four small list and text helpers,
// and the libraries and Qt classes the package works with (all public, for star imports).
#pragma once

#include "support/kv.hpp"

namespace chart_style {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);   // sys, cm, INSTR, mp, Fore, re, Qt modules and classes, pg, np
void def_style(py::module_ &m);      // style
void def_nroll(py::module_ &m);      // Nroll
void def_forms(py::module_ &m);      // forms
void def_form_keys(py::module_ &m);  // form_keys
void def_colours(py::module_ &m);    // COL_SEL, COL_UNSEL, chart_style_colors
void def_roll_pens(py::module_ &m);  // widths, SymSize
void def_helpers(py::module_ &m);    // once_str_list, check_same, n_card, de_space
void def_ridx(py::module_ &m);       // ridx

}  // namespace chart_style
