// What travels on the link between the controller (a REQ socket) and the instrument server (a REP
// socket): each request and each reply is one ZeroMQ message of one part, a pickle; a set that
// succeeded is answered with fixed bytes that both ends know.
#pragma once

#include "wire/libzmq.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace wire {
namespace py = pybind11;

// The reply to a set that succeeded: "SUCCESS" exactly as pickle.dumps writes it.  Controllers
// recognise these bytes as they are, without loading them.
py::handle success_reply();
// The text those bytes stand for.
py::handle success_text();
// True when `raw` (a received part) is the success reply.
bool is_success_reply(py::handle raw);

// Why a message of `parts` parts is refused: "a <what> of <parts> parts<origin> (a <what> is one
// message of one part); nothing was loaded".
py::str several_parts(const char *what, std::size_t parts, const py::str &origin = py::str(""));

// Receives one whole message from a ZeroMQ socket: returns its one part as bytes, or None when it
// had several (`parts` is how many), which are received and dropped, so that a REQ or REP socket
// can send again.  Nothing of a message of several parts is copied out of ZeroMQ.
//
// The parts are received straight from the ZeroMQ library (wire/libzmq.hpp), as the binding's
// recv does, without the binding's frames: a frame runs the pending signal handlers when it is
// freed and drops the error they raise, so a Ctrl+C that came while a reply was copied out of one
// was lost (measured: 2 of 30 interrupts at random moments of 16 MiB replies).  An interrupt now
// ends the wait for a part, or comes at the next Python code after the message.  Without the
// library (none or several loaded), the binding's frames are used.
//
// An error while receiving (a MemoryError in copying a large part, say) leaves `parts` at the number
// of parts taken so far and `size()` at the byte count of the first, or -1 when none was taken;
// drop_rest() then takes and drops what is left of that message.
class Receiver {
  public:
    explicit Receiver(py::handle sock);
    py::object operator()(std::size_t &parts);
    Py_ssize_t size() const { return size_; }
    void drop_rest();

  private:
    class Part;
    py::object through_binding(std::size_t &parts);
    void drop_rest(std::size_t &parts);

    py::object sock_, recv_;
    const LibZmq *zmq_;
    Py_ssize_t size_ = -1;
    bool more_ = false;  // the last part received straight from the library has more after it
};

}  // namespace wire
