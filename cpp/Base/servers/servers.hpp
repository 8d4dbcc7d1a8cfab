// Module kelvra.Base.servers: the instrument server.  A tree of Server objects holds the instrument
// objects built from definition files; ServerRoot answers the controller's set and get requests.
#pragma once

#include <string>

#include "support/kv.hpp"

namespace servers {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

// The module-level names that several files read.
inline Global G_cm{"cm"}, G_Server{"Server"};

void body_imports(py::module_ &m);   // cm, settings_codec, os, mp, zmq; the start method
void def_phony(py::module_ &m);      // Phony
void def_server(py::module_ &m);     // Server: construction, routing, setitem, finaliser
void def_loading(py::module_ &m);    // Server.load, load_file, load_dir, reload
void def_server_root(py::module_ &m);  // ServerRoot: stop, main

// Server's routing of one key down the tree (the bodies of Server.__setitem__ and __getitem__).
void route_set(py::handle self, py::handle ks, py::handle v);
py::object route_get(py::handle self, py::handle ks);
// True when type(self) still answers [] with Server's own routing (no subclass or patch replaced
// it), so that the request loop may route a key directly, with the same result.
bool routes_itself(py::handle self, bool for_set);

}  // namespace servers
