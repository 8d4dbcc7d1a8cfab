/*
 * Builds the panel module; def_pw_input extends the PW that def_pw creates.
 */
#include "charter.hpp"

KV_MODULE(charter, charter::module_scope, m) {
    using namespace charter;
    body_imports(m);
    def_pw(m);
    def_pw_input(m);
    def_pws(m);
}
