// QueueHandler: takes the plot commands waiting in the window's queue, checks their shape and
// applies each to the point box, the trace box or the adjustment bar.
#include "cmd_feed.hpp"

#include <chrono>

namespace cmd_feed {
using kv::P;

namespace {

// One call of update stops taking commands once it has run this long, so that a flood of commands
// leaves the window's event loop time between ticks; the rest stay queued, in order, for the next call.
constexpr std::chrono::milliseconds kDrainBudget{100};

Global G_Fore{"Fore"};

kv::Name n_rt("rt"), n_ab("ab"), n_fifo("fifo"), n_p("p"), n_t("t"), n_empty("empty"), n_get("get"),
    n_set_CN("set_CN"), n_refresh_comb("refresh_comb"), n_ap("ap"), n_at("at"), n___roll__("__roll__"),
    n_ps("ps"), n_ts("ts"), n_stx("stx"), n_set_text("set_text"), n_show_info("show_info"), n_RED("RED"),
    n_args("args");

// the command words
kv::Name n_PN("PN"), n_TN("TN"), n_PD("PD"), n_TD("TD"), n_ROLL("ROLL"), n_PXY("PXY"), n_TXY("TXY");

bool is_word(py::handle word, kv::Name &w) { return kv::eq(word, w.ptr()); }

// item[i]
py::object element(py::handle item, Py_ssize_t i) {
    py::int_ idx(i);
    return kv::get_item(item, idx);
}

// The shape checks of a queue item; each holds only while the interpreter's assertions are on.
void check_shape(py::handle item) {
    KV_ASSERT(PyTuple_Check(item.ptr()), "QueueHandler - fifo Content must be tuple");
    KV_ASSERT(kv::length(item) == 2, "QueueHandler -the tuple must be like (\"command_type\" , \"DATA\")");
    KV_ASSERT(PyUnicode_Check(element(item, 0).ptr()), "QueueHandler - the command should be a string");
}

// The bundle's pair-expression line edit takes the text and runs its change handling.
void set_pair_text(py::handle self, kv::Name &bundle, py::handle text) {
    py::object stx = kv::get_attr(kv::get_attr(kv::get_attr(self, n_ab), bundle), n_stx);
    kv::call_method(stx, n_set_text, text);
}

// The data (item[1]) is taken only by a word that uses it: with the shape checks off, ("ROLL",) still
// starts a roll and a one-element item of another word is skipped like any unknown word.
void apply(py::handle self, py::handle item) {
    py::object word = element(item, 0);
    if (is_word(word, n_PN)) {
        kv::call_method(kv::get_attr(self, n_p), n_set_CN, element(item, 1));
        kv::call_method(kv::get_attr(self, n_ab), n_refresh_comb);
    } else if (is_word(word, n_TN)) {
        kv::call_method(kv::get_attr(self, n_t), n_set_CN, element(item, 1));
        kv::call_method(kv::get_attr(self, n_ab), n_refresh_comb);
    } else if (is_word(word, n_PD)) {
        kv::call_method(kv::get_attr(self, n_p), n_ap, element(item, 1));
    } else if (is_word(word, n_TD)) {
        kv::call_method(kv::get_attr(self, n_t), n_at, element(item, 1));
    } else if (is_word(word, n_ROLL)) {
        kv::call_method(kv::get_attr(self, n_p), n___roll__);
    } else if (is_word(word, n_PXY)) {
        set_pair_text(self, n_ps, element(item, 1));
    } else if (is_word(word, n_TXY)) {
        set_pair_text(self, n_ts, element(item, 1));
    }
}

// An assertion failure's report: the red colour code, a blank and the failure's message.
void print_refusal(py::error_already_set &e) {
    py::object red = kv::get_attr(G_Fore.get(), n_RED);
    py::object args = kv::get_attr(e.value(), n_args);
    py::object message = kv::length(args) ? kv::get_item(args, py::int_(0)) : py::str("");
    py::print(red, message);
}

py::object init(kv::Args &) { return py::none(); }

py::object set_instruments(kv::Args &a) {
    kv::set_attr(a[0], n_rt, a[1]);
    kv::set_attr(a[0], n_ab, a[2]);
    kv::set_attr(a[0], n_fifo, a[3]);
    kv::set_attr(a[0], n_p, a[4]);
    kv::set_attr(a[0], n_t, a[5]);
    return py::none();
}

py::object update(kv::Args &a) {
    py::handle self = a[0];
    py::object fifo = kv::get_attr(self, n_fifo);
    auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
    while (!kv::truth(kv::call_method(fifo, n_empty))) {
        py::object item = kv::call_method(fifo, n_get);
        try {
            check_shape(item);
            apply(self, item);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AssertionError)) throw;
            print_refusal(e);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return py::none();
}

py::object show_info(kv::Args &a) {
    kv::call_method(kv::get_attr(a[0], n_p), n_show_info);
    kv::call_method(kv::get_attr(a[0], n_t), n_show_info);
    return py::none();
}

}  // namespace

void def_queue_handler(py::module_ &m) {
    py::object QH = kv::make_class(m, "QueueHandler");
    kv::method(QH, "__init__", {P("self")}, init);
    kv::method(QH, "set_instruments", {P("self"), P("rt_"), P("ab_"), P("fifo_"), P("p_data_box_"), P("t_data_box_")},
               set_instruments,
               "Keep the window, its adjustment bar, the command queue and the point and trace boxes.");
    kv::method(QH, "update", {P("self")}, update,
               "Apply the plot commands waiting in the queue, in order: (\"PN\"|\"TN\", names), (\"PD\", point),\n"
               "(\"TD\", trace set), (\"ROLL\", any), (\"PXY\"|\"TXY\", pair text); other words are skipped.\n"
               "A malformed command, or data a box refuses, is reported in red and skipped. One call\n"
               "takes commands for about 100 ms at most and leaves the rest for the next call.");
    kv::method(QH, "show_info", {P("self")}, show_info,
               "Print the channel names of the point box and of the trace box.");
}

}  // namespace cmd_feed
