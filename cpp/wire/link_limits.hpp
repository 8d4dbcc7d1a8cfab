// The bounds each end of the link sets on its ZeroMQ socket, so that a peer cannot make it hold
// more than a few messages of a bounded size:
//   - the largest message it takes (ZMQ_MAXMSGSIZE): a peer that announces a longer frame is
//     disconnected by ZeroMQ as soon as the frame's header arrives, before anything of it is kept,
//     and the socket goes on with its other peers;
//   - how many whole messages of one peer wait in it (ZMQ_RCVHWM): beyond them ZeroMQ stops reading
//     that peer's connection, so the rest stays in the peer's own buffers and the kernel's.  A
//     controller has one request in flight and a server answers one request at a time, so one
//     waiting message is all an honest peer ever needs.  Sixteen are allowed, because the smaller
//     the room, the more often ZeroMQ's I/O thread is woken to hear that it may read again (every
//     half of the room): with room for one, once for every message (measured: about 16 us more CPU
//     per request of a plain REP loop), with room for four 6 to 10 us, with room for sixteen 1 to
//     3 us, within the noise of the server benchmark.
// The server also bounds what it sends (limit_replies):
//   - a reply is never larger than MAX_MESSAGE_BYTES: it is written within that limit
//     (wire/pickle_write.hpp) and refused with a short ERROR when it would pass it;
//   - how many replies to one peer wait in the socket (ZMQ_SNDHWM).  ZeroMQ's I/O thread takes a
//     reply from that queue as soon as the connection can carry it, so the queue fills only when
//     the peer does not read its replies (the connection's kernel buffers full); a reply socket
//     then drops further replies to that peer, and the peer's requests are still served, one by
//     one, with the others'.  An honest controller reads every reply before it sends the next
//     request, so at most one of its replies is ever on its way.  The socket learns that replies
//     were taken every half of the queue, by a command that ZeroMQ's I/O thread queues for it
//     before the reply goes out, so before the controller's next request can arrive.  The server
//     makes the socket read its commands before every send (a send alone reads them at most every
//     millisecond or so, and a controller served between other peers' requests then finds its
//     queue looking full: measured, 3 of 10 runs lost an honest reply beside a peer that did not
//     read, none of 12 with the commands read).  With room for four, the socket then knows of all
//     but at most one reply the controller has read, and the honest reply always finds room.
//     A peer that sends requests without waiting for replies (outside the protocol) may lose
//     those beyond the four.  The room costs the server about 3 us of CPU per request more than
//     room for sixteen would (the I/O thread wakes the loop every two replies taken, to say so),
//     within the noise of the server benchmark's requests per second.
// The size is the module attribute MAX_MESSAGE_BYTES of kelvra.Base.servers (read when main binds)
// and of kelvra.Base.run_core (read whenever the controller opens its socket).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace wire {
namespace py = pybind11;

// The default of MAX_MESSAGE_BYTES: 1 GiB.
constexpr long long MAX_MESSAGE_BYTES = 1LL << 30;

// Whole messages of one peer that may wait in a socket (besides the one ZeroMQ has just read and
// holds until there is room).
constexpr int MESSAGES_QUEUED_PER_PEER = 16;

// Replies to one peer that may wait in the server's socket.
constexpr int REPLIES_QUEUED_PER_PEER = 4;

// Sets both bounds on `sock` (a socket of the module `zmq`) and returns the maximum size; call it
// before the socket binds or connects, whose connections take the options from then.  `max_bytes`
// is the value of the module attribute `setting` (its qualified name, for the error): an int of at
// least 1 (TypeError or ValueError naming the setting and the value otherwise).
long long limit_link_socket(py::handle zmq, py::handle sock, py::handle max_bytes, const char *setting);

// Sets the server's bound on the replies waiting for one peer (ZMQ_SNDHWM), before it binds.
void limit_replies(py::handle zmq, py::handle sock);

// Makes a socket read its command queue now, as asking it for its events (ZMQ_EVENTS) does.  The
// call goes straight to the ZeroMQ library that the module `zmq` loaded (wire/libzmq.hpp): about
// 0.3 us, where the binding's getsockopt takes 2 to 3 (the fallback).
class CommandReader {
  public:
    CommandReader(py::handle zmq, py::handle sock);
    void operator()();

  private:
    int (*getsockopt_)(void *, int, void *, std::size_t *) = nullptr;
    void *socket_ = nullptr;
    int events_ = 0;
    py::object fallback_, events_option_;
};

}  // namespace wire
