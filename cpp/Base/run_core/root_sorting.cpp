// Root: sorting, channel keys and point generation.
//
// `sort` turns the settings tree and the channel dictionaries into the evaluation list `seq` and the
// channel tables; `gen`/`gen_rec` walk `seq` and yield the points.  A sweep resumes the rest of the
// walk once per value on a copy of the stack, so a point costs only the nodes after the sweep that
// advanced.
#include "root_flow.hpp"
#include "tree_api.hpp"

#include <memory>
#include <optional>

namespace run_core {
namespace {

using namespace flow;

Global G_RK{"RK"}, G_clix{"clix"}, G_dfs_create_list{"dfs_create_list"}, G_get_refs_mach{"get_refs_mach"},
    G_get_vols_kiev{"get_vols_kiev"}, G_locate_cab{"locate_cab"}, G_mark_ref_extra{"mark_ref_extra"},
    G_mark_ref_rec{"mark_ref_rec"}, G_popn{"popn"}, G_toiev{"toiev"}, G_topo_KAHN{"topo_KAHN"},
    G_topo_VOL_dict{"topo_VOL_dict"};
Name n_exos("exos"), n_ievs("ievs"), n_gv("gv"), n_hasRef("hasRef"), n_map("map"), n_base("base"),
    n_decide_run_keys("decide_run_keys"), n_TRACE("TRACE"), n_POINT("POINT"), n_rec_key_TRACE("rec_key_TRACE"),
    n_TRACE_SHOT("TRACE_SHOT"), n_rec_key_POINT("rec_key_POINT"), n_POINT_SHOT("POINT_SHOT"),
    n_CHANNEL_NAMES("CHANNEL_NAMES"), n_CHANNEL_NAMES_SHOT("CHANNEL_NAMES_SHOT"), n_lcm("lcm"), n_v("v"),
    n_cabage_key("_cabage_key_"), n_s("s"), n_sta("sta"), n_dyn("dyn"), n_iVolFlag("iVolFlag"), n_seq("seq"),
    n_CabTab("CabTab"), n_dynstart("dynstart"), n_get_vols("get_vols"), n_values("values"), n_get_iter("get_iter"),
    n_m_isit("m_isit"), n_roll("roll"), n_cabage("cabage"), n_TOKEN_KEY("TOKEN_KEY"), n_gen_rec("gen_rec"),
    n_arg("arg"), n_path("path"), n_vb("vb"), n_order("order"), n_eval_str("eval_str"), n_optv("optv"),
    n_clear("clear"), n_replace("replace");

py::object text_vol() {
    static Name vol("vol");
    return borrow(vol.ptr());
}
py::object text_opt() {
    static Name opt("opt");
    return borrow(opt.ptr());
}

// text.replace(old, new[, count])
py::object replace(py::handle s, py::handle old, py::handle by, Py_ssize_t count) {
    if (PyUnicode_Check(s.ptr()) && PyUnicode_Check(old.ptr()) && PyUnicode_Check(by.ptr()))
        return steal(PyUnicode_Replace(s.ptr(), old.ptr(), by.ptr(), count));
    return call_method(s, n_replace, old, by, steal(PyLong_FromSsize_t(count)));
}

// ---------------------------------------------------------------- ordering pairs and channels

py::object order(kv::Args &a) {
    py::handle self = a[0];
    for (py::handle l : a.tuple(1)) {
        Py_ssize_t n = length(l);
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            py::list pair;
            pair.append(get_item(l, integer(static_cast<long>(i))));
            pair.append(get_item(l, integer(static_cast<long>(i + 1))));
            append(get_attr(self, n_exos), pair);
        }
    }
    return py::none();
}

py::object decide_run_keys(kv::Args &a) {
    py::handle self = a[0];
    py::handle L = a[1];
    py::handle rec_extra = a[3];
    py::object RET = py::dict();
    py::object REC = py::list();
    py::object idx = a[2];
    py::object it = iterate(L);
    while (py::object k_ = next_item(it)) {
        py::object k, rec;
        if (eq(get_item(k_, integer(0)), text("*"))) {
            py::object one = integer(1);
            k = get_item(k_, steal(PySlice_New(one.ptr(), nullptr, nullptr)));
            rec = integer(-1);
        } else {
            k = k_;
            rec = idx;
            idx = add(idx, integer(1));
            append(REC, k);
        }
        py::object expr = get_item(L, k_);
        // settings references: reads of the current point, or of an earlier channel
        py::object refs = tree::get_refs(expr);
        for (py::handle r : refs) {
            py::object rr = tree::ref_str(r);
            py::object p = call(G_resolve_path.value(), get_attr(self, n_ievs), text(""), rr, get_attr(G_IEV.get(), n_gv));
            if (is_none(p)) {
                if (contains(RET, rr) || contains(rec_extra, rr)) {
                    py::object by = add(add(text("self.Temp[\"CHANNEL-"), rr), text("\" ] "));
                    expr = replace(expr, r, by, -1);
                } else {
                    kv::raise(PyExc_Exception, format("CHANNELS  at key \"{}\" , cant find reference \"{}\"", k, r));
                }
            } else {
                py::object by = add(add(text("gkstr(self.Temp ,\""), p), text("\")"));
                expr = replace(expr, r, by, 1);
                set_attr(get_item(get_attr(self, n_ievs), p), n_hasRef, py::bool_(true));
            }
        }
        // server references: reads from the instrument server when the channel is evaluated
        py::object mach = call(G_get_refs_mach.value(), expr);
        for (py::handle r : mach) {
            py::object key = call_method(self, n_map, tree::ref_str(r));
            py::object by = add(add(text("q_method(\""), key), text("\")"));
            expr = replace(expr, r, by, 1);
        }
        set_item(RET, k, call(G_RK.value(), rec, expr));
    }
    return py::make_tuple(REC, RET);
}

py::object sort(kv::Args &a) {
    py::handle self = a[0];
    // 1-3. node tree, references, explicit order pairs
    set_attr(self, n_ievs, call(G_toiev.value(), get_attr(self, n_base)));
    call(G_mark_ref_rec.value(), get_attr(self, n_ievs), get_attr(self, n_ievs), text(""));
    call(G_mark_ref_extra.value(), get_attr(self, n_ievs), get_attr(self, n_exos));
    // 4-8. channel tables: trace channels numbered first; point channels may read trace channels
    {
        auto [rec, shot] = unpack2(call_method(self, n_decide_run_keys, get_attr(self, n_TRACE)));
        set_attr(self, n_rec_key_TRACE, rec);
        set_attr(self, n_TRACE_SHOT, shot);
    }
    {
        py::object sidx = steal(PyLong_FromSsize_t(length(get_attr(self, n_rec_key_TRACE))));
        auto [rec, shot] =
            unpack2(call_method(self, n_decide_run_keys, get_attr(self, n_POINT), sidx, get_attr(self, n_TRACE_SHOT)));
        set_attr(self, n_rec_key_POINT, rec);
        set_attr(self, n_POINT_SHOT, shot);
    }
    set_attr(self, n_CHANNEL_NAMES, add(get_attr(self, n_rec_key_TRACE), get_attr(self, n_rec_key_POINT)));
    set_attr(self, n_CHANNEL_NAMES_SHOT, add(as_list(get_attr(self, n_TRACE_SHOT)), as_list(get_attr(self, n_POINT_SHOT))));
    set_attr(self, n_lcm, steal(PyLong_FromSsize_t(length(get_attr(self, n_CHANNEL_NAMES)))));
    // 9. each item ordered inside, and marked with its top-level key
    {
        py::object it = iterate(items(get_attr(get_attr(self, n_ievs), n_v)));
        while (py::object pair = next_item(it)) {
            auto [k, v] = unpack2(pair);
            call(G_topo_KAHN.value(), v);
            set_attr(v, n_cabage_key, k);
        }
    }
    // 10, 11. execution order; static items up to the first one holding a sweep or marker
    set_attr(self, n_s, call(G_topo_VOL_dict.value(), get_attr(get_attr(self, n_ievs), n_v)));
    set_attr(self, n_sta, py::dict());
    set_attr(self, n_dyn, py::dict());
    {
        bool flag = false;
        py::object it = iterate(items(get_attr(self, n_s)));
        while (py::object pair = next_item(it)) {
            auto [k, v] = unpack2(pair);
            if (!flag) {
                py::object vf = attr_opt(v, n_iVolFlag);
                flag = vf && truth(vf);
            }
            set_item(get_attr(self, flag ? n_dyn : n_sta), k, v);
        }
    }
    // 12-15. the evaluation list
    set_attr(self, n_seq, py::list());
    set_attr(self, n_CabTab, py::dict());
    auto flatten = [&](Name &part) {
        py::object it = iterate(items(get_attr(self, part)));
        while (py::object pair = next_item(it)) {
            auto [k, v] = unpack2(pair);
            call(G_dfs_create_list.value(), v, get_attr(self, n_seq), k, get_attr(self, n_CabTab));
        }
    };
    flatten(n_sta);
    set_attr(self, n_dynstart, steal(PyLong_FromSsize_t(length(get_attr(self, n_seq)))));
    flatten(n_dyn);
    return py::none();
}

py::object show_order(kv::Args &a) {
    if (py::object s = attr_opt(a[0], n_s)) {
        py::object it = iterate(s);
        while (py::object k = next_item(it)) py::print(k);
    }
    return py::none();
}

py::object markers(py::handle self, py::object tag) {
    py::object s = attr_opt(self, n_s);
    if (!s) return py::dict();
    return call(G_get_vols_kiev.value(), s, tag);
}

py::object total(kv::Args &a) {
    py::object product = integer(1);
    py::object get_iter = get_attr(G_cm.get(), n_get_iter);
    py::object it = iterate(call_method(call_method(a[0], n_get_vols), n_values));
    while (py::object spec = next_item(it)) {
        py::object count = steal(PyLong_FromSsize_t(length(call(get_iter, spec))));
        product = steal(PyNumber_Multiply(product.ptr(), count.ptr()));
    }
    return product;
}

// ---------------------------------------------------------------- point generation

// The roll token: clix(map(TOKEN_KEY)) -> True in cabage.
void mark_token(py::handle self) {
    py::object key = call(G_clix.value(), call_method(self, n_map, get_attr(self, n_TOKEN_KEY)));
    set_item(get_attr(self, n_cabage), key, py::bool_(true));
}

// Position `idx` of the walk as an index (a huge value stands past the end).
Py_ssize_t position(py::handle idx) {
    Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        i = _PyLong_Sign(idx.ptr()) > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
    }
    return i;
}

py::object where(py::handle self, Py_ssize_t idx) {
    return str_of(call(G_locate_cab.value(), get_attr(self, n_CabTab), steal(PyLong_FromSsize_t(idx))));
}

// One level of the walk.  The coroutine bodies below only suspend and resume; everything else
// happens in these plain member functions, which keeps the coroutine frames small and simple.
class Walk final : public kv::GenState {
  public:
    Walk(py::object self, py::object stack, py::object idx, py::object tp_obj)
        : self_(std::move(self)), stack_(std::move(stack)), idx_obj_(std::move(idx)), tp_obj_(std::move(tp_obj)) {}

    // The walk's set-up, made at the first request like the body of a generator.
    void start() {
        idx_ = position(idx_obj_);
        tp_ = position(tp_obj_);
        seq_ = get_attr(self_, n_seq);
        py::object cm = G_cm.value();
        m_isit_ = get_attr(cm, n_m_isit);
        get_iter_ = get_attr(cm, n_get_iter);
    }

    // Steps 1 to 6 until the walk reaches its end (false) or a sweep (true).
    bool advance() {
        for (;;) {
            bool plain = PyList_CheckExact(seq_.ptr());
            Py_ssize_t n = plain ? PyList_GET_SIZE(seq_.ptr()) : length(seq_);
            if (idx_ >= n || (tp_ > 0 && idx_ >= tp_)) return false;
            cur_ = plain && idx_ >= 0 ? borrow(PyList_GET_ITEM(seq_.ptr(), idx_))
                                      : get_item(seq_, steal(PyLong_FromSsize_t(idx_)));
            py::object v = get_attr(cur_, n_v);
            if (tagged(v, text_vol())) {
                sweep_ = v;
                return true;
            }
            push_value(v);
            store();
            ++idx_;
        }
    }

    // The point at the end of the walk: a shallow copy of cabage.
    py::object point() {
        return shallow_copy(get_attr(self_, n_cabage));
    }
    // After the point was taken: cabage starts empty for the next one.
    void taken() {
        py::object cabage = get_attr(self_, n_cabage);
        if (PyDict_CheckExact(cabage.ptr()))
            PyDict_Clear(cabage.ptr());
        else
            call_method(cabage, n_clear);
    }

    // The sweep at idx: its values; then, per value, the nested walk over the rest.
    void start_sweep() {
        guarded([&] {
            values_ = iterate(call(get_iter_, get_attr(sweep_, n_arg)));
            next_idx_ = steal(PyLong_FromSsize_t(idx_ + 1));
        });
    }
    // Sets up the nested walk for the next value; false after the last value (the roll token is
    // then marked).
    bool next_value() {
        return guarded([&] {
            py::object value = next_item(values_);
            if (!value) {
                if (truth(get_attr(self_, n_roll))) mark_token(self_);
                return false;
            }
            py::object copy = as_list(stack_);
            append(copy, value);
            if (py::object key = attr_opt(cur_, n_path)) set_item(get_attr(self_, n_vb), key, value);
            if (py::object key = attr_opt(cur_, n_cabage_key)) {
                py::object top = steal(PyObject_CallMethod(copy.ptr(), "pop", nullptr));
                set_item(get_attr(self_, n_cabage), key, top);
            }
            sub_.emplace(call_method(self_, n_gen_rec, copy, next_idx_, tp_obj_));
            return true;
        });
    }
    // `yield from` the nested walk, one step at a time; its failures carry this sweep's line.
    bool sub_step() {
        return guarded([&] {
            if (sub_->step()) return true;
            sub_.reset();
            return false;
        });
    }
    py::object sub_value() const { return sub_->value(); }
    void sub_resumed(kv::Resumed r) { sub_->resumed(std::move(r)); }

  private:
    // common's m_isit(v, tag).  A value of a builtin scalar or container type never carries a type
    // tag, so for those the answer is known without the call (the common case at every node).
    bool tagged(py::handle v, py::handle tag) {
        PyTypeObject *t = Py_TYPE(v.ptr());
        if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
            v.ptr() == Py_None || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type ||
            t == &PyComplex_Type || t == &PyBytes_Type)
            return false;
        return truth(call(m_isit_, v, tag));
    }

    template <class F> auto guarded(F &&f) -> decltype(f()) {
        try {
            return f();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            kv::raise_from(format("gen : during sweeping at \"{}\" \n", where(self_, idx_)));
        } catch (...) {
            kv::raise_from(format("gen : during sweeping at \"{}\" \n", where(self_, idx_)));
        }
    }

    // Step 4: the node's value onto the stack.
    void push_value(py::handle v) {
        PyTypeObject *t = Py_TYPE(v.ptr());
        if (t == &PyList_Type) {
            Py_ssize_t count = PyList_GET_SIZE(v.ptr());
            py::object taken = call(G_popn.value(), stack_, steal(PyLong_FromSsize_t(count)));
            py::object built = steal(PyList_New(count));
            for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(built.ptr(), i, Py_NewRef(Py_None));
            py::object oit = iterate(get_attr(cur_, n_order));
            Py_ssize_t i = 0;
            for (;;) {
                py::object at = next_item(oit);
                if (!at) break;
                set_item(built, at, get_item(taken, steal(PyLong_FromSsize_t(i++))));
            }
            append(stack_, built);
        } else if (t == &PyDict_Type) {
            Py_ssize_t count = PyDict_GET_SIZE(v.ptr());
            py::object taken = call(G_popn.value(), stack_, steal(PyLong_FromSsize_t(count)));
            py::object built = steal(PyDict_New());
            py::object kit = iterate(v);
            Py_ssize_t i = 0;
            for (;;) {
                py::object k = next_item(kit);
                if (!k) break;
                set_item(built, k, get_item(taken, steal(PyLong_FromSsize_t(i++))));
            }
            append(stack_, built);
        } else if (t == &PyUnicode_Type) {
            try {
                append(stack_, call_method(self_, n_eval_str, v));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                kv::raise_from(format("gen : during evaluating key \"{}\" when evaluating : \n\"{}\"\n", where(self_, idx_), v));
            }
        } else if (tagged(v, text_opt())) {
            append(stack_, get_attr(v, n_optv));
        } else {
            append(stack_, v);
        }
    }

    // Step 5: referenced nodes keep their value on the value board; an item's value leaves the stack.
    void store() {
        if (py::object key = attr_opt(cur_, n_path)) set_item(get_attr(self_, n_vb), key, get_item(stack_, integer(-1)));
        if (py::object key = attr_opt(cur_, n_cabage_key)) {
            py::object top = steal(PyObject_CallMethod(stack_.ptr(), "pop", nullptr));
            set_item(get_attr(self_, n_cabage), key, top);
        }
    }

    int traverse(visitproc visit, void *arg) const override {
        for (const py::object *o : {&self_, &stack_, &idx_obj_, &tp_obj_, &seq_, &m_isit_, &get_iter_, &cur_, &sweep_,
                                    &values_, &next_idx_})
            if (int r = kv::visit_object(*o, visit, arg)) return r;
        return sub_ ? sub_->traverse(visit, arg) : 0;
    }

    py::object self_, stack_, idx_obj_, tp_obj_;
    Py_ssize_t idx_ = 0, tp_ = 0;
    py::object seq_, m_isit_, get_iter_;
    py::object cur_, sweep_, values_, next_idx_;
    std::optional<kv::Delegation> sub_;
};

// The coroutine bodies take their state as one object the generator owns (and shows to the
// collector).
kv::Gen gen_rec_body(Walk &walk) {
    Walk *w = &walk;
    w->start();
    if (!w->advance()) {
        co_yield w->point();
        w->taken();
        co_return py::none();
    }
    w->start_sweep();
    while (w->next_value()) {
        while (w->sub_step()) {
            kv::Resumed r = co_yield kv::raw(w->sub_value());
            w->sub_resumed(std::move(r));
        }
    }
    co_return py::none();
}

// gen: marks the roll token at the first request, then hands every point of gen_rec through.
struct Outer final : kv::GenState {
    Outer(py::object s, py::object st, py::object i, py::object t)
        : self(std::move(s)), stack(std::move(st)), idx(std::move(i)), tp(std::move(t)) {}
    py::object self, stack, idx, tp;
    std::optional<kv::Delegation> sub;
    int traverse(visitproc visit, void *arg) const override {
        for (const py::object *o : {&self, &stack, &idx, &tp})
            if (int r = kv::visit_object(*o, visit, arg)) return r;
        return sub ? sub->traverse(visit, arg) : 0;
    }
    bool start() {
        if (truth(get_attr(self, n_roll))) mark_token(self);
        sub.emplace(call_method(self, n_gen_rec, stack, idx, tp));
        return sub->step();
    }
};

kv::Gen gen_body(Outer &outer) {
    Outer *o = &outer;
    bool more = o->start();
    while (more) {
        kv::Resumed r = co_yield kv::raw(o->sub->value());
        o->sub->resumed(std::move(r));
        more = o->sub->step();
    }
    co_return py::none();
}

py::object obj(py::handle h) { return borrow(h); }

std::vector<P> gen_params() {
    return {P("self"), P("stack").def(py::list()).typed(kv::t_list()), P("idx").def(py::int_(0)).typed(kv::t_int()),
            P("tp").def(py::int_(-1)).typed(kv::t_int())};
}

}  // namespace

void def_root_sorting(py::handle cls) {
    kv::method(cls, "order", {P("self"), P::star("orders")}, order);
    kv::method(cls, "decide_run_keys", {P("self"), P("L"), P("sidx").def(py::int_(0)), P("rec_extra").def(py::dict())},
               decide_run_keys);
    kv::method(cls, "sort", {P("self")}, sort);
    kv::method(cls, "show_order", {P("self")}, show_order);
    kv::method(cls, "get_vols", {P("self")}, [](kv::Args &a) { return markers(a[0], text_vol()); });
    kv::method(cls, "get_opts", {P("self")}, [](kv::Args &a) { return markers(a[0], text_opt()); });
    kv::method(cls, "total", {P("self")}, total);
    kv::method(cls, "gen", gen_params(), [](kv::Args &a) {
        auto o = std::make_unique<Outer>(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]));
        return kv::make_generator(gen_body, std::move(o), "gen", "Root.gen", module_scope.module());
    });
    kv::method(cls, "gen_rec", gen_params(), [](kv::Args &a) {
        auto w = std::make_unique<Walk>(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]));
        return kv::make_generator(gen_rec_body, std::move(w), "gen_rec", "Root.gen_rec", module_scope.module());
    });
}

}  // namespace run_core
