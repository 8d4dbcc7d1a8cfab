// Root: the optimiser hooks and the two batched point loops.
//
// The batched loops collect up to CHUNK_SIZE points, read the BEF keys, send the ahead settings of
// every point of the batch (one set request per point), read the AFF keys and only then measure the
// points one by one.  Each point is measured with its own values: before it is measured, Temp gets
// back the ahead values as they stood for that point (the requests sent are not affected).
#include "root_loop.hpp"

#include <vector>

namespace run_core {
namespace {

using namespace flow;

Global G_quiet_bar_replace{"quiet_bar_replace"};
Name n_globals("globals"), n_POINT("POINT"), n_initiate_run("initiate_run"), n_Temp("Temp"), n_stack("stack"),
    n_CHUNK("CHUNK"), n_lcm("lcm"), n_cz("cz"), n_chunk_size("chunk_size"),
    n_ShouldStop("ShouldStop"), n_opts("opts"), n_get_opts("get_opts"), n_dhf("data_handle_function"),
    n_dirty("dirty"), n_optv("optv"), n_idx("idx"), n_values("values"), n_run_action("run_action"),
    n_dynstart("dynstart"), n_roll("roll"),
    n_action_setting_bay("action_setting_bay"), n_ahead_key_all("ahead_key_all"), n_total("total"),
    n_CHUNK_SIZE("CHUNK_SIZE"), n_BEF("BEF"), n_AFF("AFF"), n_AHEAD("AHEAD"), n_AHEAD_DICT("AHEAD_DICT"),
    n_qmethod("qmethod"), n_map("map"), n_set_val("set_val"), n_gen("gen"), n_update("update"),
    n_close("close");

const char *const kSetupDoc =
    "Prepare repeated partial runs driven by an optimiser; use opt_function2 after this setup.\n"
    "\n"
    "Choose is the run-directory choice (\"A\", \"C\", \"N\" or \"X\").  data_handle_function receives\n"
    "the controller and returns the scalar to optimise; it finds the data of the evaluation in\n"
    "root.DATA, shaped like\n"
    "    {\"S\": [[1,2,3],[1,2,3],[1,2,3]], \"A\": [1,2,3], \"B\": [2,3,4]}\n"
    "for a trace channel S and point channels A and B.  The handler may set root.roll = False to\n"
    "stop the plot's rolling.\n"
    "\n"
    "Example:\n"
    "    def handler(root):\n"
    "        return np.mean(root.DATA[\"S\"])\n"
    "    root.setup_opt(\"C\", handler)\n"
    "    minimize(root.opt_function2, [1, 2, 3], method=\"Nelder-Mead\")\n";

const char *const kOptFunctionDoc =
    "Objective function of one parameter vector: writes arg[marker.idx] into every optimisation\n"
    "marker, measures the points from the dynamic part of the evaluation list and returns what the\n"
    "handler of setup_opt makes of the data itself, shaped like\n"
    "    {\"S\": [[1,2,3],[1,2,3],[1,2,3]], \"A\": [1,2,3], \"B\": [2,3,4]}\n";

const char *const kOptFunction2Doc =
    "Objective function through which the optimiser passes its arguments: counts the evaluation in\n"
    "_iter_n, writes arg[marker.idx] into every optimisation marker, measures (the whole evaluation\n"
    "list the first time after setup_opt, its dynamic part afterwards) and returns\n"
    "data_handle_function(root), which reads the data in root.DATA.\n";

// ---------------------------------------------------------------- optimiser hooks

py::object setup_opt(kv::Args &a) {
    py::handle self = a[0];
    set_item(get_attr(self, n_globals), text("_iter_n"), integer(0));
    set_item(get_attr(self, n_POINT), text("_iter_n"), text("_iter_n"));
    if (!truth(call_method(self, n_initiate_run, a[1]))) return py::none();
    set_attr(self, n_Temp, py::dict());
    set_attr(self, n_stack, py::list());
    set_attr(self, n_CHUNK, call(G_empl.value(), get_attr(self, n_lcm)));
    set_attr(self, n_cz, call_method(self, n_chunk_size));
    set_attr(self, n_ShouldStop, py::bool_(false));
    set_attr(self, n_opts, call_method(self, n_get_opts));
    set_attr(self, n_dhf, a[2]);
    set_attr(self, n_dirty, py::bool_(true));
    return py::none();
}

void apply_vector(py::handle self, py::handle arg) {
    py::object it = iterate(call_method(get_attr(self, n_opts), n_values));
    while (py::object marker = next_item(it)) set_attr(marker, n_optv, get_item(arg, get_attr(marker, n_idx)));
}

py::object opt_function(kv::Args &a) {
    py::handle self = a[0];
    apply_vector(self, a[1]);
    py::object data =
        call_method(self, n_run_action, get_attr(self, n_dynstart), py::bool_(true), G_quiet_bar_replace.value());
    return call(get_attr(self, n_dhf), data);
}

py::object opt_function2(kv::Args &a) {
    py::handle self = a[0];
    py::object g = get_attr(self, n_globals);
    set_item(g, text("_iter_n"), add(get_item(g, text("_iter_n")), integer(1)));
    apply_vector(self, a[1]);
    py::object start = truth(get_attr(self, n_dirty)) ? integer(0) : get_attr(self, n_dynstart);
    call_method(self, n_run_action, start, py::bool_(true), G_quiet_bar_replace.value());
    set_attr(self, n_roll, py::bool_(false));
    set_attr(self, n_dirty, py::bool_(false));
    return call(get_attr(self, n_dhf), py::handle(self));
}

// ---------------------------------------------------------------- batched loops

void read_keys(py::handle self, Name &list_name) {
    py::object it = iterate(get_attr(self, list_name));
    while (py::object k = next_item(it)) call_method(self, n_qmethod, call_method(self, n_map, k));
}

// True when the batch that now holds the point `stid` is complete.
bool batch_closed(py::handle self, py::handle bay, py::handle stid, py::handle tot) {
    py::object held = steal(PyLong_FromSsize_t(length(bay)));
    if (compare_truth(held, get_attr(self, n_CHUNK_SIZE), Py_GE)) return true;
    return compare_truth(stid, steal(PyNumber_Subtract(tot.ptr(), integer(1).ptr())), Py_GE);
}

// Measures the stored points of the batch in order, each after its own ahead values are back in
// Temp; true when a stop request ended the loop (the rest of the batch is then dropped).
bool measure_batch(PointLoop &loop, py::handle bay, const std::vector<py::object> &own, py::handle bar) {
    for (size_t j = 0; j < own.size() && static_cast<Py_ssize_t>(j) < length(bay); ++j) {
        if (bar) call_method(bar, n_update, integer(1));
        auto [stid, point] = unpack2(get_item(bay, steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(j)))));
        loop.restore(own[j]);
        loop.measure(stid, point);
        if (loop.should_end()) return true;
    }
    return false;
}

// enumerate(self.gen(self.stack, idx)): the points of the walk from position idx, numbered.
py::object numbered_points(py::handle self, py::handle idx) {
    return call(reinterpret_cast<PyObject *>(&PyEnum_Type), call_method(self, n_gen, get_attr(self, n_stack), idx));
}

// The loop both batched variants run.  The numbered points that `points()` iterates are collected
// in action_setting_bay until the batch is complete; then BEF is read, `send(stored)` sends the
// ahead settings of each stored point in turn (taking them out of the stored point) and returns the
// ahead values as they stand for it, AFF is read and the batch is measured (`bar`, when given,
// advancing once per point).  The final write follows; a failure first writes what was measured.
template <class Points, class Send>
void batched_run(PointLoop &loop, py::handle self, py::handle tot, py::handle bar, Points &&points, Send &&send) {
    try {
        {
            py::object it = points();
            std::vector<py::object> own;  // per stored point: the ahead values as they stood for it
            bool stopped = false;
            while (!stopped) {
                py::object item = next_item(it);
                if (!item) break;
                auto [stid, point] = unpack2(item);
                py::object bay = get_attr(self, n_action_setting_bay);
                append(bay, py::make_tuple(stid, shallow_copy(point)));
                if (!batch_closed(self, bay, stid, tot)) continue;
                read_keys(self, n_BEF);
                own.clear();
                for (Py_ssize_t j = 0; j < length(bay); ++j)
                    own.push_back(send(get_item(get_item(bay, steal(PyLong_FromSsize_t(j))), integer(1))));
                read_keys(self, n_AFF);
                stopped = measure_batch(loop, bay, own, bar);
                empty_in_place(get_attr(self, n_action_setting_bay));
            }
        }
        loop.final_write();
    } catch (...) {
        loop.rescue();
        loop.tell_if_interrupted();
        throw;
    }
}

// Ahead keys are the keys listed in AHEAD; ahead_key_all keeps the last value sent for each.
py::object run_action_ahead(kv::Args &a) {
    py::object self = borrow(a[0]);
    PointLoop loop(self, truth(a[2]), true);
    loop.setup();
    set_attr(self, n_action_setting_bay, py::list());
    set_attr(self, n_ahead_key_all, py::dict());
    py::object tot = call_method(self, n_total);
    auto points = [&] {
        py::dict kw;
        kw["total"] = tot;
        return iterate(steal(PyObject_Call(a[3].ptr(), py::make_tuple(numbered_points(self, a[1])).ptr(), kw.ptr())));
    };
    auto send = [&](py::object stored) {
        py::list noted;
        py::object pit = iterate(items(stored));
        while (py::object pair = next_item(pit)) {
            auto [k, v] = unpack2(pair);
            if (contains(get_attr(self, n_AHEAD), k)) {
                set_item(get_attr(self, n_ahead_key_all), k, v);
                noted.append(k);
            }
        }
        call_method(self, n_set_val, get_attr(self, n_ahead_key_all));
        py::object own = shallow_copy(get_attr(self, n_ahead_key_all));
        for (py::handle k : noted) del_item(stored, k);
        return own;
    };
    batched_run(loop, self, tot, py::handle(), points, send);
    return loop.result();
}

// AHEAD pairs an ahead key with its normal key: a point's ahead values are sent ahead, and the
// point keeps its normal keys (set to None) in their place.
py::object run_action_ahead2(kv::Args &a) {
    py::object self = borrow(a[0]);
    PointLoop loop(self, truth(a[2]), true);
    loop.setup();
    set_attr(self, n_AHEAD_DICT, py::dict());
    {
        py::object it = iterate(get_attr(self, n_AHEAD));
        while (py::object pair = next_item(it)) {
            auto [ahead, normal] = unpack2(pair);
            set_item(get_attr(self, n_AHEAD_DICT), ahead, normal);
        }
    }
    set_attr(self, n_action_setting_bay, py::list());
    py::object tot = call_method(self, n_total);
    py::dict bar_kw;
    bar_kw["total"] = tot;
    py::object bar = steal(PyObject_Call(G_tqdm.value().ptr(), py::tuple().ptr(), bar_kw.ptr()));
    py::object sent = py::dict();  // every ahead value sent so far in this call
    auto send = [&](py::object stored) {
        py::dict aheads, norms;
        py::list to_be_del_ks;
        py::object pit = iterate(items(stored));
        while (py::object pair = next_item(pit)) {
            auto [k, v] = unpack2(pair);
            py::object table = get_attr(self, n_AHEAD_DICT);
            if (contains(table, k)) {
                aheads[k] = v;
                to_be_del_ks.append(k);
                norms[get_item(table, k)] = py::none();
            }
        }
        call_method(self, n_set_val, aheads);
        check(PyDict_Update(sent.ptr(), aheads.ptr()));
        py::object own = steal(PyDict_Copy(sent.ptr()));
        for (py::handle k : to_be_del_ks) del_item(stored, k);
        call_method(stored, n_update, norms);
        return own;
    };
    try {
        batched_run(loop, self, tot, bar, [&] { return iterate(numbered_points(self, a[1])); }, send);
    } catch (...) {
        try {
            call_method(bar, n_close);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    call_method(bar, n_close);
    return loop.result();
}

std::vector<P> loop_params() {
    return {P("self"), P("idx").def(py::int_(0)).typed(kv::t_int()), P("RET_DATA").def(py::bool_(false)),
            P("progress").def(G_tqdm.value())};
}

}  // namespace

void def_root_batched(py::handle cls) {
    kv::FunctionSpec zero{"<lambda>", "Root.<lambda>", "", {P("x")}, py::object()};
    py::object default_handler =
        kv::make_function(cls.attr("__module__"), std::move(zero), [](kv::Args &) { return py::int_(0); });
    kv::method(cls, "setup_opt", {P("self"), P("Choose").def(py::str("A")), P("data_handle_function").def(default_handler)},
               setup_opt, kSetupDoc);
    kv::method(cls, "set_iter_zero", {P("self")}, [](kv::Args &a) {
        set_item(get_attr(a[0], n_globals), text("_iter_n"), integer(0));
        return py::none();
    });
    kv::method(cls, "opt_function", {P("self"), P("arg")}, opt_function, kOptFunctionDoc);
    kv::method(cls, "opt_function2", {P("self"), P("arg")}, opt_function2, kOptFunction2Doc);
    kv::method(cls, "run_action_ahead", loop_params(), run_action_ahead);
    kv::method(cls, "run_action_ahead2", loop_params(), run_action_ahead2);
}

}  // namespace run_core
