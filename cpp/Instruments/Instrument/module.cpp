/*
 * Builds the instrument module; INSTR must exist before its two subclasses.
 */
#include "instrument.hpp"

KV_MODULE(Instrument, instrument::module_scope, m) {
    using namespace instrument;
    body_imports(m);
    def_repargs(m);
    def_instr(m);
    def_tcpinstr(m);
    def_sockinstr(m);
}
