// Attribute names the window's methods look up, interned once.
#pragma once

#include "support/kv.hpp"

namespace mulgrapher {

// the window's own attributes and methods
inline kv::Name n_ncol("ncol"), n_ncol_flag("ncol_flag"), n_minh("minh"), n_pws("pws"), n_clr("clr"),
    n_scroll("scroll"), n_widget("widget"), n_layout("layout"), n_ab("ab"), n_dock("dock"),
    n_new_pws_flag("new_pws_flag"), n_timer("timer"), n_p("p"), n_t("t"), n_q("q"), n_set_ncol("set_ncol"),
    n_add_pw("add_pw"), n_gen_pws("gen_pws"), n_clear_pw("clear_pw"), n_reshufle("reshufle"), n_do_link("do_link"),
    n_update("update");
// the adjustment bar
inline kv::Name n_xypairs("xypairs"), n_xypairs_dirty("xypairs_dirty"), n_link_dirty("link_dirty"),
    n_xyfm_dirty("xyfm_dirty"), n_lx("lx"), n_ly("ly"), n_fx("fx"), n_fy("fy"), n_mode("mode"), n_CR_flag("CR_flag"),
    n_lnk("lnk"), n_pb("pb"), n_set_instruments("set_instruments");
// panels, data boxes and Qt
inline kv::Name n_xname("xname"), n_yname("yname"), n_plots("plots"), n_plotItem("plotItem"), n_vb("vb"),
    n_ctrl("ctrl"), n_logXCheck("logXCheck"), n_logYCheck("logYCheck"), n_setChecked("setChecked"),
    n_setData("setData"), n_ar("ar"), n_ear("ear"), n_set_X_label("set_X_label"), n_set_Y_label("set_Y_label"),
    n_setXLink("setXLink"), n_setYLink("setYLink"), n_setParent("setParent"), n_addWidget("addWidget"),
    n_removeWidget("removeWidget"), n_box("box"), n_dirty("dirty"), n___init_box__("__init_box__"),
    n_get_data("get_data"), n_text("text");

}  // namespace mulgrapher
