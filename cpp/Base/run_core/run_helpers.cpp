// Small helpers of the run controller's point loops: fresh chunk containers, a silent stand-in for
// the progress bar, flattening of settings groups, popping a value stack, and the record key RK.
#include "run_core.hpp"
#include "tree_api.hpp"

namespace run_core {
namespace {

using kv::P;

Global G_expand_settings("expand_settings");
Name n_items("items"), n_MSET("MSET"), n_v("v"), n_pop("pop"), n_rec_idx("rec_idx"), n_content("content");

// range(n) as a count; n must be an integer (TypeError otherwise, as range raises it).
Py_ssize_t count_of(py::handle n) {
    py::object i = steal(PyNumber_Index(n.ptr()));
    Py_ssize_t c = PyLong_AsSsize_t(i.ptr());
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c;
}

kv::Gen quiet_bar_body(kv::Frame &f) {
    py::object result;
    KV_YIELD_FROM(f.sub, result, f.args[0]);
    co_return py::none();
}

py::object expand_settings_impl(py::handle st, py::handle st_ex) {
    kv::RecursionGuard guard(" in expand_settings");
    // Runs at every point of a sweep: the names are looked up as interned texts.
    py::object it = iterate(call_method(st, n_items));
    while (py::object item = next_item(it)) {
        auto [k, v] = unpack2(item);
        int group = PyObject_IsInstance(v.ptr(), get_attr(G_cm.get(), n_MSET).ptr());
        if (group < 0) throw py::error_already_set();
        if (group)
            tree::expand_settings(get_attr(v, n_v), st_ex);
        else
            set_item(st_ex, k, v);
    }
    return borrow(st_ex);
}

py::object popn(kv::Args &a) {
    py::object len = steal(PyLong_FromSsize_t(length(a[0])));
    if (compare(len, a[1], Py_LT)) kv::raise(PyExc_Exception, "pop - Stack empty");
    py::list out;
    for (Py_ssize_t i = 0, n = count_of(a[1]); i < n; ++i) out.append(call_method(a[0], n_pop));
    check(PyList_Reverse(out.ptr()));
    return out;
}

}  // namespace

py::object tree::expand_settings(py::handle st, py::handle st_ex) {
    return G_expand_settings.call(expand_settings_impl, st, st_ex);
}

void def_run_helpers_head(py::module_ &m) {
    kv::def(m, "empl", {P("l")}, [](kv::Args &a) {
        py::list out;
        for (Py_ssize_t i = 0, n = count_of(a[0]); i < n; ++i) out.append(py::list());
        return out;
    }, "A new list of l new empty lists.");
    kv::def(m, "empd", {P("L")}, [](kv::Args &a) {
        py::dict out;
        for (py::handle x : a[0]) out[x] = py::list();
        return out;
    }, "A new dict mapping each item of L to its own new empty list.");
    kv::def(m, "quiet_bar_replace", {P("a"), P::star("b"), P::kwargs("c")}, [](kv::Args &a) {
        return kv::make_generator(quiet_bar_body, kv::frame(a[0]), "quiet_bar_replace", "quiet_bar_replace",
                                  module_scope.module());
    }, "A silent progress bar: yields the items of a; further arguments are ignored.");
}

void def_expand_settings(py::module_ &m) {
    def_global(m, G_expand_settings, {P("st"), P("st_ex")}, [](kv::Args &a) { return expand_settings_impl(a[0], a[1]); },
               "Store every setting of st into st_ex, settings groups (cm.MSET) flattened; returns st_ex.");
}

void def_run_helpers_tail(py::module_ &m) {
    kv::def(m, "popn", {P("stack"), P("n")}, popn, "The n topmost items of stack, removed from it, in stack order.");

    py::object RK = kv::make_class(m, "RK");
    kv::method(RK, "__init__", {P("self"), P("rec_idx_").def(py::int_(-1)), P("content_").def(py::str(""))},
               [](kv::Args &a) {
                   set_attr(a[0], n_rec_idx, a[1]);
                   set_attr(a[0], n_content, a[2]);
                   return py::none();
               });
    kv::method(RK, "__str__", {P("self")}, [](kv::Args &a) {
        return get_attr(a[0], n_content);  // str() of a channel's key runs at every point
    });
}

}  // namespace run_core
