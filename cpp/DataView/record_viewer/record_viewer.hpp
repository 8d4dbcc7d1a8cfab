// kelvra.DataView.record_viewer: the run browser.  The run list over a folder of run directories,
// the main window with its canvas, editor and console, and the quick-plot tabs.
#pragma once

#include "support/kv.hpp"

#include <functional>
#include <string>
#include <vector>

namespace record_viewer {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;
using kv::P;

// Module-level names the browser's functions and methods read when they are called, as a Python
// function's global look-up reads them: a rebinding is honoured, a removed name is a NameError.
inline Global G_QtWidgets{"QtWidgets"}, G_QtGui{"QtGui"}, G_QtCore{"QtCore"}, G_h5_store{"h5_store"}, G_cm{"cm"},
    G_os{"os"}, G_Path{"Path"};

// Attribute names more than one file of the browser uses.
inline kv::Name n_QWidget{"QWidget"}, n_QListWidget{"QListWidget"}, n_QListWidgetItem{"QListWidgetItem"},
    n_QShortcut{"QShortcut"}, n_QKeySequence{"QKeySequence"}, n_QPlainTextEdit{"QPlainTextEdit"},
    n_QGridLayout{"QGridLayout"}, n_init{"__init__"}, n_connect{"connect"}, n_layout{"layout"}, n_addWidget{"addWidget"},
    n_addItem{"addItem"}, n_clear{"clear"}, n_setCurrentItem{"setCurrentItem"}, n_currentItem{"currentItem"},
    n_text{"text"}, n_setPlainText{"setPlainText"}, n_toPlainText{"toPlainText"}, n_setFont{"setFont"}, n_code{"code"},
    n_executer{"executer"}, n_get_attr{"get_attr"}, n_set_attr{"set_attr"}, n_console{"console"}, n_info{"info"},
    n_editor{"editor"}, n_data_path{"data_path"}, n_log_path{"log_path"}, n_log_list{"log_list"}, n_W{"W"}, n_fn{"fn"},
    n_NAME_OF_VOL_NAMES{"NAME_OF_VOL_NAMES"}, n_NAME_OF_CN{"NAME_OF_CN"}, n_LOGS_NAME{"LOGS_NAME"},
    n_DIM1_CODE{"DIM1_CODE"}, n_code_path{"code_path"}, n_write{"write"}, n_globals{"globals"}, n_split{"split"},
    n_join{"join"}, n_code_withheld{"code_withheld"};

// QtWidgets.<name>(args...): a new widget (or other object) of the module's QtWidgets.
template <class... A> py::object qt_widget(kv::Name &cls, const A &...args) {
    return kv::call_method(G_QtWidgets.get(), cls, args...);
}
// self.<name> = value, then the value as the attribute holds it.
inline py::object keep(const py::object &self, kv::Name &name, const py::object &value) {
    kv::set_attr(self, name, value);
    return kv::get_attr(self, name);
}
// h5_store.<name>: a constant or function of the run data file module, as the browser binds it.
inline py::object h5(kv::Name &name) { return kv::get_attr(G_h5_store.get(), name); }

// The body of a function that returns None.
using Body = std::function<void(kv::Args &)>;
// A module-level function of `m` carrying `annotations` (name -> evaluated object).
py::object def_annotated(py::module_ &m, const char *name, std::vector<P> params, py::dict annotations, kv::Impl impl,
                         const char *doc);
// A method of `cls` that returns None, optionally with annotations.
py::object void_method(py::handle cls, const char *name, std::vector<P> params, Body body, const char *doc = nullptr,
                       py::dict annotations = py::dict());
// A method of `cls` that takes only self and returns None.
py::object self_method(py::handle cls, const char *name, void (*fn)(const py::object &self), const char *doc = nullptr);
// The exact type `t` as an annotation object.
inline py::object annotation(py::handle t) { return py::reinterpret_borrow<py::object>(t); }

// A callable for Qt to call (signal, shortcut, event override): it calls `owner.<name>` with the
// first `forward` arguments Qt passes, under the runtime's slot guard (a failure is printed with its
// traceback and the window keeps running).  It holds the owner weakly, so a connection never keeps
// a closed window alive; once the owner is gone the call does nothing.
py::object guarded(py::handle owner, kv::Name &name, int forward = 0);
// sender.<signal>.connect(guarded(owner, name, forward))
void connect_guarded(py::handle sender, kv::Name &signal, py::handle owner, kv::Name &name, int forward = 0);

// Module body steps, in the order the body runs them (body.cpp).
void body_imports(py::module_ &m);
void def_constants(py::module_ &m);
// Run list functions (run_list.cpp).
void def_weight_item(py::module_ &m);
void def_valuable(py::module_ &m);
void def_get_dirs(py::module_ &m);
void def_create_new_item(py::module_ &m);
// The quick-plot tabs (quick_tab.cpp, dim1.cpp, dim2.cpp).
void def_dim1_widget(py::module_ &m);
void def_dim2_widget(py::module_ &m);
// A stored script as the browser shows it (stored_scripts.cpp).
struct Script {
    py::object text = py::str("");  // the text; "" when the file has none, or when it is withheld
    py::object withheld;            // null, or why its text is not shown (a text naming it, its size, the limit)
    bool shown_empty() const;       // no text, and nothing withheld
};
// Shows the loaded run `W` of the data file `fn` in the 1-D tab `tab`, with `code` (its stored 1-D
// script) in the code box, read from the file `file` (a file_identity) of the run `run_id`.  Every
// value is already checked; nothing here reads the file.
void dim1_show(const py::object &tab, const py::object &W, const py::object &fn, const Script &code,
               const py::object &file, const py::object &run_id);
// The main window (browser.cpp, run_list.cpp, opening.cpp).
void def_log_browser(py::module_ &m);
void def_browser_init(py::handle cls);
void def_run_list_methods(py::handle cls);
void def_opening_methods(py::handle cls);

// The run test of a directory for the list.  A directory or data file that cannot be read leaves
// the mark unknown (the reason is printed); the entry is a run when the listing shows its data file.
struct RunTest {
    bool hasdata = false;
    bool important = false;
    bool known = true;
};
RunTest tolerant_run_test(const py::object &dir_path);
// Makes the open run's entry the run list's current one when the list shows it (run_list.cpp).
void highlight_open_run(const py::object &self);

// Opening the run whose data file is `fn` (text): everything the window shows of a run (its data,
// names and stored scripts) is read from one unchanged file and checked first; only when all of it
// is good does every part of the window (data_path, the console's names, the info tab, the 1-D tab,
// the editor, the window's title and the run list's current entry) switch to it, and then its script
// runs when it may run on opening (opening.cpp).  A run that cannot be read is not opened: every part
// stays on the run open before (the list's current entry stays where the user put it), and the
// reason is shown in the info tab.
// Nothing raised by an Exception-family error leaves it.
void open_run(const py::object &self, const py::object &fn);
// Appends `text` to the browser's info tab and brings that tab to the front: where the browser
// shows what it did not do and why (opening.cpp).
void tell(const py::object &browser, const py::object &text);
// tell() of the error `e` (its type and message) under the line `head`.
void tell_error(const py::object &browser, const py::object &head, const py::error_already_set &e);

// The largest stored script, in bytes, that the editor or the 1-D tab shows (stored_scripts.cpp): a
// longer one would take the editor seconds per megabyte to lay out, and a few hundred megabytes end
// the process inside Qt.
constexpr long long SCRIPT_SHOW_LIMIT = 256 * 1024;

// The bytes the root attribute `key` of the open h5py file `f` takes once read, told from its stored
// bytes without reading it (a variable-length text by the length it is stored with and the object
// it names in the file's heap, any other value by its elements and their size); None when that
// cannot be told (stored_scripts.cpp).
py::object stored_value_bytes(const py::object &f, const py::object &key);

// Calls `use` with the data file `fn` open for reading (an h5py File, closed once `use` returns or
// fails), opened by h5_store's own checked open (stored_scripts.cpp): only a regular file is opened,
// a named pipe or any other non-file is refused at once with an OSError naming it, and a file that
// another process holds locked for writing (a chunk being written, a save) is waited for as a load
// waits (as a look at a mark waits when `mark`), then refused as busy with a BlockingIOError naming
// it.  Every file the browser reads itself goes through here.
void read_data_file(const py::object &fn, const std::function<void(const py::object &)> &use, bool mark = false);

// The stored scripts of a data file, read in one open of it (stored_scripts.cpp).
class ScriptFile {
  public:
    // Reads `file`, the data file `fn` already open (an h5py File).
    ScriptFile(const py::object &fn, const py::object &file) : fn_(fn), f_(file) {}
    // The root attribute `name` (an h5_store constant) as a script.  h5py hands a text attribute
    // back as str, bytes or numpy's bytes_ (variable or fixed length); bytes are decoded as UTF-8.
    // A text over SCRIPT_SHOW_LIMIT is withheld (a fixed-length one without being read).  Any other
    // value (a number, an array of texts) is refused with a ValueError naming the attribute and
    // the file.
    Script read(kv::Name &name);
    // The run's id (support/run_id.hpp) when it is a text, else None.
    py::object run_id();

  private:
    py::object fn_, f_;
};
// Calls `read` with the stored scripts of the data file `fn`, opened once by read_data_file.
void read_scripts(const py::object &fn, const std::function<void(ScriptFile &)> &read);

// The run a script came from, and saving into it (file_identity.cpp).
// Where a text in the editor or the 1-D tab came from: the file it was read from (a file_identity),
// that run's id (ScriptFile::run_id, None for a run written before runs had one) and
// the text then stored under the attribute the text saves to ("" for none).  Kept on the widget as
// this tuple.
py::object origin(const py::object &file, const py::object &run_id, const py::object &stored);
// (st_dev, st_ino) of the file now at `fn` (symbolic links followed), or None when nothing is there.
py::object file_identity(const py::object &fn);
// (st_dev, st_ino, st_size, st_mtime_ns) of the file at `fn`: what a reading compares before and
// after to know that it read one file as it was.  Raises when nothing is there.
py::object file_state(const py::object &fn);
// The identity part of a file_state.
py::object identity_of(const py::object &state);
// Stores `text` as the root attribute `attr` (an h5_store constant) of `fn`, for a text that
// `reader` ("the editor", "the 1-D tab") read from the origin `from` (None when not known, and then
// it is stored as asked).  A text is stored only into the run it came from, and only while the text
// stored there is still the one read: when another run is at `fn` now (another run id; for runs
// without one, another file than the one read or what this process's own saves made of it), when
// nothing is there, or when the stored text changed since, nothing is written and a ValueError
// says which and what to do.  Returns the origin of `text` once stored; None when `from` is None.
py::object save_script(const py::object &fn, const py::object &from, kv::Name &attr, const py::object &text,
                       const char *reader);
// h5_store.set_attr(fn, key, value, check=check), remembering when this write left another file at
// `fn` (a written copy that replaced it), so that every text read from the file before still saves
// there.
void own_write(const py::object &fn, const py::object &key, const py::object &value,
               const py::object &check = py::none());

// Trusted scripts (trust.cpp): digests of the texts this browser saved or ran, kept in the user's
// configuration folder.
bool is_trusted(const py::object &text);
void trust(const py::object &text);

// Runs `content` in the console's namespace with its output and errors shown in the console, and
// writes `text` to the console's output (console_exec.cpp).
void console_run(const py::object &console, const py::object &content);
void console_write(const py::object &console, const py::object &text);

}  // namespace record_viewer
