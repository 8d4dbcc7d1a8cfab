// Settings files: `read` parses a file with the standard JSON reader, `write` stores a value's
// settings text.
#include "settings_codec.hpp"
#include "support/files.hpp"

namespace settings_codec {
namespace {

using kv::P;

Global G_json{"json"};
kv::Imported builtins{"builtins"}, os{"os"}, locale{"locale"};
kv::Name n_open("open"), n_read("read"), n_loads("loads"), n_write("write"), n_linesep("linesep"),
    n_replace("replace"), n_getpreferredencoding("getpreferredencoding"), n_encode("encode");

py::object open_file(py::handle path, const char *mode) {
    return kv::call_method(builtins.get(), n_open, path, kv::text(mode));
}

py::object read(kv::Args &a) {
    py::handle fpath = a[0];
    try {
        py::object text =
            kv::with_closing(open_file(fpath, "r"), [](py::object &f) { return kv::call_method(f, n_read); });
        return kv::call_method(G_json.get(), n_loads, text);
    } catch (...) {
        kv::raise_from(kv::format("during reading loading file : \"{}\"\n", fpath));
    }
}

py::object write(kv::Args &a) {
    py::handle target = a[0], fpath = a[1];
    // The whole text is built and encoded before the file is opened: a value that cannot be
    // written leaves an existing settings file as it was.
    py::object text = kv::call(G_dumps.get(), target, py::int_(0));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    // What a file opened as text does on the way out: line breaks as the platform's line separator,
    // characters in the platform's default text encoding.
    py::object linesep = kv::get_attr(os.get(), n_linesep);
    if (!linesep.equal(py::str("\n"))) text = kv::call_method(text, n_replace, kv::text("\n"), linesep);
    py::object encoding = kv::call_method(locale.get(), n_getpreferredencoding, py::bool_(false));
    py::object data = kv::call_method(text, n_encode, encoding);
    kv::with_closing(open_file(fpath, "wb"), [&](py::object &f) { kv::call_method(f, n_write, data); });
    return py::none();
}

}  // namespace

void def_files(py::module_ &m) {
    kv::def(m, "read", {P("fpath")}, read, "The settings document (a dict, usually) read from the settings text file fpath (.json).");
    kv::def(m, "write", {P("target"), P("fpath")}, write, "Write target to the file fpath as settings text.");
}

}  // namespace settings_codec
