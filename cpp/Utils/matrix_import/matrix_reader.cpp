// The matrix file reader: a name row (its first cell matches the module's `names`) opens a block;
// the rows up to the next name row are the block's numbers.
#include "matrix_import.hpp"
#include "support/files.hpp"

#include <utility>
#include <vector>

namespace matrix_import {
namespace {

using kv::P;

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

py::object digest(py::module_ &m, py::handle rows) {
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
        return m.attr("np").attr("array")(only);
    }
    return m.attr("np").attr("array")(lines);
}

py::object load_mtx_csv(py::module_ &m, py::handle fn) {
    // The whole file is read into rows before any block is converted.
    py::list lines = kv::with_closing(py::module_::import("builtins").attr("open")(fn),
                                      [&](py::object &f) { return py::list(m.attr("csv").attr("reader")(f)); });

    std::vector<std::pair<Py_ssize_t, py::object>> kwds;
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(lines));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = lines[i];
        if (py::len(row) == 0) continue;
        py::object first = row[py::int_(0)];
        // `names` is looked up on every test, so a replaced pattern takes effect at once.
        int hit = PyObject_IsTrue(py::object(m.attr("names").attr("match")(first)).ptr());
        if (hit < 0) throw py::error_already_set();
        if (hit) kwds.emplace_back(i, first);
    }

    py::dict res;
    for (size_t idx = 0; idx < kwds.size(); ++idx) {
        Py_ssize_t start = kwds[idx].first + 1;
        Py_ssize_t stop = idx + 1 < kwds.size() ? kwds[idx + 1].first : n;
        py::object rows = py::reinterpret_steal<py::object>(PyList_GetSlice(lines.ptr(), start, stop));
        if (!rows) throw py::error_already_set();
        res[kwds[idx].second] = m.attr("digest")(rows);
    }
    return res;
}

}  // namespace

void def_reader(py::module_ &m) {
    kv::def(m, "load_mtx_csv", {P("fn")}, [m](kv::Args &a) mutable { return load_mtx_csv(m, a[0]); });
    kv::def(m, "digest", {P("_lines_")}, [m](kv::Args &a) mutable { return digest(m, a[0]); });
}

}  // namespace matrix_import
