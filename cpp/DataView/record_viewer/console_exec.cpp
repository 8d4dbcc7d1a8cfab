// Running a script in the embedded console the way its own input line runs what is typed: echoed,
// run in the console's namespace, with printed output, an expression's value and any error shown
// in the console's output.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

// Holds the console's output interceptor entered (sys.stdout and sys.stderr write into the
// console) for the life of the object.
class Intercepted {
  public:
    explicit Intercepted(const py::object &repl)
        : icpt_(py::module_::import("pyqtgraph.console.repl_widget").attr("StdoutInterceptor")(repl.attr("write"))) {
        icpt_.attr("__enter__")();
    }
    ~Intercepted() {
        try {
            icpt_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the standard streams after a console script");
        }
    }
    Intercepted(const Intercepted &) = delete;
    Intercepted &operator=(const Intercepted &) = delete;

  private:
    py::object icpt_;
};

// The traceback of `exc`, indented as the console indents the errors of its input line.
py::object indented_traceback(const py::object &exc) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(exc);
    py::str text = py::str("").attr("join")(lines);
    py::list out;
    for (py::handle line : text.attr("split")("\n")) out.append(kv::add(py::str("    "), line));
    return py::str("\n").attr("join")(out);
}

// The script echoed as the console echoes what is typed at its prompt: ">>> " before the first line,
// "... " before each further one.
void echo(const py::object &repl, const py::object &content) {
    py::list lines = py::str(content).attr("split")("\n");
    py::list out;
    for (size_t i = 0; i < py::len(lines); ++i) out.append(kv::add(py::str(i ? "... " : ">>> "), lines[i]));
    repl.attr("write")(kv::add(py::str("\n").attr("join")(out), py::str("\n")), "command");
}

}  // namespace

void console_write(const py::object &console, const py::object &text) { console.attr("repl").attr("write")(text); }

void console_run(const py::object &console, const py::object &content) {
    py::object repl = console.attr("repl");
    py::object builtins = py::module_::import("builtins");
    py::object globals = console.attr("globals")();
    py::object locals = console.attr("locals")();
    echo(repl, content);
    try {
        // An expression shows its value, as at the console's prompt; anything else runs as a script.
        py::object code;
        bool expression = true;
        try {
            code = builtins.attr("compile")(content, "<script>", "eval");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            expression = false;
            code = builtins.attr("compile")(content, "<script>", "exec");
        }
        py::object result;
        {
            Intercepted redirect(repl);
            result = builtins.attr(expression ? "eval" : "exec")(code, globals, locals);
        }
        if (expression && !result.is_none()) console_write(console, kv::add(builtins.attr("repr")(result), py::str("\n")));
    } catch (py::error_already_set &e) {
        // Whatever the script raises, SystemExit included, is its failure: shown here, and the run
        // is counted like any other.
        py::object exc = e.value();
        console_write(console, kv::add(indented_traceback(exc), py::str("\n")));
        // The console's exception panel takes Exception instances only.
        if (e.matches(PyExc_Exception)) repl.attr("sigCommandRaisedException").attr("emit")(repl, exc);
    }
}

}  // namespace record_viewer
