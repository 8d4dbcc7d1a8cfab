// Module kelvra.Base.servers: the instrument server.  A tree of Server objects holds the instrument
// objects built from definition files; ServerRoot answers the controller's set and get requests.
#pragma once

#include <string>

#include "support/kv.hpp"

namespace servers {
namespace py = pybind11;

void body_imports(py::module_ &m);   // cm, settings_codec, os, mp, zmq; the start method
void def_phony(py::module_ &m);      // Phony
void def_server(py::module_ &m);     // Server: construction, routing, setitem, finaliser
void def_loading(py::module_ &m);    // Server.load, load_file, load_dir, reload
void def_server_root(py::module_ &m);  // ServerRoot: stop, main

}  // namespace servers
