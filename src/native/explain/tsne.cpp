// kovrel.explain.tsne: the class `tsne`, whose one member, the static
// `tsne.tsne(dataset, ...)`, embeds a feature array with scikit-learn's TSNE,
// prints how long the fit took and returns the embedding.
//
// Like a Python module, it binds `time` and `TSNE` at import and looks them up
// in its own namespace on every call.
#include "module_def.hpp"
#include "pyclass.hpp"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

namespace names {
const kovrel::Name time("time"), TSNE("TSNE"), fit_transform("fit_transform");
}  // namespace names

// The optional group that brings the libraries this module imports.
const kovrel::OptionalGroup group("tsne");

// The module's namespace.
kovrel::Kept globals;

py::object wall_clock() { return kovrel::call_method(kovrel::module_global(globals, names::time), names::time); }

// The current estimator spells the iteration limit `max_iter`; callers keep
// saying `n_iter`.
py::object run_tsne(py::handle dataset, py::handle /*dataset_channels*/, py::handle n_components,
                    py::handle perplexity, py::handle early_exaggeration, py::handle learning_rate,
                    py::handle n_iter, py::handle n_iter_without_progress, py::handle min_grad_norm,
                    py::handle metric, py::handle init, py::handle verbose, py::handle random_state,
                    py::handle method, py::handle angle, py::handle n_jobs) {
    py::object start = wall_clock();
    py::object estimator = kovrel::module_global(globals, names::TSNE)(
        "n_components"_a = n_components, "perplexity"_a = perplexity, "early_exaggeration"_a = early_exaggeration,
        "learning_rate"_a = learning_rate, "max_iter"_a = n_iter, "n_iter_without_progress"_a = n_iter_without_progress,
        "min_grad_norm"_a = min_grad_norm, "metric"_a = metric, "init"_a = init, "verbose"_a = verbose,
        "random_state"_a = random_state, "method"_a = method, "angle"_a = angle, "n_jobs"_a = n_jobs);
    py::object embedding = kovrel::call_method(estimator, names::fit_transform, dataset);
    py::object elapsed = wall_clock() - start;
    kovrel::print(py::str("t-SNE done! Time elapsed: {} seconds").format(elapsed));
    return embedding;
}

// A function stored on a class as a staticmethod, with the same argument
// handling as the helper's methods.
template <auto Fn>
void add_static_method(kovrel::Class& cls, const char* name, const char* params) {
    PyMethodDef* def = kovrel::detail::Slot<Fn, false>::define(name, params, nullptr, kovrel::as_is);
    py::object module_name = cls.type().attr("__module__");
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    if (!fn) throw py::error_already_set();
    cls.attr(name, py::staticmethod(fn));
}

}  // namespace

KOVREL_MODULE(tsne, m) {
    m.attr("time") = py::module_::import("time");
    m.attr("TSNE") = group.import_from("sklearn.manifold", "TSNE");
    globals = m.attr("__dict__");

    kovrel::Class tsne(m, "tsne", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    add_static_method<run_tsne>(
        tsne, "tsne",
        "dataset, dataset_channels=3, n_components=2, perplexity=30, early_exaggeration=12.0, "
        "learning_rate=200.0, n_iter=1000, n_iter_without_progress=300, min_grad_norm=1e-07, "
        "metric='euclidean', init='random', verbose=0, random_state=None, method='barnes_hut', angle=0.5, "
        "n_jobs=None");
    tsne.finish();
}
