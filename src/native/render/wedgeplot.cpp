// kovrel.render.wedgeplot: `WedgePlot`, a pie chart in the engine's scene.
//
// The whole state is the `pie` payload of the object's Kobj message: a map
// from sector label to sector size. `pielabels` merges entries into it; the
// map travels whole with every `update()`.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using kovrel::scene::Field;
using namespace kovrel::scene;  // the row flags

kovrel::Kept WedgePlot;  // bound when the module is imported

namespace names {
const Name pie("pie"), pielabels("pielabels");
}  // namespace names

// --- the payload, one row per field; `_clear_data` clears the sectors ---------------

const Field fields[] = {
    {"pielabels", cleared},  // pielabels()
};

// --- the odd methods ----------------------------------------------------------------

void construct(py::handle self, py::handle nsocket) { kovrel::scene::init_base(self, nsocket, WedgePlot); }

// Entry by entry, in the mapping's order: a label already there gets the new
// size, labels not given keep theirs. The map refuses a label that is not
// text or a size that is not a number; entries written before stay.
void pielabels(py::handle self, py::handle pielabels) {
    for (py::handle label : py::iter(pielabels)) {
        py::object size = pielabels[label];
        kovrel::get(kovrel::scene::payload(self, names::pie), names::pielabels)[label] = size;
    }
}

}  // namespace

KOVREL_MODULE(wedgeplot, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("Number") = kovrel::import_from("numbers", "Number");
    kovrel::scene::import_base(m);
    m.attr("sector_schema") = py::module_::import("kovrel.proto.sector_schema");

    WedgePlot = kovrel::scene::Class(m, "WedgePlot", "pie", "A pie chart: sectors of a circle, each named by a label.")
        .method<construct>("__init__", "nsocket")
        .fields<fields>()
        .clear_data()
        .method<pielabels>("pielabels", "pielabels=None", kovrel::chained,
                           "Merges {label: size} entries into the chart; a label given again gets its new size.")
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .finish();
}
