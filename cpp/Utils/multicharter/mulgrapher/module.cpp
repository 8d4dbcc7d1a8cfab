#include "mulgrapher.hpp"

KV_MODULE(mulgrapher, mulgrapher::module_scope, m) {
    using namespace mulgrapher;
    body_imports(m);
    py::object cls = def_main_window(m);
    def_init(m, cls);
    def_set_ncol(m, cls);
    def_init_box_store(m, cls);
    def_add_pw(m, cls);
    def_del_pw(m, cls);
    def_do_link(m, cls);
    def_gen_pws(m, cls);
    def_clear_pw(m, cls);
    def_rem_pw(m, cls);
    def_reshufle(m, cls);
    def_key_press(m, cls);
    def_mouse_click(m, cls);
    def_all_auto_range(m, cls);
    def_all_enable_auto_range(m, cls);
    def_prepare_pws(m, cls);
    def_update(m, cls);
}
