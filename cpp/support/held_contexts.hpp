// Messaging contexts kept reachable until their owner has closed its sockets.
//
// Terminating a messaging context waits until every socket made from it is closed.  When an owner
// (a controller, a server) sits in a reference cycle with its context and socket, the collector may
// finalise the context first: its finaliser then terminates it while the owner's socket is still
// open, and waits for ever.  An owner therefore holds its context here from the moment it makes it
// and lets it go in its own finaliser, after closing its socket; the context is then freed with the
// owner, by which time nothing of it is open.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

void hold_context(py::handle context);     // keeps context reachable (once, whatever the count of calls)
void release_context(py::handle context);  // lets it go again; a context not held is ignored

}  // namespace kv
