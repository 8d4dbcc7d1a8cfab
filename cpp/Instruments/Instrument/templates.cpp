// Imports of the module body and the filling of command templates.
#include "instrument.hpp"

namespace instrument {
using kv::P;

namespace {
kv::Name n_format("format");
}  // namespace

py::object repargs(py::handle trgt_, py::handle args) {
    py::object fmt = kv::get_attr(trgt_, n_format);
    // A list or tuple (exactly) fills the fields one element each; anything else, a list
    // subclass or an array included, is one value put in whole.
    if (spreads(args)) return call_spread(fmt, py::handle(), args);
    return kv::call(fmt, args);
}

void body_imports(py::module_ &m) {
    m.attr("pyvisa") = py::module_::import("pyvisa");
    m.attr("socket") = py::module_::import("socket");
}

void def_repargs(py::module_ &m) {
    kv::def_global(m, G_repargs, {P("trgt_"), P("args")}, [](kv::Args &a) { return repargs(a[0], a[1]); },
                   "Fill the command template trgt_ with args: the elements of an exact list or tuple fill\n"
                   "the fields in turn, any other value fills one field whole.");
}

}  // namespace instrument
