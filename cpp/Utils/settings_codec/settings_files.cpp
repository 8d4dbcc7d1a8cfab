// Settings files: `read` parses a file with the standard JSON reader, `write` stores a value's
// settings text.
#include "settings_codec.hpp"
#include "support/files.hpp"

namespace settings_codec {
namespace {

using kv::P;

py::object open_file(py::handle path, const char *mode) { return py::module_::import("builtins").attr("open")(path, mode); }

py::object read_impl(py::module_ &m, py::handle fpath) {
    try {
        py::object text = kv::with_closing(open_file(fpath, "r"), [](py::object &f) { return f.attr("read")(); });
        return m.attr("json").attr("loads")(text);
    } catch (...) {
        kv::raise_from(kv::format("during reading loading file : \"{}\"\n", fpath));
    }
}

py::object write_impl(py::module_ &m, py::handle target, py::handle fpath) {
    // The whole text is built and encoded before the file is opened: a value that cannot be
    // written leaves an existing settings file as it was.
    py::object text = m.attr("dumps")(target, py::int_(0));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    // What a file opened as text does on the way out: line breaks as the platform's line separator,
    // characters in the platform's default text encoding.
    py::object linesep = py::module_::import("os").attr("linesep");
    if (!linesep.equal(py::str("\n"))) text = text.attr("replace")("\n", linesep);
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    py::object data = text.attr("encode")(encoding);
    kv::with_closing(open_file(fpath, "wb"), [&](py::object &f) { f.attr("write")(data); });
    return py::none();
}

}  // namespace

void def_files(py::module_ &m) {
    kv::def(m, "read", {P("fpath")}, [m](kv::Args &a) mutable { return read_impl(m, a[0]); });
    kv::def(m, "write", {P("target"), P("fpath")}, [m](kv::Args &a) mutable { return write_impl(m, a[0], a[1]); });
}

}  // namespace settings_codec
