"""Messages an attacker on the same host could send to the instrument server or answer to the
controller: small pickles that would nest too deep, grow into huge objects, or print enormously.
Each builder returns the raw bytes."""

import pickle
import pickletools
import struct

import numpy as np

from kelvra.Utils import common as cm

DEEP = 200_000
PROTO4 = b"\x80\x04"


def _text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


def unframed(data):
    """The same pickle without its FRAME opcodes, so that a builder may change lengths inside it."""
    out = bytearray()
    ops = list(pickletools.genops(data))
    for (op, _, pos), nxt in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name != "FRAME":
            out += data[pos : nxt[2]]
    return bytes(out)


class Reduce:
    """Pickles as a call of `f` with `args`."""

    def __init__(self, f, args):
        self.f, self.args = f, args

    def __reduce__(self):
        return (self.f, self.args)


def deep_list():
    """[[[...]]] 200,000 levels deep (400 KB)."""
    return PROTO4 + b"]" * DEEP + b"a" * (DEEP - 1) + b"."


def deep_tuple_key():
    """A set whose one key is a tuple nested 200,000 deep."""
    return PROTO4 + b"\x8f(K\x01" + b"\x85" * DEEP + b"\x90."


def deep_dict():
    """{"a": {"a": ...}} 200,000 levels deep, as the value of a set request."""
    inner = b"}" + (_text("a") + b"}") * DEEP + b"s" * DEEP
    head = unframed(pickle.dumps(cm.OP(cm.OP.SET, {"dev-a": 1})))
    # The request's one value (BININT1 1, "K\x01") replaced by the deep dict.
    at = head.index(b"K\x01")
    return head[:at] + inner + head[at + 2 :]


def deep_through_the_memo():
    """2,000 empty lists in the memo, each then appended into the one before it through memo
    look-ups: a chain 2,000 deep although no single step looks deep."""
    n = 2_000
    out = bytearray(PROTO4)
    for i in range(n):
        out += b"]r" + struct.pack("<I", i) + b"0"
    for i in range(n - 1):
        out += b"j" + struct.pack("<I", i) + b"j" + struct.pack("<I", i + 1) + b"a0"
    out += b"j" + struct.pack("<I", 0) + b"."
    return bytes(out)


def set_of_range():
    """set(range(2 * 10**7)) in 60 bytes."""
    return pickle.dumps(Reduce(set, (range(2 * 10**7),)))


def bytearray_from_int():
    """bytearray(10**8) in 46 bytes."""
    return pickle.dumps(Reduce(bytearray, (10**8,)))


def array_from_nothing():
    """The array reconstructor asked for a 10**9-element array outright."""
    from numpy._core.multiarray import _reconstruct

    return pickle.dumps(Reduce(_reconstruct, (np.ndarray, (10**9,), b"b")))


def array_of_empty_elements():
    """An array of 10**12 zero-byte elements (nothing to carry, a huge thing to iterate)."""
    data = unframed(pickle.dumps(np.zeros(3, dtype="V0")))
    return data.replace(b"K\x03\x85", b"\x8a\x06" + (10**12).to_bytes(6, "little") + b"\x85", 1)


def object_array_short_of_items():
    """An object array whose shape claims more items than its data list holds."""
    data = unframed(pickle.dumps(np.array([1, 2, 3], dtype=object)))
    return data.replace(b"K\x03\x85", b"J" + struct.pack("<i", 10**6) + b"\x85", 1)


def datetime_without_unit():
    """A datetime array whose dtype state lacks the unit (numpy crashes applying it)."""
    return pickle.dumps(np.arange(3.0)).replace(b"\x8c\x02f8", b"\x8c\x02M8", 1)


def far_memo_index():
    """A memo slot at index 2**31 (the loader would reserve room up to it)."""
    return PROTO4 + b"Nr\xff\xff\xff\x7f."


def bytes_longer_than_the_message():
    """A byte string that claims 10**12 bytes in a 15-byte message."""
    return PROTO4 + b"\x8e" + struct.pack("<Q", 10**12) + b"abc."


def repr_raises():
    """A request object whose repr fails (its attributes were never set)."""
    return pickle.dumps(cm.SEL_ACT.__new__(cm.SEL_ACT))


def op_whose_repr_raises():
    """A request whose operation is an object whose repr fails."""
    return pickle.dumps(cm.OP(cm.SEL_ACT.__new__(cm.SEL_ACT), {}))


def huge_repr():
    """A list of 100,000 references to one 1,000,000-character text: 1.2 MB on the wire, a
    100,000,000,000-character repr."""
    return pickle.dumps(["x" * 10**6] * 100_000)


def huge_repr_inside_an_object():
    """The same inside a request object, whose own repr would print every reference."""
    return pickle.dumps(cm.SEL_ACT(True, ["x" * 10**6] * 100_000))


def long_repr():
    """1,000 references to one 10,000-character text: 14 KB on the wire, a 10,000,000-character
    repr (within what a message may grow to, so it loads)."""
    return pickle.dumps(["x" * 10_000] * 1_000)


def large_array():
    """A 16 MB array sent bare, not as a request."""
    return pickle.dumps(np.zeros(2_000_000))


LONG_QUOTED = b"'\"" * 500_000


def long_bytes_with_both_quotes():
    """1 MB of bytes holding both quote characters, sent bare (its repr escapes one of them)."""
    return pickle.dumps(LONG_QUOTED)


def huge_key():
    """A set whose key is a 1,000,000-character text naming no instrument."""
    return pickle.dumps(cm.OP(cm.OP.SET, {"nodev-" + "k" * 10**6: 1}))


BIG_INT = 10**4299  # the longest int the interpreter converts to decimal: 14,281 bits


def _with_shared_big_int(obj):
    """The pickle of `obj`, whose one text "shared" (written once, then referenced by memo) is
    replaced by BIG_INT: pickle writes an int again at every reference, a message need not."""
    data = pickle.dumps(obj, protocol=2)
    text = b"X\x06\x00\x00\x00shared"
    assert data.count(text) == 1
    encoded = pickle.encode_long(BIG_INT)
    return data.replace(text, b"\x8b" + struct.pack("<I", len(encoded)) + encoded)


def error_of_a_shared_big_int():
    """ERROR([BIG_INT] * 100_001) sent as a request: 202 KB, whose repr has 430,000,000 characters
    (with the int counted by its size, 190 MB: more than a message of its size may cover)."""
    return _with_shared_big_int(cm.ERROR(["shared"] * 100_001))


def error_within_budget_of_a_shared_big_int():
    """ERROR([BIG_INT] * 20_000): 42 KB that cover 38 MB (within what a message may cover), whose repr
    has 86,000,000 characters."""
    return _with_shared_big_int(cm.ERROR(["shared"] * 20_000))


def set_refused_with_a_shared_big_int():
    """A set of that ERROR as the value of a key whose instrument refuses it with an error holding the
    value."""
    return _with_shared_big_int(cm.OP(cm.OP.SET, {"dev-strict": cm.ERROR(["shared"] * 20_000)}))


def _frame(n):
    return b"\x95" + struct.pack("<Q", n)


def _framed_op(frame_len, value="abcdef"):
    """A protocol 4 request in one frame of `frame_len` bytes (its true length when None)."""
    body = unframed(pickle.dumps(cm.OP(cm.OP.SET, {"dev-a": value}), protocol=4))[2:]
    return PROTO4 + _frame(len(body) if frame_len is None else frame_len) + body


def frame_ends_inside_an_argument():
    """A request whose frame ends two bytes into its last text: a loader that reads frame by frame
    would take the rest of that text from after the frame."""
    body_len = len(_framed_op(None)) - 11
    return _framed_op(body_len - 6)


def frame_longer_than_the_message():
    """A frame that claims more bytes than the message has."""
    return _framed_op(10**6)


def frame_inside_a_frame():
    """A second frame that begins before the first one ends."""
    data = _framed_op(None)
    at = [pos for _, _, pos in pickletools.genops(data)][4]  # between two opcodes of the first frame
    return data[:at] + _frame(4) + data[at:]


def bare_codecs_encode():
    """The function _codecs.encode itself as the value."""
    import _codecs

    return pickle.dumps(_codecs.encode, protocol=2)


def bare_set_class():
    """The class set itself as a value inside a request."""
    return pickle.dumps(cm.OP(cm.OP.SET, {"dev-a": set}))


def bytearray_with_another_codec():
    """bytearray(text, "hex"): a codec named by the message."""
    return pickle.dumps(Reduce(bytearray, ("00ff", "hex")), protocol=2)


def codecs_encode_with_another_codec():
    """_codecs.encode(text, "latin-1"): protocol 2 writes only "latin1"."""
    import _codecs

    return pickle.dumps(Reduce(_codecs.encode, ("ab", "latin-1")), protocol=2)


# Refused: the messages that would nest too deep or grow huge, that loaders would read in different
# ways, or that name a codec or use a global as a value.
LOADER_REFUSALS = [
    (deep_list, "containers nest deeper than 100 levels"),
    (deep_tuple_key, "containers nest deeper than 100 levels"),
    (deep_dict, "containers nest deeper than 100 levels"),
    (deep_through_the_memo, "APPEND changes a container already placed in another one"),
    (set_of_range, "refused to load builtins.range"),
    (bytearray_from_int, "bytearray is built only from bytes or text the message carries"),
    (array_from_nothing, "the array reconstructor is accepted only as numpy calls it"),
    (array_of_empty_elements, "a numpy dtype that is not of a plain type"),
    (object_array_short_of_items, "object, structured and sub-array dtypes are not accepted"),
    (datetime_without_unit, "a numpy dtype state that is not the plain state of its type"),
    (far_memo_index, "a memo entry stored out of order"),
    (bytes_longer_than_the_message, "claims more bytes than it holds"),
    (huge_repr, "covers more than"),
    (huge_repr_inside_an_object, "covers more than"),
    (error_of_a_shared_big_int, "covers more than"),
    (frame_ends_inside_an_argument, "an opcode that runs past the end of its frame"),
    (frame_longer_than_the_message, "claims more bytes than it holds"),
    (frame_inside_a_frame, "a frame that begins before the end of the current frame"),
    (bare_codecs_encode, "a global used as a value"),
    (bare_set_class, "a global used as a value"),
    (bytearray_with_another_codec, "bytearray is built only from bytes or text"),
    (codecs_encode_with_another_codec, "_codecs.encode is accepted only as protocol 2's form of bytes"),
]
