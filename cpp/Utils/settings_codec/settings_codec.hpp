// Module kelvra.Utils.settings_codec: settings text (writer and reader) and key multiplexing.
// The module body is split by concern; module.cpp runs the pieces in the body's order.
#pragma once

#include "support/kv.hpp"

#include <string>

namespace settings_codec {
namespace py = pybind11;

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;

// ---------------------------------------------------------------- module body steps
void def_writers(py::module_ &m);   // DBOOL, dumpNone .. dumpDict, DFUNC, dumps
void def_files(py::module_ &m);     // read, write
void def_mux(py::module_ &m);       // pre_mux_keys, mux_key, mux_act, mux_dict

// ---------------------------------------------------------------- the writer's own objects
// The writer's module-level names: the boolean table, the dispatch table and `dumps`, which the
// container writers and `write` call for every value.
inline Global G_DFUNC{"DFUNC"}, G_DBOOL{"DBOOL"}, G_dumps{"dumps"};

// What the module body made for the writer: while the module's DFUNC, DBOOL and dumps are still
// these objects with these entries, a whole value can be written natively in one pass instead of
// dispatching every element through the module's tables.
struct WriterTables {
    PyObject *true_text = nullptr;
    PyObject *false_text = nullptr;
    PyObject *types[7] = {};
    PyObject *writers[7] = {};
};
WriterTables &writer_tables();

// True when the module's DFUNC, DBOOL and dumps are still the module body's own, unchanged.
bool native_writer_ok();

// The settings text of `target` at depth `idt`, written in one pass (only while native_writer_ok()).
py::str native_dumps(py::handle target, Py_ssize_t idt);

// Appends `text` (a str) to `out` as UTF-8, escaped for a JSON string: double quote, backslash, the
// control characters and unpaired surrogates are escaped; everything else is copied as it is.
void append_escaped(std::string &out, PyObject *text);
// `text` between double quotes, escaped as above.
py::str quoted(py::handle text);

// The failures the writer raises for a value of a type it cannot write / a key that is not a text.
[[noreturn]] void refuse_type(py::handle type);
py::str refuse_key_or_format(py::handle key);  // raises while assertions are on, else "{}".format(key)

}  // namespace settings_codec
