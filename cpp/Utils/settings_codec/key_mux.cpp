// Key multiplexing: a member "host::selector" holds a table of alternatives and is replaced by a
// member "host" holding the one alternative that the selector names ("$name" names a macro whose
// value is the alternative's name; an empty host merges the chosen dictionary into its parent).
#include "settings_codec.hpp"

namespace settings_codec {
namespace {

using kv::P;

const char *const mux_dict_doc =
    "\n"
    "    given a dictioanry \n"
    "    just mux it around and decide what to do with it\n"
    "    This shuould better be used for the json dictionaries\n"
    "    That doesnt comes with complex structures like classes\n"
    "    If they appear here, they will be pointed instead of copied,\n"
    "    and all keys must be strings\n"
    "  ";

using kv::contains;
using kv::format;
using kv::truth;

// The module's four functions.  One of them calls another through the module's name at every call
// (a replaced function is called instead); while the name holds the module body's own function, its
// C++ body is called directly.
Global G_pre_mux_keys{"pre_mux_keys"}, G_mux_key{"mux_key"}, G_mux_act{"mux_act"}, G_mux_dict{"mux_dict"};

kv::Name text_sep("::");
kv::Name n_split("split"), n_update("update");

// k.split("::", 1)
py::object split_once(py::handle k) { return kv::call_method(k, n_split, text_sep.ptr(), py::int_(1)); }

// Entry name of every key of an alternatives table, mapped to the key.
py::object pre_mux_keys(py::handle D) {
    py::dict L;
    for (py::handle k : D) {
        KV_ASSERT(PyUnicode_CheckExact(k.ptr()),
                  format("the key of dict must be {} instead of {}", kv::t_str(), py::type::handle_of(k)));
        py::object s = kv::get_item(split_once(k), py::int_(0));
        if (truth(s)) {
            KV_ASSERT(!contains(L, s), format("there are duplicated key \"{}\" as \"{}\"", s, k));
            L[s] = k;
        }
    }
    return L;
}

// [host part, selector] of a mux key; None for a plain key.
py::object mux_key(py::handle k) {
    if (PyUnicode_CheckExact(k.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(k.ptr());
        Py_ssize_t at = PyUnicode_Find(k.ptr(), text_sep.ptr(), 0, n, 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) return py::none();
        py::object host = kv::steal(PyUnicode_Substring(k.ptr(), 0, at));
        py::object sel = kv::steal(PyUnicode_Substring(k.ptr(), at + 2, n));
        py::list parts(2);
        parts[0] = host;
        parts[1] = sel;
        return parts;
    }
    py::object parts = split_once(k);
    if (py::len(parts) == 2) return parts;
    return py::none();
}

py::object call_pre_mux_keys(py::handle D) { return G_pre_mux_keys.call(pre_mux_keys, D); }

py::object call_mux_key(py::handle k) { return G_mux_key.call(mux_key, k); }

py::object mux_act(py::handle k_, py::handle sd, py::handle M);
py::object mux_dict(py::handle D, py::handle M);

py::object call_mux_act(py::handle k_, py::handle sd, py::handle M) { return G_mux_act.call(mux_act, k_, sd, M); }

py::object call_mux_dict(py::handle D, py::handle M) { return G_mux_dict.call(mux_dict, D, M); }

py::object mux_act(py::handle k_, py::handle sd, py::handle M) {
    kv::RecursionGuard depth(" while choosing an alternative");
    py::object available = call_pre_mux_keys(sd);
    py::object k = py::reinterpret_borrow<py::object>(k_);
    py::object first = k_[py::int_(0)];
    if (first.equal(py::str("$"))) {
        py::object rest = k_[py::slice(1, PY_SSIZE_T_MAX, 1)];
        KV_ASSERT(contains(M, rest), format("the marcro mux key \"{}\" not found in Marcro", k_));
        k = M[rest];
    }
    KV_ASSERT(contains(available, k), format("there is no sub key \"{}\" in mux ", k));
    py::object sub_key = available[k];
    py::object sub = sd[sub_key];
    py::object mk = call_mux_key(sub_key);
    if (mk.is_none()) return sub;
    // A chained entry "name::selector2": choose selector2 inside the entry's own table.
    KV_ASSERT(PyDict_CheckExact(sub.ptr()),
              format("dictionary could be subbed at \"{}\" , but seeing {}", sub_key, py::type::handle_of(sub)));
    py::object selector2 = mk[py::int_(1)];
    try {
        return call_mux_act(selector2, sub, py::dict());
    } catch (...) {
        kv::raise_from(format("during handling mux key \"{}\"\n", selector2));
    }
}

py::object mux_dict(py::handle D, py::handle M) {
    if (PyList_CheckExact(D.ptr())) {
        kv::RecursionGuard depth(" while expanding settings");
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(D.ptr()); ++i) {
            py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(D.ptr(), i));
            out.append(call_mux_dict(e, M));
        }
        return out;
    }
    if (!PyDict_CheckExact(D.ptr())) return py::reinterpret_borrow<py::object>(D);
    kv::RecursionGuard depth(" while expanding settings");
    py::dict E;
    for (py::handle k : D) {
        try {
            // Values are expanded before their own key is looked at.
            py::object v = call_mux_dict(D[k], M);
            KV_ASSERT_NOMSG(PyUnicode_CheckExact(k.ptr()));
            py::object mk = call_mux_key(k);
            if (!mk.is_none()) {
                py::object h = mk[py::int_(0)], s = mk[py::int_(1)];
                py::object sub = call_mux_act(s, v, M);
                if (!truth(h)) {
                    KV_ASSERT(PyDict_CheckExact(sub.ptr()),
                              format("the sub mux without host mux be a dict at key \"{}\"", k));
                    kv::call_method(E, n_update, sub);
                } else {
                    E[h] = sub;
                }
            } else {
                E[k] = v;
            }
        } catch (...) {
            kv::raise_from(format("during handling key \"{}\"\n", k));
        }
    }
    return E;
}

}  // namespace

void def_mux(py::module_ &m) {
    kv::def_global(m, G_pre_mux_keys, {P("D")}, [](kv::Args &a) { return pre_mux_keys(a[0]); });
    kv::def_global(m, G_mux_key, {P("k")}, [](kv::Args &a) { return mux_key(a[0]); });
    kv::def_global(m, G_mux_act, {P("k_"), P("sd"), P("M").def(py::dict())},
                   [](kv::Args &a) { return mux_act(a[0], a[1], a[2]); });
    kv::def_global(m, G_mux_dict, {P("D"), P("M").def(py::dict())}, [](kv::Args &a) { return mux_dict(a[0], a[1]); },
                   mux_dict_doc);
}

}  // namespace settings_codec
