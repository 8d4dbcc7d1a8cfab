// A check of a pickle's opcodes before anything in it is built.
//
// One linear pass over the bytes follows the unpickler's stack, marks and memo without creating any
// object, and refuses a message that
//   - nests containers deeper than PICKLE_MAX_DEPTH levels (deeper nesting lets a few hundred
//     kilobytes exhaust the interpreter's recursion or the C stack when the result is hashed,
//     printed or compared) or holds a container that contains itself,
//   - references its shared parts so often that walking the value would cover far more than the
//     message holds (see PICKLE_MAX_GROWTH),
//   - names any global outside the allow-list, calls an allowed one in a way that turns a few bytes
//     into a large object (an array or set built from nothing the message carries) or with a codec
//     of its choosing, or uses a global itself as a value,
//   - uses an opcode outside the plain-data subset (extensions, persistent ids, out-of-band
//     buffers, old-style instances), claims more bytes or memo slots than it has, or spells a
//     protocol 0 number in a form that loaders read differently,
//   - has a frame that does not hold whole opcodes (one that ends inside an opcode or its
//     argument, begins before the previous one ends, or claims more bytes than follow).
// The bytes are never changed.  Because every frame holds whole opcodes, a loader that reads the
// message frame by frame from a stream reads the same opcodes, with the same arguments, as this
// pass read from the flat bytes: what is loaded is what was checked.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace wire {

// How deep containers may nest in a message from the network.  The interpreter survives far more
// (its recursion limit is 1000); the margin leaves room for whatever later walks the value.
constexpr int PICKLE_MAX_DEPTH = 100;

// How far a message may grow when each shared part is counted every time it is referenced (what
// printing, comparing or copying the value walks): PICKLE_MAX_GROWTH times its own size plus
// PICKLE_GROWTH_ALLOWANCE bytes.  An honest message shares little and stays near its own size; a
// list of a hundred thousand references to one long text is a megabyte on the wire and a hundred
// gigabytes in print.
constexpr std::size_t PICKLE_MAX_GROWTH = 16;
constexpr std::size_t PICKLE_GROWTH_ALLOWANCE = std::size_t(16) << 20;

// Why a pickle was refused (the text of the UnpicklingError raised for it).
struct PickleRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks one pickle; throws PickleRefused saying why it is refused.
void scan_pickle(const char *data, std::size_t size);

}  // namespace wire
