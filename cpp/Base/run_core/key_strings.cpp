// Key strings: the climax mark, splitting and joining key strings and dash paths, trailing
// separators, and SI-suffixed numbers in expression texts; with the reference patterns and the
// suffix table that the module body builds between them.
#include "run_core.hpp"
#include "tree_api.hpp"

namespace run_core {
namespace tree {
namespace {

using kv::P;

// Splits, joins and trims the texts that name settings keys, and turns suffixed numbers into
// arithmetic text. Most helpers have a direct C++ route for exact str objects and fall back to
// Python method calls or slicing for other objects. def_patterns puts the patterns and the suffix
// table on the module; do_nums reads nums and nreps from there when it runs, so def_patterns must
// have run before do_nums is first called. The dash splitters also serve the DICT and MDICT
// classes.
Global G_shift_climax("shift_climax"), G_climax_check("climax_check"), G_spk("spk"), G_spdash("spdash"),
    G_spdash1("spdash1"), G_jnk("jnk"), G_noslash_front("noslash_front"), G_noslash_back("noslash_back");
Name n_format("format"), n_count("count"), n_compile("compile"), n_findall("findall"), n_replace("replace");

// ---------------------------------------------------------------- climax mark

py::object shift_climax_impl(py::handle prx, py::handle s) {
    // The mark has to stay the first character of the whole key. With prx "dev/", "!gain" becomes
    // "!dev/gain" and "gain" becomes "dev/gain". No separator is added, so prx must bring its own.
    if (end_char_is(s, '!', false)) {
        Py_ssize_t one = 1;
        return add(add(text("!"), prx), slice_of(s, &one, nullptr));
    }
    return add(prx, s);
}

py::object climax_check_impl(py::handle s) {
    py::object count = call_method(s, n_count, text("!"));
    py::object one = py::int_(1);
    // Two separate conditions: "!a!b" fails this one, "a/!b" passes it and fails the next, and
    // "!a/b" passes both. A key without any mark needs no position test.
    KV_ASSERT(compare(count, one, Py_LE),
              format("key \"{}\" could only have one climax", s));
    if (compare(count, one, Py_EQ))
        KV_ASSERT(end_char_is(s, '!', false), format("key \"{}\" climax should only be at start", s));
    return py::none();
}

// ---------------------------------------------------------------- splitting and joining

// The parts of `ks` between `sep` characters, empty parts dropped.
// Key texts are split at every point of a run: the separators are made once.
Name n_slash("/"), n_dash("-"), n_split("split");

// Splitting "/a//b/" at "/" gives "", "a", "", "b", "", which leaves a and b. An empty text, or
// one made of separators only, gives an empty list.
py::object split_nonempty(py::handle ks, Name &sep) {
    py::object parts;
    if (PyUnicode_CheckExact(ks.ptr()))
        parts = steal(PyUnicode_Split(ks.ptr(), sep.ptr(), -1));
    else
        parts = call_method(ks, n_split, sep.ptr());
    py::list out;
    for (py::handle x : parts)
        if (!equals(x, "")) out.append(x);
    return out;
}

// Each turn removes one leading dash, so the loop ends. "--a-b-c" becomes "-a-b-c", then "a-b-c",
// and returns "a" and "b-c"; later dashes stay in the second part. The result has one or two
// parts, never none: "a" gives just "a", and "-" gives a single empty text. map_rec relies on this
// when it takes part 0 and compares the count with 1 and 2.
py::object spdash1_impl(py::handle ks_) {
    py::object t = borrow(ks_);
    while (true) {
        py::object parts = PyUnicode_CheckExact(t.ptr()) ? steal(PyUnicode_Split(t.ptr(), n_dash.ptr(), 1))
                                                         : call_method(t, n_split, n_dash.ptr(), py::int_(1));
        if (length(parts) == 2 && equals(item_at(parts, 0), "")) {
            t = item_at(parts, 1);
            continue;
        }
        return parts;
    }
}

py::object jnk_impl(py::handle ks) {
    PyObject *seq = ks.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        // Every element a text: the same as joining with "/" (an empty element keeps its separator).
        bool texts = true;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (Py_ssize_t i = 0; i < n && texts; ++i) texts = PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(seq, i));
        if (texts) return steal(PyUnicode_Join(text("/").ptr(), seq));
    }
    // Reached for other containers and for lists or tuples with an element that is not an exact
    // str. The length is needed up front to leave out the separator after the last element, so ks
    // must have one.
    Py_ssize_t n = length(ks);
    py::object res = text("");
    py::object slash = text("/");
    Py_ssize_t i = 0;
    for (py::handle e : ks) {
        // Skipping an empty element drops only its text, not its separator: "a", "", "b" gives
        // "a//b", as the direct join does.
        if (!equals(e, "")) res = add(res, e);
        if (i < n - 1) res = add(res, slash);
        ++i;
    }
    return res;
}

// ---------------------------------------------------------------- separators at either end

// `s` + sep when `s` is not empty and does not end with sep; else `s`.
py::object append_sep(py::handle s, char sep) {
    if (length(s) > 0 && !end_char_is(s, sep, true)) {
        // The separator needs a terminating zero because text() is given a C string.
        char sep_text[2] = {sep, 0};
        return add(s, text(sep_text));
    }
    return borrow(s);
}

// `s` with every leading (or trailing) `ch` removed.
py::object strip_char(py::handle s, char ch, bool back) {
    if (PyUnicode_CheckExact(s.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        // a and b bound the half-open range that is kept. For "//a/", stripping the front ends
        // with a = 2 and keeps "a/". The range tests come before each character read, so a text
        // made only of ch ends as the empty text without reading outside it.
        Py_ssize_t a = 0, b = n;
        if (back)
            while (b > 0 && PyUnicode_READ_CHAR(s.ptr(), b - 1) == static_cast<Py_UCS4>(ch)) --b;
        else
            while (a < n && PyUnicode_READ_CHAR(s.ptr(), a) == static_cast<Py_UCS4>(ch)) ++a;
        // Nothing was stripped, so the same object is returned without a copy.
        if (a == 0 && b == n) return borrow(s);
        return steal(PyUnicode_Substring(s.ptr(), a, b));
    }
    py::object t = borrow(s);
    Py_ssize_t one = 1, minus_one = -1;
    // Other types lose one character per turn by slicing, so the result is whatever their own
    // slicing yields.
    while (length(t) > 0 && end_char_is(t, ch, back))
        t = back ? slice_of(t, nullptr, &minus_one) : slice_of(t, &one, nullptr);
    return t;
}

// ---------------------------------------------------------------- SI-suffixed numbers

// The number pattern compiled from the text bound to `nums` (default flags), kept while `regex` and
// `nums` stay bound to the same objects: the same pattern that regex.findall(nums, s) compiles and
// caches, without its per-call cache look-up.
py::object number_pattern() {
    static PyObject *for_regex = nullptr, *for_nums = nullptr, *compiled = nullptr;
    PyObject *re = G_regex.get(), *nums = G_nums.get();
    if (!compiled || re != for_regex || nums != for_nums) {
        // Compiled before any of the three statics changes: if the pattern is invalid and this
        // raises, the earlier pattern and its two keys still belong together.
        py::object c = call_method(re, n_compile, nums);
        Py_XSETREF(compiled, c.release().ptr());
        // Real references are held to both keys. They are compared by address, and an object that
        // had been freed could have its address reused by a different one.
        Py_XSETREF(for_regex, Py_NewRef(re));
        Py_XSETREF(for_nums, Py_NewRef(nums));
    }
    return borrow(compiled);
}

// "2.2k+10u" finds "2.2k" and "10u" and becomes "((2.2) * 1000) +((10) / 1000_000) ". The matches
// are collected once from the original text, so inserted arithmetic is not searched for new
// numbers.
py::object do_nums_impl(py::handle s_) {
    py::object s = borrow(s_);
    py::object found = call_method(number_pattern(), n_findall, s);
    if (length(found) == 0) return s;
    py::object nreps = G_nreps.value();
    Py_ssize_t minus_one = -1;
    for (py::handle e : found) {
        // The last character of a match is its suffix and picks the template; what precedes it is
        // the number put into the template.
        py::object fmt = get_item(nreps, item_at(e, -1));
        py::object number = slice_of(e, nullptr, &minus_one);
        py::object r = call_method(fmt, n_format, number);
        if (PyUnicode_CheckExact(s.ptr()) && PyUnicode_CheckExact(e.ptr()) && PyUnicode_CheckExact(r.ptr()))
            s = steal(PyUnicode_Replace(s.ptr(), e.ptr(), r.ptr(), 1));
        else
            s = call_method(s, n_replace, e, r, py::int_(1));
    }
    return s;
}

}  // namespace

py::object shift_climax(py::handle prx, py::handle s) { return G_shift_climax.call(shift_climax_impl, prx, s); }
py::object climax_check(py::handle s) { return G_climax_check.call(climax_check_impl, s); }
py::object spk(py::handle ks) {
    // split_nonempty takes the separator as a second argument, so the lambda fixes it and leaves a
    // function of ks alone.
    return G_spk.call([](py::handle k) { return split_nonempty(k, n_slash); }, ks);
}
py::object spdash(py::handle ks) {
    return G_spdash.call([](py::handle k) { return split_nonempty(k, n_dash); }, ks);
}
py::object spdash1(py::handle ks) { return G_spdash1.call(spdash1_impl, ks); }
// kept_maps_hold asks this before it serves a kept mapping, because map_rec and the DICT item
// methods split their keys with these two functions.
bool dash_splits_are_own() { return G_spdash.holds_made() && G_spdash1.holds_made(); }
py::object jnk(py::handle ks) { return G_jnk.call(jnk_impl, ks); }

}  // namespace tree

using kv::P;
using namespace tree;

void def_climax(py::module_ &m) {
    def_global(m, G_shift_climax, {P("prx"), P("s")}, [](kv::Args &a) { return shift_climax_impl(a[0], a[1]); },
               "prx + s, with a climax mark at the start of s moved in front of prx.");
    def_global(m, G_climax_check, {P("s")}, [](kv::Args &a) { return climax_check_impl(a[0]); },
               "Assert that key s has at most one climax mark, and only at its start.");
}

void def_patterns(py::module_ &m) {
    py::object regex = m.attr("regex");
    // There must be no capture group here: findall would then return the group and not the whole
    // match, and do_nums needs the number and its suffix together.
    m.attr("nums") = py::str("[0-9]+\\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]");

    // The units a reference is made of. ".." is one unit while a single "." is none, so in
    // "$a/../b.c" the reference is "$a/../b".
    py::list words;
    words.append(py::str(".."));
    for (char c : std::string("/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        words.append(py::str(std::string(1, c)));
    m.attr("words") = words;

    py::object compile = regex.attr("compile");
    // "{" and "$" are not among the words, so ref1 cannot match at the start of a braced reference
    // or inside one; ref2 alone finds those.
    m.attr("ref1") = compile("\\$\\L<words>+", py::arg("words") = words);
    m.attr("ref2") = compile("\\$\\{\\L<words>+\\}", py::arg("words") = words);
    // Matches only the leading name, with its mark if it has one: "!amp-gain/x" gives "!amp-gain".
    // map_ret_none then cuts the mark off and maps the rest.
    m.attr("ref3") = compile("^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+");
    m.attr("ref4") = compile("\\&\\L<words>+", py::arg("words") = words);
    m.attr("ref5") = compile("\\&\\{\\L<words>+\\}", py::arg("words") = words);
    m.attr("brrrt") = compile("[bB][r]+t");

    // Every letter that nums accepts as a suffix needs an entry here, or the lookup in do_nums
    // fails. Case matters: "m" divides by 1000 while "M" multiplies by a million. The outer
    // parentheses keep the number a single operand, so "2/4k" becomes "2/((4) * 1000) " and still
    // divides by the whole 4000.
    py::dict nreps;
    nreps["f"] = "(({}) / 1000_000_000_000_000) ";
    nreps["p"] = "(({}) / 1000_000_000_000) ";
    nreps["n"] = "(({}) / 1000_000_000) ";
    nreps["u"] = "(({}) / 1000_000) ";
    nreps["m"] = "(({}) / 1000) ";
    nreps["k"] = "(({}) * 1000) ";
    nreps["K"] = "(({}) * 1000) ";
    nreps["M"] = "(({}) * 1000_000) ";
    nreps["G"] = "(({}) * 1000_000_000) ";
    nreps["T"] = "(({}) * 1000_000_000_000) ";
    nreps["P"] = "(({}) * 1000_000_000_000_000) ";
    m.attr("nreps") = nreps;
}

void def_key_strings(py::module_ &m) {
    kv::def(m, "do_nums", {P("s")}, [](kv::Args &a) { return do_nums_impl(a[0]); },
            "s with every number that a letter of \"pnumkKMGT\" follows rewritten to scaled arithmetic.");
    def_global(m, G_spk, {P("ks")}, [](kv::Args &a) { return split_nonempty(a[0], n_slash); },
               "The parts of key string ks between \"/\", empty parts dropped.");
    kv::def(m, "clix", {P("k")}, [](kv::Args &a) -> py::object {
        if (length(a[0]) > 0 && !end_char_is(a[0], '!', false)) return add(text("!"), a[0]);
        return a[0];
    }, "k with a climax mark in front (never a second one); the empty text stays empty.");
    kv::def(m, "no_clix", {P("k")}, [](kv::Args &a) { return strip_char(a[0], '!', false); },
            "k with every leading climax mark removed.");
    def_global(m, G_spdash, {P("ks")}, [](kv::Args &a) { return split_nonempty(a[0], n_dash); },
               "The parts of dash path ks between \"-\", empty parts dropped.");
    def_global(m, G_spdash1, {P("ks_")}, [](kv::Args &a) { return spdash1_impl(a[0]); },
               "ks_ without leading dashes, split once at its first \"-\".");
    def_global(m, G_jnk, {P("ks")}, [](kv::Args &a) { return jnk_impl(a[0]); },
               "The key components ks joined by \"/\".");
    kv::def(m, "slash", {P("s")}, [](kv::Args &a) { return append_sep(a[0], '/'); },
            "s ending with \"/\"; the empty text stays empty.");
    def_global(m, G_noslash_front, {P("s")}, [](kv::Args &a) { return strip_char(a[0], '/', false); },
               "s without leading \"/\".");
    def_global(m, G_noslash_back, {P("s")}, [](kv::Args &a) { return strip_char(a[0], '/', true); },
               "s without trailing \"/\".");
    kv::def(m, "noslash", {P("s")}, [](kv::Args &a) {
        // Both steps go through the Globals of the one-sided functions, with lambdas that fix the
        // character and the side. "//a/" becomes "//a" and then "a"; "/" is already empty after
        // the first step.
        py::object back = G_noslash_back.call([](py::handle s) { return strip_char(s, '/', true); }, a[0]);
        return G_noslash_front.call([](py::handle s) { return strip_char(s, '/', false); }, back);
    }, "s without leading and trailing \"/\".");
    kv::def(m, "dot", {P("s")}, [](kv::Args &a) { return append_sep(a[0], '.'); },
            "s ending with \".\"; the empty text stays empty.");
    kv::def(m, "nodot", {P("s")}, [](kv::Args &a) { return strip_char(a[0], '.', true); },
            "s without trailing \".\".");
}

}  // namespace run_core
