// Trusted scripts: a script stored in a run's data file runs by itself on opening only when this
// browser saved or ran that exact text before.  The store is one SHA-256 digest per line in
// <user configuration folder>/kelvra/trusted_scripts, made on first use.  The configuration folder
// is the platform's standard one as Qt names it (XDG_CONFIG_HOME or ~/.config on Linux, the
// local application data folder on Windows).
#include "record_viewer.hpp"
#include "support/files.hpp"

namespace record_viewer {

namespace {

kv::Name n_encode{"encode"};
kv::Name n_QStandardPaths{"QStandardPaths"}, n_writableLocation{"writableLocation"},
    n_GenericConfigLocation{"GenericConfigLocation"}, n_is_absolute{"is_absolute"}, n_joinpath{"joinpath"},
    n_sha256{"sha256"}, n_hexdigest{"hexdigest"}, n_is_file{"is_file"}, n_read_text{"read_text"}, n_parent{"parent"},
    n_mkdir{"mkdir"}, n_open{"open"};
kv::Imported hashlib{"hashlib"}, builtins{"builtins"};

py::object store_path() {
    py::object qsp = kv::get_attr(G_QtCore.get(), n_QStandardPaths);
    py::object base = kv::call_method(qsp, n_writableLocation, kv::get_attr(qsp, n_GenericConfigLocation));
    if (!kv::truth(base)) kv::raise(PyExc_OSError, "no user configuration folder for the trusted-script store");
    // A relative location (a relative XDG_CONFIG_HOME, which Qt passes on as given) would resolve
    // against the working folder, which may be a folder of runs that came from elsewhere, carrying a
    // store of its own.
    py::object folder = kv::call(G_Path.get(), base);
    if (!kv::truth(kv::call_method(folder, n_is_absolute)))
        kv::raise(PyExc_OSError, kv::format("the user configuration folder {!r} is not an absolute path; "
                                            "the trusted-script store is not used", base));
    return kv::call_method(folder, n_joinpath, kv::text("kelvra"), kv::text("trusted_scripts"));
}

py::object digest(const py::object &text) {
    py::object data = kv::call_method(py::str(text), n_encode, kv::text("utf-8"), kv::text("surrogatepass"));
    return kv::call_method(kv::call_method(hashlib.get(), n_sha256, data), n_hexdigest);
}

}  // namespace

bool is_trusted(const py::object &text) {
    if (!kv::truth(text)) return true;  // an empty script runs nothing
    py::object path = store_path();
    if (!kv::truth(kv::call_method(path, n_is_file))) return false;
    py::object lines = kv::call_method(kv::get_attr(path, n_read_text)(py::arg("encoding") = "ascii"), n_split);
    return kv::contains(lines, digest(text));
}

void trust(const py::object &text) {
    if (!kv::truth(text) || is_trusted(text)) return;
    py::object path = store_path();
    kv::get_attr(kv::get_attr(path, n_parent), n_mkdir)(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object f = kv::get_attr(builtins.get(), n_open)(path, "a", py::arg("encoding") = "ascii");
    kv::with_closing(f, [&](py::object &file) { kv::call_method(file, n_write, kv::add(digest(text), py::str("\n"))); });
}

}  // namespace record_viewer
