// The reader of messages from the network.
//
// A message is a pickle, read opcode by opcode in one pass over its bytes: the reader keeps the
// unpickler's stack, marks and memo itself and builds every value itself, as plain data: None,
// booleans, ints, floats, complex numbers, texts, bytes, bytearrays, tuples, lists, dicts, sets,
// frozensets, slices, numpy dtypes, scalars and arrays of plain types, and the request and reply
// classes of kelvra.Utils.common (OP, ERROR, SEL_ACT, MSET).  It names no global to the interpreter's
// unpickler and hands nothing from the message to a __setstate__ or a __reduce__: each global a
// message may name (values.cpp) stands for what the reader itself makes of its arguments, and arrays
// are made only through numpy calls whose arguments were checked first (arrays.cpp).  What a message
// may cost is bounded by its size (budget.hpp).
//
// Where the pure-Python loader would load a message, the reader loads the same value or refuses it;
// it refuses what no pickler writes (memo entries out of order, frames that split an opcode, Python
// 2 strings, persistent ids, extensions, out-of-band buffers, instances made from classes other than
// common's) and everything outside plain data.
#pragma once

#include "wire/budget.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {
namespace py = pybind11;

// The globals a message may name (values.cpp).
enum class Global : std::uint8_t {
    None,
    Complex, Set, FrozenSet, ByteArray, Slice, Bytes, Encode, Object, Reconstructor,
    NdArray, Dtype, Reconstruct, Scalar, FromBuffer,
    OP, ERROR, SEL_ACT, MSET,
};

// What a stack or memo entry holds.
enum class Held : std::uint8_t {
    Value,   // a finished Python object (a container or an instance also has a node)
    Global,  // a global, which may only be called, or be an argument of the two reconstructors
    Bytes,   // bytes of the message not yet copied into an object (node: where they are)
    Args,    // a tuple holding a global or message bytes, kept as entries until a call takes it (node)
    Dtype,   // a numpy dtype made by its call and waiting for its state (node)
    Array,   // an array made empty by the reconstructor and waiting for its state (node)
};

constexpr std::uint32_t NO_NODE = 0xffffffffu;

// The global `mod`.`name`; Global::None when a message may not name it.  `old_names`: the names of
// protocols 0 to 2 (__builtin__, copy_reg), which the interpreter's loader maps only below protocol 3.
Global find_global(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n, bool old_names);

// A stack or memo entry.  A value enters only with the receipt of its charge (budget.hpp), so no
// way of making a value can skip the budget.
class Slot {
  public:
    Slot() = default;
    Slot(py::object obj, Charged charged) : obj_(std::move(obj)), size(charged.bytes()) {}
    // An item of a value already charged, seen as an argument of a call (never pushed).
    static Slot item_of(PyObject *item) {
        Slot s;
        s.obj_ = py::reinterpret_borrow<py::object>(item);
        s.item_ = true;
        return s;
    }
    const py::object &obj() const { return obj_; }
    PyObject *ptr() const { return obj_.ptr(); }
    bool is_item() const { return item_; }

  private:
    py::object obj_;  // Value

  public:
    std::uint64_t size = 0;    // a Value without a node: the bytes it takes
    std::uint32_t node = NO_NODE;
    Held held = Held::Value;
    Global global = Global::None;
    std::uint8_t level = 0;  // a Value without a node: its levels of nesting (the empty tuple has one)
    bool numpy = false;      // a Value without a node: a numpy scalar

  private:
    bool item_ = false;  // an item of a charged value, never pushed
};

// A container, an instance or one of the pending entries above.
struct Node {
    std::uint64_t covered = 0;  // bytes the value covers with every shared part counted each time
    std::uint32_t extra = 0;    // Bytes, Args, Dtype, Array: index into the reader's extras; an instance: its Global
    std::uint16_t height = 1;   // levels of nesting, itself included
    std::uint8_t table = 0;     // dict, set: log2 of the slots of its table as counted (0: none yet)
    std::uint8_t sets = 0;      // levels of frozensets it holds
    bool placed : 1 = false;    // placed in a container: it may not change any more
    bool built : 1 = false;     // instance, dtype, array: its state was applied
    bool keyed : 1 = false;     // dict, set: its keys' hash values are being counted
    bool instance : 1 = false;  // an instance of one of common's classes
    bool frozen : 1 = false;    // a frozenset (a level of `sets` to whatever holds it)
    bool numpy : 1 = false;     // it is or holds a numpy scalar or dtype
    bool text_keys : 1 = false;   // dict: all its keys so far are texts (its table has the smaller entries)
    bool numpy_keys : 1 = false;  // dict, set: a key so far is or holds a numpy scalar or dtype
    bool other_keys : 1 = false;  // dict, set: a key so far is not a plain number (keys.cpp)
};

// What a pending entry refers to.
struct Extra {
    std::size_t at = 0, len = 0;  // Bytes: where in the message; Args: its entries in `kept`
    py::object text;              // Dtype: the type text it was called with
    // Bytes: the object once made; Args: the tuple once made; Dtype, Array: the finished value.
    const py::object &made() const { return made_; }
    void make(py::object obj, Charged) { made_ = std::move(obj); }

  private:
    py::object made_;
};

class Reader {
  public:
    Reader(const char *data, std::size_t size);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Reads the whole message; returns the value STOP names.
    py::object run();

    struct Storage;

    // ---- refusals
    [[noreturn]] void refuse(const std::string &why) const;
    [[noreturn]] void bare_global() const;

  private:
    // ---- the opcode loop (reader.cpp)
    void step(unsigned char op);
    void need(std::size_t k) const;
    std::uint64_t le(std::size_t k);
    std::size_t counted(std::uint64_t len);
    std::pair<std::size_t, std::size_t> line();
    std::uint64_t line_number();
    void text_int(unsigned char op);
    void text_float();
    void long_bytes(std::uint64_t len);
    void text(const char *p, std::size_t len, const char *how);
    void bytes(std::uint64_t len, bool bytearray);
    void global(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n);
    py::object message_view(const Slot &bytes) const;

    // ---- stack, marks, memo (reader.cpp)
    // Before an entry is added to `v`: when it is full, the larger room it moves to is counted (the
    // old room is held meanwhile, and was counted when it was taken).
    template <class T> void room(Table<T> &v) {
        if (v.size() == v.capacity()) budget_.made((v.capacity() * 2 + 16) * sizeof(T));
    }
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(Slot s);
    // The one way a value the reader made is handed on: charged its size (it and what it owns) and
    // the work of making it.  A container gets a node, whose depth and covered size grow with what
    // it is given (attach).
    Slot made(py::object obj, std::uint64_t size);
    Slot made_container(py::object obj, std::uint64_t size);
    void push_made(py::object obj, std::uint64_t size) { push(made(std::move(obj), size)); }
    Slot pop();
    Slot &top();
    std::size_t pop_mark();
    void memo_put(std::uint64_t idx);
    void memo_get(std::uint64_t idx);

    // ---- containers, calls and instances (values.cpp)
    std::uint32_t new_node(std::uint32_t extra = 0);
    std::uint32_t new_extra();
    // The object an entry stands for as an item of a container (borrowed: held by the entry).
    PyObject *value(const Slot &s) { return s.held == Held::Value ? s.ptr() : pending_value(s); }
    PyObject *pending_value(const Slot &s);
    std::uint64_t covered(const Slot &s) const;
    void attach(std::uint32_t parent, const Slot &child, int levels = 1) {
        if (child.held == Held::Value && child.node == NO_NODE) return attach_plain(parent, child, levels);
        attach_any(parent, child, levels);
    }
    void attach_plain(std::uint32_t parent, const Slot &child, int levels);
    void attach_any(std::uint32_t parent, const Slot &child, int levels);
    void deepen(Node &p, int height);
    void open_target(const Slot &target, bool (*type)(PyObject *), const char *what);
    // ---- keys (keys.cpp)
    bool numpy_in(const Slot &s) const { return s.node == NO_NODE ? s.numpy : nodes_[s.node].numpy; }
    unsigned sets_in(const Slot &s) const {
        return s.node == NO_NODE ? 0 : nodes_[s.node].sets + (nodes_[s.node].frozen ? 1 : 0);
    }
    // The keys a batch gave a container that was empty before it (its first KEYS_PER_HASH): keys
    // of one hash are found among them without a look at the container.
    struct FirstKeys {
        explicit FirstKeys(bool empty) : all(empty) {}
        bool all;
        unsigned n = 0;
        Py_hash_t hash[KEYS_PER_HASH];
        PyObject *key[KEYS_PER_HASH];
    };
    // Whether a text key's hashing is charged: found at its turn (Look), or when it was hashed
    // ahead of its turn (Charge: it had no hash then; Free: it had one).
    enum class TextHash : std::uint8_t { Look, Charge, Free };
    // The keys of a batch (stack_[from], stack_[from + step], ...) hashed a few ahead of their turn,
    // so that what the budget counts for their hash values is fetched from memory while the keys
    // before them go in.  Only keys the interpreter hashes in time bounded by their own size (texts,
    // floats, ints of one digit) are hashed ahead, and their hashing is charged at their turn.
    class KeysAhead {
      public:
        static constexpr unsigned AHEAD = 4;
        KeysAhead(Reader &r, std::uint32_t node, std::size_t from, std::size_t step);
        // The key at stack_[i] is next: how its hashing is charged.
        TextHash turn(std::size_t i);

      private:
        void look();
        Reader &r_;
        std::uint32_t node_;
        std::size_t from_, step_, next_;
        TextHash text_[AHEAD];
    };
    Py_hash_t add_key(std::uint32_t node, PyObject *container, PyObject *key, std::uint64_t hash_work,
                      std::uint64_t cover, bool numpy, unsigned sets, FirstKeys &first, TextHash text = TextHash::Look);
    void compared(Node &nd, std::uint32_t before, bool plain, std::uint64_t cover, bool numpy, unsigned sets);
    void dict_room(std::uint32_t node, PyObject *dict, PyObject *key);
    void set_room(std::uint32_t node, PyObject *set);
    void tuple_of(std::size_t from);
    void list_of(std::size_t from);
    void dict_of(std::size_t from);
    void frozenset_of(std::size_t from);
    void append_items(Slot &target, std::size_t from);
    void set_items(Slot &target, std::size_t from);
    void add_items(Slot &target, std::size_t from);
    void fill(const char *what, std::size_t per);
    void append_one();
    void set_one();
    const Slot *args_of(const Slot &args, std::size_t &n);
    void reduce();
    Slot new_instance(Global cls);
    void new_object();
    void build();

    // ---- dtypes, arrays and scalars (arrays.cpp)
    Slot call_dtype(const Slot *a, std::size_t n);
    void finish_dtype(Slot &t, const Slot &state);
    PyObject *dtype_of(const Slot &s);
    std::uint64_t data_size(const Slot &shape, PyObject *dtype);
    Slot call_reconstruct(const Slot *a, std::size_t n);
    void finish_array(Slot &t, const Slot &state);
    Slot array_over(py::handle buffer, PyObject *dtype, py::handle shape, py::handle strides, const char *order,
                    std::uint64_t data);
    Slot call_frombuffer(const Slot *a, std::size_t n);
    Slot call_scalar(const Slot *a, std::size_t n);
    template <class... A> py::object numpy_call(py::handle fn, const A &...args);

    const char *d_;
    std::size_t n_;
    Budget budget_;
    std::size_t pos_ = 0;
    std::size_t at_ = 0;        // where the opcode being read begins
    int proto_ = 0;             // as the loader knows it: the last PROTO seen, 0 before any
    bool in_frame_ = false;     // the opcode read next starts inside the frame ending at frame_end_
    std::size_t frame_end_ = 0;
    Table<Slot> stack_, memo_, kept_, call_args_;
    Table<std::size_t> marks_;
    Table<Node> nodes_;
    Table<Extra> extras_;
    bool borrowed_ = false;  // the vectors above are the thread's kept storage
};

}  // namespace wire
