// Attribute and module-level names the window's methods look up, interned once.
#pragma once

#include "support/kv.hpp"

namespace mulgrapher::names {

// the window's own attributes and methods
inline kv::Name ncol("ncol"), ncol_flag("ncol_flag"), minh("minh"), pws("pws"), clr("clr"), scroll("scroll"),
    widget("widget"), layout("layout"), ab("ab"), dock("dock"), new_pws_flag("new_pws_flag"), timer("timer"),
    p("p"), t("t"), q("q"), set_ncol("set_ncol"), add_pw("add_pw"), gen_pws("gen_pws"), clear_pw("clear_pw"),
    reshufle("reshufle"), do_link("do_link"), update("update");
// the adjustment bar
inline kv::Name xypairs("xypairs"), xypairs_dirty("xypairs_dirty"), link_dirty("link_dirty"),
    xyfm_dirty("xyfm_dirty"), lx("lx"), ly("ly"), fx("fx"), fy("fy"), mode("mode"), CR_flag("CR_flag"),
    lnk("lnk"), pb("pb"), set_instruments("set_instruments");
// panels, data boxes and Qt
inline kv::Name xname("xname"), yname("yname"), plots("plots"), plotItem("plotItem"), vb("vb"), ctrl("ctrl"),
    logXCheck("logXCheck"), logYCheck("logYCheck"), setChecked("setChecked"), setData("setData"), ar("ar"),
    ear("ear"), set_X_label("set_X_label"), set_Y_label("set_Y_label"), setXLink("setXLink"),
    setYLink("setYLink"), setParent("setParent"), addWidget("addWidget"), removeWidget("removeWidget"),
    box("box"), dirty("dirty"), init_box("__init_box__"), get_data("get_data"), text("text");
// module-level names (chart_style's, taken by the star import)
inline kv::Name forms("forms"), ridx("ridx");

}  // namespace mulgrapher::names
