// Trusted scripts: a script stored in a run's data file runs by itself on opening only when this
// browser saved or ran that exact text before.  The store is one SHA-256 digest per line in
// <user configuration folder>/kelvra/trusted_scripts, made on first use.  The configuration folder
// is the platform's standard one as Qt names it (XDG_CONFIG_HOME or ~/.config on Linux, the
// local application data folder on Windows).
#include "record_viewer.hpp"
#include "support/files.hpp"

namespace record_viewer {

namespace {

py::object store_path() {
    py::object qsp = mattr("QtCore").attr("QStandardPaths");
    py::object base = qsp.attr("writableLocation")(qsp.attr("GenericConfigLocation"));
    if (!kv::truth(base)) kv::raise(PyExc_OSError, "no user configuration folder for the trusted-script store");
    // A relative location (a relative XDG_CONFIG_HOME, which Qt passes on as given) would resolve
    // against the working folder, which may be a folder of runs that came from elsewhere, carrying a
    // store of its own.
    py::object folder = mattr("Path")(base);
    if (!kv::truth(folder.attr("is_absolute")()))
        kv::raise(PyExc_OSError, kv::format("the user configuration folder {!r} is not an absolute path; "
                                            "the trusted-script store is not used", base));
    return folder.attr("joinpath")("kelvra", "trusted_scripts");
}

py::object digest(const py::object &text) {
    py::object data = py::str(text).attr("encode")("utf-8", "surrogatepass");
    return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

}  // namespace

bool is_trusted(const py::object &text) {
    if (!kv::truth(text)) return true;  // an empty script runs nothing
    py::object path = store_path();
    if (!kv::truth(path.attr("is_file")())) return false;
    py::object lines = path.attr("read_text")(py::arg("encoding") = "ascii").attr("split")();
    return kv::contains(lines, digest(text));
}

void trust(const py::object &text) {
    if (!kv::truth(text) || is_trusted(text)) return;
    py::object path = store_path();
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object f = py::module_::import("builtins").attr("open")(path, "a", py::arg("encoding") = "ascii");
    kv::with_closing(f, [&](py::object &file) { file.attr("write")(kv::add(digest(text), py::str("\n"))); });
}

}  // namespace record_viewer
