#include "wire/pickle_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace wire {
namespace {

// The globals a message may name.  Each one's use is checked below (which may be called, and with
// what), so an entry here is not yet a licence to call it.
enum Global : std::uint16_t {
    G_NONE = 0,
    G_COMPLEX, G_SET, G_FROZENSET, G_BYTEARRAY, G_SLICE, G_BYTES, G_ENCODE,
    G_NDARRAY, G_DTYPE, G_RECONSTRUCT, G_SCALAR, G_FROMBUFFER,
    G_OP, G_ERROR, G_SEL_ACT, G_MSET,
    G_OBJECT, G_RECONSTRUCTOR,
};

struct Named {
    const char *module;
    const char *name;
    Global id;
    bool old = false;  // a name only protocols 0 to 2 use (their loaders map it to today's module)
};

constexpr Named ALLOWED[] = {
    {"builtins", "complex", G_COMPLEX},
    {"builtins", "set", G_SET},
    {"builtins", "frozenset", G_FROZENSET},
    {"builtins", "bytearray", G_BYTEARRAY},
    {"builtins", "slice", G_SLICE},
    {"numpy", "ndarray", G_NDARRAY},
    {"numpy", "dtype", G_DTYPE},
    {"numpy._core.multiarray", "_reconstruct", G_RECONSTRUCT},
    {"numpy.core.multiarray", "_reconstruct", G_RECONSTRUCT},
    {"numpy._core.multiarray", "scalar", G_SCALAR},
    {"numpy.core.multiarray", "scalar", G_SCALAR},
    {"numpy._core.numeric", "_frombuffer", G_FROMBUFFER},
    {"numpy.core.numeric", "_frombuffer", G_FROMBUFFER},
    {"kelvra.Utils.common", "OP", G_OP},
    {"kelvra.Utils.common", "ERROR", G_ERROR},
    {"kelvra.Utils.common", "SEL_ACT", G_SEL_ACT},
    {"kelvra.Utils.common", "MSET", G_MSET},
    // Protocols 0 to 2 (last: the table is searched in order) name the builtins by their old module
    // name, carry bytes as _codecs.encode(text, "latin1"), the empty bytes as bytes(), and build an
    // instance of a plain class as copy_reg._reconstructor(cls, object, None).  A loader maps the
    // old module names only while the message's protocol is below 3.
    {"__builtin__", "complex", G_COMPLEX, true},
    {"__builtin__", "set", G_SET, true},
    {"__builtin__", "frozenset", G_FROZENSET, true},
    {"__builtin__", "bytearray", G_BYTEARRAY, true},
    {"__builtin__", "slice", G_SLICE, true},
    {"__builtin__", "bytes", G_BYTES, true},
    {"__builtin__", "object", G_OBJECT, true},
    {"copy_reg", "_reconstructor", G_RECONSTRUCTOR, true},
    {"_codecs", "encode", G_ENCODE},
};

bool same(const char *text, const char *p, std::size_t n) { return std::strlen(text) == n && std::memcmp(text, p, n) == 0; }

Global lookup(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n, bool old_names) {
    for (const Named &g : ALLOWED)
        if ((old_names || !g.old) && same(g.module, mod, mod_n) && same(g.name, name, name_n)) return g.id;
    return G_NONE;
}

bool plain_class(Global g) { return g == G_OP || g == G_ERROR || g == G_SEL_ACT || g == G_MSET; }

// What the scan knows about one value on the unpickler's stack or in its memo.
enum Kind : std::uint8_t { LEAF, NONE, INT, STR, BYTES, GLOBAL, TUPLE, LIST, DICT, SET, FROZENSET, OBJECT, UNSET };

struct Item {
    Kind kind = LEAF;
    bool flag = false;          // INT: value known; STR: its bytes are the text itself (else
                                // they are an escaped form at least as long as the text)
    Global global = G_NONE;     // GLOBAL: which one
    std::int64_t a = 0;         // INT: value; STR: offset of its bytes; containers, OBJECT: node
    std::int64_t b = 0;         // STR, BYTES: length
};

bool is_node(const Item &it) { return it.kind >= TUPLE && it.kind <= OBJECT; }

// A container or built object: how deep it nests, and whether another one already holds it.
struct Node {
    int height = 1;
    std::uint64_t size = 1;     // bytes it covers with every shared part counted each time
    bool held = false;          // placed in a container or object: it may not change any more
    bool built = false;         // BUILD already applied
    Global maker = G_NONE;      // OBJECT: the global that made it
    std::uint64_t count = 0;    // LIST: items appended
    Item type_text;             // OBJECT made by numpy.dtype: its first argument
    std::uint32_t items_at = 0; // TUPLE: where its items are kept (small tuples only)
    std::uint32_t items_n = 0;
    bool items_kept = false;
    bool holds_global = false;  // TUPLE: an item is a global itself (only a call's arguments may be)
};

constexpr std::size_t KEPT_TUPLE_ITEMS = 64;  // enough for any array shape

// The scan's working storage, kept per thread between scans so that a small message costs no
// allocation (the scan calls nothing that could start another one on the same thread).
struct Scratch {
    std::vector<Item> st, memo, kept;
    std::vector<std::size_t> marks;
    std::vector<Node> nodes;

    void clear() {
        st.clear();
        memo.clear();
        kept.clear();
        marks.clear();
        nodes.clear();
    }
    // After a large message the room goes back.
    void trim() {
        constexpr std::size_t KEEP = 4096;
        if (st.capacity() > KEEP) std::vector<Item>().swap(st);
        if (memo.capacity() > KEEP) std::vector<Item>().swap(memo);
        if (kept.capacity() > KEEP) std::vector<Item>().swap(kept);
        if (marks.capacity() > KEEP) std::vector<std::size_t>().swap(marks);
        if (nodes.capacity() > KEEP) std::vector<Node>().swap(nodes);
    }
};

Scratch &scratch() {
    static thread_local Scratch s;
    return s;
}

std::string shown(const char *p, std::size_t n) {
    std::string s(p, std::min<std::size_t>(n, 200));
    if (n > 200) s += "...";
    return s;
}

class Scan {
  public:
    Scan(const char *data, std::size_t size, Scratch &s)
        : d_(data), n_(size), max_size_(std::uint64_t(size) * PICKLE_MAX_GROWTH + PICKLE_GROWTH_ALLOWANCE),
          st_(s.st), marks_(s.marks), memo_(s.memo), nodes_(s.nodes), kept_(s.kept) {}

    void run() {
        while (true) {
            need(1);
            at_ = pos_;
            if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
            unsigned char op = static_cast<unsigned char>(d_[pos_++]);
            if (op == '.') break;
            step(op);
            // A frame holds whole opcodes: a loader that reads the message frame by frame then
            // reads exactly the bytes read here, in the same order.
            if (in_frame_ && pos_ > frame_end_) refuse("an opcode that runs past the end of its frame");
        }
        // STOP returns the top of the stack.
        if (st_.size() <= fence()) refuse("unpickling stack underflow");
        const Item &result = st_.back();
        if (result.kind == GLOBAL || (result.kind == TUPLE && of(result).holds_global)) bare_global();
    }

  private:
    [[noreturn]] void refuse(const std::string &why) {
        throw PickleRefused(why + " (at byte " + std::to_string(at_) + ")");
    }
    [[noreturn]] void bare_global() {
        refuse("a global used as a value (a name may only be called, or be the type an object is made of)");
    }
    [[noreturn]] void too_deep() {
        throw PickleRefused("containers nest deeper than " + std::to_string(PICKLE_MAX_DEPTH) +
                            " levels (the bound for messages from the network); nothing was loaded");
    }

    void need(std::size_t k) {
        if (k > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
    }
    std::uint64_t le(std::size_t k) {
        need(k);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < k; ++i) v |= std::uint64_t(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
        pos_ += k;
        return v;
    }
    // A counted argument: skips it, returns its offset.
    std::size_t counted(std::uint64_t len) {
        if (len > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
        std::size_t at = pos_;
        pos_ += static_cast<std::size_t>(len);
        return at;
    }
    // A text argument up to the next newline: (offset, length without the newline).
    std::pair<std::size_t, std::size_t> line() {
        const void *nl = std::memchr(d_ + pos_, '\n', n_ - pos_);
        if (!nl) refuse("the pickle is truncated (a text argument has no end of line)");
        std::size_t at = pos_, len = static_cast<const char *>(nl) - (d_ + pos_);
        pos_ += len + 1;
        return {at, len};
    }
    std::uint64_t line_number() {
        auto [at, len] = line();
        if (len == 0 || len > 18) refuse("a memo index that is not a small number");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < len; ++i) {
            char c = d_[at + i];
            if (c < '0' || c > '9') refuse("a memo index that is not a small number");
            v = v * 10 + std::uint64_t(c - '0');
        }
        return v;
    }

    // ---- stack, marks, memo

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(const Item &it) { st_.push_back(it); }
    Item pop() {
        if (st_.size() <= fence()) refuse("unpickling stack underflow");
        Item it = st_.back();
        st_.pop_back();
        return it;
    }
    Item &top() {
        if (st_.size() <= fence()) refuse("unpickling stack underflow");
        return st_.back();
    }
    std::size_t pop_mark() {
        if (marks_.empty()) refuse("a container opcode without its MARK");
        std::size_t k = marks_.back();
        marks_.pop_back();
        return k;
    }
    void memo_put(std::uint64_t idx) {
        // The pickler numbers its memo entries in order; a larger index would only make the
        // unpickler reserve room for it.
        if (idx > memo_len_) refuse("a memo index out of order");
        Item it = top();
        if (idx >= memo_.size()) {
            Item unset;
            unset.kind = UNSET;
            memo_.resize(idx + 1, unset);
        }
        if (memo_[idx].kind == UNSET) ++memo_len_;
        memo_[idx] = it;
    }
    void memo_get(std::uint64_t idx) {
        if (idx >= memo_.size() || memo_[idx].kind == UNSET) refuse("a memo index that was never stored");
        push(memo_[idx]);
    }

    // ---- nodes

    Item node(Kind kind, Global maker = G_NONE) {
        Item it;
        it.kind = kind;
        it.a = static_cast<std::int64_t>(nodes_.size());
        Node nd;
        nd.maker = maker;
        nodes_.push_back(nd);
        return it;
    }
    Node &of(const Item &it) { return nodes_[static_cast<std::size_t>(it.a)]; }

    // `child` becomes part of `parent`: the parent is at least one level deeper than the child,
    // and the child may not change any more (so the depth found for it stays true).
    // A global may be an item of a tuple only while that tuple waits to be a call's arguments
    // (`call_args`: the call checked which of them may be globals).
    void attach(const Item &parent, const Item &child, bool call_args = false) {
        Node &p = of(parent);
        if (child.kind == GLOBAL) {
            if (parent.kind != TUPLE) bare_global();
            p.holds_global = true;
        }
        if (!is_node(child)) return grow(p, child.kind == STR || child.kind == BYTES ? static_cast<std::uint64_t>(child.b) + 1 : 8);
        if (child.a == parent.a) refuse("a container that contains itself");
        Node &c = of(child);
        if (c.holds_global && !call_args) bare_global();
        c.held = true;
        if (c.height + 1 > p.height) {
            p.height = c.height + 1;
            if (p.height > PICKLE_MAX_DEPTH) too_deep();
        }
        grow(p, c.size);
    }
    void grow(Node &p, std::uint64_t by) {
        p.size += by;
        if (p.size > max_size_)
            throw PickleRefused("its shared parts are referenced so often that the value covers more than " +
                                std::to_string(max_size_) + " bytes (" + std::to_string(PICKLE_MAX_GROWTH) +
                                " times the message plus " + std::to_string(PICKLE_GROWTH_ALLOWANCE >> 20) +
                                " MiB); nothing was loaded");
    }
    // `target` is about to receive more: it must be of `kind` and not yet held by another.
    Node &open(const Item &target, Kind kind, const char *what) {
        if (target.kind != kind) refuse(std::string(what) + " applied to a value of the wrong type");
        Node &t = of(target);
        if (t.held) refuse(std::string(what) + " changes a container already placed in another one");
        return t;
    }
    // A container made from stack items [from, end).
    Item made(Kind kind, std::size_t from, Global maker = G_NONE) {
        Item it = node(kind, maker);
        std::size_t n = st_.size() - from;
        if (kind == TUPLE && n <= KEPT_TUPLE_ITEMS) {
            Node &t = of(it);
            t.items_kept = true;
            t.items_at = static_cast<std::uint32_t>(kept_.size());
            t.items_n = static_cast<std::uint32_t>(n);
            kept_.insert(kept_.end(), st_.begin() + static_cast<std::ptrdiff_t>(from), st_.end());
        }
        if (kind == LIST) of(it).count = n;
        for (std::size_t i = from; i < st_.size(); ++i) attach(it, st_[i]);
        st_.resize(from);
        return it;
    }
    Item tuple_of(std::size_t k) {
        if (st_.size() < fence() + k) refuse("unpickling stack underflow");
        return made(TUPLE, st_.size() - k);
    }

    // Items of a kept tuple (null when the value is not one).
    const Item *items(const Item &t, std::size_t &n) {
        n = 0;
        if (t.kind != TUPLE || !of(t).items_kept) return nullptr;
        n = of(t).items_n;
        // Not null for the empty tuple either (the kept items may hold no storage at all).
        static const Item no_items[1];
        return n ? kept_.data() + of(t).items_at : no_items;
    }
    // The number of elements of an array shape; -1 when the shape is not a tuple of known sizes.
    std::int64_t elements(const Item &shape) {
        std::size_t n;
        const Item *dims = items(shape, n);
        if (!dims) return -1;
        std::int64_t total = 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (dims[i].kind != INT || !dims[i].flag || dims[i].a < 0) return -1;
            if (dims[i].a != 0 && total > INT64_MAX / dims[i].a) return -1;
            total *= dims[i].a;
        }
        return total;
    }

    // ---- calls

    Global callable(const Item &f, const char *how) {
        if (f.kind != GLOBAL) refuse(std::string(how) + " of something that is not an allowed global");
        return f.global;
    }

    // REDUCE: what each allowed callable may be called with.  Nothing may build a large object
    // from a small message: every size comes with the data it sizes.
    void check_call(Global g, const Item &args) {
        if (args.kind != TUPLE) refuse("a call whose arguments are not a tuple");
        std::size_t n;
        const Item *a = items(args, n);
        auto bad = [&](const char *why) { refuse(why); };
        // Only the array reconstructor and copy_reg's object reconstructor take globals as
        // arguments (checked below); for any other call a global among them is a bare value.
        if (of(args).holds_global && g != G_RECONSTRUCT && g != G_RECONSTRUCTOR) bare_global();
        switch (g) {
        case G_SET:
        case G_FROZENSET:
            if (!a || n > 1 || (n == 1 && a[0].kind != LIST && a[0].kind != TUPLE))
                bad("set and frozenset are built only from a list the message carries");
            break;
        case G_BYTEARRAY:
            // bytearray(), bytearray(bytes) and the reduction of a bytearray for protocols 0 to 2,
            // bytearray(text, "latin-1"): no other codec is run on what the network sends.
            if (!a || !(n == 0 || (n == 1 && a[0].kind == BYTES) ||
                        (n == 2 && a[0].kind == STR && a[1].kind == STR && a[1].flag &&
                         same("latin-1", d_ + a[1].a, static_cast<std::size_t>(a[1].b)))))
                bad("bytearray is built only from bytes or text the message carries (text only as \"latin-1\")");
            break;
        case G_BYTES:
            if (!a || n != 0) bad("bytes are built only empty (protocol 2's form of b'')");
            break;
        case G_ENCODE:
            if (!a || n != 2 || a[0].kind != STR || a[1].kind != STR || !a[1].flag ||
                !same("latin1", d_ + a[1].a, static_cast<std::size_t>(a[1].b)))
                bad("_codecs.encode is accepted only as protocol 2's form of bytes: (text, \"latin1\")");
            break;
        case G_NDARRAY:
            bad("numpy.ndarray is accepted only as the type argument of the array reconstructor");
            break;
        case G_RECONSTRUCT:
            // The pickler always starts an array empty and fills it with BUILD.
            if (!a || n != 3 || a[0].kind != GLOBAL || a[0].global != G_NDARRAY || elements(a[1]) != 0 ||
                a[2].kind != BYTES)
                bad("the array reconstructor is accepted only for an empty numpy.ndarray");
            break;
        case G_RECONSTRUCTOR:
            // copy_reg._reconstructor(cls, object, None): object.__new__(cls), as NEWOBJ does.
            if (!a || n != 3 || a[0].kind != GLOBAL || !plain_class(a[0].global) || a[1].kind != GLOBAL ||
                a[1].global != G_OBJECT || a[2].kind != NONE)
                bad("copy_reg._reconstructor is accepted only as (request or reply class, object, None)");
            break;
        case G_COMPLEX:
        case G_SLICE:
        case G_DTYPE:
        case G_OP:
        case G_ERROR:
        case G_SEL_ACT:
        case G_MSET:
            break;
        case G_SCALAR:
            if (!a || n != 2 || a[1].kind != BYTES) bad("a numpy scalar is built only from the bytes it carries");
            break;
        case G_FROMBUFFER: {
            std::int64_t count = a && n == 4 ? elements(a[2]) : -1;
            if (!a || n != 4 || a[0].kind != BYTES || count < 0 || count > a[0].b)
                bad("an array is built only from a buffer the message carries, at most one element per byte");
            break;
        }
        default:
            bad("a call of a global that is accepted only as an argument");
        }
    }

    // BUILD: the state of an array must carry its data.
    // BUILD of a dtype: numpy applies the state without checking it against the type (a datetime
    // type given a state without its unit crashes the process), so only the state numpy itself
    // writes for a plain type is accepted: (3, byte order, None, None, None, size, alignment,
    // flags), and for datetimes (4, ..., (None, (unit, count, 1, 1))).  Structured and sub-array
    // dtypes are refused.
    void check_dtype_state(const Node &target, const Item &state) {
        auto bad = [&] { refuse("a numpy dtype state that is not the plain state of its type (structured and sub-array dtypes are not accepted from the network)"); };
        const Item &t = target.type_text;
        if (t.kind != STR || !t.flag || t.b < 1) bad();
        const char *p = d_ + t.a;
        std::size_t len = static_cast<std::size_t>(t.b), at = 0;
        if (p[0] == '<' || p[0] == '>' || p[0] == '|' || p[0] == '=') at = 1;
        if (at >= len) bad();
        char kind = p[at++];
        std::int64_t size = 0;
        if (at == len || len - at > 9) bad();
        for (; at < len; ++at) {
            if (p[at] < '0' || p[at] > '9') bad();
            size = size * 10 + (p[at] - '0');
        }
        std::size_t n;
        const Item *s = items(state, n);
        bool datetime = kind == 'M' || kind == 'm';
        if (!s || n != (datetime ? 9u : 8u)) bad();
        auto is_int = [&](const Item &it, std::int64_t v) { return it.kind == INT && it.flag && it.a == v; };
        if (!is_int(s[0], datetime ? 4 : 3)) bad();
        if (s[1].kind != STR || !s[1].flag || s[1].b != 1) bad();
        char order = d_[s[1].a];
        if (s[2].kind != NONE || s[3].kind != NONE || s[4].kind != NONE) bad();
        std::int64_t elsize = -1, align = -1, flags = 0;
        bool swappable = true;
        switch (kind) {
        case 'b': case 'i': case 'u': case 'f': case 'c': swappable = size > 1 && kind != 'b'; break;
        case 'M': case 'm': break;
        case 'O': flags = 63; swappable = false; break;
        case 'U': elsize = size * 4; align = 4; flags = 8; break;
        case 'S': case 'V': elsize = size; align = 1; swappable = false; break;
        default: bad();
        }
        if (swappable ? (order != '<' && order != '>') : order != '|') bad();
        if (!is_int(s[5], elsize) || !is_int(s[6], align) || !is_int(s[7], flags)) bad();
        if (datetime) {
            // (None, (unit bytes, count, 1, 1))
            std::size_t mn, un;
            const Item *m = items(s[8], mn);
            if (!m || mn != 2 || m[0].kind != NONE) bad();
            const Item *u = items(m[1], un);
            if (!u || un != 4 || u[0].kind != BYTES || u[1].kind != INT || !is_int(u[2], 1) || !is_int(u[3], 1)) bad();
        }
    }

    void check_build(const Node &target, const Item &state) {
        if (target.maker == G_DTYPE) return check_dtype_state(target, state);
        if (target.maker != G_RECONSTRUCT) return;
        std::size_t n;
        const Item *s = items(state, n);
        if (!s || (n != 4 && n != 5)) refuse("an array state that is not (shape, dtype, order, data)");
        const Item &shape = s[n - 4], &data = s[n - 1];
        std::int64_t count = elements(shape);
        if (count < 0) refuse("an array shape that is not a tuple of sizes");
        if (data.kind == BYTES) {
            // Every element takes at least one byte (zero-sized elements would make a huge array
            // from nothing); numpy checks the exact size itself.
            if (count > data.b) refuse("an array with more elements than data bytes");
        } else if (data.kind == LIST) {
            if (static_cast<std::uint64_t>(count) != of(data).count)
                refuse("an object array whose number of objects differs from its shape");
        } else {
            refuse("an array whose data is neither bytes nor a list");
        }
    }

    void global(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n) {
        Global g = lookup(mod, mod_n, name, name_n, proto_ < 3);
        if (g == G_NONE)
            throw PickleRefused("refused to load " + shown(mod, mod_n) + "." + shown(name, name_n) +
                                ": only plain data is accepted from the network");
        Item it;
        it.kind = GLOBAL;
        it.global = g;
        push(it);
    }

    void leaf(Kind kind = LEAF) {
        Item it;
        it.kind = kind;
        push(it);
    }
    void int_leaf(std::int64_t v, bool known) {
        Item it;
        it.kind = INT;
        it.a = v;
        it.flag = known;
        push(it);
    }
    void text(std::size_t at, std::uint64_t len, bool raw) {
        Item it;
        it.kind = STR;
        it.a = static_cast<std::int64_t>(at);
        it.b = static_cast<std::int64_t>(len);
        it.flag = raw;
        push(it);
    }
    // INT and LONG of protocol 0 are accepted only as the pickler writes them: "00" and "01" (False
    // and True) or a plain decimal number, LONG with its "L".  Other spellings are read differently
    // by different loaders.  The value is known when it is small.
    void text_int(unsigned char op) {
        auto [at, len] = line();
        const char *p = d_ + at;
        if (op == 'I' && len == 2 && p[0] == '0' && (p[1] == '0' || p[1] == '1')) return int_leaf(p[1] - '0', true);
        if (op == 'L' && len > 0 && p[len - 1] == 'L') --len;
        std::size_t i = len > 0 && p[0] == '-' ? 1 : 0;
        bool plain = len > i && (p[i] != '0' || len == i + 1) && !(op == 'I' && i == 1 && p[1] == '0');
        std::int64_t v = 0;
        for (std::size_t k = i; k < len && plain; ++k) {
            plain = p[k] >= '0' && p[k] <= '9';
            if (len - i <= 18) v = v * 10 + (p[k] - '0');
        }
        if (!plain) refuse(op == 'I' ? "an INT whose text is not a plain decimal number" : "a LONG whose text is not a plain decimal number");
        int_leaf(i ? -v : v, len - i <= 18);
    }
    // FLOAT of protocol 0: as repr writes a float, [-]digits[.digits][e[+-]digits], inf or nan.
    void text_float() {
        auto [at, len] = line();
        const char *p = d_ + at, *end = p + len;
        if (p < end && *p == '-') ++p;
        auto is = [&](const char *word) { return same(word, p, static_cast<std::size_t>(end - p)); };
        auto digits = [&] {
            const char *from = p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            return p > from;
        };
        bool ok = is("inf") || is("nan");
        if (!ok) {
            ok = digits();
            if (ok && p < end && *p == '.') {
                ++p;
                digits();
            }
            if (ok && p < end && (*p == 'e' || *p == 'E')) {
                ++p;
                if (p < end && (*p == '+' || *p == '-')) ++p;
                ok = digits();
            }
            ok = ok && p == end;
        }
        if (!ok) refuse("a FLOAT whose text is not a plain decimal number");
        leaf();
    }
    void bytes(std::uint64_t len) {
        counted(len);
        Item it;
        it.kind = BYTES;
        it.b = static_cast<std::int64_t>(len);
        push(it);
    }
    void long_bytes(std::uint64_t len) {
        std::size_t at = counted(len);
        if (len == 0 || len > 8) return int_leaf(0, len == 0);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < len; ++i) v |= std::uint64_t(static_cast<unsigned char>(d_[at + i])) << (8 * i);
        if (static_cast<unsigned char>(d_[at + len - 1]) & 0x80) {
            if (len < 8) v |= ~std::uint64_t(0) << (8 * len);
        }
        int_leaf(static_cast<std::int64_t>(v), true);
    }

    void step(unsigned char op) {
        switch (op) {
        // ---- framing and protocol
        case 0x80: {
            std::uint64_t proto = le(1);
            if (proto > 5) refuse("unsupported pickle protocol " + std::to_string(proto));
            proto_ = static_cast<int>(proto);
            break;
        }
        case 0x95: {
            std::uint64_t len = le(8);
            // A new frame begins where the current one ends, and holds as many bytes as it says.
            if (in_frame_ && pos_ != frame_end_) refuse("a frame that begins before the end of the current frame");
            if (len > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
            in_frame_ = true;
            frame_end_ = pos_ + static_cast<std::size_t>(len);
            break;
        }
        // ---- scalars
        case 'N': leaf(NONE); break;
        case 0x88: case 0x89: leaf(); break;
        case 'K': int_leaf(static_cast<std::int64_t>(le(1)), true); break;
        case 'M': int_leaf(static_cast<std::int64_t>(le(2)), true); break;
        case 'J': int_leaf(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))), true); break;
        case 0x8a: long_bytes(le(1)); break;
        case 0x8b: {
            std::int32_t len = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
            if (len < 0) refuse("a negative byte count");
            long_bytes(static_cast<std::uint64_t>(len));
            break;
        }
        case 'I': case 'L': text_int(op); break;
        case 'F': text_float(); break;
        case 'G': le(8); leaf(); break;
        // ---- texts and bytes
        case 'S': { auto [at, len] = line(); text(at, len, false); break; }
        case 'V': {
            // Raw-unicode-escape: without a backslash, ASCII bytes are the text itself.
            auto [at, len] = line();
            bool plain = true;
            for (std::size_t i = 0; i < len && plain; ++i) plain = d_[at + i] != '\\' && static_cast<unsigned char>(d_[at + i]) < 0x80;
            text(at, len, plain);
            break;
        }
        case 'T': {
            std::int32_t len = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
            if (len < 0) refuse("a negative byte count");
            std::size_t at = counted(static_cast<std::uint64_t>(len));
            text(at, static_cast<std::uint64_t>(len), true);
            break;
        }
        case 'U': case 0x8c: { std::uint64_t len = le(1); std::size_t at = counted(len); text(at, len, true); break; }
        case 'X': { std::uint64_t len = le(4); std::size_t at = counted(len); text(at, len, true); break; }
        case 0x8d: { std::uint64_t len = le(8); std::size_t at = counted(len); text(at, len, true); break; }
        case 'C': bytes(le(1)); break;
        case 'B': bytes(le(4)); break;
        case 0x8e: case 0x96: bytes(le(8)); break;
        // ---- containers
        case ')': push(node(TUPLE)); of(st_.back()).items_kept = true; break;
        case ']': push(node(LIST)); break;
        case '}': push(node(DICT)); break;
        case 0x8f: push(node(SET)); break;
        case '(': marks_.push_back(st_.size()); break;
        case 't': { std::size_t k = pop_mark(); push(made(TUPLE, k)); break; }
        case 0x85: push(tuple_of(1)); break;
        case 0x86: push(tuple_of(2)); break;
        case 0x87: push(tuple_of(3)); break;
        case 'l': { std::size_t k = pop_mark(); push(made(LIST, k)); break; }
        case 'd': {
            std::size_t k = pop_mark();
            if ((st_.size() - k) % 2) refuse("odd number of items for DICT");
            push(made(DICT, k));
            break;
        }
        case 0x91: { std::size_t k = pop_mark(); push(made(FROZENSET, k)); break; }
        case 'a': {
            Item v = pop();
            Item &t = top();
            open(t, LIST, "APPEND").count += 1;
            attach(t, v);
            break;
        }
        case 'e': fill(LIST, "APPENDS", 1); break;
        case 's': {
            Item v = pop(), k = pop();
            Item &t = top();
            open(t, DICT, "SETITEM");
            attach(t, k);
            attach(t, v);
            break;
        }
        case 'u': fill(DICT, "SETITEMS", 2); break;
        case 0x90: fill(SET, "ADDITEMS", 1); break;
        // ---- stack and memo
        case '0': {
            if (!marks_.empty() && marks_.back() == st_.size()) marks_.pop_back();
            else pop();
            break;
        }
        case '1': st_.resize(pop_mark()); break;
        case '2': {
            Item copy = top();
            push(copy);
            break;
        }
        case 'p': memo_put(line_number()); break;
        case 'q': memo_put(le(1)); break;
        case 'r': memo_put(le(4)); break;
        case 0x94: memo_put(memo_len_); break;
        case 'g': memo_get(line_number()); break;
        case 'h': memo_get(le(1)); break;
        case 'j': memo_get(le(4)); break;
        // ---- globals and building
        case 'c': {
            auto [m_at, m_n] = line();
            auto [g_at, g_n] = line();
            global(d_ + m_at, m_n, d_ + g_at, g_n);
            break;
        }
        case 0x93: {
            Item name = pop(), mod = pop();
            if (name.kind != STR || mod.kind != STR) refuse("STACK_GLOBAL requires str");
            if (!name.flag || !mod.flag) refuse("a global named in an escaped form");
            global(d_ + mod.a, static_cast<std::size_t>(mod.b), d_ + name.a, static_cast<std::size_t>(name.b));
            break;
        }
        case 'R': {
            Item args = pop(), f = pop();
            Global g = callable(f, "a call");
            check_call(g, args);
            bool call_args = g == G_RECONSTRUCT || g == G_RECONSTRUCTOR;
            if (g == G_BYTES || g == G_ENCODE) {
                // Bytes, no longer than the text they are encoded from.
                std::size_t n;
                const Item *a = items(args, n);
                Item b;
                b.kind = BYTES;
                b.b = g == G_BYTES ? 0 : a[0].b;
                push(b);
                break;
            }
            Item r = node(OBJECT, g);
            std::size_t n;
            const Item *a = items(args, n);
            if (g == G_DTYPE && a && n >= 1) of(r).type_text = a[0];
            attach(r, args, call_args);
            push(r);
            break;
        }
        case 0x81: case 0x92: {
            Item kwargs;
            if (op == 0x92) kwargs = pop();
            Item args = pop(), cls = pop();
            Global g = callable(cls, "an object creation");
            if (!plain_class(g)) refuse("object creation is accepted only for the request and reply classes");
            if (args.kind != TUPLE || (op == 0x92 && kwargs.kind != DICT)) refuse("an object creation with malformed arguments");
            Item r = node(OBJECT, g);
            attach(r, args);
            if (op == 0x92) attach(r, kwargs);
            push(r);
            break;
        }
        case 'b': {
            Item state = pop();
            Item &t = top();
            if (t.kind != OBJECT) refuse("BUILD applied to something that is not a built object");
            Node &nd = open(t, OBJECT, "BUILD");
            if (nd.built) refuse("BUILD applied twice to one object");
            nd.built = true;
            check_build(nd, state);
            attach(t, state);
            break;
        }
        default: {
            static const char hex[] = "0123456789abcdef";
            std::string code = "0x";
            code += hex[op >> 4];
            code += hex[op & 15];
            refuse("unsupported opcode " + code + " (only plain data is accepted from the network)");
        }
        }
    }

    // APPENDS, SETITEMS, ADDITEMS: the items above the last MARK go into the value below it.
    void fill(Kind kind, const char *what, std::size_t per) {
        std::size_t k = pop_mark();
        if (k == 0) refuse("unpickling stack underflow");
        std::size_t n = st_.size() - k;
        if (n % per) refuse(std::string("odd number of items for ") + what);
        // (Loaders differ on APPENDS and ADDITEMS of no items to a value of another type: one
        // ignores them, one fails; the check refuses them.)
        if (n || kind != DICT) {
            Item t = st_[k - 1];
            Node &nd = open(t, kind, what);
            if (kind == LIST) nd.count += n;
            for (std::size_t i = k; i < st_.size(); ++i) attach(t, st_[i]);
        }
        st_.resize(k);
    }

    const char *d_;
    std::size_t n_;
    std::uint64_t max_size_;
    std::size_t pos_ = 0;
    std::size_t at_ = 0;
    std::vector<Item> &st_;
    std::vector<std::size_t> &marks_;
    std::vector<Item> &memo_;
    std::uint64_t memo_len_ = 0;
    std::vector<Node> &nodes_;
    std::vector<Item> &kept_;
    int proto_ = 0;             // as the loader knows it: the last PROTO seen, 0 before any
    bool in_frame_ = false;     // the opcode read next starts inside the frame ending at frame_end_
    std::size_t frame_end_ = 0;
};

}  // namespace

void scan_pickle(const char *data, std::size_t size) {
    Scratch &s = scratch();
    s.clear();
    struct Trim {
        Scratch &s;
        ~Trim() { s.trim(); }
    } trim{s};
    Scan(data, size, s).run();
}

}  // namespace wire
