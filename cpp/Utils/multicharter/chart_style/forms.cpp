// The forms: functions (w, ang) that turn measured data, real or complex, into the real values a
// panel draws.  numpy does the work, so arrays give arrays and scalars give scalars.
#include "chart_style.hpp"

namespace chart_style {
using kv::P;

namespace {
inline kv::Name N_np("np");

py::object make_form(py::module_ &m, const char *name, kv::Impl impl) {
    kv::FunctionSpec spec;
    spec.name = name;
    spec.params = {P("w"), P("ang")};
    return kv::make_function(m, std::move(spec), std::move(impl));
}

// A form that applies one numpy function to the data and ignores the angle.
py::object numpy_form(py::module_ &m, const char *name, const char *np_func) {
    py::object mod = m;
    return make_form(m, name, [mod, np_func](kv::Args &a) -> py::object {
        return kv::get_attr(mod, N_np).attr(np_func)(a[0]);
    });
}
}  // namespace

void def_forms(py::module_ &m) {
    py::dict forms;
    forms["mag"] = numpy_form(m, "mag", "abs");
    forms["phase"] = numpy_form(m, "phase", "angle");
    forms["real"] = numpy_form(m, "real", "real");
    forms["imag"] = numpy_form(m, "imag", "imag");
    py::object mod = m;
    // Each value turned by `ang` in the complex plane, then its real part; the exponential factor
    // comes first in the product so that an array angle broadcasts against the data.
    forms["rot"] = make_form(m, "rot", [mod](kv::Args &a) -> py::object {
        py::object np = kv::get_attr(mod, N_np);
        py::object turn = np.attr("exp")(kv::steal(PyNumber_Multiply(kv::steal(PyComplex_FromDoubles(0.0, 1.0)).ptr(), a[1].ptr())));
        py::object data = np.attr("array")(a[0]);
        return np.attr("real")(kv::steal(PyNumber_Multiply(turn.ptr(), data.ptr())));
    });
    m.attr("forms") = forms;
}

}  // namespace chart_style
