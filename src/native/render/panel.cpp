// kovrel.render.panel: `Panel`, one rectangular area of the engine's screen.
//
// A panel writes its layout, navigation, background, border, camera and light
// into the `panel` payload of its Kobj message (`self.proto.panel`); `update()`
// hands the message to the base for sending. Setters keep a copy of their
// argument on the panel where the class says so, store it first and write the
// message afterwards, and return the panel (chained).
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"
#include "wrappers.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Panel itself, bound when the module is imported.
py::handle Kobj;
py::handle Panel;

namespace names {
const Name proto("proto"), panel("panel"), update("update"), init("__init__"),
    get_type("get_type");
// payload fields
const Name name("name"), width("width"), height("height"), screen_x("screen_x"), screen_y("screen_y"),
    navigation("navigation"), depth_priority("depth_priority"), dynamic("dynamic"),
    border_thickness("border_thickness"), border_color("border_color"), border_alpha("border_alpha"),
    light_intensity("light_intensity"), camera("camera"), movable("movable"), resizable("resizable"),
    maximizable("maximizable"), bg_color("bg_color"), bg_image("bg_image"), bg_gradient("bg_gradient"),
    bg_removed("bg_removed"), bg_alpha("bg_alpha"), position("position"), aim("aim"), top_left("top_left"),
    top_right("top_right"), bottom_left("bottom_left"), bottom_right("bottom_right");
// attributes that differ from their field
const Name screen_X("screen_X"), screen_Y("screen_Y"), navigation_mode("navigation_mode");
// the panel's own operations, called through the object so that overrides run
const Name set_panel_name("set_panel_name"), set_width("set_width"), set_height("set_height"),
    set_screen_X("set_screen_X"), set_screen_Y("set_screen_Y"), set_navigation_mode("set_navigation_mode"),
    set_depth_order("set_depth_order"), border("border"), content_brightness("content_brightness"),
    set_camera("set_camera");
}  // namespace names

// --- reading and writing the payload ------------------------------------------

// self.proto.panel, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::panel); }

// self.proto.panel.<field>
py::object field(py::handle self, const Name& name) { return kovrel::get(payload(self), name); }

bool less(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool greater(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// 0.0 for a value below 0.0, else the value itself (a NaN passes).
py::object not_negative(py::handle value) {
    py::float_ zero(0.0);
    if (less(value, zero)) return std::move(zero);
    return py::reinterpret_borrow<py::object>(value);
}

// The value clamped to [0, 1] with the interpreter's comparisons: the very
// object given when it lies inside, a NaN included.
py::object clamped_to_unit(py::handle value) {
    py::float_ zero(0.0), one(1.0);
    py::object low = greater(zero, value) ? py::object(zero) : py::reinterpret_borrow<py::object>(value);
    if (less(one, low)) return std::move(one);
    return low;
}

double clamped_to_unit(double value) {
    if (0.0 > value) return 0.0;
    return 1.0 < value ? 1.0 : value;
}

void expect_text(py::handle value, const char* argument) { kovrel::expect_exact_type(value, &PyUnicode_Type, argument); }

void expect_tuple(py::handle value, const char* argument) { kovrel::expect_exact_type(value, &PyTuple_Type, argument); }

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle name, py::handle width, py::handle height,
               py::handle screen_x, py::handle screen_y, py::handle navigation, py::handle depth_priority,
               py::handle is_dynamic, py::handle has_border, py::handle light) {
    // The kind comes from Panel itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Panel, names::get_type));
    kovrel::call_method(self, names::set_panel_name, name);
    kovrel::call_method(self, names::set_width, width);
    kovrel::call_method(self, names::set_height, height);
    kovrel::call_method(self, names::set_screen_X, screen_x);
    kovrel::call_method(self, names::set_screen_Y, screen_y);
    kovrel::call_method(self, names::set_navigation_mode, navigation);
    kovrel::call_method(self, names::set_depth_order, depth_priority);
    kovrel::call_method(self, names::dynamic, is_dynamic);
    if (kovrel::truth(has_border)) kovrel::call_method(self, names::border, 1.0);
    kovrel::call_method(self, names::content_brightness, light);
    kovrel::call_method(self, names::set_camera, py::make_tuple(0, 0, 10));
}

void set_panel_name(py::handle self, py::handle name) {
    kovrel::set(self, names::name, name);
    kovrel::set(payload(self), names::name, name);
}

void set_width(py::handle self, py::handle width) {
    kovrel::set(self, names::width, width);
    kovrel::set_wrapped(payload(self), names::width, not_negative(width));
}

void set_height(py::handle self, py::handle height) {
    kovrel::set(self, names::height, height);
    kovrel::set_wrapped(payload(self), names::height, not_negative(height));
}

void set_screen_X(py::handle self, py::handle screen_x) {
    kovrel::set(self, names::screen_X, screen_x);
    kovrel::set_wrapped(payload(self), names::screen_x, screen_x);
}

void set_screen_Y(py::handle self, py::handle screen_y) {
    kovrel::set(self, names::screen_Y, screen_y);
    kovrel::set_wrapped(payload(self), names::screen_y, screen_y);
}

void set_navigation_mode(py::handle self, py::handle mode) {
    expect_text(mode, "mode");
    if (mode.is_none()) return;
    kovrel::set(self, names::navigation_mode, mode);
    kovrel::set_wrapped(payload(self), names::navigation, mode);
}

void set_depth_order(py::handle self, py::handle priority) {
    kovrel::set(self, names::depth_priority, priority);
    kovrel::set_wrapped(payload(self), names::depth_priority, priority);
}

void dynamic(py::handle self, py::handle is_dynamic) {
    kovrel::set_wrapped(payload(self), names::dynamic, is_dynamic);
}

void movable(py::handle self, py::handle movable) { kovrel::set_wrapped(payload(self), names::movable, movable); }

void maximizable(py::handle self, py::handle maximizable) {
    kovrel::set_wrapped(payload(self), names::maximizable, maximizable);
}

void set_background_color(py::handle self, py::handle rgb) {
    expect_tuple(rgb, "rgb");
    if (rgb.is_none()) return;
    kovrel::set(self, names::bg_color, rgb);
    kovrel::write_triple(field(self, names::bg_color), rgb);
}

void set_background_gradient(py::handle self, py::handle top_left, py::handle top_right, py::handle bottom_left,
                             py::handle bottom_right) {
    expect_tuple(top_left, "top_left");
    expect_tuple(top_right, "top_right");
    expect_tuple(bottom_left, "bottom_left");
    expect_tuple(bottom_right, "bottom_right");
    const std::pair<const Name*, py::handle> corners[] = {
        {&names::top_left, top_left},
        {&names::top_right, top_right},
        {&names::bottom_left, bottom_left},
        {&names::bottom_right, bottom_right},
    };
    for (const auto& [corner, colour] : corners) {
        if (colour.is_none()) continue;
        kovrel::write_triple(kovrel::get(field(self, names::bg_gradient), *corner), colour);
    }
}

void set_background_image(py::handle self, py::handle image_path) {
    expect_text(image_path, "image_path");
    if (image_path.is_none()) return;
    kovrel::set(self, names::bg_image, image_path);
    kovrel::set_wrapped(payload(self), names::bg_image, image_path);
}

void set_background_alpha(py::handle self, py::handle alpha) {
    py::float_ clamped(clamped_to_unit(kovrel::to_double(alpha)));
    kovrel::set(self, names::bg_alpha, clamped);
    kovrel::set_wrapped(payload(self), names::bg_alpha, clamped);
}

void remove_background(py::handle self) { kovrel::set_wrapped(payload(self), names::bg_removed, Py_True); }

void border(py::handle self, py::handle pixels) {
    if (pixels.is_none()) return;
    kovrel::set(self, names::border_thickness, pixels);
    kovrel::set_wrapped(payload(self), names::border_thickness, pixels);
}

void set_border_color(py::handle self, py::handle rgb) {
    if (rgb.is_none()) return;
    kovrel::set(self, names::border_color, rgb);
    kovrel::write_triple(field(self, names::border_color), rgb);
}

void set_border_alpha(py::handle self, py::handle alpha) {
    py::object clamped = clamped_to_unit(alpha);
    kovrel::set(self, names::border_alpha, clamped);
    kovrel::set_wrapped(payload(self), names::border_alpha, clamped);
}

void set_camera(py::handle self, py::handle position, py::handle aim) {
    expect_tuple(position, "position");
    expect_tuple(aim, "aim");
    if (!position.is_none()) kovrel::write_triple(kovrel::get(field(self, names::camera), names::position), position);
    if (!aim.is_none()) kovrel::write_triple(kovrel::get(field(self, names::camera), names::aim), aim);
}

void content_brightness(py::handle self, py::handle intensity) {
    kovrel::set_wrapped(payload(self), names::light_intensity, intensity);
}

void update(py::handle self, py::handle debug) { kovrel::get(Kobj, names::update)(self, debug); }

// Every payload field, one at a time; the payload stays the message's choice.
void clear_data(py::handle self) {
    kovrel::clear_fields(payload(self), {
        &names::name,         &names::width,          &names::height,           &names::screen_x,
        &names::screen_y,     &names::navigation,     &names::depth_priority,   &names::dynamic,
        &names::border_thickness, &names::border_color, &names::border_alpha,  &names::light_intensity,
        &names::camera,       &names::movable,        &names::resizable,        &names::maximizable,
        &names::bg_color,     &names::bg_image,       &names::bg_gradient,      &names::bg_alpha,
        &names::bg_removed,
    });
}

}  // namespace

KOVREL_MODULE(panel, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    Kobj = m.attr("Kobj");

    using kovrel::chained;
    Panel = kovrel::Class(m, "Panel", Kobj, "A rectangular area of the engine's screen that holds 2D or 3D content.")
        .method<construct>("__init__",
                           "nsocket, name, width, height, screen_x, screen_y, navigation, depth_priority, "
                           "is_dynamic=True, has_border=True, light=1.0")
        .method<set_panel_name>("set_panel_name", "name", chained, "The panel's name (title).")
        .method<set_width>("set_width", "width", chained,
                           "Width as a fraction of the parent's width; a negative width is sent as 0.")
        .method<set_height>("set_height", "height", chained,
                            "Height as a fraction of the parent's height; a negative height is sent as 0.")
        .method<set_screen_X>("set_screen_X", "screen_x=0.0", chained,
                              "x of the bottom-left corner, as a fraction of the parent's width.")
        .method<set_screen_Y>("set_screen_Y", "screen_y=0.0", chained,
                              "y of the bottom-left corner, as a fraction of the parent's height.")
        .method<set_navigation_mode>("set_navigation_mode", "mode=None", chained,
                                     "Mouse navigation: \"static\", \"2d\" or \"3d\"; None changes nothing.")
        .method<set_depth_order>("set_depth_order", "priority=0", chained,
                                 "Place among sibling panels: higher comes forward.")
        .method<dynamic>("dynamic", "is_dynamic=True", chained, "Whether the user may resize and move the panel.")
        .method<movable>("movable", "movable=False", chained)
        .method<maximizable>("maximizable", "maximizable=False", chained,
                             "Whether the engine offers controls to maximise and minimise the panel.")
        .method<set_background_color>("set_background_color", "rgb=None", chained,
                                      "Background colour, a tuple (red, green, blue) in [0, 1].")
        .method<set_background_gradient>("set_background_gradient",
                                         "top_left=None, top_right=None, bottom_left=None, bottom_right=None",
                                         chained, "Background gradient from the (red, green, blue) tuples of its corners.")
        .method<set_background_image>("set_background_image", "image_path=None", chained,
                                      "Background image file, sent as given.")
        .method<set_background_alpha>("set_background_alpha", "alpha=1.0", chained,
                                      "Background opacity, clamped to [0, 1].")
        .method<remove_background>("remove_background", "", chained,
                                   "No background at all: for panels that only group other panels.")
        .method<border>("border", "pixels=1.0", chained, "Border thickness in pixels; None changes nothing.")
        .method<set_border_color>("set_border_color", "rgb=None", chained,
                                  "Border colour from any (red, green, blue) sequence in [0, 1].")
        .method<set_border_alpha>("set_border_alpha", "alpha=1.0", chained, "Border opacity, clamped to [0, 1].")
        .method<set_camera>("set_camera", "position=None, aim=None", chained,
                            "Where the panel's camera stands and looks, as (x, y, z) tuples.")
        .method<content_brightness>("content_brightness", "intensity=1.0", chained,
                                    "Brightness of the panel's content.")
        .method<update>("update", "debug=False", chained, "Sends the panel's message to the engine.")
        .method<clear_data>("_clear_data")
        .finish();
}
