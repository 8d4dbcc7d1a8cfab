// The matrix file reader: a name row (its first cell matches the module's `names`) opens a block;
// the rows up to the next name row are the block's numbers.
#include "matrix_import.hpp"
#include "support/files.hpp"

#include <utility>
#include <vector>

namespace matrix_import {
namespace {

using kv::P;

Global G_np{"np"}, G_csv{"csv"}, G_names{"names"}, G_digest{"digest"};
kv::Imported builtins{"builtins"};
kv::Name n_array("array"), n_reader("reader"), n_match("match"), n_open("open");

// float(cell), or null when that conversion raises ValueError (the cell is not a number).
py::object number_or_null(py::handle cell) {
    PyObject *f = PyUnicode_CheckExact(cell.ptr())
                      ? PyFloat_FromString(cell.ptr())
                      : PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), cell.ptr());
    if (f) return py::reinterpret_steal<py::object>(f);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object digest(py::handle rows) {
    py::list lines;
    for (py::handle row : rows) {
        py::list line;
        for (py::handle cell : row) {
            py::object v = number_or_null(cell);
            if (v) line.append(v);
        }
        if (py::len(line) > 0) lines.append(line);
    }
    if (py::len(lines) == 1) {
        py::list only = lines[0];
        if (py::len(only) == 1) return only[0];
        return kv::call_method(G_np.get(), n_array, only);
    }
    return kv::call_method(G_np.get(), n_array, lines);
}

py::object load_mtx_csv(py::handle fn) {
    // The whole file is read into rows before any block is converted.
    py::list lines = kv::with_closing(kv::call_method(builtins.get(), n_open, fn), [](py::object &f) {
        return kv::as_list(kv::call_method(G_csv.get(), n_reader, f));
    });

    std::vector<std::pair<Py_ssize_t, py::object>> kwds;
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(lines));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = lines[i];
        if (py::len(row) == 0) continue;
        py::object first = kv::get_item(row, py::int_(0));
        // `names` is looked up on every test, so a replaced pattern takes effect at once.
        if (kv::truth(kv::call_method(G_names.get(), n_match, first))) kwds.emplace_back(i, first);
    }

    py::dict res;
    for (size_t idx = 0; idx < kwds.size(); ++idx) {
        Py_ssize_t start = kwds[idx].first + 1;
        Py_ssize_t stop = idx + 1 < kwds.size() ? kwds[idx + 1].first : n;
        py::object rows = kv::steal(PyList_GetSlice(lines.ptr(), start, stop));
        kv::set_item(res, kwds[idx].second, G_digest.call(digest, rows));
    }
    return res;
}

}  // namespace

void def_reader(py::module_ &m) {
    kv::def(m, "load_mtx_csv", {P("fn")}, [](kv::Args &a) { return load_mtx_csv(a[0]); });
    kv::def_global(m, G_digest, {P("_lines_")}, [](kv::Args &a) { return digest(a[0]); });
}

}  // namespace matrix_import
