// kovrel.render.wedgeplot: `WedgePlot`, a pie chart in the engine's scene.
//
// The whole state is the `pie` payload of the object's Kobj message: a map
// from sector label to sector size. `pielabels` merges entries into it; the
// map travels whole with every `update()`.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// Bound when the module is imported.
py::handle Kobj;
py::handle WedgePlot;

namespace names {
const Name proto("proto"), pie("pie"), pielabels("pielabels"), init("__init__"), get_type("get_type"),
    ClearField("ClearField");
}  // namespace names

// self.proto.pie, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::pie); }

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket) {
    // The kind comes from WedgePlot itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(WedgePlot, names::get_type));
}

void clear_data(py::handle self) { kovrel::call_method(payload(self), names::ClearField, py::handle(names::pielabels)); }

// Entry by entry, in the mapping's order: a label already there gets the new
// size, labels not given keep theirs. The map refuses a label that is not
// text or a size that is not a number; entries written before stay.
void pielabels(py::handle self, py::handle pielabels) {
    for (py::handle label : py::iter(pielabels)) {
        py::object size = pielabels[label];
        kovrel::get(payload(self), names::pielabels)[label] = size;
    }
}

}  // namespace

KOVREL_MODULE(wedgeplot, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("Number") = py::module_::import("numbers").attr("Number");
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    m.attr("sector_schema") = py::module_::import("kovrel.proto.sector_schema");
    Kobj = m.attr("Kobj");

    WedgePlot = kovrel::Class(m, "WedgePlot", Kobj, "A pie chart: sectors of a circle, each named by a label.")
        .method<construct>("__init__", "nsocket")
        .method<clear_data>("_clear_data")
        .method<pielabels>("pielabels", "pielabels=None", kovrel::chained,
                           "Merges {label: size} entries into the chart; a label given again gets its new size.")
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .finish();
}
