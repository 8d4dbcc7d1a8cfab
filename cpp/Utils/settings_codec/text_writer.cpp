// The settings text writer: the boolean table DBOOL, one writer per kind of value, the dispatch
// table DFUNC and `dumps`.
//
// Each writer works the way the module's tables say: `dumps` looks up DFUNC by the value's exact
// type, and the container writers call the module's `dumps` for every element.  While those tables
// are still the module's own, the whole value is written in one native pass (native_text.cpp) with
// the same result; a replaced table entry or a replaced `dumps` takes the step-by-step route below.
#include "settings_codec.hpp"

#include <cmath>

namespace settings_codec {
namespace {

using kv::P;

// An exact integer depth that the native writer can use.
bool native_depth(py::handle idt, Py_ssize_t &out) {
    if (!PyLong_CheckExact(idt.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idt.ptr(), &overflow);
    if (overflow || v > (1LL << 40) || v < -(1LL << 40)) return false;
    out = static_cast<Py_ssize_t>(v);
    return true;
}

// The text a writer builds piece by piece (`s += piece`), joined once at the end.
class Pieces {
  public:
    void add(py::handle piece) {
        if (!PyUnicode_Check(piece.ptr())) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(piece.ptr())->tp_name);
            throw py::error_already_set();
        }
        parts_.append(piece);
    }
    void add(const char *text) { parts_.append(py::str(text)); }
    py::str join() const { return py::str("").attr("join")(parts_); }

  private:
    py::list parts_;
};

py::object tabs(py::handle n) {
    return kv::steal(PyNumber_Multiply(py::str("\t").ptr(), n.ptr()));
}

py::object plus_one(py::handle n) {
    return kv::steal(PyNumber_Add(n.ptr(), py::int_(1).ptr()));
}

bool is_container(py::handle e) {
    PyTypeObject *tp = Py_TYPE(e.ptr());
    return tp == &PyList_Type || tp == &PyDict_Type;
}

// `dumps` through the module's tables: DFUNC at the exact type of `target`.
py::object table_dumps(py::module_ &m, py::handle target, py::handle idt) {
    py::handle t = reinterpret_cast<PyObject *>(Py_TYPE(target.ptr()));
    py::object dfunc = m.attr("DFUNC");
    KV_ASSERT(kv::contains(dfunc, t), kv::format("cant dump {} object", t));
    py::object writer = dfunc[t];
    return writer(target, idt);
}

py::object step_list(py::module_ &m, py::handle target, py::handle idt) {
    kv::RecursionGuard depth(" while writing settings text");
    Pieces s;
    s.add("[");
    Py_ssize_t lt = py::len(target);
    bool multi = false;
    for (py::handle e : target) {
        if (is_container(e)) {
            multi = true;
            break;
        }
    }
    py::object idt1 = plus_one(idt);
    Py_ssize_t i = 0;
    for (py::handle e : target) {
        if (i == 0 && multi) s.add("\n");
        if (multi) s.add(tabs(idt1));
        s.add(m.attr("dumps")(e, idt1));
        if (i + 1 < lt) s.add(",");
        if (multi) s.add("\n");
        ++i;
    }
    if (multi) s.add(tabs(idt));
    s.add("]");
    return s.join();
}

py::object step_dict(py::module_ &m, py::handle target, py::handle idt) {
    kv::RecursionGuard depth(" while writing settings text");
    Pieces s;
    s.add("{\n");
    Py_ssize_t lt = py::len(target);
    py::object idt1 = plus_one(idt);
    Py_ssize_t i = 0;
    for (py::handle k : target) {
        py::str key = PyUnicode_CheckExact(k.ptr()) ? py::reinterpret_borrow<py::str>(k) : refuse_key_or_format(k);
        s.add(tabs(idt1));
        s.add(quoted(key) + py::str(":"));
        s.add(m.attr("dumps")(target[k], idt1));
        s.add(i + 1 < lt ? ",\n" : "\n");
        ++i;
    }
    s.add(tabs(idt));
    s.add("}");
    return s.join();
}

}  // namespace

void def_writers(py::module_ &m) {
    WriterTables &tables = writer_tables();

    py::dict dbool;
    py::str true_text("true"), false_text("false");
    dbool[py::bool_(true)] = true_text;
    dbool[py::bool_(false)] = false_text;
    m.attr("DBOOL") = dbool;
    tables.DBOOL.bind(dbool);
    tables.true_text = py::object(true_text).release().ptr();
    tables.false_text = py::object(false_text).release().ptr();

    py::object dump_none = kv::def(m, "dumpNone", {P("target"), P("idt")},
                                   [](kv::Args &) -> py::object { return py::str("null"); });
    py::object dump_bool = kv::def(m, "dumpBool", {P("target"), P("idt")}, [m](kv::Args &a) mutable -> py::object {
        return m.attr("DBOOL")[a[0]];
    });
    py::object dump_int = kv::def(m, "dumpInt", {P("target"), P("idt")}, [](kv::Args &a) -> py::object {
        return kv::steal(PyObject_Str(a[0].ptr()));
    });
    py::object dump_float = kv::def(m, "dumpFloat", {P("target"), P("idt")}, [](kv::Args &a) -> py::object {
        // Reals that are not finite are written as the JSON reader's NaN, Infinity and -Infinity,
        // so that `read` gives them back.
        if (PyFloat_Check(a[0].ptr())) {
            double v = PyFloat_AS_DOUBLE(a[0].ptr());
            if (std::isnan(v)) return py::str("NaN");
            if (std::isinf(v)) return py::str(v > 0 ? "Infinity" : "-Infinity");
        }
        return kv::steal(PyObject_Str(a[0].ptr()));
    });
    py::object dump_string = kv::def(m, "dumpString", {P("target"), P("idt")}, [](kv::Args &a) -> py::object {
        if (PyUnicode_CheckExact(a[0].ptr())) return quoted(a[0]);
        py::str text = py::str(kv::steal(PyObject_Format(a[0].ptr(), nullptr)));
        return quoted(text);
    });
    py::object dump_list = kv::def(m, "dumpList", {P("target"), P("idt")}, [m](kv::Args &a) mutable -> py::object {
        Py_ssize_t d;
        if (PyList_CheckExact(a[0].ptr()) && native_depth(a[1], d) && native_writer_ok())
            return native_dumps(a[0], d);
        return step_list(m, a[0], a[1]);
    });
    py::object dump_dict = kv::def(m, "dumpDict", {P("target"), P("idt")}, [m](kv::Args &a) mutable -> py::object {
        Py_ssize_t d;
        if (PyDict_CheckExact(a[0].ptr()) && native_depth(a[1], d) && native_writer_ok())
            return native_dumps(a[0], d);
        return step_dict(m, a[0], a[1]);
    });

    PyObject *types[7] = {reinterpret_cast<PyObject *>(Py_TYPE(Py_None)),
                          reinterpret_cast<PyObject *>(&PyBool_Type),
                          reinterpret_cast<PyObject *>(&PyLong_Type),
                          reinterpret_cast<PyObject *>(&PyFloat_Type),
                          reinterpret_cast<PyObject *>(&PyUnicode_Type),
                          reinterpret_cast<PyObject *>(&PyList_Type),
                          reinterpret_cast<PyObject *>(&PyDict_Type)};
    py::object writers[7] = {dump_none, dump_bool, dump_int, dump_float, dump_string, dump_list, dump_dict};
    py::dict dfunc;
    for (int i = 0; i < 7; ++i) {
        dfunc[py::handle(types[i])] = writers[i];
        tables.types[i] = Py_NewRef(types[i]);
        tables.writers[i] = py::object(writers[i]).release().ptr();
    }
    m.attr("DFUNC") = dfunc;
    tables.DFUNC.bind(dfunc);

    py::object dumps = kv::def(m, "dumps", {P("target"), P("idt").def(py::int_(0))},
                               [m](kv::Args &a) mutable -> py::object {
                                   Py_ssize_t d;
                                   if (native_depth(a[1], d) && native_writer_ok()) return native_dumps(a[0], d);
                                   return table_dumps(m, a[0], a[1]);
                               });
    tables.dumps.bind(dumps);
}

}  // namespace settings_codec
