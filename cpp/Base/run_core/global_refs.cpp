// Global references: the "$" references of a loaded settings section rewritten into the braced
// global form "${key}", through the key alias map or with the section's key prefix.
#include "run_core.hpp"
#include "tree_api.hpp"

#include <algorithm>
#include <vector>

namespace run_core {
namespace tree {
namespace {

using kv::P;

// Walks the containers of a settings section and rewrites the references inside their texts. The
// dict and list walkers hand each value to rewrite_value, which descends into nested containers
// and passes texts to to_global_ref_str; the walker then stores a returned text back in place. A
// reference is offered to the key map md first, and only when that gives None is it looked up
// under droot and prefixed with prx. A reference that neither knows stays as written.
Global G_to_global_ref_str("to_global_ref_str"),
    G_to_global_ref_dict("to_global_ref_dict"), G_to_global_ref_list("to_global_ref_list");
Name n_finditer("finditer"), n_start("start"), n_end("end"), n_group("group"), n_map_ret_none("_map_ret_none_");

// A match as the half-open span [start, end) of the original text; `text` holds the matched
// characters first and their replacement later.
struct Rewrite {
    Py_ssize_t start, end;
    py::object text;
};

// Each reference is rewritten where it was found: the unbraced and the braced patterns never
// match inside one another, so the spans of their matches are disjoint.
py::object to_global_ref_str_impl(py::handle droot, py::handle md, py::handle prx, py::handle s_) {
    py::object s = borrow(s_);
    std::vector<Rewrite> found;
    for (Global *pattern : {&G_ref1, &G_ref2})
        for (py::handle match : call_method(pattern->value(), n_finditer, s))
            found.push_back({py::cast<Py_ssize_t>(call_method(match, n_start)),
                             py::cast<Py_ssize_t>(call_method(match, n_end)), call_method(match, n_group)});

    std::vector<Rewrite> done;
    for (Rewrite &f : found) {
        py::object rr = ref_str(f.text);
        py::object r = call_method(md, n_map_ret_none, rr);
        // The map wins over the section: a name that md maps is not looked up under droot and does
        // not get prx.
        if (!r.is_none())
            f.text = py::str("${") + r + py::str("}");
        else if (truth(have_key_str(droot, rr)))
            f.text = py::str("${") + shift_climax(prx, rr) + py::str("}");
        else
            continue;
        done.push_back(std::move(f));
    }
    if (done.empty()) return s;

    // The ref1 matches were all gathered before the ref2 ones, so the spans can be out of text
    // order: "${a} $b" gives 5..7 and then 0..4. The copying below only moves forward and needs
    // ascending starts.
    std::sort(done.begin(), done.end(), [](const Rewrite &a, const Rewrite &b) { return a.start < b.start; });
    py::list pieces;
    // `at` is where the uncopied rest of s begins. When "$gain*2" has its span 0..5 replaced by
    // "${amp/gain}", the pieces are "", "${amp/gain}" and "*2". Offsets refer to the unchanged s,
    // and inserted text is not scanned again.
    Py_ssize_t at = 0;
    for (const Rewrite &d : done) {
        pieces.append(slice_of(s, &at, &d.start));
        pieces.append(d.text);
        at = d.end;
    }
    pieces.append(slice_of(s, &at, nullptr));
    return steal(PyUnicode_Join(text("").ptr(), pieces.ptr()));
}

// One value of a walked container: a dict or list is walked, a text is returned rewritten (else null).
py::object rewrite_value(py::handle droot, py::handle md, py::handle prx, py::handle v) {
    // The type tests are exact, so a tuple, a number or an instance of a subclass is left alone. A
    // null result tells the walker that there is nothing to store.
    if (PyDict_CheckExact(v.ptr()))
        to_global_ref_dict(droot, md, prx, v);
    else if (PyUnicode_CheckExact(v.ptr()))
        return to_global_ref_str(droot, md, prx, v);
    else if (PyList_CheckExact(v.ptr()))
        to_global_ref_list(droot, md, prx, v);
    return py::object();
}

py::object to_global_ref_dict_impl(py::handle droot, py::handle md, py::handle prx, py::handle D) {
    // The dict and list walkers call each other once per nesting level, so each level takes a
    // guard against runaway recursion, as with a container that holds itself.
    kv::RecursionGuard guard(" in to_global_ref_dict");
    for (py::handle k : D) {
        py::object v = get_item(D, k);
        py::object text = rewrite_value(droot, md, prx, v);
        // Storing under a key that D already has changes neither its size nor its order, so the
        // running iteration stays valid.
        if (text) set_item(D, k, text);
    }
    return py::none();
}

py::object to_global_ref_list_impl(py::handle droot, py::handle md, py::handle prx, py::handle L) {
    kv::RecursionGuard guard(" in to_global_ref_list");
    Py_ssize_t i = 0;
    for (py::handle l : L) {
        py::object text = rewrite_value(droot, md, prx, l);
        if (text) {
            py::object idx = steal(PyLong_FromSsize_t(i));
            set_item(L, idx, text);
        }
        // Counts every element, rewritten or not, so that i stays the position of l.
        ++i;
    }
    return py::none();
}

}  // namespace

py::object to_global_ref_str(py::handle droot, py::handle md, py::handle prx, py::handle s) {
    return G_to_global_ref_str.call(to_global_ref_str_impl, droot, md, prx, s);
}
py::object to_global_ref_dict(py::handle droot, py::handle md, py::handle prx, py::handle D) {
    return G_to_global_ref_dict.call(to_global_ref_dict_impl, droot, md, prx, D);
}
py::object to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L) {
    return G_to_global_ref_list.call(to_global_ref_list_impl, droot, md, prx, L);
}

}  // namespace tree

using kv::P;
using namespace tree;

// The registered functions run the _impl bodies directly, while nested calls inside those bodies
// go through the Global wrappers above.
void def_global_refs(py::module_ &m) {
    def_global(m, G_to_global_ref_str, {P("droot"), P("md"), P("prx"), P("s_")},
               [](kv::Args &a) { return to_global_ref_str_impl(a[0], a[1], a[2], a[3]); },
               "s_ with each \"$\" reference that md maps, or that names a key of droot, rewritten to "
               "\"${\" + global key + \"}\".");
    def_global(m, G_to_global_ref_dict, {P("droot"), P("md"), P("prx"), P("D")},
               [](kv::Args &a) { return to_global_ref_dict_impl(a[0], a[1], a[2], a[3]); },
               "Rewrite the references of every text in D and in the dicts and lists nested in it, in place.");
    def_global(m, G_to_global_ref_list, {P("droot"), P("md"), P("prx"), P("L")},
               [](kv::Args &a) { return to_global_ref_list_impl(a[0], a[1], a[2], a[3]); },
               "Rewrite the references of every text in L and in the dicts and lists nested in it, in place.");
}

}  // namespace run_core
