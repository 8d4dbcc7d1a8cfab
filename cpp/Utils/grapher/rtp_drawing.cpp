// Drawing: the seven curves of the plot get the layers of the shown snapshot's current pair.
#include "grapher.hpp"

namespace grapher {

namespace {

// Both methods work through the curves in `plots`, keyed by layer number from 6 down to 0.
// updatePlot takes the snapshot that `snp` picks for the current mode and asks its getData for
// each layer, while clear_plot touches no snapshot.
kv::Name n_setData("setData"), n_getData("getData");

py::object clear_plot(kv::Args &a) {
    py::object plots = kv::get_attr(a[0], n_plots);
    for (int i = 6; i >= 0; --i) kv::call_method(kv::get_item(plots, py::int_(i)), n_setData, py::list(), py::list());
    return py::none();
}

py::object updatePlot(kv::Args &a) {
    py::object W = kv::call_method(a[0], n_snp);
    // `snp` returns None for an unknown mode; this is checked before f, so it fails even when no
    // redraw is asked for.
    KV_ASSERT(!W.is_none(), "Internal Error");
    if (!kv::truth(a[1])) return py::none();
    py::object plots = kv::get_attr(a[0], n_plots);
    for (int i = 6; i >= 0; --i) {
        py::int_ layer(i);
        auto [dx, dy] = kv::unpack2(kv::call_method(W, n_getData, layer));
        if (dx.is_none() || dy.is_none()) continue;
        // x and y must be equally long, so both are cut to the shorter: lengths 5 and 3 give n =
        // 3.
        Py_ssize_t n = std::min(kv::length(dx), kv::length(dy));
        py::object x = kv::steal(PySequence_GetSlice(dx.ptr(), 0, n));
        py::object y = kv::steal(PySequence_GetSlice(dy.ptr(), 0, n));
        kv::call_method(kv::get_item(plots, layer), n_setData, x, y);
    }
    return py::none();
}

}  // namespace

void def_rtp_drawing(py::handle cls) {
    kv::method(cls, "clear_plot", {P("self")}, clear_plot, "Empty the seven curves; the snapshots keep their data.");
    kv::method(cls, "updatePlot", {P("self"), P("f")}, updatePlot,
               "When f is true, redraw the seven curves from the shown snapshot (layers oldest first).");
}

}  // namespace grapher
