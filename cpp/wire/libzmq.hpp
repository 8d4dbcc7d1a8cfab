// The ZeroMQ library that the module zmq loaded, called directly where the binding's own calls cost
// too much or do what the link cannot have (see Receiver in wire/link_messages.hpp).  Its functions
// are looked up once per process, in the one library whose file name starts with "libzmq"; when
// none or several are loaded, or one lacks a function, there is none (callers then go through the
// binding).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace wire {
namespace py = pybind11;

// A message as the library keeps it: 64 bytes aligned as a pointer, which only its functions read.
struct alignas(void *) ZmqMsg {
    unsigned char bytes[64];
};

// What the library's poll takes for each socket (zmq_pollitem_t where a descriptor is an int).
struct ZmqPollItem {
    void *socket;
    int fd;
    short events;
    short revents;
};

// The library's numbers that the link uses.
constexpr int kZmqDontWait = 1;   // ZMQ_DONTWAIT
constexpr int kZmqPollIn = 1;     // ZMQ_POLLIN
constexpr int kZmqRcvTimeo = 27;  // ZMQ_RCVTIMEO

struct LibZmq {
    int (*getsockopt)(void *socket, int option, void *value, std::size_t *size);
    int (*poll)(ZmqPollItem *items, int count, long timeout);
    int (*msg_init)(ZmqMsg *msg);
    int (*msg_recv)(ZmqMsg *msg, void *socket, int flags);
    int (*msg_close)(ZmqMsg *msg);
    void *(*msg_data)(ZmqMsg *msg);
    std::size_t (*msg_size)(const ZmqMsg *msg);
    int (*msg_more)(const ZmqMsg *msg);
    int (*errno_)();
};

// The library's functions, or null.
const LibZmq *libzmq();

// The library's handle of a socket of the module zmq (its `underlying` address), or null when it
// has none.
void *socket_handle(py::handle sock);

}  // namespace wire
