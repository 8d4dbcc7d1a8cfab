#include "matrix_import.hpp"

KV_MODULE(matrix_import, matrix_import::module_scope, m) {
    using namespace matrix_import;
    kv::import_common(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("csv") = py::module_::import("csv");
    m.attr("regex") = py::module_::import("regex");
    // Block names: a letter or "_", then a letter, digit or "_", matched at the start of a first cell.
    m.attr("names") = m.attr("regex").attr("compile")("[_a-zA-Z][_a-zA-Z0-9]");
    def_reader(m);
    // The calibration table of the working directory is read and shown at import; a missing or
    // unreadable file fails the import.
    py::print(m.attr("load_mtx_csv")("cal_table.csv"));
}
