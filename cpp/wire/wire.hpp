// The wire format of the link between the controller and the instrument server: requests and
// replies are pickles (written by dumps, loaded by safe_loads after a check of every opcode), each
// one ZeroMQ message of one part, and a few fixed replies both ends recognise.
#pragma once

#include "wire/link_messages.hpp"
#include "wire/pickle_write.hpp"
#include "wire/safe_pickle.hpp"
