// Checks before a run makes anything.  A mistake in the settings (a sweep without values, a DELAY
// written as text) would otherwise surface as a raw error of the writing of the sweep values or of
// the first point's wait, after the run directory was made.
#include "run_checks.hpp"

#include "wire/short_text.hpp"

#include <cmath>

namespace run_core {
namespace {

kv::Imported numbers{"numbers"};
Name n_run_files("__run_files__"), n_DELAY("DELAY"), n_CHUNK_SIZE("CHUNK_SIZE"), n_get_iter("get_iter"),
    n_items("items"), n_Real("Real"), n_module("__module__"), n_qualname("__qualname__");

// The run attributes whose values are numbers.
Name *const kNumbers[] = {&n_DELAY, &n_CHUNK_SIZE};

const char *const kNothingMade = ". The run made nothing.";

// The longest wait time.sleep takes (its nanoseconds must fit in 64 bits), rounded down.
constexpr double kLongestWait = 9e9;

// "DELAY in the RUN section of "settings/30-run.json"" when that file's RUN section gave the value
// the controller holds now, else "root.DELAY".
py::object where(py::handle self, const char *name, py::handle value) {
    py::object files = attr_opt(self, n_run_files);
    if (files && PyDict_Check(files.ptr())) {
        PyObject *rec = PyDict_GetItemString(files.ptr(), name);
        if (rec && PyTuple_Check(rec) && PyTuple_GET_SIZE(rec) == 2 && PyTuple_GET_ITEM(rec, 1) == value.ptr())
            return format("{} in the RUN section of \"{}\"", text(name), borrow(PyTuple_GET_ITEM(rec, 0)));
    }
    return format("root.{}", text(name));
}

// repr(value), cut after 80 characters
py::object short_repr(py::handle value) { return wire::short_repr(value, 80); }

// "'0.01' (type str)", "array(0.5) (type numpy.ndarray)"
py::object shown(py::handle value) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    py::object module = attr_opt(type, n_module);
    py::object name = get_attr(type, n_qualname);
    if (module && PyUnicode_Check(module.ptr()) && !eq(module, text("builtins")))
        name = format("{}.{}", module, name);
    return format("{} (type {})", short_repr(value), name);
}

// "; write 0.01 without the quotes" for a text that reads as a number, else "".
py::object unquoted_hint(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return text("");
    PyObject *f = PyFloat_FromString(value.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return text("");
    }
    Py_DECREF(f);
    return format("; write {} without the quotes", steal(PyObject_Str(value.ptr())));
}

// isinstance(value, numbers.Real): int, float, bool, the numpy integers and floats, Fraction
bool is_real(py::handle value) {
    int real = PyObject_IsInstance(value.ptr(), get_attr(numbers.get(), n_Real).ptr());
    check(real);
    return real != 0;
}

[[noreturn]] void refuse(PyObject *type, const py::object &message) { kv::raise(type, message); }

// DELAY: the loop waits DELAY seconds when DELAY != 0, so a value equal to 0 is never used; any
// other must be a real number (an integer, a float, a numpy number: see PointLoop::measure) from 0
// to the longest wait time.sleep takes.
void check_delay(py::handle self) {
    py::object value = get_attr(self, n_DELAY);
    const char *what = "the seconds to wait after each point's settings";
    int nonzero = -1;
    {
        PyObject *cmp = PyObject_RichCompare(value.ptr(), steal(PyLong_FromLong(0)).ptr(), Py_NE);
        if (cmp) {
            nonzero = PyObject_IsTrue(cmp);
            Py_DECREF(cmp);
        }
        if (nonzero < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    if (nonzero == 0) return;
    double seconds = 0;
    bool number = false;
    if (nonzero > 0) {
        PyObject *n = nullptr;
        if (PyIndex_Check(value.ptr()))
            n = PyNumber_Index(value.ptr());  // an integer, the way time.sleep takes one
        else if (PyFloat_Check(value.ptr()) || is_real(value))
            n = PyNumber_Float(value.ptr());
        if (n) {
            seconds = PyFloat_Check(n) ? PyFloat_AS_DOUBLE(n) : PyLong_AsDouble(n);
            Py_DECREF(n);
            number = true;
        }
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // a number too large for a double
                number = true;
                seconds = HUGE_VAL;
            }
            PyErr_Clear();
        }
    }
    if (!number)
        refuse(PyExc_TypeError, format("{} is {}: {} must be a number (an int or a float), 0 or more{}{}",
                                       where(self, "DELAY", value), shown(value), text(what),
                                       unquoted_hint(value), text(kNothingMade)));
    if (!(seconds >= 0 && seconds <= kLongestWait))
        refuse(PyExc_ValueError, format("{} is {}: {} must be a finite number from 0 to 9e9 (about 285 years){}",
                                        where(self, "DELAY", value), shown(value), text(what), text(kNothingMade)));
}

// CHUNK_SIZE: the batched loops close a batch when its number of points is >= CHUNK_SIZE, so that
// comparison must give a truth value (an int, a float, a numpy number, a Decimal all do).
void check_chunk_size(py::handle self) {
    py::object value = get_attr(self, n_CHUNK_SIZE);
    PyObject *cmp = PyObject_RichCompare(steal(PyLong_FromLong(1)).ptr(), value.ptr(), Py_GE);
    int truth_value = cmp ? PyObject_IsTrue(cmp) : -1;
    Py_XDECREF(cmp);
    if (truth_value >= 0) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    refuse(PyExc_TypeError,
           format("{} is {}: the points per batch of the batched loops (run(mode=\"A\")) must be a number "
                  "(an int){}{}",
                  where(self, "CHUNK_SIZE", value), shown(value), unquoted_hint(value), text(kNothingMade)));
}

void check_sweeps(py::handle vols) {
    py::object get_iter = get_attr(G_cm.value(), n_get_iter);
    py::object it = iterate(call_method(vols, n_items));
    while (py::object item = next_item(it)) {
        auto [name, spec] = unpack2(item);
        if (length(call(get_iter, spec)) > 0) continue;
        refuse(PyExc_ValueError,
               format("the sweep \"{}\" has no values (vol({})): a sweep takes one point per value, so it needs at "
                      "least one{}",
                      name, short_repr(spec), text(kNothingMade)));
    }
}

}  // namespace

void note_run_file(py::handle self, py::handle doc, py::handle file) {
    if (!PyDict_Check(doc.ptr())) return;
    PyObject *run = PyDict_GetItemWithError(doc.ptr(), text("RUN").ptr());
    if (!run && PyErr_Occurred()) throw py::error_already_set();
    if (!run || !PyDict_Check(run)) return;
    py::object files;
    for (Name *name : kNumbers) {
        PyObject *value = PyDict_GetItemWithError(run, name->ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // only when this load set it (a document skipped by CONNECT sets nothing)
        py::object now = attr_opt(self, *name);
        if (!now || now.ptr() != value) continue;
        if (!files) {
            files = attr_opt(self, n_run_files);
            if (!files || !PyDict_Check(files.ptr())) {
                files = py::dict();
                set_attr(self, n_run_files, files);
            }
        }
        set_item(files, borrow(name->ptr()), py::make_tuple(borrow(file), borrow(value)));
    }
}

void check_before_run(py::handle self, py::handle vols) {
    check_delay(self);
    check_chunk_size(self);
    check_sweeps(vols);
}

}  // namespace run_core
