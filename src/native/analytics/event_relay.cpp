// kovrel.analytics.event_relay: the analytics client's asynchronous buffered
// consumer, under the package's own name.
#include "module_def.hpp"

#include <string>

namespace py = pybind11;

namespace {

// "kovrel.analytics" for "kovrel.analytics.event_relay".
std::string package_of(const py::module_& m) {
    std::string name = py::str(m.attr("__name__"));
    return name.substr(0, name.rfind('.'));
}

}  // namespace

KOVREL_MODULE(event_relay, m) {
    // from .async_buffered_consumer import AsyncBufferedConsumer; the consumer stands
    // on the mixpanel library, which the analytics group brings
    std::string sibling = package_of(m) + ".async_buffered_consumer";
    m.attr("AsyncBufferedConsumer") =
        kovrel::OptionalGroup("analytics").import_from(sibling.c_str(), "AsyncBufferedConsumer");
}
