// The one-pass settings text writer, and the escaping of texts.
//
// It produces exactly what the module's writers produce through DFUNC (null, true/false, str of
// integers and reals, NaN/Infinity/-Infinity, texts between double quotes, the list and dictionary
// layouts with tab indentation), building UTF-8 in one buffer.  It is used only while
// native_writer_ok() says the module's tables are still the module body's own.
#include "settings_codec.hpp"

#include <charconv>
#include <cmath>

namespace settings_codec {

WriterTables &writer_tables() {
    static WriterTables tables;  // filled once by the module body; its references are never dropped
    return tables;
}

namespace {

PyObject *lookup(PyObject *dict, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Bytes that stand for themselves inside a JSON string: all but '"', '\\' and the control characters.
struct PlainTable {
    bool plain[128];
    PlainTable() {
        for (int c = 0; c < 128; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    }
};
const PlainTable plain_table;

void append_escape(std::string &out, Py_UCS4 c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: {
            static const char hex[] = "0123456789abcdef";
            char buf[6] = {'\\', 'u', hex[(c >> 12) & 0xF], hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF], hex[c & 0xF]};
            out.append(buf, 6);
        }
    }
}

class TextBuilder {
  public:
    std::string out;

    // Types are compared exactly, as DFUNC is keyed by exact type, so a subclass of int or dict is
    // refused rather than written as its base. Only the containers use idt, the depth of their
    // closing line.
    void value(PyObject *o, Py_ssize_t idt) {
        PyTypeObject *tp = Py_TYPE(o);
        if (o == Py_None) {
            out += "null";
        } else if (tp == &PyBool_Type) {
            out += (o == Py_True) ? "true" : "false";
        } else if (tp == &PyLong_Type) {
            integer(o);
        } else if (tp == &PyFloat_Type) {
            real(PyFloat_AS_DOUBLE(o));
        } else if (tp == &PyUnicode_Type) {
            out += '"';
            append_escaped(out, o);
            out += '"';
        } else if (tp == &PyList_Type) {
            list(o, idt);
        } else if (tp == &PyDict_Type) {
            dict(o, idt);
        } else {
            refuse_type(reinterpret_cast<PyObject *>(tp));
        }
    }

  private:
    // A depth of zero or less writes nothing, just as multiplying a text by such a number does in
    // the step-by-step route.
    void tabs(Py_ssize_t n) {
        if (n > 0) out.append(static_cast<size_t>(n), '\t');
    }

    void integer(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion fits
            // and its error code need not be read.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
            return;
        }
        // Integers beyond 64 bits go through the interpreter's own str, which can itself fail.
        py::object text = kv::steal(PyObject_Str(o));
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        out.append(s, static_cast<size_t>(n));
    }

    // NaN and the infinities need their own branches because the interpreter's texts for them, nan
    // and inf, are not accepted by the JSON reader.
    void real(double v) {
        if (std::isnan(v)) {
            out += "NaN";
        } else if (std::isinf(v)) {
            out += v > 0 ? "Infinity" : "-Infinity";
        } else {
            // The interpreter's own text of a real (str and repr of a float).
            char *s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw py::error_already_set();
            out += s;
            PyMem_Free(s);
        }
    }

    // A list that directly holds a list or dictionary gets one line per element; otherwise it
    // stays on one line. At depth 0, [1, 2] gives [1,2], while [1, [2]] gives four lines, the
    // middle two indented by one tab. An empty list gives [].
    void list(PyObject *o, Py_ssize_t idt) {
        kv::RecursionGuard guard(" while writing settings text");
        Py_ssize_t lt = PyList_GET_SIZE(o);
        bool multi = false;
        for (Py_ssize_t i = 0; i < lt; ++i) {
            PyTypeObject *tp = Py_TYPE(PyList_GET_ITEM(o, i));
            if (tp == &PyList_Type || tp == &PyDict_Type) {
                multi = true;
                break;
            }
        }
        out += '[';
        // The size is read again each round, and the element held by its own reference, because
        // formatting a nested dictionary key can run Python code that changes this list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
            if (i == 0 && multi) out += '\n';
            if (multi) tabs(idt + 1);
            value(e.ptr(), idt + 1);
            if (i + 1 < lt) out += ',';
            if (multi) out += '\n';
        }
        if (multi) tabs(idt);
        out += ']';
    }

    // Each entry takes its own line: quoted key, colon without a space, value. An empty dictionary
    // still gives two lines, the closing brace indented at idt.
    void dict(PyObject *o, Py_ssize_t idt) {
        kv::RecursionGuard guard(" while writing settings text");
        Py_ssize_t lt = PyDict_GET_SIZE(o);
        out += "{\n";
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            // PyDict_Next hands out borrowed references; these two keep key and value alive while
            // a key's __format__ may run Python code.
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object val = py::reinterpret_borrow<py::object>(v);
            tabs(idt + 1);
            out += '"';
            if (PyUnicode_CheckExact(k)) {
                append_escaped(out, k);
            } else {
                py::str text = refuse_key_or_format(key);
                append_escaped(out, text.ptr());
            }
            out += "\":";
            value(val.ptr(), idt + 1);
            // pos is an internal cursor, not a count, so i is what identifies the last entry,
            // which gets no comma.
            out += (i + 1 < lt) ? ",\n" : "\n";
            ++i;
        }
        tabs(idt);
        out += '}';
    }
};

}  // namespace

bool native_writer_ok() {
    WriterTables &t = writer_tables();
    if (!G_DFUNC.holds_made() || !G_DBOOL.holds_made() || !G_dumps.holds_made()) return false;
    PyObject *dfunc = G_DFUNC.made(), *dbool = G_DBOOL.made();
    // The sizes catch an added type or key, which comparing only the known entries would miss.
    if (PyDict_GET_SIZE(dfunc) != 7 || PyDict_GET_SIZE(dbool) != 2) return false;
    // Identity is compared, not equality: a missing entry comes back as null and a replaced one as
    // another object, and either turns the native route off.
    for (int i = 0; i < 7; ++i)
        if (lookup(dfunc, t.types[i]) != t.writers[i]) return false;
    return lookup(dbool, Py_True) == t.true_text && lookup(dbool, Py_False) == t.false_text;
}

py::str native_dumps(py::handle target, Py_ssize_t idt) {
    TextBuilder b;
    b.out.reserve(256);
    b.value(target.ptr(), idt);
    // Strict decoding fits because append_escaped writes surrogates as ASCII escapes, so the
    // buffer holds well-formed UTF-8.
    return py::str(kv::steal(PyUnicode_DecodeUTF8(b.out.data(), static_cast<Py_ssize_t>(b.out.size()), "strict")));
}

// ASCII texts are copied in runs between escapes; other texts are encoded code point by code
// point. The macros used here do not check their argument, so text must be a str.
void append_escaped(std::string &out, PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        const unsigned char *s = PyUnicode_1BYTE_DATA(text);
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (plain_table.plain[s[i]]) continue;
            out.append(reinterpret_cast<const char *>(s) + start, static_cast<size_t>(i - start));
            append_escape(out, s[i]);
            // The next run starts after the escaped character: for a"b, the run a is copied at i =
            // 1, start becomes 2, and the final append adds b.
            start = i + 1;
        }
        out.append(reinterpret_cast<const char *>(s) + start, static_cast<size_t>(n - start));
        return;
    }
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            if (plain_table.plain[c])
                out += static_cast<char>(c);
            else
                append_escape(out, c);
        } else if (c < 0x800) {
            // Two bytes: U+00E9 gives C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate code point has no UTF-8 form; its escape reads back as the same text.
            append_escape(out, c);
        } else if (c < 0x10000) {
            // Three bytes: U+20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Four bytes: U+1F600 gives F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

py::str quoted(py::handle text) {
    std::string out;
    out.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) + 2);
    out += '"';
    append_escaped(out, text.ptr());
    out += '"';
    return py::str(kv::steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict")));
}

void refuse_type(py::handle type) {
    if (kv::asserts_on()) kv::raise_assertion(kv::format("cant dump {} object", type));
    // What the look-up in DFUNC raises when the guard is off.
    PyErr_SetObject(PyExc_KeyError, type.ptr());
    throw py::error_already_set();
}

py::str refuse_key_or_format(py::handle key) {
    KV_ASSERT(false, kv::format("dumpDict - cant hash {} in json", py::type::of(key)));
    // A null format spec means the empty one, so the integer key 1 becomes the text 1.
    return py::str(kv::steal(PyObject_Format(key.ptr(), nullptr)));
}

}  // namespace settings_codec
