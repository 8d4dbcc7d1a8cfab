// What the reader builds: containers and their items, the globals a message may name and what a
// call of each makes, and instances of common's request and reply classes with their state.  Every
// item placed in a container is accounted for here: its nesting, the size it covers, and, for keys,
// the work of hashing and comparing them (budget.hpp).
#include "wire/reader.hpp"

#include "support/module_scope.hpp"
#include "support/py_ops.hpp"
#include "wire/sizes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace wire {

namespace {

struct Named {
    const char *module;
    const char *name;
    Global id;
    bool old = false;  // a name only protocols 0 to 2 use (their loaders map it to today's module)
};

// The globals a message may name.  How each one may be used is checked where it is used (which may
// be called, and with what), so an entry here is not yet a licence to call it.
constexpr Named ALLOWED[] = {
    {"builtins", "complex", Global::Complex},
    {"builtins", "set", Global::Set},
    {"builtins", "frozenset", Global::FrozenSet},
    {"builtins", "bytearray", Global::ByteArray},
    {"builtins", "slice", Global::Slice},
    {"numpy", "ndarray", Global::NdArray},
    {"numpy", "dtype", Global::Dtype},
    {"numpy._core.multiarray", "_reconstruct", Global::Reconstruct},
    {"numpy.core.multiarray", "_reconstruct", Global::Reconstruct},
    {"numpy._core.multiarray", "scalar", Global::Scalar},
    {"numpy.core.multiarray", "scalar", Global::Scalar},
    {"numpy._core.numeric", "_frombuffer", Global::FromBuffer},
    {"numpy.core.numeric", "_frombuffer", Global::FromBuffer},
    {"kelvra.Utils.common", "OP", Global::OP},
    {"kelvra.Utils.common", "ERROR", Global::ERROR},
    {"kelvra.Utils.common", "SEL_ACT", Global::SEL_ACT},
    {"kelvra.Utils.common", "MSET", Global::MSET},
    {"_codecs", "encode", Global::Encode},
    // Protocols 0 to 2 name the builtins by their old module name, carry bytes as
    // _codecs.encode(text, "latin1"), the empty bytes as bytes(), and make an instance of a plain
    // class as copy_reg._reconstructor(cls, object, None).
    {"__builtin__", "complex", Global::Complex, true},
    {"__builtin__", "set", Global::Set, true},
    {"__builtin__", "frozenset", Global::FrozenSet, true},
    {"__builtin__", "bytearray", Global::ByteArray, true},
    {"__builtin__", "slice", Global::Slice, true},
    {"__builtin__", "bytes", Global::Bytes, true},
    {"__builtin__", "object", Global::Object, true},
    {"copy_reg", "_reconstructor", Global::Reconstructor, true},
};

bool same(const char *text, const char *p, std::size_t n) { return std::strlen(text) == n && std::memcmp(text, p, n) == 0; }

bool is_list(PyObject *o) { return PyList_CheckExact(o); }
bool is_dict(PyObject *o) { return PyDict_CheckExact(o); }
bool is_set(PyObject *o) { return PySet_CheckExact(o); }

bool plain_class(Global g) { return g == Global::OP || g == Global::ERROR || g == Global::SEL_ACT || g == Global::MSET; }

kv::Imported common_module{"kelvra.Utils.common"};
kv::Name n_OP{"OP"}, n_ERROR{"ERROR"}, n_SEL_ACT{"SEL_ACT"}, n_MSET{"MSET"};

// common.<class> now (the module keeps its classes when it is reloaded).
py::object common_class(Global g) {
    kv::Name &name = g == Global::OP ? n_OP : g == Global::ERROR ? n_ERROR : g == Global::SEL_ACT ? n_SEL_ACT : n_MSET;
    py::object cls = kv::get_attr(common_module.get(), name);
    if (!PyType_Check(cls.ptr())) throw PickleRefused("kelvra.Utils.common." + std::string(name.c_str()) + " is not a class");
    return cls;
}

// The attributes each request and reply class sets in its __init__: a state may hold only these.
kv::Name n_op{"op"}, n_d{"d"}, n_e{"e"}, n_flag{"flag"}, n_v{"v"};
struct Attributes {
    const char *cls, *listed;
    kv::Name *names[2];
};
Attributes OP_ATTRIBUTES{"OP", "op and d", {&n_op, &n_d}}, ERROR_ATTRIBUTES{"ERROR", "e", {&n_e, nullptr}},
    SEL_ACT_ATTRIBUTES{"SEL_ACT", "flag and v", {&n_flag, &n_v}}, MSET_ATTRIBUTES{"MSET", "v", {&n_v, nullptr}};

Attributes &attributes_of(Global g) {
    return g == Global::OP ? OP_ATTRIBUTES : g == Global::ERROR ? ERROR_ATTRIBUTES : g == Global::SEL_ACT ? SEL_ACT_ATTRIBUTES : MSET_ATTRIBUTES;
}

bool is_text(const Slot &s, const char *text) {
    if (s.held != Held::Value || !PyUnicode_CheckExact(s.ptr())) return false;
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return same(text, p, static_cast<std::size_t>(n));
}

}  // namespace

Global find_global(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n, bool old_names) {
    for (const Named &g : ALLOWED)
        if ((old_names || !g.old) && same(g.module, mod, mod_n) && same(g.name, name, name_n)) return g.id;
    return Global::None;
}

// ---------------------------------------------------------------- nodes and items

std::uint32_t Reader::new_node(std::uint32_t extra) {
    room(nodes_);
    Node nd;
    nd.extra = extra;
    nodes_.push_back(nd);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t Reader::new_extra() {
    room(extras_);
    extras_.emplace_back();
    return static_cast<std::uint32_t>(extras_.size() - 1);
}

std::uint64_t Reader::covered(const Slot &s) const { return s.node == NO_NODE ? s.size : nodes_[s.node].covered; }

PyObject *Reader::pending_value(const Slot &s) {
    switch (s.held) {
    case Held::Value:
        return s.ptr();
    case Held::Global:
        bare_global();
    case Held::Bytes: {
        Extra &e = extras_[nodes_[s.node].extra];
        if (!e.made()) {
            py::object b = kv::steal(PyBytes_FromStringAndSize(d_ + e.at, static_cast<Py_ssize_t>(e.len)));
            e.make(std::move(b), budget_.charge(BYTES_SIZE + e.len));
        }
        return e.made().ptr();
    }
    case Held::Args: {
        Extra &e = extras_[nodes_[s.node].extra];
        if (!e.made()) {
            std::size_t at = e.at, len = e.len;
            py::object t = kv::steal(PyTuple_New(static_cast<Py_ssize_t>(len)));
            for (std::size_t i = 0; i < len; ++i)
                PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(value(kept_[at + i])));
            // (its slots were charged when the entry was made)
            extras_[nodes_[s.node].extra].make(std::move(t), budget_.charge(0));
        }
        return extras_[nodes_[s.node].extra].made().ptr();
    }
    case Held::Dtype:
    case Held::Array:
        if (!nodes_[s.node].built)
            refuse(s.held == Held::Dtype ? "a numpy dtype used before its state" : "a numpy array used before its state");
        return extras_[nodes_[s.node].extra].made().ptr();
    }
    refuse("an entry of unknown kind");
}

// A container holds an item `height` levels below its own top.
void Reader::deepen(Node &p, int height) {
    if (height > p.height) {
        p.height = static_cast<std::uint16_t>(height);
        if (p.height > MAX_DEPTH)
            throw PickleRefused("containers nest deeper than " + std::to_string(MAX_DEPTH) +
                                " levels (the bound for messages from the network); nothing was loaded");
    }
}

// `child` becomes part of the container `parent`: the parent is at least `levels` deeper than the
// child (0: the child is the parent's own arguments, as a slice's tuple is), covers what the child
// covers, and the child may not change any more (so that what was counted for it stays true).  A
// plain value (no node: a number, a text, bytes...) is only counted.
void Reader::attach_plain(std::uint32_t parent, const Slot &child, int levels) {
    Node &p = nodes_[parent];
    p.numpy = p.numpy || child.numpy;
    deepen(p, child.level + levels);
    p.covered += child.size + POINTER;
    budget_.covers(p.covered);
}

void Reader::attach_any(std::uint32_t parent, const Slot &child, int levels) {
    if (child.held == Held::Global) bare_global();
    if ((child.held == Held::Dtype || child.held == Held::Array) && !nodes_[child.node].built)
        refuse(child.held == Held::Dtype ? "a numpy dtype used before its state" : "a numpy array used before its state");
    std::uint64_t cov = child.size;
    int height = child.level;
    Node &p0 = nodes_[parent];
    p0.numpy = p0.numpy || numpy_in(child);
    p0.sets = static_cast<std::uint8_t>(std::max<unsigned>(p0.sets, sets_in(child)));
    if (child.node != NO_NODE) {
        if (child.node == parent) refuse("a container that contains itself");
        Node &c = nodes_[child.node];
        c.placed = true;
        cov = c.covered;
        height = c.height;
    }
    Node &p = nodes_[parent];
    deepen(p, height + levels);
    p.covered += cov + POINTER;
    budget_.covers(p.covered);
}

// `target`, about to receive more, must be an exact `type` not yet placed in another container.
void Reader::open_target(const Slot &target, bool (*type)(PyObject *), const char *what) {
    if (target.held != Held::Value || target.node == NO_NODE || !type(target.ptr()))
        refuse(std::string(what) + " applied to a value of the wrong type");
    if (nodes_[target.node].placed) refuse(std::string(what) + " changes a container already placed in another one");
}

// ---------------------------------------------------------------- containers

void Reader::tuple_of(std::size_t from) {
    std::size_t n = stack_.size() - from;
    bool pending = false;
    for (std::size_t i = from; i < stack_.size(); ++i)
        pending = pending || stack_[i].held == Held::Global || stack_[i].held == Held::Bytes;
    Slot s;
    if (pending) {
        // Kept as entries until a call or a state takes them; made into a tuple only if used as a value.
        budget_.made(tuple_size(n));
        std::uint32_t nd = s.node = new_node();
        nodes_[nd].covered = tuple_size(0);
        nodes_[nd].extra = new_extra();
        extras_.back().at = kept_.size();
        extras_.back().len = n;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            if (stack_[i].held != Held::Global) attach(nd, stack_[i]);
            room(kept_);
            kept_.push_back(std::move(stack_[i]));
        }
        s.held = Held::Args;
    } else {
        s = made_container(kv::steal(PyTuple_New(static_cast<Py_ssize_t>(n))), tuple_size(n));
        for (std::size_t i = from; i < stack_.size(); ++i) {
            attach(s.node, stack_[i]);
            PyTuple_SET_ITEM(s.ptr(), static_cast<Py_ssize_t>(i - from), Py_NewRef(value(stack_[i])));
        }
    }
    stack_.resize(from);
    push(std::move(s));
}

void Reader::list_of(std::size_t from) {
    Slot s = made_container(kv::steal(PyList_New(0)), LIST_SIZE);
    append_items(s, from);
    push(std::move(s));
}

void Reader::dict_of(std::size_t from) {
    if ((stack_.size() - from) % 2) refuse("odd number of items for DICT");
    Slot s = made_container(kv::steal(PyDict_New()), DICT_SIZE);
    set_items(s, from);
    push(std::move(s));
}

void Reader::frozenset_of(std::size_t from) {
    Slot s = made_container(kv::steal(PyFrozenSet_New(nullptr)), SET_SIZE);
    nodes_[s.node].frozen = true;
    add_items(s, from);
    push(std::move(s));
}

// The items stack_[from:] go into `target` (checked by the caller), and leave the stack.
void Reader::append_items(Slot &target, std::size_t from) {
    if (from == stack_.size()) return;
    std::size_t k = stack_.size() - from;
    budget_.made(PyList_GET_SIZE(target.ptr()) == 0 ? list_first_room(k) : LIST_ITEM * k);
    // A list given its first items gets room for all of them at once (as a list grows, that room is
    // what it would reach).
    auto *list = reinterpret_cast<PyListObject *>(target.ptr());
    if (list->allocated == 0 && k > 1) {
        list->ob_item = PyMem_New(PyObject *, k);
        if (!list->ob_item) throw std::bad_alloc();
        list->allocated = static_cast<Py_ssize_t>(k);
        // Its slots are filled in place, the list counting each item once it holds it.
        for (std::size_t i = from; i < stack_.size(); ++i) {
            attach(target.node, stack_[i]);
            list->ob_item[i - from] = Py_NewRef(value(stack_[i]));
            Py_SET_SIZE(list, static_cast<Py_ssize_t>(i - from + 1));
        }
        stack_.resize(from);
        return;
    }
    for (std::size_t i = from; i < stack_.size(); ++i) {
        attach(target.node, stack_[i]);
        kv::check(PyList_Append(target.ptr(), value(stack_[i])));
    }
    stack_.resize(from);
}

void Reader::set_items(Slot &target, std::size_t from) {
    FirstKeys first(PyDict_GET_SIZE(target.ptr()) == 0);
    KeysAhead ahead(*this, target.node, from, 2);
    for (std::size_t i = from; i + 1 < stack_.size(); i += 2) {
        TextHash text = ahead.turn(i);
        attach(target.node, stack_[i]);
        attach(target.node, stack_[i + 1]);
        PyObject *k = value(stack_[i]);
        dict_room(target.node, target.ptr(), k);
        std::uint64_t cover = covered(stack_[i]);
        Py_hash_t h = add_key(target.node, target.ptr(), k, cover, cover, numpy_in(stack_[i]), sets_in(stack_[i]), first, text);
        kv::check(_PyDict_SetItem_KnownHash(target.ptr(), k, value(stack_[i + 1]), h));
    }
    stack_.resize(from);
}

void Reader::add_items(Slot &target, std::size_t from) {
    FirstKeys first(PySet_GET_SIZE(target.ptr()) == 0);
    KeysAhead ahead(*this, target.node, from, 1);
    for (std::size_t i = from; i < stack_.size(); ++i) {
        TextHash text = ahead.turn(i);
        attach(target.node, stack_[i]);
        PyObject *k = value(stack_[i]);
        set_room(target.node, target.ptr());
        std::uint64_t cover = covered(stack_[i]);
        add_key(target.node, target.ptr(), k, cover, cover, numpy_in(stack_[i]), sets_in(stack_[i]), first, text);
        kv::check(PySet_Add(target.ptr(), k));
    }
    stack_.resize(from);
}

// APPENDS, SETITEMS, ADDITEMS: the items above the last MARK go into the value below it.
void Reader::fill(const char *what, std::size_t per) {
    std::size_t k = pop_mark();
    if (k == 0 || k <= fence()) refuse("unpickling stack underflow");
    std::size_t n = stack_.size() - k;
    if (n % per) refuse(std::string("odd number of items for ") + what);
    Slot &target = stack_[k - 1];
    if (per == 2) {
        if (!n) return;  // (no items: nothing to do, whatever the value)
        open_target(target, is_dict, what);
        set_items(target, k);
    } else if (std::strcmp(what, "APPENDS") == 0) {
        open_target(target, is_list, what);
        append_items(target, k);
    } else {
        open_target(target, is_set, what);
        add_items(target, k);
    }
}

void Reader::append_one() {
    if (stack_.size() < fence() + 2) refuse("unpickling stack underflow");
    Slot &target = stack_[stack_.size() - 2];
    open_target(target, is_list, "APPEND");
    append_items(target, stack_.size() - 1);
}

void Reader::set_one() {
    if (stack_.size() < fence() + 3) refuse("unpickling stack underflow");
    Slot &target = stack_[stack_.size() - 3];
    open_target(target, is_dict, "SETITEM");
    set_items(target, stack_.size() - 2);
}

const Slot *Reader::args_of(const Slot &args, std::size_t &n) {
    if (args.held == Held::Args) {
        const Extra &e = extras_[nodes_[args.node].extra];
        n = e.len;
        return kept_.data() + e.at;
    }
    if (args.held != Held::Value || !PyTuple_CheckExact(args.ptr())) refuse("a call whose arguments are not a tuple");
    n = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
    call_args_.resize(n);
    for (std::size_t i = 0; i < n; ++i) call_args_[i] = Slot::item_of(PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i)));
    return call_args_.data();
}

// ---------------------------------------------------------------- calls

void Reader::reduce() {
    Slot args = pop(), f = pop();
    if (f.held != Held::Global) refuse("a call of something that is not an allowed global");
    std::size_t n;
    const Slot *a = args_of(args, n);
    switch (f.global) {
    case Global::Complex: {
        // complex(real[, imag]) of floats, as a complex number reduces itself.
        bool ok = n >= 1 && n <= 2;
        for (std::size_t i = 0; i < n && ok; ++i) ok = a[i].held == Held::Value && PyFloat_CheckExact(a[i].ptr());
        if (!ok) refuse("complex is built only from one or two floats");
        double im = n == 2 ? PyFloat_AS_DOUBLE(a[1].ptr()) : 0.0;
        return push_made(kv::steal(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(a[0].ptr()), im)), COMPLEX_SIZE);
    }
    case Global::Set:
    case Global::FrozenSet: {
        // set(list) and frozenset(list), as protocols 0 to 3 write them.
        if (n > 1 || (n == 1 && (a[0].held != Held::Value || !PyList_CheckExact(a[0].ptr()))))
            refuse("set and frozenset are built only from a list the message carries");
        Slot s = made_container(kv::steal(f.global == Global::Set ? PySet_New(nullptr) : PyFrozenSet_New(nullptr)), SET_SIZE);
        nodes_[s.node].frozen = f.global == Global::FrozenSet;
        if (n == 1) {
            PyObject *items = a[0].ptr();
            // (what the list covers and holds stands for each item's own)
            std::uint64_t all = covered(args);
            bool numpy = numpy_in(args);
            unsigned sets = sets_in(args);
            budget_.work(all);  // hashing every item walks the list once
            attach(s.node, args, 0);  // (the list's items become the set's own)
            FirstKeys first(true);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
                py::object k = kv::borrow(PyList_GET_ITEM(items, i));
                set_room(s.node, s.ptr());
                add_key(s.node, s.ptr(), k.ptr(), 0, all, numpy, sets, first);
                kv::check(PySet_Add(s.ptr(), k.ptr()));
            }
        }
        return push(std::move(s));
    }
    case Global::ByteArray: {
        // bytearray(), bytearray(bytes), and bytearray(text, "latin-1") as protocols 0 to 2 write it.
        if (n == 0) return push_made(kv::steal(PyByteArray_FromStringAndSize(nullptr, 0)), BYTEARRAY_SIZE);
        py::object data;
        if (n == 1 && (a[0].held == Held::Bytes || (a[0].held == Held::Value && PyBytes_CheckExact(a[0].ptr()))))
            data = kv::borrow(value(a[0]));
        else if (n == 2 && a[0].held == Held::Value && PyUnicode_CheckExact(a[0].ptr()) && is_text(a[1], "latin-1"))
            data = kv::steal(PyUnicode_AsLatin1String(a[0].ptr()));  // (a bytes object freed at once)
        if (data) {
            std::uint64_t size = BYTEARRAY_SIZE + static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
            return push_made(kv::steal(PyByteArray_FromObject(data.ptr())), size);
        }
        refuse("bytearray is built only from bytes or text the message carries (text only as \"latin-1\")");
    }
    case Global::Bytes:
        if (n != 0) refuse("bytes are built only empty (protocol 2's form of b'')");
        return push_made(kv::steal(PyBytes_FromStringAndSize(nullptr, 0)), BYTES_SIZE);
    case Global::Encode: {
        if (n != 2 || a[0].held != Held::Value || !PyUnicode_CheckExact(a[0].ptr()) || !is_text(a[1], "latin1"))
            refuse("_codecs.encode is accepted only as protocol 2's form of bytes: (text, \"latin1\")");
        py::object data = kv::steal(PyUnicode_AsLatin1String(a[0].ptr()));
        std::uint64_t size = BYTES_SIZE + static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
        return push_made(std::move(data), size);
    }
    case Global::Slice: {
        if (n < 1 || n > 3) refuse("slice is built only from one to three values");
        py::object v[3];
        for (std::size_t i = 0; i < n; ++i) v[i] = kv::borrow(value(a[i]));
        Slot s = made_container(n == 1 ? kv::steal(PySlice_New(nullptr, v[0].ptr(), nullptr))
                                       : kv::steal(PySlice_New(v[0].ptr(), v[1].ptr(), n == 3 ? v[2].ptr() : nullptr)),
                                SLICE_SIZE);
        // A slice is a level of nesting that covers its three items, as its argument tuple does
        // (hashing a slice walks them).
        attach(s.node, args, 0);
        return push(std::move(s));
    }
    case Global::Reconstructor: {
        // copy_reg._reconstructor(cls, object, None): object.__new__(cls), as NEWOBJ does.
        if (n != 3 || a[0].held != Held::Global || !plain_class(a[0].global) || a[1].held != Held::Global ||
            a[1].global != Global::Object || a[2].held != Held::Value || !a[2].obj().is_none())
            refuse("copy_reg._reconstructor is accepted only as (request or reply class, object, None)");
        return push(new_instance(a[0].global));
    }
    case Global::Dtype: return push(call_dtype(a, n));
    case Global::Reconstruct: return push(call_reconstruct(a, n));
    case Global::Scalar: return push(call_scalar(a, n));
    case Global::FromBuffer: return push(call_frombuffer(a, n));
    case Global::NdArray: refuse("numpy.ndarray is accepted only as the type argument of the array reconstructor");
    case Global::OP:
    case Global::ERROR:
    case Global::SEL_ACT:
    case Global::MSET:
        refuse("a request or reply object is made only as picklers make it (an object creation and its state)");
    case Global::Object:
    case Global::None:
        break;
    }
    refuse("a call of a global that is accepted only as an argument");
}

// ---------------------------------------------------------------- instances

Slot Reader::new_instance(Global g) {
    py::object cls = common_class(g);
    static PyObject *no_args = PyTuple_New(0);  // kept for the process
    Slot s = made_container(kv::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls.ptr()), no_args, nullptr)),
                            INSTANCE_SIZE);
    nodes_[s.node].instance = true;
    nodes_[s.node].extra = static_cast<std::uint32_t>(g);
    return s;
}

// NEWOBJ: cls.__new__(cls), for common's request and reply classes, without arguments.
void Reader::new_object() {
    Slot args = pop(), cls = pop();
    if (cls.held != Held::Global || !plain_class(cls.global))
        refuse("object creation is accepted only for the request and reply classes");
    if (args.held != Held::Value || !PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 0)
        refuse("an object creation with arguments (the request and reply classes are made without any)");
    push(new_instance(cls.global));
}

// BUILD: the state of an instance (its attributes), a dtype or an array.
void Reader::build() {
    Slot state = pop();
    Slot &t = top();
    if (t.held == Held::Dtype) return finish_dtype(t, state);
    if (t.held == Held::Array) return finish_array(t, state);
    if (t.held != Held::Value || t.node == NO_NODE || !nodes_[t.node].instance)
        refuse("BUILD applied to something that is not a built object");
    Node &nd = nodes_[t.node];
    if (nd.placed) refuse("BUILD changes a container already placed in another one");
    if (nd.built) refuse("BUILD applied twice to one object");
    nd.built = true;
    if (state.held != Held::Value || !PyDict_CheckExact(state.ptr()))
        refuse("an object state that is not a dict of attribute names");
    attach(t.node, state);
    PyObject *attrs = PyObject_GenericGetDict(t.ptr(), nullptr);
    if (!attrs) throw py::error_already_set();
    py::object own = kv::steal(attrs);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Each name is one of the class's own, and the attribute is set under this module's name object
    // for it: nothing from the message reaches the interpreter's table of interned names.
    Attributes &known = attributes_of(static_cast<Global>(nodes_[t.node].extra));
    while (PyDict_Next(state.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) refuse("an object state whose names are not texts");
        kv::Name *name = nullptr;
        for (kv::Name *n : known.names)
            if (n && PyUnicode_CompareWithASCIIString(k, n->c_str()) == 0) name = n;
        if (!name) {
            py::object part = kv::steal(PyUnicode_Substring(k, 0, 60));
            py::object shown = kv::steal(PyObject_Repr(part.ptr()));
            Py_ssize_t len;
            const char *p = PyUnicode_AsUTF8AndSize(shown.ptr(), &len);
            if (!p) throw py::error_already_set();
            refuse(std::string("a state of ") + known.cls + " that names an attribute the class does not have: " +
                   std::string(p, static_cast<std::size_t>(len)) + (PyUnicode_GET_LENGTH(k) > 60 ? "..." : "") +
                   " (only " + known.listed + ")");
        }
        kv::check(PyDict_SetItem(attrs, name->ptr(), v));
    }
}

}  // namespace wire
