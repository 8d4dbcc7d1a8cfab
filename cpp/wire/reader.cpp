// The opcode loop: framing, scalars, texts and bytes, the stack, marks and memo.  Containers, calls
// and states are built in values.cpp, arrays and dtypes in arrays.cpp.
#include "wire/reader.hpp"

#include "support/py_ops.hpp"
#include "wire/sizes.hpp"

#include <cstring>

namespace wire {

namespace {

// The length is compared first because `p` points into the message and has no terminator: "in"
// does not match "inf", and memcmp never reads past the `n` bytes.
bool same(const char *text, const char *p, std::size_t n) { return std::strlen(text) == n && std::memcmp(text, p, n) == 0; }

// A name quoted in an error is cut at 200 bytes, so the message's sender does not set the length
// of the error: 200 bytes are shown whole, 201 as the first 200 and "...".
std::string shown(const char *p, std::size_t n) {
    std::string s(p, n < 200 ? n : 200);
    if (n > 200) s += "...";
    return s;
}

}  // namespace

// The reader's working storage, kept per thread between messages so that a small message costs no
// allocation; after a large message the room goes back.  (A reader started while another is working
// on the same thread, should a value's release ever lead there, has storage of its own.)
struct Reader::Storage {
    Table<Slot> stack, memo, kept, call_args;
    Table<std::size_t> marks;
    Table<Node> nodes;
    Table<Extra> extras;
    // True from the constructor of the reader that took the tables until the last step of its
    // destructor.
    bool busy = false;
};

namespace {

// Thread-local, so readers on different threads share nothing here and no lock is taken.
Reader::Storage &storage() {
    static thread_local Reader::Storage s;
    return s;
}

// Clearing comes first: it releases the values while the room is kept. The limit counts entries,
// not bytes: a table with room for 4096 goes back as it is, one with room for 5000 is freed and an
// empty one goes back.
template <class T> void give_back(Table<T> &from, Table<T> &to) {
    constexpr std::size_t KEEP = 4096;
    from.clear();
    if (from.capacity() > KEEP) Table<T>().swap(from);
    from.swap(to);
}

}  // namespace

// A reader that finds the storage busy returns before setting `borrowed_`, so its destructor
// leaves the shared tables alone. The budget starts from the message's size, which ties what is
// charged to the bytes received.
Reader::Reader(const char *data, std::size_t size) : d_(data), n_(size), budget_(size) {
    Storage &s = storage();
    if (s.busy) return;
    s.busy = borrowed_ = true;
    stack_.swap(s.stack), memo_.swap(s.memo), kept_.swap(s.kept), call_args_.swap(s.call_args);
    marks_.swap(s.marks), nodes_.swap(s.nodes), extras_.swap(s.extras);
}

Reader::~Reader() {
    if (!borrowed_) return;
    Storage &s = storage();
    give_back(stack_, s.stack), give_back(memo_, s.memo), give_back(kept_, s.kept), give_back(call_args_, s.call_args);
    give_back(marks_, s.marks), give_back(nodes_, s.nodes), give_back(extras_, s.extras);
    // Cleared last: dropping the slots above may release Python objects, and a reader started by
    // such a release must still see the storage as taken.
    s.busy = false;
}

// The position reported is `at_`, where the current opcode starts, and not `pos_`, which may
// already be past part of its argument.
void Reader::refuse(const std::string &why) const { throw PickleRefused(why + " (at byte " + std::to_string(at_) + ")"); }

void Reader::bare_global() const {
    refuse("a global used as a value (a name may only be called, or be the type an object is made of)");
}

// ---------------------------------------------------------------- arguments of opcodes

void Reader::need(std::size_t k) const {
    // Written as a subtraction because `pos_` never exceeds `n_`, while `pos_ + k` could wrap
    // round for a huge `k`.
    if (k > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
}

// Reads `k` bytes, at most 8, lowest byte first whatever the host's byte order: 2c 01 gives 0x2c +
// (1 << 8) = 300.
std::uint64_t Reader::le(std::size_t k) {
    need(k);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v |= std::uint64_t(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += k;
    return v;
}

// Takes `len` bytes of data and returns the offset where they start, with `pos_` moved past them.
// The length is compared as 64 bits before it is narrowed, and before a caller allocates for it.
std::size_t Reader::counted(std::uint64_t len) {
    if (len > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
    std::size_t at = pos_;
    pos_ += static_cast<std::size_t>(len);
    return at;
}

// Returns the offset and length of the text without its newline and moves `pos_` past the newline.
// An empty line is returned with length 0; callers decide whether that is allowed.
std::pair<std::size_t, std::size_t> Reader::line() {
    const void *nl = std::memchr(d_ + pos_, '\n', n_ - pos_);
    if (!nl) refuse("the pickle is truncated (a text argument has no end of line)");
    std::size_t at = pos_, len = static_cast<std::size_t>(static_cast<const char *>(nl) - (d_ + pos_));
    pos_ += len + 1;
    return {at, len};
}

// Eighteen digits reach at most 10^18 - 1, so the sum cannot overflow 64 bits. Leading zeros are
// allowed here, unlike in text_int: "007" is 7.
std::uint64_t Reader::line_number() {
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

// INT and LONG of protocol 0 are accepted only as the pickler writes them: "00" and "01" (False and
// True) or a plain decimal number, LONG with its "L".  Other spellings are read differently by
// different loaders.  The interpreter converts a long text (up to its limit on digits).
void Reader::text_int(unsigned char op) {
    auto [at, len] = line();
    const char *p = d_ + at;
    // Tested before the plain-number rule, which would refuse "00" and "01" for their leading
    // zero. For LONG the two digits have no such meaning.
    if (op == 'I' && len == 2 && p[0] == '0' && (p[1] == '0' || p[1] == '1'))
        return push_made(kv::borrow(p[1] == '1' ? Py_True : Py_False), 0);
    if (op == 'L' && len > 0 && p[len - 1] == 'L') --len;
    std::size_t i = len > 0 && p[0] == '-' ? 1 : 0;
    // Past the sign there must be a digit, and a leading zero must stand alone: "0" and "-12"
    // pass, "012" and "-" do not. "-0" is refused for INT but passes for LONG.
    bool plain = len > i && (p[i] != '0' || len == i + 1) && !(op == 'I' && i == 1 && p[1] == '0');
    for (std::size_t k = i; k < len && plain; ++k) plain = p[k] >= '0' && p[k] <= '9';
    if (!plain) refuse(op == 'I' ? "an INT whose text is not a plain decimal number" : "a LONG whose text is not a plain decimal number");
    // Up to 18 digits fit a long long with either sign, so the usual short number needs no copy
    // and no call to the text parser.
    if (len - i <= 18) {
        long long v = 0;
        for (std::size_t k = i; k < len; ++k) v = v * 10 + (p[k] - '0');
        return push_made(kv::steal(PyLong_FromLongLong(i ? -v : v)), INT_SIZE);
    }
    // PyLong_FromString needs a terminated string, and the text in the message ends in a newline
    // or "L" instead.
    std::string digits(p, len);
    push_made(kv::steal(PyLong_FromString(digits.c_str(), nullptr, 10)), int_size_for_digits(len));
}

// FLOAT of protocol 0: as repr writes a float, [-]digits[.digits][e[+-]digits], inf or nan.
void Reader::text_float() {
    auto [at, len] = line();
    const char *p = d_ + at, *end = p + len;
    if (p < end && *p == '-') ++p;
    // Compares from where `p` stands when called, after the sign, so "-inf" is matched as "inf".
    auto is = [&](const char *word) { return same(word, p, static_cast<std::size_t>(end - p)); };
    // Moves `p` over a run of digits and tells whether there was at least one. The result is
    // ignored after the point, so "1." passes, while ".5" and "1e" fail.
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
    // Copied from the start of the line, not from `p`, which has moved past the sign and digits;
    // the copy also gives the parser its terminator.
    std::string s(d_ + at, len);
    // (A number too large for a float is an OverflowError, as the interpreter's loader raises.)
    double v = PyOS_string_to_double(s.c_str(), nullptr, PyExc_OverflowError);
    // -1.0 is both a valid result and the error value, so the interpreter's error flag decides.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    push_made(kv::steal(PyFloat_FromDouble(v)), FLOAT_SIZE);
}

// The bytes are a little-endian two's complement number: ff is -1, ff 00 is 255, and no bytes at
// all is 0.
void Reader::long_bytes(std::uint64_t len) {
    std::size_t at = counted(len);
    push_made(kv::steal(_PyLong_FromByteArray(reinterpret_cast<const unsigned char *>(d_ + at), len, 1, 1)),
              int_size_for_bytes(len));
}

// A null `how` means the raw-unicode-escape text of protocol 0; otherwise the text is UTF-8 and
// `how` names the error handler. Callers pass "surrogatepass" because a Python str may hold lone
// surrogates, which strict UTF-8 refuses.
void Reader::text(const char *p, std::size_t len, const char *how) {
    py::object s = kv::steal(how ? PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(len), how)
                                 : PyUnicode_DecodeRawUnicodeEscape(p, static_cast<Py_ssize_t>(len), nullptr));
    // Measured in a statement of its own: within the call below, the move could empty `s` before
    // its size is read.
    std::uint64_t size = text_size(s.ptr());
    push_made(std::move(s), size);
}

void Reader::bytes(std::uint64_t len, bool bytearray) {
    std::size_t at = counted(len);
    if (bytearray)
        return push_made(kv::steal(PyByteArray_FromStringAndSize(d_ + at, static_cast<Py_ssize_t>(len))), BYTEARRAY_SIZE + len);
    // Large bytes stay in the message until it is known what they become: the data of an array is
    // copied once, straight into the array.
    if (len < LAZY_BYTES) {
        return push_made(kv::steal(PyBytes_FromStringAndSize(d_ + at, static_cast<Py_ssize_t>(len))), BYTES_SIZE + len);
    }
    // The slot holds no Python object yet: its node leads to an extra with the offset and length
    // in the message, and the node records the size the bytes would have as an object.
    Slot s;
    s.held = Held::Bytes;
    s.node = new_node(new_extra());
    extras_.back().at = at;
    extras_.back().len = static_cast<std::size_t>(len);
    nodes_[s.node].covered = BYTES_SIZE + len;
    nodes_[s.node].height = 0;
    push(std::move(s));
}

// Bytes still in the message, seen without copying them (the message outlives the reading).
py::object Reader::message_view(const Slot &bytes) const {
    // `bytes` must be a slot made by the lazy branch of bytes(), since its node and extra are
    // followed unchecked. The view borrows the message's memory; PyBUF_READ keeps it read-only
    // although the call takes a non-const pointer.
    const Extra &e = extras_[nodes_[bytes.node].extra];
    return kv::steal(PyMemoryView_FromMemory(const_cast<char *>(d_ + e.at), static_cast<Py_ssize_t>(e.len), PyBUF_READ));
}

// ---------------------------------------------------------------- stack, marks and memo

void Reader::push(Slot s) {
    if (s.is_item()) [[unlikely]] refuse("an argument pushed as a value of its own");  // (its charge is its tuple's)
    room(stack_);
    stack_.push_back(std::move(s));
}

// The slot keeps what the budget returns for the charge, so a value and its charge travel
// together.
Slot Reader::made(py::object obj, std::uint64_t size) { return Slot(std::move(obj), budget_.charge(size)); }

// Containers also get a node, whose `covered` starts at the size of the empty container.
Slot Reader::made_container(py::object obj, std::uint64_t size) {
    Slot s = made(std::move(obj), size);
    s.node = new_node();
    nodes_[s.node].covered = size;
    return s;
}

// A stack no higher than fence() counts as empty, even when slots lie below it. The slot is moved
// out, so no extra reference to its value stays behind.
Slot Reader::pop() {
    if (stack_.size() <= fence()) refuse("unpickling stack underflow");
    Slot s = std::move(stack_.back());
    stack_.pop_back();
    return s;
}

// The reference holds until the stack next changes; a push may move the table.
Slot &Reader::top() {
    if (stack_.size() <= fence()) refuse("unpickling stack underflow");
    return stack_.back();
}

// Returns the stack height at the time of the MARK, which is the index of the first slot above it:
// with 3 slots before the mark and 2 after, it returns 3 and the items are slots 3 and 4.
std::size_t Reader::pop_mark() {
    if (marks_.empty()) refuse("a container opcode without its MARK");
    std::size_t k = marks_.back();
    marks_.pop_back();
    return k;
}

void Reader::memo_put(std::uint64_t idx) {
    // Picklers number their memo entries in order; a larger index would only make room for it.
    if (idx > memo_.size())
        refuse("a memo entry stored out of order (index " + std::to_string(idx) + " while " + std::to_string(memo_.size()) +
               " are stored; picklers store them in order, and no other order is accepted)");
    // Copied before the memo is touched, so an empty stack is refused with the memo unchanged. The
    // value also stays on the stack.
    Slot copy = top();
    if (idx == memo_.size()) {
        room(memo_);
        memo_.push_back(std::move(copy));
    } else {
        // An index already in use is replaced, and later reads get the new value.
        memo_[idx] = std::move(copy);
    }
}

// The slot is copied, so the memo keeps its own and every recall names the same object.
void Reader::memo_get(std::uint64_t idx) {
    if (idx >= memo_.size()) refuse("a memo index that was never stored");
    push(memo_[idx]);
}

// The slot pushed carries the entry found, not a Python object. Pickles below protocol 3 may spell
// standard modules the Python 2 way, so the lookup is told which kind this is.
void Reader::global(const char *mod, std::size_t mod_n, const char *name, std::size_t name_n) {
    Global g = find_global(mod, mod_n, name, name_n, proto_ < 3);
    if (g == Global::None)
        throw PickleRefused("refused to load " + shown(mod, mod_n) + "." + shown(name, name_n) +
                            ": only plain data is accepted from the network");
    Slot s;
    s.held = Held::Global;
    s.global = g;
    push(std::move(s));
}

// ---------------------------------------------------------------- the loop

py::object Reader::run() {
    while (true) {
        // A pickle that ends without STOP is refused here, before a byte past the end is read.
        need(1);
        at_ = pos_;
        // Leaving the frame before the opcode is read lets opcodes stand between frames, and lets
        // a FRAME follow directly on the previous one.
        if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
        unsigned char op = static_cast<unsigned char>(d_[pos_++]);
        if (op == '.') break;
        step(op);
        // A frame holds whole opcodes, as the pure-Python loader, which reads frame by frame,
        // requires.
        if (in_frame_ && pos_ > frame_end_) refuse("an opcode that runs past the end of its frame");
    }
    Slot result = pop();
    // A reference of its own is taken, because `result` releases its slot on return.
    return kv::borrow(value(result));
}

// Each case takes its whole argument from the message and leaves `pos_` on the next opcode; run()
// relies on this for its frame check.
void Reader::step(unsigned char op) {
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
        // Checked without counted(), which would skip the frame's contents: its opcodes are still
        // to be read.
        if (len > n_ - pos_) refuse("the pickle is truncated or claims more bytes than it holds");
        in_frame_ = true;
        frame_end_ = pos_ + static_cast<std::size_t>(len);
        break;
    }
    // ---- scalars
    case 'N': push_made(kv::borrow(Py_None), 0); break;
    // None, True and False are the interpreter's own single objects, so they are charged nothing.
    case 0x88: push_made(kv::borrow(Py_True), 0); break;
    case 0x89: push_made(kv::borrow(Py_False), 0); break;
    case 'K': push_made(kv::steal(PyLong_FromLong(static_cast<long>(le(1)))), INT_SIZE); break;
    case 'M': push_made(kv::steal(PyLong_FromLong(static_cast<long>(le(2)))), INT_SIZE); break;
    // Four bytes that are signed, unlike those of 'K' and 'M': ff ff ff ff is -1, not 4294967295.
    case 'J': push_made(kv::steal(PyLong_FromLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))))), INT_SIZE); break;
    case 0x8a: long_bytes(le(1)); break;
    case 0x8b: {
        std::int32_t len = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
        if (len < 0) refuse("a negative byte count");
        long_bytes(static_cast<std::uint64_t>(len));
        break;
    }
    case 'I': case 'L': text_int(op); break;
    case 'F': text_float(); break;
    case 'G': {
        need(8);
        // The one big-endian argument (the 0 says so), which is why le() is not used.
        double v = PyFloat_Unpack8(d_ + pos_, 0);
        pos_ += 8;
        push_made(kv::steal(PyFloat_FromDouble(v)), FLOAT_SIZE);
        break;
    }
    // ---- texts and bytes
    case 'V': { auto [at, len] = line(); text(d_ + at, len, nullptr); break; }
    // The three length sizes differ only in le(). Separate statements keep the order: the length
    // must be read before counted() takes the data after it.
    case 0x8c: { std::uint64_t len = le(1); std::size_t at = counted(len); text(d_ + at, len, "surrogatepass"); break; }
    case 'X': { std::uint64_t len = le(4); std::size_t at = counted(len); text(d_ + at, len, "surrogatepass"); break; }
    case 0x8d: { std::uint64_t len = le(8); std::size_t at = counted(len); text(d_ + at, len, "surrogatepass"); break; }
    case 'C': bytes(le(1), false); break;
    case 'B': bytes(le(4), false); break;
    case 0x8e: bytes(le(8), false); break;
    case 0x96: bytes(le(8), true); break;
    // ---- containers
    // (the empty tuple is one object of the interpreter's, but a level of nesting all the same)
    case ')': {
        Slot s = made(kv::steal(PyTuple_New(0)), 0);
        s.level = 1;
        push(std::move(s));
        break;
    }
    case ']': push(made_container(kv::steal(PyList_New(0)), LIST_SIZE)); break;
    case '}': push(made_container(kv::steal(PyDict_New()), DICT_SIZE)); break;
    case 0x8f: push(made_container(kv::steal(PySet_New(nullptr)), SET_SIZE)); break;
    case '(':
        room(marks_);
        // A mark is only a remembered height and takes no slot on the stack.
        marks_.push_back(stack_.size());
        break;
    case 't': tuple_of(pop_mark()); break;
    case 0x85: case 0x86: case 0x87: {
        // 0x85, 0x86 and 0x87 give 1, 2 and 3 items. They need no mark, so the index of the first
        // item is worked out from the stack's height.
        std::size_t k = static_cast<std::size_t>(op - 0x84);
        if (stack_.size() < fence() + k) refuse("unpickling stack underflow");
        tuple_of(stack_.size() - k);
        break;
    }
    case 'l': list_of(pop_mark()); break;
    case 'd': dict_of(pop_mark()); break;
    case 0x91: frozenset_of(pop_mark()); break;
    case 'a': append_one(); break;
    // The number is how many slots make one item: one for a list or set, two (key, value) for a
    // dict.
    case 'e': fill("APPENDS", 1); break;
    case 's': set_one(); break;
    case 'u': fill("SETITEMS", 2); break;
    case 0x90: fill("ADDITEMS", 1); break;
    // ---- stack and memo
    case '0':
        // POP removes a mark when nothing has been pushed since it, as pickle's own loader does;
        // otherwise it drops the top value.
        if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
        else pop();
        break;
    case '1': stack_.resize(pop_mark()); break;
    // push() takes its slot by value, so the copy is made before the stack can move.
    case '2': push(top()); break;
    case 'p': memo_put(line_number()); break;
    case 'q': memo_put(le(1)); break;
    case 'r': memo_put(le(4)); break;
    // The next free index, so memo_put appends here and never replaces.
    case 0x94: memo_put(memo_.size()); break;
    case 'g': memo_get(line_number()); break;
    case 'h': memo_get(le(1)); break;
    case 'j': memo_get(le(4)); break;
    // ---- globals, calls and states
    case 'c': {
        // Module first, then name, each on its own line; two statements keep the reads in that
        // order.
        auto [m_at, m_n] = line();
        auto [g_at, g_n] = line();
        global(d_ + m_at, m_n, d_ + g_at, g_n);
        break;
    }
    case 0x93: {
        // The name was pushed last, so it comes off first.
        Slot name = pop(), mod = pop();
        // `held` is tested before the pointers are used, since a global or bytes still in the
        // message has no str behind it.
        if (name.held != Held::Value || mod.held != Held::Value || !PyUnicode_CheckExact(name.ptr()) ||
            !PyUnicode_CheckExact(mod.ptr()))
            refuse("STACK_GLOBAL requires str");
        Py_ssize_t mn, nn;
        // The UTF-8 text belongs to the str objects, which `mod` and `name` keep alive through the
        // call. A lone surrogate cannot be encoded, and the interpreter's error is then thrown on.
        const char *m = PyUnicode_AsUTF8AndSize(mod.ptr(), &mn);
        const char *nm = m ? PyUnicode_AsUTF8AndSize(name.ptr(), &nn) : nullptr;
        if (!nm) throw py::error_already_set();
        global(m, static_cast<std::size_t>(mn), nm, static_cast<std::size_t>(nn));
        break;
    }
    case 'R': reduce(); break;
    case 0x81: new_object(); break;
    case 'b': build(); break;
    default: {
        static const char hex[] = "0123456789abcdef";
        std::string code = "0x";
        // One hex digit for each half of the byte: 0x82 gives '8', then '2'.
        code += hex[op >> 4];
        code += hex[op & 15];
        refuse("unsupported opcode " + code + " (only plain data is accepted from the network)");
    }
    }
}

}  // namespace wire
