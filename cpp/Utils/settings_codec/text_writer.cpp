// The settings text writer: the boolean table DBOOL, one writer per kind of value, the dispatch
// table DFUNC and `dumps`.
//
// Each writer works the way the module's tables say: `dumps` looks up DFUNC by the value's exact
// type, and the container writers call the module's `dumps` for every element.  While those tables
// are still the module's own, the whole value is written in one native pass (native_text.cpp) with
// the same result; a replaced table entry or a replaced `dumps` takes the step-by-step route below.
#include "settings_codec.hpp"

#include <cmath>
#include <vector>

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
    py::str join() const {
        return py::reinterpret_steal<py::str>(kv::steal(PyUnicode_Join(kv::text("").ptr(), parts_.ptr())).release());
    }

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
py::object table_dumps(py::handle target, py::handle idt) {
    py::handle t = reinterpret_cast<PyObject *>(Py_TYPE(target.ptr()));
    py::object dfunc = G_DFUNC.value();
    KV_ASSERT(kv::contains(dfunc, t), kv::format("cant dump {} object", t));
    py::object writer = kv::get_item(dfunc, t);
    return kv::call(writer, target, idt);
}

py::object step_list(py::handle target, py::handle idt) {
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
        s.add(kv::call(G_dumps.get(), e, idt1));
        if (i + 1 < lt) s.add(",");
        if (multi) s.add("\n");
        ++i;
    }
    if (multi) s.add(tabs(idt));
    s.add("]");
    return s.join();
}

py::object step_dict(py::handle target, py::handle idt) {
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
        s.add(kv::call(G_dumps.get(), kv::get_item(target, k), idt1));
        s.add(i + 1 < lt ? ",\n" : "\n");
        ++i;
    }
    s.add(tabs(idt));
    s.add("}");
    return s.join();
}

// ---------------------------------------------------------------- the module's writers

py::object dumpNone(kv::Args &) { return py::str("null"); }

py::object dumpBool(kv::Args &a) { return kv::get_item(G_DBOOL.get(), a[0]); }

py::object dumpInt(kv::Args &a) { return kv::steal(PyObject_Str(a[0].ptr())); }

py::object dumpFloat(kv::Args &a) {
    // Reals that are not finite are written as the JSON reader's NaN, Infinity and -Infinity,
    // so that `read` gives them back.
    if (PyFloat_Check(a[0].ptr())) {
        double v = PyFloat_AS_DOUBLE(a[0].ptr());
        if (std::isnan(v)) return py::str("NaN");
        if (std::isinf(v)) return py::str(v > 0 ? "Infinity" : "-Infinity");
    }
    return kv::steal(PyObject_Str(a[0].ptr()));
}

py::object dumpString(kv::Args &a) {
    if (PyUnicode_CheckExact(a[0].ptr())) return quoted(a[0]);
    py::str text = py::str(kv::steal(PyObject_Format(a[0].ptr(), nullptr)));
    return quoted(text);
}

py::object dumpList(kv::Args &a) {
    Py_ssize_t d;
    if (PyList_CheckExact(a[0].ptr()) && native_depth(a[1], d) && native_writer_ok()) return native_dumps(a[0], d);
    return step_list(a[0], a[1]);
}

py::object dumpDict(kv::Args &a) {
    Py_ssize_t d;
    if (PyDict_CheckExact(a[0].ptr()) && native_depth(a[1], d) && native_writer_ok()) return native_dumps(a[0], d);
    return step_dict(a[0], a[1]);
}

py::object dumps(kv::Args &a) {
    Py_ssize_t d;
    if (native_depth(a[1], d) && native_writer_ok()) return native_dumps(a[0], d);
    return table_dumps(a[0], a[1]);
}

}  // namespace

void def_writers(py::module_ &m) {
    WriterTables &tables = writer_tables();

    py::dict dbool;
    py::str true_text("true"), false_text("false");
    dbool[py::bool_(true)] = true_text;
    dbool[py::bool_(false)] = false_text;
    m.attr("DBOOL") = dbool;
    G_DBOOL.bind(dbool);
    tables.true_text = py::object(true_text).release().ptr();
    tables.false_text = py::object(false_text).release().ptr();

    std::vector<P> target_idt = {P("target"), P("idt")};
    py::object writers[7] = {kv::def(m, "dumpNone", target_idt, dumpNone),
                             kv::def(m, "dumpBool", target_idt, dumpBool),
                             kv::def(m, "dumpInt", target_idt, dumpInt),
                             kv::def(m, "dumpFloat", target_idt, dumpFloat),
                             kv::def(m, "dumpString", target_idt, dumpString),
                             kv::def(m, "dumpList", target_idt, dumpList),
                             kv::def(m, "dumpDict", target_idt, dumpDict)};

    PyObject *types[7] = {reinterpret_cast<PyObject *>(Py_TYPE(Py_None)),
                          reinterpret_cast<PyObject *>(&PyBool_Type),
                          reinterpret_cast<PyObject *>(&PyLong_Type),
                          reinterpret_cast<PyObject *>(&PyFloat_Type),
                          reinterpret_cast<PyObject *>(&PyUnicode_Type),
                          reinterpret_cast<PyObject *>(&PyList_Type),
                          reinterpret_cast<PyObject *>(&PyDict_Type)};
    py::dict dfunc;
    for (int i = 0; i < 7; ++i) {
        dfunc[py::handle(types[i])] = writers[i];
        tables.types[i] = Py_NewRef(types[i]);
        tables.writers[i] = py::object(writers[i]).release().ptr();
    }
    m.attr("DFUNC") = dfunc;
    G_DFUNC.bind(dfunc);

    kv::def_global(m, G_dumps, {P("target"), P("idt").def(py::int_(0))}, dumps);
}

}  // namespace settings_codec
