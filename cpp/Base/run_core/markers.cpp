// Sweep and optimisation markers (vol, opt) and the builders of evenly spaced sweeps.
#include "run_core.hpp"
#include "tree_globals.hpp"

namespace run_core {
namespace {

using kv::P;

Global G_Iterable("Iterable"), G_vol("vol");
Name n_idx("idx"), n_optv("optv"), n_arg("arg"), n_linspace("linspace"), n_arange("arange");

py::dict tags(const char *minor) {
    py::dict ns;
    ns["__maj_type__"] = "VLX";
    ns["__mnr_type__"] = minor;
    return ns;
}

// b / 2, a true division.
py::object half(py::handle b) {
    // An int b of 3 gives 1.5 here, so an odd span stays centred on its midpoint.
    py::object two = py::int_(2);
    return steal(PyNumber_TrueDivide(b.ptr(), two.ptr()));
}
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------- the markers

py::object opt_init(kv::Args &a) {
    set_attr(a[0], n_idx, a[1]);
    // Written at construction so that reading optv before the first step gives None, not an
    // AttributeError.
    set_attr(a[0], n_optv, py::none());
    return py::none();
}

py::object vol_init(kv::Args &a) {
    // A callable passes the check but is not called here. PyObject_IsInstance reports a failure as
    // -1 with a Python error set, so that case is thrown before the result is read as a yes or no.
    KV_ASSERT_NOMSG([&] {
        int r = PyObject_IsInstance(a[1].ptr(), G_Iterable.get());
        if (r < 0) throw py::error_already_set();
        return r == 1 || PyCallable_Check(a[1].ptr());
    }());
    // The object is stored as it came, with no list made of it: a one-shot iterator can therefore
    // be walked only once, and later changes to a list show through.
    set_attr(a[0], n_arg, a[1]);
    return py::none();
}

// Both sides become lists first so that + joins them. Two numpy arrays [1, 2] and [3, 4] would
// otherwise add up to [4, 6] instead of giving [1, 2, 3, 4].
py::object vol_add(kv::Args &a) {
    py::object left = as_list(get_attr(a[0], n_arg));
    py::object right = as_list(get_attr(a[1], n_arg));
    return call(G_vol.value(), add(left, right));
}

// ---------------------------------------------------------------- evenly spaced sweeps

py::object vlin(kv::Args &a) { return call(G_vol.value(), call_method(G_np.value(), n_linspace, a[0], a[1], a[2])); }

// For a=0, b=2, c=5 the half span is 1, so linspace(-1, 1, 5) gives -1, -0.5, 0, 0.5, 1. Here c is
// a count of points.
py::object vspn(kv::Args &a) {
    py::object h = half(a[1]);
    return call(G_vol.value(), call_method(G_np.value(), n_linspace, sub(a[0], h), add(a[0], h), a[2]));
}

// Here c is a step, not a count: a=0, b=2, c=0.5 becomes arange(-1, 1, 0.5), which gives -1, -0.5,
// 0, 0.5 and leaves out the upper end.
py::object vstp(kv::Args &a) {
    py::object h = half(a[1]);
    return call(G_vol.value(), call_method(G_np.value(), n_arange, sub(a[0], h), add(a[0], h), a[2]));
}

const char *const kVolDoc =
    "A sweep: the setting that holds it takes each of its values in turn, one point per value.\n"
    "\n"
    "vol(arg_): arg_ is an iterable of the values (a list, a numpy array, a range) or a callable\n"
    "returning one.  root[\"!dev-gate\"] = vol(np.linspace(-1, 1, 21)) sweeps the gate.  Sweeps nest\n"
    "in the order of their keys in the settings: the sweep set first is the outer one (it steps\n"
    "slowest), the one set last is the innermost (it steps at every point); a key keeps its place\n"
    "when it is set again, and a sweep that refers to another comes after it.  vol + vol is a vol\n"
    "of both value lists, one after the other.";

const char *const kOptDoc =
    "An optimisation parameter: the setting that holds it takes the value the optimiser gives.\n"
    "\n"
    "opt(idx): idx (an int) is its position in the optimiser's parameter vector; optv holds the\n"
    "current value (None until the first step).  Driven by Root.setup_opt and Root.opt_function2;\n"
    "Root.run refuses settings that hold one.";

}  // namespace

void def_markers(py::module_ &m) {
    py::object opt = kv::make_class(m, "opt", py::tuple(), tags("opt"), kOptDoc);
    kv::method(opt, "__init__", {P("self"), P("idx").typed(kv::t_int())}, opt_init);
    // Returns the marker itself and not optv, whereas ret of a vol returns the stored argument.
    kv::method(opt, "ret", {P("self")}, [](kv::Args &a) { return a[0]; });

    py::object vol = kv::make_class(m, "vol", py::tuple(), tags("vol"), kVolDoc);
    kv::method(vol, "__init__", {P("self"), P("arg_")}, vol_init);
    kv::method(vol, "ret", {P("self")}, [](kv::Args &a) { return get_attr(a[0], n_arg); }, "The values, arg, as given.");
    kv::method(vol, "__add__", {P("self"), P("v")}, vol_add, "A vol of this vol's values followed by those of v.");

    kv::def(m, "vlin", {P("a"), P("b"), P("c")}, vlin, "A vol of c evenly spaced values from a to b, both ends included.");
    kv::def(m, "vspn", {P("a"), P("b"), P("c")}, vspn,
            "A vol of c evenly spaced values over the span b centred on a, both ends included.");
    kv::def(m, "vstp", {P("a"), P("b"), P("c")}, vstp, "A vol of the values from a - b/2 in steps of c, below a + b/2.");
}

}  // namespace run_core
