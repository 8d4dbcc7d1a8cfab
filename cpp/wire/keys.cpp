// Keys of dicts and sets: the room their tables take, and the work of hashing and comparing them.
//
// A container compares a new key with every key it holds of the same hash value, so each key is
// checked against the keys already there from the first one on: in a container of fewer than
// KEYS_PER_HASH keys by looking at their hash values, past that by the budget's count per hash.
// Comparing two keys of plain Python kinds (numbers, texts, bytes, tuples, slices, frozensets) walks
// at most what the smaller covers, and a frozenset looks each of its items up in the other, which
// compares it with up to KEYS_PER_HASH items: so a comparison is charged the bytes the new key covers,
// KEYS_PER_HASH times over for each level of frozensets in it.  numpy compares its scalars and dtypes
// with anything by making arrays of both sides: with a plain number (None, a bool, an int of at most
// 64 bits, a float or complex, a numpy number or time, a dtype) that takes at most a few
// microseconds, charged NUMPY_COMPARE_WORK; with anything else (a long int, a text, a tuple of a
// million items) as long as it likes, so two keys of one hash in a container that holds a numpy key
// and a key that is not a plain number are refused.
#include "wire/reader.hpp"

#include "support/py_ops.hpp"
#include "wire/sizes.hpp"

#include <algorithm>
#include <cstring>

namespace wire {

namespace {

// numpy makes its scalars and dtypes of types it names "numpy....".
bool numpy_object(PyObject *o) {
    const char *name = Py_TYPE(o)->tp_name;
    return name[0] == 'n' && std::strncmp(name, "numpy.", 6) == 0;
}

// A key numpy compares with a numpy key in bounded time.
bool plain_number(PyObject *k) {
    if (PyUnicode_CheckExact(k)) return false;
    if (k == Py_None || PyBool_Check(k) || PyFloat_CheckExact(k) || PyComplex_CheckExact(k)) return true;
    if (PyLong_CheckExact(k)) return _PyLong_NumBits(k) <= 64;
    // numpy's numbers and times, and dtypes; not its texts, bytes and raw bytes
    return numpy_object(k) && !PyUnicode_Check(k) && !PyBytes_Check(k) && std::strcmp(Py_TYPE(k)->tp_name, "numpy.void") != 0;
}

}  // namespace

Reader::KeysAhead::KeysAhead(Reader &r, std::uint32_t node, std::size_t from, std::size_t step)
    : r_(r), node_(node), from_(from), step_(step), next_(from) {
    for (unsigned k = 0; k < AHEAD; ++k) look();
}

Reader::TextHash Reader::KeysAhead::turn(std::size_t i) {
    TextHash text = text_[((i - from_) / step_) % AHEAD];
    look();
    return text;
}

void Reader::KeysAhead::look() {
    std::size_t i = next_;
    if (i >= r_.stack_.size()) return;
    next_ += step_;
    TextHash &text = text_[((i - from_) / step_) % AHEAD];
    text = TextHash::Look;
    const Slot &s = r_.stack_[i];
    if (s.held != Held::Value) return;
    PyObject *k = s.ptr();
    Py_hash_t h;
    if (PyUnicode_CheckExact(k)) {
        text = reinterpret_cast<PyASCIIObject *>(k)->hash == -1 ? TextHash::Charge : TextHash::Free;
        h = PyObject_Hash(k);
    } else if (PyFloat_CheckExact(k) || (PyLong_CheckExact(k) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(k)))) {
        h = PyObject_Hash(k);
    } else {
        return;
    }
    if (h == -1) throw py::error_already_set();
    r_.budget_.prefetch(node_, h);
}

Py_hash_t Reader::add_key(std::uint32_t node, PyObject *container, PyObject *key, std::uint64_t hash_work,
                          std::uint64_t cover, bool numpy, unsigned sets, FirstKeys &first, TextHash text) {
    // A text's hash is computed once and kept by the text.
    if (PyUnicode_CheckExact(key)) {
        if (text == TextHash::Look) text = reinterpret_cast<PyASCIIObject *>(key)->hash == -1 ? TextHash::Charge : TextHash::Free;
        if (text == TextHash::Charge) budget_.work(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(key)));
    } else {
        budget_.work(hash_work);
    }
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    bool dict = PyDict_CheckExact(container);
    Node &nd = nodes_[node];
    std::uint32_t before = 0;
    if (nd.keyed) {
        before = budget_.key(node, h);
    } else if ((dict ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container)) < static_cast<Py_ssize_t>(KEYS_PER_HASH)) {
        // (fewer keys than the bound: those of the same hash are found among them, the key itself
        // excepted, which is found without a comparison)
        if (first.all) {
            for (unsigned i = 0; i < first.n; ++i) before += first.hash[i] == h && first.key[i] != key;
            first.hash[first.n] = h;
            first.key[first.n++] = key;
            first.all = first.n < KEYS_PER_HASH;
        } else {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        Py_hash_t kh;
        if (dict)
            while (_PyDict_Next(container, &pos, &k, &v, &kh)) before += kh == h && k != key;
        else
            while (_PySet_NextEntry(container, &pos, &k, &kh)) before += kh == h && k != key;
        }
    } else {
        nd.keyed = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        Py_hash_t kh;
        if (dict)
            while (_PyDict_Next(container, &pos, &k, &v, &kh)) budget_.key(node, kh);
        else
            while (_PySet_NextEntry(container, &pos, &k, &kh)) budget_.key(node, kh);
        before = budget_.key(node, h);
    }
    numpy = numpy || numpy_object(key);
    bool plain = plain_number(key);
    if (before) compared(nd, before, plain, cover, numpy, sets);
    nd.numpy_keys = nd.numpy_keys || numpy;
    nd.other_keys = nd.other_keys || !plain;
    return h;
}

// The new key is compared with `before` keys of its container.
void Reader::compared(Node &nd, std::uint32_t before, bool plain, std::uint64_t cover, bool numpy, unsigned sets) {
    if (numpy || nd.numpy_keys) {
        if (!plain || nd.other_keys)
            throw PickleRefused(
                "two keys of one dict or set have the same hash value where a numpy scalar or dtype would be compared "
                "with a key that is not a plain number (numpy's comparisons of such keys take unbounded time); "
                "nothing was loaded");
        return budget_.work(std::uint64_t(before) * NUMPY_COMPARE_WORK);
    }
    std::uint64_t per = cover, most = budget_.limit() + 1;
    for (unsigned i = 0; i < sets && per < most; ++i) per *= KEYS_PER_HASH;
    budget_.work(std::uint64_t(before) * std::min(per, most));
}

// Before `key` goes into `dict`: the table it moves to, if it does.
void Reader::dict_room(std::uint32_t node, PyObject *dict, PyObject *key) {
    Node &nd = nodes_[node];
    std::uint64_t used = static_cast<std::uint64_t>(PyDict_GET_SIZE(dict));
    bool text = PyUnicode_CheckExact(key);
    if (nd.table == 0) {
        nd.table = 3;
        nd.text_keys = text;
        return budget_.made(dict_table_size(3, text));
    }
    if (nd.text_keys && !text) {
        nd.text_keys = false;
        nd.table = static_cast<std::uint8_t>(dict_table_log2(used));
        budget_.made(dict_table_size(nd.table, false));
    }
    if (used >= dict_usable(nd.table)) {
        nd.table = static_cast<std::uint8_t>(dict_table_log2(used));
        budget_.made(dict_table_size(nd.table, nd.text_keys));
    }
}

// Before an item goes into `set`: the table it moves to, if it does.
void Reader::set_room(std::uint32_t node, PyObject *set) {
    Node &nd = nodes_[node];
    if (nd.table == 0) nd.table = 3;
    unsigned after = set_table_after(nd.table, static_cast<std::uint64_t>(PySet_GET_SIZE(set)) + 1);
    if (after != nd.table) {
        nd.table = static_cast<std::uint8_t>(after);
        budget_.made(set_table_size(after));
    }
}

}  // namespace wire
