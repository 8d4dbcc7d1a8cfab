// Imports of the module body and the filling of command templates.
#include "instrument.hpp"

namespace instrument {
using kv::P;

void body_imports(py::module_ &m) {
    m.attr("pyvisa") = py::module_::import("pyvisa");
    m.attr("socket") = py::module_::import("socket");
}

void def_repargs(py::module_ &m) {
    static kv::Name n_format("format");
    kv::def(m, "repargs", {P("trgt_"), P("args")}, [](kv::Args &a) -> py::object {
        py::object fmt = kv::get_attr(a[0], n_format);
        // A list or tuple (exactly) fills the fields one element each; anything else, a list
        // subclass or an array included, is one value put in whole.
        if (spreads(a[1])) return call_spread(fmt, py::handle(), a[1]);
        return kv::call(fmt, a[1]);
    }, "Fill the command template trgt_ with args: the elements of an exact list or tuple fill\n"
       "the fields in turn, any other value fills one field whole.");
}

}  // namespace instrument
