// kovrel.analytics.kanalytics: reports use of the package to the analytics
// service under an anonymous user id derived from the machine's node id.
//
// Reporting never gets in the user's way: it is off in a developer
// installation unless overridden, a client that cannot be created leaves the
// object silent, and a profile update or event that fails is dropped quietly.
// Interruptions (Ctrl-C) are never swallowed.
#include "module_def.hpp"
#include "pyclass.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <exception>

namespace py = pybind11;
using kovrel::Name;

namespace {

// --- settings -----------------------------------------------------------------

// Both come from the environment; unset or empty, they keep these defaults.
constexpr const char* token_setting = "KOVREL_ANALYTICS_TOKEN";
constexpr const char* default_token = "9b17e0c4a2f86d3b5e01c7a9d4f2b680";
constexpr const char* dev_code_setting = "KOVREL_ANALYTICS_DEV_CODE";
constexpr const char* default_dev_code = "Hk3ZpR8mTx";

// The variable whose value marks a developer installation, by its base64 name.
constexpr const char* dev_variable_base64 = "QU5BTFlUSUNTX19ERVZfX1RPS0VO";

// A machine without a hardware node id gets a random one with this bit (the
// multicast bit) set; all such machines report under one fixed id.
constexpr int random_node_bit = 40;
constexpr int fixed_user_number = 1234;

constexpr const char* class_doc =
    "Reports use of the package under an anonymous user id.\n\n"
    "Off in a developer installation unless `override` is true. The project token and the\n"
    "developer code can be set through the environment variables KOVREL_ANALYTICS_TOKEN and\n"
    "KOVREL_ANALYTICS_DEV_CODE.";

// --- names --------------------------------------------------------------------

namespace names {
const Name enabled("enabled"), mp("mp"), m_user_id("m_user_id"), version("version"), dev_flag("_dev_flag"),
    splitmix_seed("splitmix_seed"), s("s");
const Name check_dev("check_dev"), is_dev("is_dev"), get_user("get_user"), set_user("set_user"), people("people"),
    splitmix64_seed("splitmix64_seed"), splitmix64_next("splitmix64_next"), random_next("random_next"), rotl("rotl");
const Name people_set("people_set"), track("track");
const Name hostname_key("$hostname"), version_key("version"), is_dev_key("is_dev");
const Name Mixpanel("Mixpanel"), base64("base64"), uuid("uuid"), os("os"), socket("socket"), re("re"),
    uint64("uint64"), version_global("__version__");
const Name environ("environ"), get("get"), UUID("UUID"), getnode("getnode"), search("search"),
    b64decode("b64decode"), decode("decode"), gethostname("gethostname");
}  // namespace names

// --- the module's globals -------------------------------------------------------

// The module's namespace. Methods look its names up when they run, as Python
// functions read their globals, so the client class or the version bound here
// can be replaced.
kovrel::Kept globals;
// numpy.uint64, the type of every generator word.
kovrel::Kept uint64_type;

// os.environ.get(variable), or `fallback` when that is unset or empty.
py::object setting(const char* variable, const char* fallback) {
    py::object environ = kovrel::get(kovrel::module_global(globals, names::os), names::environ);
    py::object value = kovrel::call_method(environ, names::get, variable);
    if (value.is_none() || !py::bool_(value)) return py::str(fallback);
    return value;
}

// Runs `body`; an ordinary failure ends it quietly, an interruption goes on.
template <class Body>
void quietly(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
    }
}

// --- 64-bit words ---------------------------------------------------------------

using Uint64 = py::numpy_scalar<std::uint64_t>;

// A NumPy uint64 scalar as NumPy lays it out (its PyULongScalarObject): the
// object header, then the value. Read and made in place only once the module
// has checked, when it loads, that NumPy's own scalars agree.
struct Uint64Scalar {
    PyObject_HEAD
    std::uint64_t value;
};
bool scalars_in_place = false;

PyTypeObject* uint64_class() { return reinterpret_cast<PyTypeObject*>(uint64_type.ptr()); }

// Any integer in 0 .. 2**64-1 (a NumPy scalar or a Python int); OverflowError outside.
std::uint64_t to_word(py::handle value) {
    if (Py_TYPE(value.ptr()) == uint64_class()) {
        if (scalars_in_place) return reinterpret_cast<Uint64Scalar*>(value.ptr())->value;
        return py::cast<Uint64>(value).value;
    }
    py::object index = kovrel::steal(PyNumber_Index(value.ptr()));
    unsigned long long word = PyLong_AsUnsignedLongLong(index.ptr());
    if (word == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return word;
}

py::object to_uint64(std::uint64_t word) {
    if (!scalars_in_place) return py::cast(py::make_scalar(word));
    py::object made = kovrel::steal(uint64_class()->tp_alloc(uint64_class(), 0));
    reinterpret_cast<Uint64Scalar*>(made.ptr())->value = word;
    return made;
}

// Whether uint64 scalars can be read and made in place: NumPy's scalar has
// the expected size, and a value goes both ways unchanged.
bool check_scalars_in_place() {
    if (uint64_class()->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Uint64Scalar))) return false;
    const std::uint64_t probe = 0xF123456789ABCDEFu;
    py::object numpy_made = py::handle(uint64_type)(py::int_(probe));
    if (reinterpret_cast<Uint64Scalar*>(numpy_made.ptr())->value != probe) return false;
    scalars_in_place = true;
    py::object made = to_uint64(probe);
    scalars_in_place = made.equal(numpy_made) && py::cast<Uint64>(made).value == probe;
    return scalars_in_place;
}

std::uint64_t word_at(py::handle words, Py_ssize_t i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(words.ptr(), i));
    if (!item) throw py::error_already_set();
    return to_word(item);
}

// words[i] = value
void set_item(py::handle words, Py_ssize_t i, py::handle value) {
    if (PySequence_SetItem(words.ptr(), i, value.ptr()) < 0) throw py::error_already_set();
}

// Stores `word` as a uint64 into words[i] and returns the stored scalar.
py::object put_word(py::handle words, Py_ssize_t i, std::uint64_t word) {
    py::object scalar = to_uint64(word);
    set_item(words, i, scalar);
    return scalar;
}

// --- the generator: SplitMix64 seeding xoshiro256+ --------------------------------

constexpr std::uint64_t splitmix_increment = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t splitmix_multiplier_1 = 0xBF58476D1CE4E5B9u;
constexpr std::uint64_t splitmix_multiplier_2 = 0x94D049BB133111EBu;
constexpr unsigned xoshiro_shift = 17;
constexpr unsigned xoshiro_rotation = 45;

std::uint64_t splitmix_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * splitmix_multiplier_1;
    z = (z ^ (z >> 27)) * splitmix_multiplier_2;
    return z ^ (z >> 31);
}

// Rotation to the left by `count` modulo 64.
std::uint64_t rotate_left(std::uint64_t word, std::uint64_t count) {
    count %= 64;
    if (count == 0) return word;
    return (word << count) | (word >> (64 - count));
}

// --- Analytics ----------------------------------------------------------------

py::object new_client() {
    py::object client = py::none();
    quietly([&] { client = kovrel::module_global(globals, names::Mixpanel)(setting(token_setting, default_token)); });
    return client;
}

// UUID(int=1234, version=4): 00000000-0000-4000-8000-0000000004d2.
py::object fixed_user_id() {
    py::object UUID = kovrel::get(kovrel::module_global(globals, names::uuid), names::UUID);
    return UUID(py::arg("int") = fixed_user_number, py::arg("version") = 4);
}

void set_user_from_node(py::handle self) {
    std::uint64_t node = to_word(kovrel::call_method(kovrel::module_global(globals, names::uuid), names::getnode));
    if ((node >> random_node_bit) & 1) {
        kovrel::call_method(self, names::set_user, fixed_user_id());
        return;
    }
    kovrel::set(self, names::splitmix_seed, to_uint64(node));
    py::list zeros;
    for (int i = 0; i < 4; ++i) zeros.append(0);
    kovrel::set(self, names::s, zeros);
    kovrel::call_method(self, names::splitmix64_seed);
    py::object first = kovrel::call_method(self, names::random_next);
    kovrel::call_method(self, names::set_user, py::str(first));
}

void init(py::handle self, py::handle enable, py::handle override_dev) {
    kovrel::set(self, names::mp, py::none());
    bool dev = kovrel::truth(kovrel::call_method(self, names::is_dev));
    bool enabled = kovrel::truth(enable) && (!dev || kovrel::truth(override_dev));
    kovrel::set(self, names::enabled, py::bool_(enabled));
    if (!enabled) return;

    py::object client = new_client();
    kovrel::set(self, names::mp, client);
    if (client.is_none()) return;

    set_user_from_node(self);
    kovrel::call_method(self, names::people);
}

void enable(py::handle self) { kovrel::set(self, names::enabled, py::bool_(true)); }

void disable(py::handle self) { kovrel::set(self, names::enabled, py::bool_(false)); }

void check_dev(py::handle self) {
    try {
        kovrel::set(self, names::version, kovrel::module_global(globals, names::version_global));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        kovrel::set(self, names::version, py::str("dev"));
    }
    py::object version = kovrel::get(self, names::version);
    py::object re = kovrel::module_global(globals, names::re);
    bool dev_release = !kovrel::call_method(re, names::search, "dev", version).is_none();

    py::object base64 = kovrel::module_global(globals, names::base64);
    py::object encoded = kovrel::call_method(base64, names::b64decode, dev_variable_base64);
    py::object variable = kovrel::call_method(encoded, names::decode, "utf-8");
    py::object environ = kovrel::get(kovrel::module_global(globals, names::os), names::environ);
    py::object value = kovrel::call_method(environ, names::get, variable);
    bool dev_marked = !value.is_none() && value.equal(setting(dev_code_setting, default_dev_code));

    kovrel::set(self, names::dev_flag, py::bool_(dev_release || dev_marked));
}

py::object is_dev(py::handle self) {
    if (kovrel::get(self, names::dev_flag).is_none()) kovrel::call_method(self, names::check_dev);
    return kovrel::get(self, names::dev_flag);
}

py::object get_user(py::handle self) { return kovrel::get(self, names::m_user_id); }

void set_user(py::handle self, py::handle user_id) { kovrel::set(self, names::m_user_id, py::str(user_id)); }

bool reporting(py::handle self) {
    return kovrel::truth(kovrel::get(self, names::enabled)) && !kovrel::get(self, names::mp).is_none();
}

// The caller's mapping, which receives the added properties, or a new one.
py::object properties_from(py::handle args) {
    return args.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(args);
}

void add_property(py::handle properties, const Name& key, py::handle value) {
    if (PyObject_SetItem(properties.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void people(py::handle self, py::handle args) {
    if (!reporting(self)) return;
    quietly([&] {
        py::object properties = properties_from(args);
        py::object socket = kovrel::module_global(globals, names::socket);
        add_property(properties, names::hostname_key, kovrel::call_method(socket, names::gethostname));
        add_property(properties, names::version_key, kovrel::get(self, names::version));
        add_property(properties, names::is_dev_key, kovrel::call_method(self, names::is_dev));
        py::object user = kovrel::call_method(self, names::get_user);  // before the client is read
        kovrel::call_method(kovrel::get(self, names::mp), names::people_set, user, properties);
    });
}

void track(py::handle self, py::handle event_name, py::handle args) {
    if (!reporting(self)) return;
    quietly([&] {
        py::object properties = properties_from(args);
        add_property(properties, names::version_key, kovrel::get(self, names::version));
        add_property(properties, names::is_dev_key, kovrel::call_method(self, names::is_dev));
        py::object user = kovrel::call_method(self, names::get_user);  // before the client is read
        kovrel::call_method(kovrel::get(self, names::mp), names::track, user, event_name, properties);
    });
}

void splitmix64_seed(py::handle self) {
    for (Py_ssize_t i = 0; i < 4; ++i) {
        py::object word = kovrel::call_method(self, names::splitmix64_next);
        set_item(kovrel::get(self, names::s), i, word);
    }
}

py::object splitmix64_next(py::handle self) {
    std::uint64_t seed = to_word(kovrel::get(self, names::splitmix_seed)) + splitmix_increment;
    kovrel::set(self, names::splitmix_seed, to_uint64(seed));
    return to_uint64(splitmix_mix(seed));
}

// One xoshiro256+ step; each word goes back into the list as soon as it changes.
py::object random_next(py::handle self) {
    py::object s = kovrel::get(self, names::s);
    std::uint64_t s0 = word_at(s, 0), s1 = word_at(s, 1), s2 = word_at(s, 2), s3 = word_at(s, 3);
    const std::uint64_t result = s0 + s3;
    const std::uint64_t t = s1 << xoshiro_shift;
    put_word(s, 2, s2 ^= s0);
    py::object stored_s3 = put_word(s, 3, s3 ^= s1);
    put_word(s, 1, s1 ^= s2);
    put_word(s, 0, s0 ^= s3);
    put_word(s, 2, s2 ^= t);
    set_item(s, 3, kovrel::call_method(self, names::rotl, stored_s3, xoshiro_rotation));
    return to_uint64(result);
}

py::object rotl(py::handle, py::handle spmix, py::handle shifter) {
    std::uint64_t count = to_word(shifter);  // the shift is read first
    return to_uint64(rotate_left(to_word(spmix), count));
}

}  // namespace

KOVREL_MODULE(kanalytics, m) {
    // the client stands on the mixpanel library, which the analytics group brings
    m.attr("Mixpanel") = kovrel::OptionalGroup("analytics").import_from("kovrel.analytics.mixpanel", "Mixpanel");
    for (const char* name : {"base64", "uuid", "os", "socket", "re", "copy"}) m.attr(name) = py::module_::import(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("__version__") = kovrel::import_from("kovrel.version", "__version__");

    globals = m.attr("__dict__");
    uint64_type = kovrel::get(m.attr("np"), names::uint64);
    check_scalars_in_place();

    kovrel::Class(m, "Analytics", reinterpret_cast<PyObject*>(&PyBaseObject_Type), class_doc)
        .attr("_dev_flag", py::none())
        .method<init>("__init__", "enable=True, override=False")
        .method<enable>("enable")
        .method<disable>("disable")
        .method<check_dev>("check_dev", "", kovrel::as_is, "Works out anew whether this is a developer install.")
        .method<is_dev>("is_dev", "", kovrel::as_is, "Whether this is a developer installation.")
        .method<get_user>("get_user")
        .method<set_user>("set_user", "user_id")
        .method<people>("people", "args=None", kovrel::as_is, "Sends a profile update; failures are dropped.")
        .method<track>("track", "event_name, args=None", kovrel::as_is, "Sends an event; failures are dropped.")
        .method<splitmix64_seed>("splitmix64_seed", "", kovrel::as_is, "Fills `s` from four SplitMix64 outputs.")
        .method<splitmix64_next>("splitmix64_next", "", kovrel::as_is, "The next SplitMix64 output, a uint64.")
        .method<random_next>("random_next", "", kovrel::as_is, "The next xoshiro256+ output, a uint64.")
        .method<rotl>("rotl", "spmix, shifter", kovrel::as_is, "`spmix` rotated left by `shifter` bits.")
        .finish();
}
