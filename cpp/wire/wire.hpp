// The wire format of the link between the controller and the instrument server: requests and
// replies are pickles (written by dumps, read by safe_loads, which builds every value itself within
// a budget), each one ZeroMQ message of one part, and a few fixed replies both ends recognise; the
// bounds each end sets on its socket; and the short texts both ends make of what a message carried.
#pragma once

#include "wire/link_limits.hpp"
#include "wire/link_messages.hpp"
#include "wire/pickle_write.hpp"
#include "wire/safe_pickle.hpp"
#include "wire/short_text.hpp"
