// The forms: functions (w, ang) that turn measured data, real or complex, into the real values a
// panel draws.  numpy does the work, so arrays give arrays and scalars give scalars.
#include "chart_style.hpp"

namespace chart_style {
using kv::P;

namespace {

Global G_np{"np"};
kv::Name n_abs("abs"), n_angle("angle"), n_real("real"), n_imag("imag"), n_exp("exp"), n_array("array");

py::object mag(kv::Args &a) { return kv::call_method(G_np.get(), n_abs, a[0]); }
py::object phase(kv::Args &a) { return kv::call_method(G_np.get(), n_angle, a[0]); }
py::object real(kv::Args &a) { return kv::call_method(G_np.get(), n_real, a[0]); }
py::object imag(kv::Args &a) { return kv::call_method(G_np.get(), n_imag, a[0]); }

// Each value turned by `ang` in the complex plane, then its real part; the exponential factor
// comes first in the product so that an array angle broadcasts against the data.
py::object rot(kv::Args &a) {
    py::object np = G_np.value();
    py::object i_ang = kv::steal(PyNumber_Multiply(kv::steal(PyComplex_FromDoubles(0.0, 1.0)).ptr(), a[1].ptr()));
    py::object turn = kv::call_method(np, n_exp, i_ang);
    py::object data = kv::call_method(np, n_array, a[0]);
    return kv::call_method(np, n_real, kv::steal(PyNumber_Multiply(turn.ptr(), data.ptr())));
}

// A form is a module function object kept only in the table (no module-level name of its own).
py::object form(py::module_ &m, const char *name, kv::Impl impl) {
    kv::FunctionSpec spec;
    spec.name = name;
    spec.params = {P("w"), P("ang")};
    return kv::make_function(m, std::move(spec), std::move(impl));
}

}  // namespace

void def_forms(py::module_ &m) {
    py::dict forms;
    forms["mag"] = form(m, "mag", mag);
    forms["phase"] = form(m, "phase", phase);
    forms["real"] = form(m, "real", real);
    forms["imag"] = form(m, "imag", imag);
    forms["rot"] = form(m, "rot", rot);
    m.attr("forms") = forms;
}

}  // namespace chart_style
