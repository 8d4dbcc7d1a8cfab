// The skeleton the two quick-plot tabs share: lists with headings, side lists, the code box, the
// buttons "clear", "run", "add" and the keys "a", "c", "r", "d".
#pragma once

#include "record_viewer.hpp"

#include <vector>

namespace record_viewer {

struct TabShape {
    int vll_idx;                                   // grid column of the first side list
    std::vector<std::pair<const char *, const char *>> vol_lists;  // sweep-name lists: attribute, heading
    int side_lists;                                // how many side lists
};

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
