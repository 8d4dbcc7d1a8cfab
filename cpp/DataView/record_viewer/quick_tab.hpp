// The skeleton the two quick-plot tabs share: lists with headings, side lists, the code box, the
// buttons "clear", "run", "add" and the keys "a", "c", "r", "d".
#pragma once

#include "record_viewer.hpp"

#include <vector>

namespace record_viewer {

// One sweep-name list of a tab: the attribute holding the list, the attribute holding its heading
// label, and the heading's text.
struct VolList {
    kv::Name *list;
    kv::Name *label;
    const char *heading;
};

struct TabShape {
    int vll_idx;                    // grid column of the first side list
    std::vector<VolList> vol_lists;  // the sweep-name lists, in grid order
    int side_lists;                 // how many side lists
};

// Attribute names of both tabs.
inline kv::Name n_LOG_LIST{"LOG_LIST"}, n_CN_LIST{"CN_LIST"}, n_VOL_LIST_LIST{"VOL_LIST_LIST"},
    n_label_VOL_LIST_LIST{"label_VOL_LIST_LIST"}, n_vol_activated{"vol_activated"}, n_add_func{"add_func"},
    n_clear_func{"clear_func"}, n_run_func{"run_func"}, n_del_func{"del_func"};

// Builds the tab on `self` (a fresh QWidget subclass instance) in the order its attributes are made.
void build_quick_tab(const py::object &self, const TabShape &shape);

// Fills the list widget `target` with `names`, the first one current.
void fill_list(const py::object &target, const py::object &names);

// Creates the tab class `name` (base QtWidgets.QWidget) with its constructor building `shape` (kept
// for the life of the process) and the methods both tabs share: connect_executer, set_logs,
// set_vols (into the first sweep-name list) and set_cns, each name list argument defaulting to an
// empty list made here, once, for this class.
py::object def_tab_class(py::module_ &m, const char *name, const TabShape &shape, const char *doc);

// The annotations of set_data: `fn` is text.
py::dict set_data_annotations();

}  // namespace record_viewer
