// kovrel.render.panel: `Panel`, one rectangular area of the engine's screen.
//
// A panel writes its layout, navigation, background, border, camera and light
// into the `panel` payload of its Kobj message (`self.proto.panel`); `update()`
// hands the message to the base for sending. Setters keep a copy of their
// argument on the panel where the class says so, store it first and write the
// message afterwards, and return the panel (chained).
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

// Kept at module level and bound when the module is imported. construct passes this class to
// init_base, not the type of self, so a subclass instance gets the class bound here.
kovrel::Kept Panel;  // bound when the module is imported

namespace names {
// Keys that the non-table methods below look up in the panel payload and in its nested camera and
// bg_gradient entries.
const Name panel("panel"), bg_gradient("bg_gradient"), camera("camera"), bg_removed("bg_removed"),
    position("position"), aim("aim");
// the panel's own operations, called through the object so that overrides run
const Name set_panel_name("set_panel_name"), set_width("set_width"), set_height("set_height"),
    set_screen_X("set_screen_X"), set_screen_Y("set_screen_Y"), set_navigation_mode("set_navigation_mode"),
    set_depth_order("set_depth_order"), dynamic("dynamic"), border("border"),
    content_brightness("content_brightness"), set_camera("set_camera");
// Keys inside bg_gradient, listed in the order that set_background_gradient walks its corners.
const Name top_left("top_left"), top_right("top_right"), bottom_left("bottom_left"), bottom_right("bottom_right");
}  // namespace names

// self.proto.panel, read afresh for every write.
py::object payload(py::handle self) { return kovrel::scene::payload(self, names::panel); }

// --- transforms -------------------------------------------------------------------

// 0.0 for a value below 0.0, else the value itself (a NaN passes).
py::object not_negative(py::handle value) {
    // Exact floats skip the interpreter's comparison. A NaN fails `< 0.0`, so it comes back
    // unchanged. For example, -2.5 becomes 0.0, while 0.3 comes back as the same object.
    if (PyFloat_CheckExact(value.ptr())) {
        if (PyFloat_AS_DOUBLE(value.ptr()) < 0.0) return py::float_(0.0);
        return py::reinterpret_borrow<py::object>(value);
    }
    py::float_ zero(0.0);
    // Ints, float subclasses and other types go through the interpreter's `<`. For example, -3
    // gives the float 0.0 rather than the int 0, and 5 comes back as the int 5.
    if (kovrel::compare(value, zero, Py_LT)) return std::move(zero);
    return py::reinterpret_borrow<py::object>(value);
}

// The value clamped to [0, 1] with the interpreter's comparisons: the very
// object given when it lies inside, a NaN included.
py::object clamped_to_unit(py::handle value) {
    // This fast path handles exact floats. A NaN fails both tests and is returned as given.
    if (PyFloat_CheckExact(value.ptr())) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        if (0.0 > v) return py::float_(0.0);
        if (1.0 < v) return py::float_(1.0);
        return py::reinterpret_borrow<py::object>(value);
    }
    py::float_ zero(0.0), one(1.0);
    // The lower bound is applied first, then the upper one is tested against that result. For
    // example, 1.7 gives low = 1.7, and since 1 < 1.7 the result is 1.0. For -0.2, low becomes 0.0
    // and the upper test fails, so the result is 0.0. An int 1 inside the range is returned as the
    // int.
    py::object low = kovrel::compare(zero, value, Py_GT) ? py::object(zero) : py::reinterpret_borrow<py::object>(value);
    if (kovrel::compare(one, low, Py_LT)) return std::move(one);
    return low;
}

// float(value), clamped to [0, 1].
py::object float_clamped_to_unit(py::handle value) {
    // Unlike clamped_to_unit, the value is converted to a double first, so the result is always a
    // new float. For example, 2 gives 1.0 and 0.5 gives 0.5. A NaN fails both tests below and is
    // returned as a float NaN.
    double v = kovrel::to_double(value);
    if (0.0 > v) v = 0.0;
    if (1.0 < v) v = 1.0;
    return py::float_(v);
}

// --- the payload, one row per field -----------------------------------------------
//
// In the order `_clear_data` clears them: every field; the payload stays the
// message's choice.
const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"name", cleared, "set_panel_name", "name", "name", Write::plain, nullptr, "The panel's name (title)."},
    {"width", cleared, "set_width", "width", "width", Write::wrapped, not_negative,
     "Width as a fraction of the parent's width; a negative width is sent as 0."},
    {"height", cleared, "set_height", "height", "height", Write::wrapped, not_negative,
     "Height as a fraction of the parent's height; a negative height is sent as 0."},
    {"screen_x", cleared, "set_screen_X", "screen_x=0.0", "screen_X", Write::wrapped, nullptr,
     "x of the bottom-left corner, as a fraction of the parent's width."},
    {"screen_y", cleared, "set_screen_Y", "screen_y=0.0", "screen_Y", Write::wrapped, nullptr,
     "y of the bottom-left corner, as a fraction of the parent's height."},
    {"navigation", cleared | text_only | none_skips, "set_navigation_mode", "mode=None", "navigation_mode",
     Write::wrapped, nullptr, "Mouse navigation: \"static\", \"2d\" or \"3d\"; None changes nothing."},
    {"depth_priority", cleared, "set_depth_order", "priority=0", "depth_priority", Write::wrapped, nullptr,
     "Place among sibling panels: higher comes forward."},
    {"dynamic", cleared, "dynamic", "is_dynamic=True", nullptr, Write::wrapped, nullptr,
     "Whether the user may resize and move the panel."},
    {"border_thickness", cleared | none_skips, "border", "pixels=1.0", "border_thickness", Write::wrapped, nullptr,
     "Border thickness in pixels; None changes nothing."},
    {"border_color", cleared | none_skips, "set_border_color", "rgb=None", "border_color", Write::triple, nullptr,
     "Border colour from any (red, green, blue) sequence in [0, 1]."},
    {"border_alpha", cleared | keeps_written, "set_border_alpha", "alpha=1.0", "border_alpha", Write::wrapped,
     clamped_to_unit, "Border opacity, clamped to [0, 1]."},
    {"light_intensity", cleared, "content_brightness", "intensity=1.0", nullptr, Write::wrapped, nullptr,
     "Brightness of the panel's content."},
    {"camera", cleared},  // set_camera
    {"movable", cleared, "movable", "movable=False", nullptr, Write::wrapped},
    {"resizable", cleared},
    {"maximizable", cleared, "maximizable", "maximizable=False", nullptr, Write::wrapped, nullptr,
     "Whether the engine offers controls to maximise and minimise the panel."},
    {"bg_color", cleared | tuple_only | none_skips, "set_background_color", "rgb=None", "bg_color", Write::triple,
     nullptr, "Background colour, a tuple (red, green, blue) in [0, 1]."},
    {"bg_image", cleared | text_only | none_skips, "set_background_image", "image_path=None", "bg_image",
     Write::wrapped, nullptr, "Background image file, sent as given."},
    {"bg_gradient", cleared},  // set_background_gradient
    {"bg_alpha", cleared | keeps_written, "set_background_alpha", "alpha=1.0", "bg_alpha", Write::wrapped,
     float_clamped_to_unit, "Background opacity, clamped to [0, 1]."},
    {"bg_removed", cleared},  // remove_background
};

// --- the odd methods --------------------------------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle name, py::handle width, py::handle height,
               py::handle screen_x, py::handle screen_y, py::handle navigation, py::handle depth_priority,
               py::handle is_dynamic, py::handle has_border, py::handle light) {
    // The base is set up before any setter runs, because each setter below writes into the panel's
    // message.
    kovrel::scene::init_base(self, nsocket, Panel);
    // Setters are called by name through the object, so overrides run. They run in this order, and
    // one that raises leaves the later ones unrun.
    kovrel::call_method(self, names::set_panel_name, name);
    kovrel::call_method(self, names::set_width, width);
    kovrel::call_method(self, names::set_height, height);
    kovrel::call_method(self, names::set_screen_X, screen_x);
    kovrel::call_method(self, names::set_screen_Y, screen_y);
    kovrel::call_method(self, names::set_navigation_mode, navigation);
    kovrel::call_method(self, names::set_depth_order, depth_priority);
    kovrel::call_method(self, names::dynamic, is_dynamic);
    // The border is set to 1.0 pixel only when has_border is truthy. Otherwise border_thickness is
    // not written here.
    if (kovrel::truth(has_border)) kovrel::call_method(self, names::border, 1.0);
    // light reaches content_brightness as given. The table gives that row no transform.
    kovrel::call_method(self, names::content_brightness, light);
    // The camera always starts at position (0, 0, 10). aim takes its default, None, so the
    // camera's aim entry is not written.
    kovrel::call_method(self, names::set_camera, py::make_tuple(0, 0, 10));
}

void set_background_gradient(py::handle self, py::handle top_left, py::handle top_right, py::handle bottom_left,
                             py::handle bottom_right) {
    // All four type checks run before any corner is written. A corner that fails its check
    // therefore leaves the whole gradient as it was.
    kovrel::expect_exact_type(top_left, &PyTuple_Type, "top_left");
    kovrel::expect_exact_type(top_right, &PyTuple_Type, "top_right");
    kovrel::expect_exact_type(bottom_left, &PyTuple_Type, "bottom_left");
    kovrel::expect_exact_type(bottom_right, &PyTuple_Type, "bottom_right");
    const std::pair<const Name*, py::handle> corners[] = {
        {&names::top_left, top_left},
        {&names::top_right, top_right},
        {&names::bottom_left, bottom_left},
        {&names::bottom_right, bottom_right},
    };
    // Corners are written in top_left, top_right, bottom_left, bottom_right order. A None corner
    // is skipped and keeps whatever colour it already had. The payload and bg_gradient entry are
    // fetched again for each corner written.
    for (const auto& [corner, colour] : corners) {
        if (colour.is_none()) continue;
        kovrel::write_triple(kovrel::get(kovrel::get(payload(self), names::bg_gradient), *corner), colour);
    }
}

// Only the bg_removed flag is set. bg_color, bg_image, bg_gradient and bg_alpha keep whatever was
// written before.
void remove_background(py::handle self) { kovrel::scene::set_wrapped(payload(self), names::bg_removed, Py_True); }

void set_camera(py::handle self, py::handle position, py::handle aim) {
    // Both tuples are checked before either is written, so a bad aim leaves the position unwritten
    // too.
    kovrel::expect_exact_type(position, &PyTuple_Type, "position");
    kovrel::expect_exact_type(aim, &PyTuple_Type, "aim");
    // Position and aim are written independently. Passing None for one leaves its stored value in
    // the camera entry.
    if (!position.is_none())
        kovrel::write_triple(kovrel::get(kovrel::get(payload(self), names::camera), names::position), position);
    if (!aim.is_none()) kovrel::write_triple(kovrel::get(kovrel::get(payload(self), names::camera), names::aim), aim);
}

// The locking and retry rules in the update help text live in scene::send. This method adds
// nothing to them.
void update(py::handle self, py::handle debug) { kovrel::scene::send(self, debug); }

}  // namespace

// Registration order follows the chain below. import_base runs first so that the base is there
// before Panel is built on it.
KOVREL_MODULE(panel, m) {
    kovrel::scene::import_base(m);

    using kovrel::chained;
    // The class is built here and assigned to Panel. construct can only use Panel once this
    // assignment has run. The camera, bg_gradient and bg_removed rows are written by set_camera,
    // set_background_gradient and remove_background rather than by table setters. Each setters
    // group exposes the listed table rows at that point in the chain. The group must name rows
    // whose setter column matches. For example, "border" refers to the border_thickness row.
    Panel = kovrel::scene::Class(m, "Panel", "panel",
                                 "A rectangular area of the engine's screen that holds 2D or 3D content.")
        .method<construct>("__init__",
                           "nsocket, name, width, height, screen_x, screen_y, navigation, depth_priority, "
                           "is_dynamic=True, has_border=True, light=1.0")
        .fields<fields>()
        .setters({"set_panel_name", "set_width", "set_height", "set_screen_X", "set_screen_Y", "set_navigation_mode",
                  "set_depth_order", "dynamic", "movable", "maximizable", "set_background_color"})
        .method<set_background_gradient>("set_background_gradient",
                                         "top_left=None, top_right=None, bottom_left=None, bottom_right=None",
                                         chained, "Background gradient from the (red, green, blue) tuples of its corners.")
        .setters({"set_background_image", "set_background_alpha"})
        .method<remove_background>("remove_background", "", chained,
                                   "No background at all: for panels that only group other panels.")
        .setters({"border", "set_border_color", "set_border_alpha"})
        .method<set_camera>("set_camera", "position=None, aim=None", chained,
                            "Where the panel's camera stands and looks, as (x, y, z) tuples.")
        .setters({"content_brightness"})
        .method<update>("update", "debug=False", chained, "Sends the panel's message to the engine. Threads may share the panel: its updates run one at "
                        "a time, and what another thread writes meanwhile goes with this update or the next. A "
                        "failed update raises and keeps what it did not deliver, with what was written since "
                        "over it, for the next update. An update begun inside another update or exchange of "
                        "its thread (from a signal handler, or from code that an update runs) never waits for "
                        "a turn: it is refused at once with EngineError when the object is in an update "
                        "already.")
        .clear_data()
        .finish();
}
