// Short texts of values for console lines and error messages: what the instrument server prints and
// answers about a request it could not serve, and what the controller raises for an ERROR reply.
// Such a value may be anything a message can carry, and a message small on the wire may print
// enormously (one long text or big int referenced a hundred thousand times) or print in time that
// grows faster than the message (nested request objects sharing their parts).
//
// What the texts are: the repr (short_repr) or str (short_str) of the value, kept whole when it has
// at most `limit` characters (TEXT_LIMIT, 200, unless the caller gives another), else its first
// `limit` characters followed by "... (N characters in all)".  So a text has at most `limit`
// characters and that note, of at most 52 more; a value whose text cannot be made at all (its repr
// fails, it nests past the recursion limit) is named "<unprintable T object>".  The text is the
// interpreter's, with these exceptions:
//   - an int of more digits than `limit` is written "<int of N bits>" (never converted to decimal);
//   - a numpy array of more than 1,000 items, of items over 64 bytes or of objects, is written
//     "<numpy.ndarray of shape S and dtype D>"; a numpy scalar over 64 bytes "<T of N bytes>"; a text
//     or bytes of a type other than str, bytes and bytearray, longer than 4 * `limit`, "<T of length N>";
//   - past the first `limit` characters nothing more is formatted: what can be measured without
//     formatting (containers, texts, bytes, ints, None, booleans and the forms above) is counted;
//     floats, complex numbers, numpy scalars and small arrays and objects of other types count for
//     nothing, and the note then says "at least N characters".
//
// The work: lists, tuples, dicts, sets, frozensets, slices, the request and reply objects of
// kelvra.Utils.common (OP, ERROR, SEL_ACT, MSET, while their repr is common's own) and exceptions
// printed as BaseException prints them are walked here, each measured once however often it is
// referenced; texts and bytes are measured without making their repr, and of a long one only the
// head is made;
// no other value's repr is made except that of a leaf small by kind (a number, a numpy scalar, an
// array of at most 1,000 small items) while it still falls within the first `limit` characters.  So
// the time and memory spent are linear in the size of the value walked, whatever it holds.  Objects
// of other types (none comes from a message) within the first `limit` characters are printed by
// their own repr, then cut.
#pragma once

#include <pybind11/pybind11.h>

namespace wire {
namespace py = pybind11;

// Characters of a short text before its note, unless the caller gives another limit.
constexpr Py_ssize_t TEXT_LIMIT = 200;

// repr(obj), short as described above.  Raises nothing but what is not an Exception (a
// KeyboardInterrupt, say).
py::str short_repr(py::handle obj, Py_ssize_t limit = TEXT_LIMIT);
// str(obj), short the same way: a text is cut as it is; an exception printed as BaseException or
// KeyError prints it is made from the short texts of its arguments.
py::str short_str(py::handle obj, Py_ssize_t limit = TEXT_LIMIT);

}  // namespace wire
