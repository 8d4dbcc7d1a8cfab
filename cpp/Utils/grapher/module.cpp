/*
 * Builds the plot module, imports first, then messages, snapshot and window.
 */
#include "grapher.hpp"

KV_MODULE(grapher, grapher::module_scope, m) {
    using namespace grapher;
    body_imports(m);
    def_messages(m);
    def_rotate(m);
    def_snap(m);
    def_rtp(m);
}
