/*
 * Prepares the module before MainWindow gets its methods. body_imports brings in the names of five
 * sibling modules and the common ones; def_main_window then reads QMainWindow from the module and
 * builds the class on it. The imports must therefore run first.
 */
#include "mulgrapher.hpp"

namespace mulgrapher {

void body_imports(py::module_ &m) {
    for (const char *name : {"chart_style", "box_store", "tuner", "charter", "cmd_feed"})
        kv::star_import(m, py::module_::import((std::string("kelvra.Utils.multicharter.") + name).c_str()));
    kv::import_common(m);
}

py::object def_main_window(py::module_ &m) {
    // release() gives up ownership without dropping the reference, so the pointer stays valid for
    // init, which calls this class's __init__ for every new window.
    main_window_base = py::object(m.attr("QMainWindow")).release().ptr();
    return kv::make_class(
        m, "MainWindow", py::make_tuple(py::handle(main_window_base)), py::dict(),
        "The multi-plot window: a grid of panels, one per pair of channels, fed by a queue of commands.\n"
        "\n"
        "MainWindow(_NCol_=3, _min_h_=350, given_colors=...) needs a QApplication whose event loop runs;\n"
        "init_box_store(queue) gives it its queue.  Every 250 ms it takes the commands, pairs of a word\n"
        "and its data: (\"PN\", names) / (\"TN\", names) the point / trace channel names, (\"PD\", values)\n"
        "/ (\"TD\", arrays) one point's values, (\"ROLL\", None) a new roll, (\"PXY\", \"(x,y1;y2)\") /\n"
        "(\"TXY\", ...) the pairs to show.  Without a display, set QT_QPA_PLATFORM=offscreen before Qt\n"
        "is imported.");
}

}  // namespace mulgrapher
