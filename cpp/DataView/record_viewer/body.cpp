// Module body: the import sequence, the shared constants (style text, key codes, fonts and the
// display-weight table), and the helpers every part of the browser uses.
#include "record_viewer.hpp"

#include "support/display.hpp"

namespace record_viewer {

namespace {

// Prepares the Python module in two steps: body_imports binds the libraries as module attributes,
// then def_constants builds fonts and the display table from the QtGui bound there, so that order
// is required. The remaining helpers turn C++ callables into Python functions and methods, or
// connect Qt signals to an owner's methods without keeping the owner alive.
kv::Name n_qualname{"__qualname__"}, n_module{"__module__"}, n_ref{"ref"};
kv::Imported weakref{"weakref"};

// Adapts a body that returns nothing to the callable the binding layer expects, which must return
// an object: Python sees None. An exception thrown by the body passes through unchanged.
kv::Impl returning_none(Body body) {
    return [body = std::move(body)](kv::Args &a) -> py::object {
        body(a);
        return py::none();
    };
}

// The import makes the Qt application (pyqtgraph's example application makes one), which ends the
// process when Qt finds no display (support/display.hpp): the import raises instead.
void require_display() {
    std::string missing = kv::missing_display();
    if (!missing.empty())
        kv::raise(PyExc_ImportError,
                  "kelvra.DataView.record_viewer opens windows, and there is " + missing +
                      ": Qt would end the process. Run it under a display, or without one with "
                      "QT_QPA_PLATFORM=offscreen (nothing is shown then).");
}

}  // namespace

py::object def_annotated(py::module_ &m, const char *name, std::vector<P> params, py::dict annotations, kv::Impl impl,
                         const char *doc) {
    // The plain name serves as the qualified name too, since the function sits at module level; a
    // null doc becomes an empty docstring.
    kv::FunctionSpec spec{name, name, doc ? doc : "", std::move(params), annotations};
    py::object f = kv::make_function(m, std::move(spec), std::move(impl));
    m.attr(name) = f;
    return f;
}

py::object void_method(py::handle cls, const char *name, std::vector<P> params, Body body, const char *doc,
                       py::dict annotations) {
    // The qualified name is built from the class, so "__init__" on LogBrowser becomes
    // "LogBrowser.__init__", and the module comes from the class's own __module__. The class must
    // therefore carry both attributes before methods are added.
    std::string qual = kv::message_text(kv::get_attr(cls, n_qualname)) + "." + name;
    kv::FunctionSpec spec{name, qual, doc ? doc : "", std::move(params), annotations};
    py::object f = kv::make_function(kv::get_attr(cls, n_module), std::move(spec), returning_none(std::move(body)));
    cls.attr(name) = f;
    return f;
}

py::object self_method(py::handle cls, const char *name, void (*fn)(const py::object &self), const char *doc) {
    return void_method(cls, name, {P("self")}, [fn](kv::Args &a) { fn(a[0]); }, doc);
}

py::object guarded(py::handle owner, kv::Name &name, int forward) {
    // Only a weak reference goes into the callback, so a signal connection does not keep the owner
    // alive. Once the owner is gone the call returns None and does nothing.
    py::object ref = kv::call_method(weakref.get(), n_ref, owner);
    // The callback keeps the address of the name, not a copy, so pass a Name that outlives the
    // connection, such as one at namespace scope.
    kv::Name *attr = &name;
    std::string fname = std::string("_guarded_") + name.c_str();
    kv::FunctionSpec spec{fname, fname, "", {P::star("args")}, py::object()};
    return kv::make_function(module_scope.module(), std::move(spec), kv::slot([ref, attr, forward](kv::Args &a) -> py::object {
        py::object self = kv::call(ref);
        if (self.is_none()) return py::none();
        py::tuple given = a.tuple(0);
        // Surplus signal arguments are dropped and missing ones are not invented: with forward 1,
        // two given arguments become one, and none stays none.
        size_t n = std::min<size_t>(static_cast<size_t>(forward), py::len(given));
        py::tuple args(n);
        for (size_t i = 0; i < n; ++i) args[i] = given[i];
        // The method is looked up by name at each call, so a method replaced on the owner after
        // connecting is the one that runs.
        return kv::get_attr(self, *attr)(*args);
    }));
}

void connect_guarded(py::handle sender, kv::Name &signal, py::handle owner, kv::Name &name, int forward) {
    kv::call_method(kv::get_attr(sender, signal), n_connect, guarded(owner, name, forward));
}

void body_imports(py::module_ &m) {
    kv::import_common(m);
    kv::import_reloaded(m, "h5_store", "kelvra.Utils.h5_store");
    // This must stay ahead of the star import of ExampleApp below, which creates the Qt
    // application.
    require_display();
    m.attr("QApplication") = py::module_::import("PyQt5.QtWidgets").attr("QApplication");
    m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
    m.attr("QtGui") = py::module_::import("PyQt5.QtGui");
    m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
    m.attr("Qt") = py::module_::import("PyQt5.Qt").attr("Qt");
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("os") = py::module_::import("os");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pg") = py::module_::import("pyqtgraph");
    // The result is dropped on purpose: importing the submodule makes it reachable as an attribute
    // of pyqtgraph, which is how build_window gets ConsoleWidget.
    py::module_::import("pyqtgraph.console");
    m.attr("pyqtgraph") = py::module_::import("pyqtgraph");
    kv::star_import(m, py::module_::import("pyqtgraph.examples.ExampleApp"));
    // Names bound after the star import win over any equal name it brings in; those bound before
    // it could be replaced.
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("time") = py::module_::import("time");

    py::object version = m.attr("QtCore").attr("qVersion")();
    // The versions are compared as text: "5.15.2" sorts after "5." and picks the qt5agg backend,
    // while "4.8.7" sorts before it and picks qt4agg.
    const char *backend = kv::compare_truth(version, py::str("5."), Py_GE) ? "matplotlib.backends.backend_qt5agg"
                                                                          : "matplotlib.backends.backend_qt4agg";
    py::module_ agg = py::module_::import(backend);
    m.attr("FigureCanvas") = agg.attr("FigureCanvas");
    m.attr("NavigationToolbar") = agg.attr("NavigationToolbar2QT");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
}

void def_constants(py::module_ &m) {
    m.attr("style") = py::str(
        "\nQWidget {\n    font: medium Ubuntu;\n    background-color: #071527;\n    font-size: 16px;\n"
        "    color:#FFFFFF; \n} \n");
    m.attr("theEnterKey") = py::int_(16777220);
    m.attr("leftKey") = py::int_(16777234);
    m.attr("rightKey") = py::int_(16777236);

    py::object QFont = m.attr("QtGui").attr("QFont");
    py::object family = py::str("Ubuntu");
    m.attr("FontVisible") = QFont(family, 10);
    m.attr("FontNormal") = QFont(family, 12);
    m.attr("FontValuable") = QFont(family, 13, py::arg("italic") = true);
    m.attr("FontImportant") = QFont(family, 14, py::arg("italic") = true);
    // The bold flag is set on the stored font object itself, before the table below takes its
    // reference.
    m.attr("FontImportant").attr("setBold")(true);

    struct Row { int weight; const char *font; const char *colour; };
    static const Row rows[] = {{0, "FontImportant", "#FF0000"}, {1, "FontValuable", "#002FAF"}, {2, "FontNormal", "#000000"}};
    py::dict choices;
    // Fonts are fetched by attribute name, so they must already be set on the module. Weight 0,
    // for example, maps to the two-item list of FontImportant and the colour #FF0000.
    for (const Row &r : rows) {
        py::list row;
        row.append(m.attr(r.font));
        row.append(m.attr("QtGui").attr("QColor")(r.colour));
        choices[py::int_(r.weight)] = row;
    }
    m.attr("DispChoices") = choices;
}

}  // namespace record_viewer
