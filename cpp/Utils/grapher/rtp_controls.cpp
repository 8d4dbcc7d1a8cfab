// Pair navigation and display controls: the mode buttons, the pair and form selectors and the
// angle sliders show and change what the current snapshot holds (its pair, the pair's forms and
// angles); every change ends with a redraw.
#include "grapher.hpp"

namespace grapher {

namespace {

kv::Name n_update_curr("update_curr"), n_fidxs("fidxs"), n_pi("pi"), n_round("round");
kv::Name n_setfx("setfx"), n_setfy("setfy"), n_setrx("setrx"), n_setry("setry");
kv::Name n_fxOnChanged("fxOnChanged"), n_fyOnChanged("fyOnChanged"), n_move_x("move_x"), n_move_y("move_y");
kv::Name n_setCurrentIndex("setCurrentIndex"), n_setValue("setValue"), n_value("value"), n_click("click"),
    n_isChecked("isChecked"), n_addItem("addItem"), n_adjustSize("adjustSize");

kv::Imported builtins{"builtins"};

// Asked anew by each control, because which snapshot is current depends on the shown mode.
py::object snapshot(py::handle self) { return kv::call_method(self, n_snp); }
void redraw(py::handle self) { kv::call_method(self, n_updatePlot, py::bool_(true)); }

// 2·π with numpy's π, as the angle conversions use it.
py::object two_pi() { return kv::steal(PyNumber_Multiply(py::int_(2).ptr(), kv::get_attr(G_np.get(), n_pi).ptr())); }

// These go through Python's number protocol, so operands may be ints, floats or numpy scalars, and
// an error surfaces as the Python exception.
py::object mul(py::handle a, py::handle b) { return kv::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return kv::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// a % b, floored as the interpreter takes it
py::object mod_(py::handle a, py::handle b) { return kv::steal(PyNumber_Remainder(a.ptr(), b.ptr())); }

// The pair `names` with its x (axis 0) or y (axis 1) name replaced by `name`.
py::tuple with_name(const std::pair<py::object, py::object> &names, int axis, py::handle name) {
    // Builds a new tuple and leaves the old pair untouched; the other axis keeps its name.
    if (axis == 0) return py::make_tuple(name, names.second);
    return py::make_tuple(names.first, name);
}

// Steps the x (axis 0) or y (axis 1) name `direction` places through CN, wrapping.
py::object move_name(py::handle self, int axis, py::handle direction) {
    // Held for the whole step, so the pair is read from and written to the same snapshot.
    py::object W = snapshot(self);
    auto names = kv::unpack2(kv::get_attr(W, n_curr_xy));
    py::object CN = kv::get_attr(W, n_CN);
    py::object cur = axis == 0 ? names.first : names.second;
    // A current name that is not among the channel names has no position to step from, so nothing
    // changes. This also covers an empty CN, which would otherwise make the modulo below divide by
    // zero.
    if (!kv::contains(CN, cur)) return py::none();
    py::object i = kv::call_method(CN, n_index, cur);
    // The floored remainder makes steps below zero wrap: with 3 names, index 0 and direction -1,
    // -1 % 3 is 2, the last name. Index 2 and direction 1 give 3 % 3 = 0, the first.
    py::object k = mod_(kv::add(i, direction), py::int_(kv::length(CN)));
    py::object name = kv::get_item(CN, k);
    // The pair must be stored before the next call, which reads it back from the snapshot to set
    // the controls. That call also redraws, so there is no redraw here.
    kv::set_attr(W, n_curr_xy, with_name(names, axis, name));
    kv::call_method(self, n_switch_to_last_option);
    return py::none();
}

// The next form of the x (position 0 of fidxs) or y (position 1) channel.
py::object next_form(py::handle self, int which, kv::Name &selector, kv::Name &handler) {
    // The four values are the x form, y form, x angle and y angle, so `which` may only be 0 or 1
    // here.
    std::vector<py::object> f = unpack(kv::call_method(snapshot(self), n_fidxs), 4);
    // There are five forms, numbered 0 to 4, so form 4 goes on to (4 + 1) % 5 = 0. A change in the
    // number of forms has to be made here as well.
    py::object k = mod_(kv::add(f[which], py::int_(1)), py::int_(5));
    kv::call_method(kv::get_attr(self, selector), n_setCurrentIndex, k);
    // The selector takes the form's number but the handler takes its name, so k must mean the same
    // form in SNAP's list and in the selector.
    py::object names = kv::as_list(kv::get_attr(G_SNAP.get(), n_forms));
    // The handler is what stores the form in the snapshot, then shows the pair's settings and
    // redraws.
    kv::call_method(self, handler, kv::get_item(names, k));
    return py::none();
}

// A slider 100 positions (10 degrees) on, modulo 3600.
py::object step_angle(py::handle self, kv::Name &slider, int step) {
    // Moves only the slider; the angle itself is stored by XangOnChanged or YangOnChanged, which
    // take the slider's new position.
    py::object sl = kv::get_attr(self, slider);
    py::object p = kv::call_method(sl, n_value);
    // Wraps both ways round the full turn: 3550 + 100 gives 50, and 50 - 100 gives 3550.
    kv::call_method(sl, n_setValue, mod_(kv::add(p, py::int_(step)), py::int_(3600)));
    return py::none();
}

// The slider position of a stored angle: (3600·a)/(2·π), rounded to the nearest whole number.
py::object position_of(py::handle angle) {
    // The inverse of angle_of: π/2 gives 3600·(π/2)/(2·π) = 900. Rounding rather than cutting off
    // matters, because floating-point error can leave the quotient just under the whole number and
    // the slider would slip back one position. Python's round without digits also gives the int
    // that setValue needs.
    return kv::call(kv::get_attr(builtins.get(), n_round), div(mul(py::int_(3600), angle), two_pi()));
}

// The user chose `name` for the x (axis 0) or y (axis 1) channel: the pair takes it as it is (the
// selector holds the channel names), shows the pair's settings and redraws.
py::object choose_name(py::handle self, int axis, py::handle name) {
    // Unlike move_name, this leaves the selectors alone, since the choice came from one of them,
    // and it does not look the name up in CN.
    py::object W = snapshot(self);
    auto names = kv::unpack2(kv::get_attr(W, n_curr_xy));
    // Stored first, because the forms and angles shown next are those of the snapshot's current
    // pair.
    kv::set_attr(W, n_curr_xy, with_name(names, axis, name));
    kv::call_method(self, n_update_xyfm);
    redraw(self);
    return py::none();
}

// A record's field changed by a control: store it, show the pair's settings, redraw.
py::object set_and_show(py::handle self, kv::Name &setter, py::handle value) {
    // The value has to be in the snapshot before update_xyfm runs: that call sets the controls
    // from the snapshot and would otherwise put the control back to its old value.
    kv::call_method(snapshot(self), setter, value);
    kv::call_method(self, n_update_xyfm);
    redraw(self);
    return py::none();
}

// A slider position v (tenths of a degree) is the angle ((2·π)·v)/3600 radians.
py::object angle_of(py::handle v) { return div(mul(two_pi(), v), py::int_(3600)); }

// ---------------------------------------------------------------- methods

py::object move_x(kv::Args &a) { return move_name(a[0], 0, a[1]); }
py::object move_y(kv::Args &a) { return move_name(a[0], 1, a[1]); }
// The four fixed steps call move_x or move_y by name on the instance, so an override of either is
// used by them too.
py::object move_x_up(kv::Args &a) { kv::call_method(a[0], n_move_x, py::int_(1)); return py::none(); }
py::object move_x_down(kv::Args &a) { kv::call_method(a[0], n_move_x, py::int_(-1)); return py::none(); }
py::object move_y_up(kv::Args &a) { kv::call_method(a[0], n_move_y, py::int_(1)); return py::none(); }
py::object move_y_down(kv::Args &a) { kv::call_method(a[0], n_move_y, py::int_(-1)); return py::none(); }

// The position in fidxs, the selector and the handler must all belong to the same axis: 0 with fx,
// 1 with fy.
py::object move_fx(kv::Args &a) { return next_form(a[0], 0, n_fx, n_fxOnChanged); }
py::object move_fy(kv::Args &a) { return next_form(a[0], 1, n_fy, n_fyOnChanged); }

// Qt's click() checks the button and emits its signals as a mouse click does, so the mode is not
// set here directly.
py::object point_click(kv::Args &a) { kv::call_method(kv::get_attr(a[0], n_pb), n_click); return py::none(); }
py::object trace_click(kv::Args &a) { kv::call_method(kv::get_attr(a[0], n_tb), n_click); return py::none(); }

// One step is 100 of the slider's 3600 positions, so 36 steps make a full turn.
py::object rxminus(kv::Args &a) { return step_angle(a[0], n_angX, -100); }
py::object rxplus(kv::Args &a) { return step_angle(a[0], n_angX, 100); }
py::object ryminus(kv::Args &a) { return step_angle(a[0], n_angY, -100); }
py::object ryplus(kv::Args &a) { return step_angle(a[0], n_angY, 100); }

// The mode is set before anything else because the calls below fetch the snapshot of the shown
// mode. If neither button is checked the mode stays as it was.
py::object RadioClick(kv::Args &a) {
    py::handle self = a[0];
    if (kv::truth(kv::call_method(kv::get_attr(self, n_pb), n_isChecked)))
        kv::set_attr(self, n_mode, kv::text("P"));
    else if (kv::truth(kv::call_method(kv::get_attr(self, n_tb), n_isChecked)))
        kv::set_attr(self, n_mode, kv::text("T"));
    // The selectors must be refilled before switch_to_last_option, which picks entries by their
    // index in the new list.
    kv::call_method(self, n_update_comb);
    kv::call_method(self, n_switch_to_last_option);
    return py::none();
}

// Both selectors get the same names in the order of CN, so a channel's index in CN is also its
// index in either selector.
py::object update_comb(kv::Args &a) {
    py::handle self = a[0];
    py::object W = snapshot(self);
    py::object xcb = kv::get_attr(self, n_xcb), ycb = kv::get_attr(self, n_ycb);
    // Emptied first, since addItem appends and the names of the earlier mode would stay in front.
    kv::call_method(xcb, n_clear);
    kv::call_method(ycb, n_clear);
    // With no channel names the loop does not run and both selectors stay empty.
    py::object it = kv::iterate(kv::get_attr(W, n_CN));
    while (py::object name = kv::next_item(it)) {
        kv::call_method(xcb, n_addItem, name);
        kv::call_method(ycb, n_addItem, name);
    }
    // Fits the widgets to the names just added, which may be longer or shorter than the earlier
    // ones.
    kv::call_method(xcb, n_adjustSize);
    kv::call_method(ycb, n_adjustSize);
    return py::none();
}

py::object switch_to_last_option(kv::Args &a) {
    py::handle self = a[0];
    // update_curr gives an index for x and one for y. Either may be None, and that selector then
    // keeps what it shows.
    auto [xi, yi] = kv::unpack2(kv::call_method(snapshot(self), n_update_curr));
    if (!xi.is_none()) kv::call_method(kv::get_attr(self, n_xcb), n_setCurrentIndex, xi);
    if (!yi.is_none()) kv::call_method(kv::get_attr(self, n_ycb), n_setCurrentIndex, yi);
    // Comes after update_curr, so the forms and angles shown are those of the pair it settled on.
    kv::call_method(self, n_update_xyfm);
    redraw(self);
    return py::none();
}

py::object update_xyfm(kv::Args &a) {
    py::handle self = a[0];
    // unpack raises ValueError unless there are exactly four values, so the indexing below cannot
    // run past the end.
    std::vector<py::object> f = unpack(kv::call_method(snapshot(self), n_fidxs), 4);
    // Qt's selectors and sliders emit their change signals only when the value really changes, so
    // setting what is already shown does not set off another round of updates.
    kv::call_method(kv::get_attr(self, n_fx), n_setCurrentIndex, f[0]);
    kv::call_method(kv::get_attr(self, n_fy), n_setCurrentIndex, f[1]);
    // The snapshot holds radians while the sliders count tenths of a degree, hence the conversion
    // for the two angles only.
    kv::call_method(kv::get_attr(self, n_angX), n_setValue, position_of(f[2]));
    kv::call_method(kv::get_attr(self, n_angY), n_setValue, position_of(f[3]));
    return py::none();
}

py::object xcbOnChanged(kv::Args &a) { return choose_name(a[0], 0, a[1]); }
py::object ycbOnChanged(kv::Args &a) { return choose_name(a[0], 1, a[1]); }
// Forms arrive as names and are handed to the snapshot as names; fidxs later gives them back as
// numbers for the selectors.
py::object fxOnChanged(kv::Args &a) { return set_and_show(a[0], n_setfx, a[1]); }
py::object fyOnChanged(kv::Args &a) { return set_and_show(a[0], n_setfy, a[1]); }
// Position 900 is stored as (2·π)·900/3600 = π/2; update_xyfm then turns it back into 900, so the
// slider stays where the user left it.
py::object XangOnChanged(kv::Args &a) { return set_and_show(a[0], n_setrx, angle_of(a[1])); }
py::object YangOnChanged(kv::Args &a) { return set_and_show(a[0], n_setry, angle_of(a[1])); }

}  // namespace

// Other methods find these by name on the instance, so a name registered here must match the
// kv::Name used for the lookup, "fxOnChanged" and n_fxOnChanged for instance.
void def_rtp_controls(py::handle cls) {
    kv::method(cls, "move_x", {P("self"), P("direction")}, move_x,
               "Step the x channel `direction` names through the channel names, wrapping.");
    kv::method(cls, "move_y", {P("self"), P("direction")}, move_y,
               "Step the y channel `direction` names through the channel names, wrapping.");
    kv::method(cls, "move_x_up", {P("self")}, move_x_up);
    kv::method(cls, "move_x_down", {P("self")}, move_x_down);
    kv::method(cls, "move_y_up", {P("self")}, move_y_up);
    kv::method(cls, "move_y_down", {P("self")}, move_y_down);
    kv::method(cls, "move_fx", {P("self")}, move_fx, "The next form for the x channel, wrapping after the last.");
    kv::method(cls, "move_fy", {P("self")}, move_fy, "The next form for the y channel, wrapping after the last.");
    kv::method(cls, "point_click", {P("self")}, point_click, "Show the points, as a click on the Points button.");
    kv::method(cls, "trace_click", {P("self")}, trace_click, "Show the traces, as a click on the Traces button.");
    kv::method(cls, "rxminus", {P("self")}, rxminus);
    kv::method(cls, "rxplus", {P("self")}, rxplus);
    kv::method(cls, "ryminus", {P("self")}, ryminus);
    kv::method(cls, "ryplus", {P("self")}, ryplus);
    kv::method(cls, "RadioClick", {P("self")}, RadioClick,
               "Take the mode from the radio buttons, refill the pair selectors and show the mode's pair.");
    kv::method(cls, "update_comb", {P("self")}, update_comb,
               "Fill the pair selectors with the channel names of the shown mode.");
    // The common last step of RadioClick and of the x and y steps.
    kv::method(cls, "switch_to_last_option", {P("self")}, switch_to_last_option,
               "Settle the current pair, show it in every control and redraw.");
    kv::method(cls, "update_xyfm", {P("self")}, update_xyfm,
               "Show the current pair's forms and angles in the form selectors and the sliders.");
    kv::method(cls, "xcbOnChanged", {P("self"), P("text")}, xcbOnChanged, "The user chose x channel `text`.");
    kv::method(cls, "ycbOnChanged", {P("self"), P("text")}, ycbOnChanged, "The user chose y channel `text`.");
    kv::method(cls, "fxOnChanged", {P("self"), P("text")}, fxOnChanged, "The user chose x form `text`.");
    kv::method(cls, "fyOnChanged", {P("self"), P("text")}, fyOnChanged, "The user chose y form `text`.");
    // v is the slider's position, 0 to 3599 when it comes from the angle steps, not an angle in
    // radians.
    kv::method(cls, "XangOnChanged", {P("self"), P("v")}, XangOnChanged, "The x angle slider moved to v.");
    kv::method(cls, "YangOnChanged", {P("self"), P("v")}, YangOnChanged, "The y angle slider moved to v.");
}

}  // namespace grapher
