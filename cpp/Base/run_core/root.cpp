/*
 * Builds the Python class Root without bases and with an empty namespace, then hands that one
 * class object to a registration function per concern, each of which adds its methods to it.
 */
#include "root.hpp"

namespace run_core {
namespace {

const char *const kRootDoc =
    "The run controller: the settings of a measurement, its link to one instrument server, its runs.\n"
    "\n"
    "Root(addr, TIMEOUT=6666): addr is the instrument server's \"host:port\" (a ServerRoot whose\n"
    "main() serves that port, e.g. examples/instrument_server.py, or the one examples/launcher.py\n"
    "starts); TIMEOUT is how many milliseconds a request waits for its reply.  Making one opens the\n"
    "link and sends nothing.\n"
    "\n"
    "A measurement script: load_dir(\"settings\") reads a settings directory; root[\"!key\"] = value\n"
    "(or a vol, a sweep) changes one setting; run(Choose=\"N\") measures.  A key that starts with \"!\"\n"
    "is a server key, sent to the server without the \"!\"; other keys are local settings that\n"
    "expressions use.  The run attributes (SAVE_PATH_MAJ, SAVE_PATH_MNR, POINT, TRACE, ACTIONS,\n"
    "CHARTER, DELAY, LASTDO, FILE_TO_SAVE, DIR_TO_SAVE, ...) come from the RUN section of a settings\n"
    "document or are set on the controller.  After a run SAVE_PATH is its run directory, DATA_FILE\n"
    "its DATA.hdf5 and LOG_KEY the log group it wrote.";

}  // namespace

void def_root(py::module_ &m) {
    py::object cls = kv::make_class(m, "Root", py::tuple(), py::dict(), kRootDoc);
    // Besides adding methods, this records the module's current get_refs, ref_str, do_nums and
    // their patterns and tables as the originals that kept expression rewrites depend on, so those
    // names must be bound before this call.
    def_root_core(cls);
    def_root_sorting(cls);
    def_root_loading(cls);
    def_root_runs(cls);
    // Reads the module's tqdm here, as the default of the loops' progress parameter, so that name
    // must be bound already.
    def_root_batched(cls);
    def_root_del(cls);
}

}  // namespace run_core
