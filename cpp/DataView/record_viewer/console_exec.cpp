// Running a script in the embedded console the way its own input line runs what is typed: echoed,
// run in the console's namespace, with printed output, an expression's value and any error shown
// in the console's output.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

kv::Name n_repl{"repl"};
kv::Name n_StdoutInterceptor{"StdoutInterceptor"}, n_enter{"__enter__"}, n_exit{"__exit__"},
    n_format_exception{"format_exception"}, n_compile{"compile"}, n_eval{"eval"}, n_exec{"exec"}, n_locals{"locals"},
    n_repr{"repr"}, n_sigCommandRaisedException{"sigCommandRaisedException"}, n_emit{"emit"};
kv::Imported repl_widget{"pyqtgraph.console.repl_widget"}, traceback{"traceback"}, builtins{"builtins"};

// Holds the console's output interceptor entered (sys.stdout and sys.stderr write into the
// console) for the life of the object.
class Intercepted {
  public:
    explicit Intercepted(const py::object &repl)
        : icpt_(kv::call_method(repl_widget.get(), n_StdoutInterceptor, kv::get_attr(repl, n_write))) {
        kv::call_method(icpt_, n_enter);
    }
    ~Intercepted() {
        try {
            kv::call_method(icpt_, n_exit, py::none(), py::none(), py::none());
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
    py::object lines = kv::call_method(traceback.get(), n_format_exception, exc);
    py::object text = kv::call_method(kv::text(""), n_join, lines);
    py::list out;
    for (py::handle line : kv::call_method(text, n_split, kv::text("\n"))) out.append(kv::add(py::str("    "), line));
    return kv::call_method(kv::text("\n"), n_join, out);
}

// The script echoed as the console echoes what is typed at its prompt: ">>> " before the first line,
// "... " before each further one.
void echo(const py::object &repl, const py::object &content) {
    py::list lines = kv::call_method(py::str(content), n_split, kv::text("\n"));
    py::list out;
    for (size_t i = 0; i < py::len(lines); ++i) out.append(kv::add(py::str(i ? "... " : ">>> "), lines[i]));
    kv::call_method(repl, n_write, kv::add(kv::call_method(kv::text("\n"), n_join, out), py::str("\n")), kv::text("command"));
}

}  // namespace

void console_write(const py::object &console, const py::object &text) {
    kv::call_method(kv::get_attr(console, n_repl), n_write, text);
}

void console_run(const py::object &console, const py::object &content) {
    py::object repl = kv::get_attr(console, n_repl);
    py::handle bi = builtins.get();
    py::object globals = kv::call_method(console, n_globals);
    py::object locals = kv::call_method(console, n_locals);
    echo(repl, content);
    try {
        // An expression shows its value, as at the console's prompt; anything else runs as a script.
        py::object code;
        bool expression = true;
        try {
            code = kv::call_method(bi, n_compile, content, kv::text("<script>"), kv::text("eval"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            expression = false;
            code = kv::call_method(bi, n_compile, content, kv::text("<script>"), kv::text("exec"));
        }
        py::object result;
        {
            Intercepted redirect(repl);
            result = kv::call_method(bi, expression ? n_eval : n_exec, code, globals, locals);
        }
        if (expression && !result.is_none()) console_write(console, kv::add(kv::call_method(bi, n_repr, result), py::str("\n")));
    } catch (py::error_already_set &e) {
        // Whatever the script raises, SystemExit included, is its failure: shown here, and the run
        // is counted like any other.
        py::object exc = e.value();
        console_write(console, kv::add(indented_traceback(exc), py::str("\n")));
        // The console's exception panel takes Exception instances only.
        if (e.matches(PyExc_Exception)) kv::call_method(kv::get_attr(repl, n_sigCommandRaisedException), n_emit, repl, exc);
    }
}

}  // namespace record_viewer
