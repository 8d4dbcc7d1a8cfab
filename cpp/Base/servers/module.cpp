/*
 * Builds the module in order: loading and the server root need Server defined.
 */
#include "servers.hpp"

KV_MODULE(servers, servers::module_scope, m) {
    using namespace servers;
    body_imports(m);
    def_phony(m);
    def_server(m);
    def_loading(m);
    def_server_root(m);
}
