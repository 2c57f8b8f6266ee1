// reveal_internals: rewrites an ONNX model file so that the outputs of its
// intermediate nodes are graph outputs as well, and so readable from an
// inference runtime.
//
// The model's own bytes do most of the travelling. The outputs to add are
// encoded here as protobuf wire data and appended to the model's bytes (a
// repeated field given again merges), shape inference runs on those bytes, and
// the result is serialised once, into a new file beside the target that the
// checker reads and that then moves into place.
#include "file_beside.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;
using kovrel::Name;

const char* const k_added_doc = "Added to expose Intermediate Node data";
const char* const k_exposed_suffix = "_exposed_nodes";

// The checker's complaint about a value without a static shape, which the ONNX
// IR allows; older and current ONNX releases word it differently.
const std::array<std::string_view, 2> k_missing_shape_messages = {
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",
};

// Operators whose outputs are float tensors: when inference cannot type such an
// output, it is declared FLOAT. Sorted, for binary search.
constexpr std::array<std::string_view, 61> k_float_operators = {
    "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BatchNormalization", "Ceil", "Celu",
    "Conv", "ConvTranspose", "Cos", "Cosh", "Det", "Elu", "Exp", "Floor", "GRU", "GlobalAveragePool",
    "GlobalLpPool", "GlobalMaxPool", "HardSigmoid", "Hardmax", "InstanceNormalization", "Inverse", "LRN",
    "LSTM", "LeakyRelu", "Log", "LogSoftmax", "LpNormalization", "LpPool", "MaxRoiPool", "MaxUnpool", "Mean",
    "MeanSquaredDistance", "MeanVarianceNormalization", "NegativeLogLikelihoodLoss", "RNN", "RandomNormal",
    "RandomNormalLike", "RandomUniform", "RandomUniformLike", "Reciprocal", "Relu", "RoiAlign", "Round",
    "Selu", "Sigmoid", "Sin", "Sinh", "Softmax", "SoftmaxCrossEntropyLoss", "Softplus", "Softsign", "Sqrt",
    "Sum", "Tan", "Tanh", "ThresholdedRelu",
};

bool is_float_operator(std::string_view op_type) {
    return std::binary_search(k_float_operators.begin(), k_float_operators.end(), op_type);
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_missing_shape_message(std::string_view text) {
    return std::any_of(k_missing_shape_messages.begin(), k_missing_shape_messages.end(),
                       [&](std::string_view message) { return ends_with(text, message); });
}

std::string text_of(py::handle value) { return py::cast<std::string>(value); }

// --- protobuf wire format ---------------------------------------------------

// Field numbers in onnx.proto.
enum Field : std::uint32_t {
    model_graph = 7,
    graph_node = 1,
    graph_output = 12,
    node_output = 2,
    node_name = 3,
    node_op_type = 4,
    value_info_name = 1,
    value_info_type = 2,
    value_info_doc_string = 3,
    type_tensor_type = 1,
    tensor_elem_type = 1,
};

enum WireType : std::uint32_t {
    varint_wire = 0,
    fixed64_wire = 1,
    length_delimited_wire = 2,
    start_group_wire = 3,
    end_group_wire = 4,
    fixed32_wire = 5,
};

// Bytes that do not read as a protobuf message.
struct MalformedMessage {};

// One field of a serialised message, as it stands in the bytes.
struct WireField {
    std::uint32_t number = 0;
    WireType wire = varint_wire;
    std::string_view payload;  // the contents of a length-delimited field
    std::string_view encoded;  // the whole field, tag included
};

// Reads the fields of one serialised message in stored order.
class WireReader {
public:
    explicit WireReader(std::string_view message) : data_(message) {}

    bool next(WireField& field) {
        if (position_ == data_.size()) return false;
        std::size_t start = position_;
        std::uint64_t tag = varint();
        field.number = static_cast<std::uint32_t>(tag >> 3);
        field.wire = static_cast<WireType>(tag & 7);
        field.payload = {};
        switch (field.wire) {
            case varint_wire: varint(); break;
            case fixed64_wire: take(8); break;
            case fixed32_wire: take(4); break;
            case length_delimited_wire: field.payload = take(varint()); break;
            case start_group_wire: skip_group(field.number); break;
            case end_group_wire:
                if (open_groups_ == 0) throw MalformedMessage{};
                break;
            default: throw MalformedMessage{};
        }
        if (field.number == 0) throw MalformedMessage{};
        field.encoded = data_.substr(start, position_ - start);
        return true;
    }

private:
    // An old-style group, which no ONNX message declares but an unknown field may be.
    void skip_group(std::uint32_t number) {
        ++open_groups_;
        for (WireField inner; next(inner);) {
            if (inner.wire != end_group_wire) continue;
            if (inner.number != number) throw MalformedMessage{};
            --open_groups_;
            return;
        }
        throw MalformedMessage{};
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            auto byte = static_cast<std::uint8_t>(take(1)[0]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw MalformedMessage{};
    }

    std::string_view take(std::uint64_t count) {
        if (count > data_.size() - position_) throw MalformedMessage{};
        std::string_view taken = data_.substr(position_, count);
        position_ += count;
        return taken;
    }

    std::string_view data_;
    std::size_t position_ = 0;
    int open_groups_ = 0;
};

// Calls visit(payload) for every occurrence of a length-delimited field. As
// when parsing, a field of the wrong wire type counts as unknown.
template <class Visit>
void for_each_message(std::string_view message, std::uint32_t number, Visit&& visit) {
    WireReader reader(message);
    for (WireField field; reader.next(field);) {
        if (field.number != number) continue;
        if (field.wire != length_delimited_wire) continue;
        visit(field.payload);
    }
}

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_length_delimited(std::string& out, std::uint32_t field, std::string_view payload) {
    put_varint(out, (field << 3) | length_delimited_wire);
    put_varint(out, payload.size());
    out.append(payload);
}

// A ValueInfoProto with the name, a tensor type of element type UNDEFINED and
// no shape, and the doc string: what make_tensor_value_info(name, UNDEFINED,
// None, doc) gives.
std::string encode_untyped_output(std::string_view name) {
    std::string tensor;
    put_varint(tensor, (tensor_elem_type << 3) | varint_wire);
    put_varint(tensor, 0);
    std::string type;
    put_length_delimited(type, type_tensor_type, tensor);
    std::string entry;
    put_length_delimited(entry, value_info_name, name);
    put_length_delimited(entry, value_info_type, type);
    put_length_delimited(entry, value_info_doc_string, k_added_doc);
    return entry;
}

// ModelProto bytes holding only graph outputs: appended to a serialised model,
// they extend its graph's output list.
std::string encode_graph_outputs(const std::vector<std::string>& names) {
    std::string graph;
    for (const std::string& name : names) put_length_delimited(graph, graph_output, encode_untyped_output(name));
    std::string model;
    put_length_delimited(model, model_graph, graph);
    return model;
}

// --- walking the graph -------------------------------------------------------

// The fields of a NodeProto that the walk reads (a repeated singular field:
// the last one counts, as when parsing).
struct NodeView {
    std::string_view op_type;
    std::string_view name;
    std::vector<std::string_view> outputs;
};

NodeView read_node(std::string_view payload) {
    NodeView node;
    WireReader reader(payload);
    for (WireField field; reader.next(field);) {
        bool text = field.number == node_output || field.number == node_name || field.number == node_op_type;
        if (!text) continue;
        if (field.wire != length_delimited_wire) continue;
        if (field.number == node_output) node.outputs.push_back(field.payload);
        if (field.number == node_name) node.name = field.payload;
        if (field.number == node_op_type) node.op_type = field.payload;
    }
    return node;
}

std::string_view read_value_info_name(std::string_view payload) {
    std::string_view name;
    WireReader reader(payload);
    for (WireField field; reader.next(field);) {
        if (field.number != value_info_name) continue;
        if (field.wire != length_delimited_wire) continue;
        name = field.payload;
    }
    return name;
}

// What one walk over the main graph's nodes found to change.
struct Exposure {
    std::size_t own_outputs = 0;                    // graph outputs of the model as loaded
    std::vector<std::string> added;                 // node outputs to expose, in graph order
    std::unordered_set<std::string> float_outputs;  // those made by a float operator
    bool renamed = false;                           // a Conv node received a new name
    std::string renamed_model;                      // the model with those names, when renamed
};

// Walks the nodes of the model's main graph (the graph field may occur more
// than once: its occurrences merge) and, when asked, names the Conv nodes
// "Conv_0", "Conv_1", ... in graph order, rewriting the model's bytes.
class ExposurePlanner {
public:
    ExposurePlanner(std::string_view model, bool rename_convs) : model_(model), rename_convs_(rename_convs) {
        for_each_message(model, model_graph, [&](std::string_view graph) {
            for_each_message(graph, graph_output,
                             [&](std::string_view entry) {
                                 external_.insert(read_value_info_name(entry));
                                 ++plan_.own_outputs;
                             });
        });
    }

    Exposure plan() {
        WireReader reader(model_);
        for (WireField field; reader.next(field);) {
            if (field.number != model_graph || field.wire != length_delimited_wire) {
                keep(plan_.renamed_model, field);
                continue;
            }
            std::string graph = walk_graph(field.payload);
            if (rename_convs_) put_length_delimited(plan_.renamed_model, model_graph, graph);
        }
        if (!plan_.renamed) plan_.renamed_model.clear();
        return std::move(plan_);
    }

private:
    // Returns the graph's bytes with the new names when renaming, else nothing.
    std::string walk_graph(std::string_view graph) {
        std::string rewritten;
        WireReader reader(graph);
        for (WireField field; reader.next(field);) {
            if (field.number != graph_node || field.wire != length_delimited_wire) {
                keep(rewritten, field);
                continue;
            }
            NodeView node = read_node(field.payload);
            if (rename_convs_ && node.op_type == "Conv") {
                std::string name = "Conv_" + std::to_string(conv_counter_++);
                plan_.renamed |= node.name != name;
                // a later name field overrides the stored one
                std::string renamed(field.payload);
                put_length_delimited(renamed, node_name, name);
                put_length_delimited(rewritten, graph_node, renamed);
            } else {
                keep(rewritten, field);
            }
            take_outputs(node);
        }
        return rewritten;
    }

    // Copies a field unchanged into a rewritten message, when renaming.
    void keep(std::string& out, const WireField& field) const {
        if (rename_convs_) out.append(field.encoded);
    }

    void take_outputs(const NodeView& node) {
        bool float_operator = is_float_operator(node.op_type);
        for (std::string_view output : node.outputs) {
            // an empty name is an optional output left out
            if (output.empty() || external_.count(output)) continue;
            if (float_operator) plan_.float_outputs.emplace(output);
            plan_.added.emplace_back(output);
        }
    }

    std::string_view model_;
    bool rename_convs_;
    std::unordered_set<std::string_view> external_;
    int conv_counter_ = 0;
    Exposure plan_;
};

py::object tensor_has_valid_type(py::handle tensor_valueproto, py::handle verbose);

// Outputs that this call added and inference left untyped: a float operator's
// is declared FLOAT, any other is removed, from the last to the first. The
// model's own outputs stay whatever their type.
void settle_added_outputs(py::handle graph, const Exposure& plan, py::handle verbose) {
    static const Name k_output("output"), k_name("name"), k_type("type"), k_tensor_type("tensor_type"),
        k_elem_type("elem_type");
    py::object outputs = kovrel::get(graph, k_output);
    py::object float_type = py::module_::import("onnx").attr("TensorProto").attr("FLOAT");
    for (std::size_t i = py::len(outputs); i-- > plan.own_outputs;) {
        py::object entry = outputs[py::int_(i)];
        py::object tensor = kovrel::get(kovrel::get(entry, k_type), k_tensor_type);
        if (py::cast<int>(kovrel::get(tensor, k_elem_type)) != 0) continue;
        if (plan.float_outputs.count(text_of(kovrel::get(entry, k_name)))) {
            kovrel::set(tensor, k_elem_type, float_type);
            continue;
        }
        if (!tensor_has_valid_type(entry, verbose).cast<bool>()) outputs.attr("__delitem__")(i);
    }
}

// --- files ---------------------------------------------------------------------

// The serialiser that onnx.load and onnx.save choose for a path: by its
// extension, binary protobuf when the extension names no format.
py::object serializer_for(py::handle path) {
    py::object registry = py::module_::import("onnx.serialization").attr("registry");
    py::object extension = py::module_::import("os.path").attr("splitext")(path)[py::int_(1)];
    py::object format = registry.attr("get_format_from_file_extension")(extension);
    return registry.attr("get")(format.is_none() ? py::str("protobuf") : format);
}

// "resnet.onnx" -> "resnet_exposed_nodes.onnx"; only the file name is split,
// and a name without an extension just gets the suffix.
py::str exposed_path(const py::str& path) {
    py::tuple parts = py::module_::import("os.path").attr("splitext")(path);
    return py::str(text_of(parts[0]) + k_exposed_suffix + text_of(parts[1]));
}

using kovrel::FileBeside;
using kovrel::os_path;

// --- the checker ---------------------------------------------------------------

// The checker reads the model from its file, so that tensors stored in files
// beside the model (external data) are looked for beside it, not in the
// working directory.
void check(const py::str& model_file, py::handle verbose) {
    py::object checker = py::module_::import("onnx.checker");
    try {
        checker.attr("check_model")(model_file);
    } catch (py::error_already_set& error) {
        if (!error.matches(checker.attr("ValidationError"))) throw;
        py::str text(error.value());
        if (!is_missing_shape_message(text_of(text))) throw;
        if (kovrel::truth(verbose))
            kovrel::print("Warning: Ignoring the following error because it is probably an ONNX Checker error: ",
                          text);
    }
}

// --- the module's functions ----------------------------------------------------

// A model file's contents in the binary protobuf format, whatever format the
// file is written in.
struct ModelFile {
    py::object serializer;
    bool binary = true;
    py::bytes bytes;
};

py::object parse_model(const ModelFile& file) {
    return file.serializer.attr("deserialize_proto")(file.bytes, py::module_::import("onnx").attr("ModelProto")());
}

ModelFile read_model(const py::str& path) {
    ModelFile file;
    file.serializer = serializer_for(path);
    file.binary = text_of(file.serializer.attr("supported_format")) == "protobuf";
    file.bytes = py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
    if (!file.binary) file.bytes = parse_model(file).attr("SerializeToString")();
    return file;
}

Exposure plan_exposure(const ModelFile& file, bool rename_convs) {
    try {
        return ExposurePlanner(std::string_view(file.bytes), rename_convs).plan();
    } catch (MalformedMessage&) {
        parse_model(file);  // raises the library's own error
        throw py::value_error("the model file does not read as an ONNX model");
    }
}

py::bytes concatenated(std::string_view head, std::string_view tail) {
    PyObject* joined = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head.size() + tail.size()));
    if (!joined) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(joined);
    std::copy(head.begin(), head.end(), out);
    std::copy(tail.begin(), tail.end(), out + head.size());
    return py::reinterpret_steal<py::bytes>(joined);
}

py::object reveal_internals(py::handle model_path, py::handle overwrite, py::handle run_checker,
                            py::handle verbose, py::handle overwrite_conv_names) {
    static const Name k_graph("graph");
    py::object os = py::module_::import("os");
    py::str path(os.attr("fsdecode")(os.attr("fspath")(model_path)));

    ModelFile file = read_model(path);
    Exposure plan = plan_exposure(file, kovrel::truth(overwrite_conv_names));
    if (kovrel::truth(verbose)) {
        py::list names;
        for (const std::string& name : plan.added) names.append(py::str(name));
        kovrel::print(py::str("The following nodes were exposed as outputs in the {} model:\n {}")
                          .format(model_path, names));
    }
    if (plan.added.empty() && !plan.renamed) {
        if (kovrel::truth(verbose)) kovrel::print("No change required for ONNX model: All nodes already exposed as outputs");
        return py::reinterpret_borrow<py::object>(model_path);
    }

    std::string_view model_bytes = plan.renamed ? std::string_view(plan.renamed_model) : std::string_view(file.bytes);
    py::object model = py::module_::import("onnx.shape_inference")
                           .attr("infer_shapes")(concatenated(model_bytes, encode_graph_outputs(plan.added)));
    settle_added_outputs(kovrel::get(model, k_graph), plan, verbose);

    py::object written = kovrel::truth(overwrite) ? py::reinterpret_borrow<py::object>(model_path) : exposed_path(path);
    std::string target = os_path(kovrel::truth(overwrite) ? path : py::str(written));
    py::bytes binary = model.attr("SerializeToString")();
    FileBeside saved(target, file.binary ? binary : py::bytes(file.serializer.attr("serialize_proto")(model)));
    if (kovrel::truth(run_checker)) {
        if (file.binary)
            check(saved.path(), verbose);
        else
            check(FileBeside(target, binary).path(), verbose);  // the checker reads binary files only
    }
    saved.move_into_place();
    return written;
}

py::object tensor_has_valid_type(py::handle tensor_valueproto, py::handle verbose) {
    static const Name k_type("type"), k_tensor_type("tensor_type"), k_elem_type("elem_type");
    py::object elem_type = kovrel::get(kovrel::get(kovrel::get(tensor_valueproto, k_type), k_tensor_type), k_elem_type);
    py::object undefined = py::module_::import("onnx").attr("TensorProto").attr("UNDEFINED");
    if (!elem_type.equal(undefined)) return py::bool_(true);
    if (kovrel::truth(verbose))
        kovrel::print("Type could not be inferred for the following output, it will be not be exposed:\n",
                      tensor_valueproto);
    return py::bool_(false);
}

const char* const k_reveal_internals_doc = R"(Expose the outputs of a model's intermediate nodes as graph outputs.

An inference runtime returns only the values a model declares as graph
outputs. This declares every node output of the main graph as one as well,
with the element type that shape inference gives it (FLOAT for the outputs of
float operators that inference cannot type); outputs whose type stays unknown
are left out. The model's own outputs are kept as they are. A missing shape is
no error: the checker's complaint about one is ignored.

Args:
    model_path: path of the ONNX model file, with its extension.
    overwrite: write the result over model_path; otherwise beside it, with
        "_exposed_nodes" added to the file name before its extension.
    run_checker: run the ONNX model checker on the result before saving it.
    verbose: print progress messages.
    overwrite_conv_names: name the Conv nodes "Conv_0", "Conv_1", ... in
        graph order.

Returns:
    The path the model was written to; model_path itself when nothing had to
    change, and then nothing is written.)";

const char* const k_tensor_has_valid_type_doc =
    R"(Ensure that the tensor element type of a graph output entry is not UNDEFINED.

Args:
    tensor_valueproto: one value info entry of a graph's output list.
    verbose: print the entry when its type is UNDEFINED.

Returns:
    False when the entry's tensor element type is UNDEFINED (also for an entry
    that is no tensor), else True.)";

}  // namespace

KOVREL_MODULE(reveal_internals, m) {
    m.attr("onnx") = py::module_::import("onnx");
    py::module_::import("onnx.shape_inference");
    kovrel::function<reveal_internals>(
        m, "reveal_internals", "model_path, overwrite, run_checker=True, verbose=False, overwrite_conv_names=False",
        k_reveal_internals_doc);
    kovrel::function<tensor_has_valid_type>(m, "tensor_has_valid_type", "tensor_valueproto, verbose",
                                            k_tensor_has_valid_type_doc);
}
