// PWS: an empty class kept beside PW.
#include "charter.hpp"

namespace charter {

void def_pws(py::module_ &m) {
    py::object PWS = kv::make_class(m, "PWS");
    kv::method(PWS, "__init__", {kv::P("self")}, [](kv::Args &) { return py::none(); });
}

}  // namespace charter
