// A data file opened for the run browser by the same checked, waiting open every function of this
// module uses, so that the browser's own readings of a file (its stored scripts, the size of a run's
// mark) never open what the module would refuse, and wait for a writer as a load does.
#include "h5_store.hpp"

namespace h5_store {

namespace {

py::object read_with(kv::Args &a) {
    std::optional<double> wait;  // none: the LOCK_WAIT setting
    if (kv::truth(a[2])) wait = attr_lock_wait();
    OpenFile f(a[0], "r", wait);
    py::object result = kv::call(a[1], f.file());
    f.close();
    return result;
}

}  // namespace

void def_read_with(py::module_ &m) {
    kv::def(m, "_read_with", {P("fn"), P("use"), P("mark").def(py::bool_(false)).kwonly()}, read_with,
            "use(f) with the data file fn open for reading (an h5py File, closed once use returns), and what it "
            "returns. Only a regular file is opened: anything else is refused with an OSError naming it. A file "
            "another process holds locked for writing is waited for as a load waits, as get_attr waits when mark "
            "is true, then refused as busy (BlockingIOError naming it).");
}

}  // namespace h5_store
