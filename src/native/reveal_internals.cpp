// reveal_internals: rewrites an ONNX model file so that the outputs of its
// intermediate nodes are graph outputs as well, and so readable from an
// inference runtime.
//
// The model's own bytes do the travelling; only its nodes are read here. Shape
// inference runs once, on the model's bytes as they are (with the Conv nodes
// renamed, when asked), and gives the inferred model's bytes. The outputs to
// add are then settled on those bytes: each takes the type inference gave its
// value, and is spliced into the graph's output list in place of the value's
// value_info entry. The result is written once, into a new file beside the
// target that the checker reads and that then moves into place.
#include "file_beside.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
namespace wire = kovrel::wire;
using kovrel::Name;

namespace names {
const Name type("type"), tensor_type("tensor_type"), elem_type("elem_type");
}  // namespace names

// The optional group that brings the ONNX library.
const kovrel::OptionalGroup group("onnx");

const char* const k_added_doc = "Added to expose Intermediate Node data";
const char* const k_exposed_suffix = "_exposed_nodes";

// The checker's complaint about a value without a static shape, which the ONNX
// IR allows; older and current ONNX releases word it differently.
const std::array<std::string_view, 2> k_missing_shape_messages = {
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",
};

// The com.microsoft operators whose type rule is known (the ONNX library
// defines none of that domain), sorted for binary search. Each formal input
// and output is one letter, its type ("*" after the last: it takes the rest of
// the node's inputs or outputs); an output of the first input's letter has
// that input's element type. The fused activations keep it on every output,
// SkipLayerNormalization on its normalised output and its sum of inputs (its
// mean and inverse deviation, "U", may be of another type).
struct MicrosoftRule {
    std::string_view op_type, inputs, outputs;
};
constexpr std::array<MicrosoftRule, 8> k_microsoft_rules = {{
    {"BiasGelu", "T", "T*"},
    {"BiasSplitGelu", "T", "T*"},
    {"FastGelu", "T", "T*"},
    {"Gelu", "T", "T*"},
    {"GemmFastGelu", "T", "T*"},
    {"Inverse", "T", "T*"},
    {"QuickGelu", "T", "T*"},
    {"SkipLayerNormalization", "T", "TUUT"},
}};
constexpr std::string_view k_microsoft_domain = "com.microsoft";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_missing_shape_message(std::string_view text) {
    return std::any_of(k_missing_shape_messages.begin(), k_missing_shape_messages.end(),
                       [&](std::string_view message) { return ends_with(text, message); });
}

std::string text_of(py::handle value) { return py::cast<std::string>(value); }

// Field numbers in onnx.proto.
enum OnnxField : std::uint32_t {
    model_graph = 7,
    graph_node = 1,
    graph_initializer = 5,
    graph_input = 11,
    graph_output = 12,
    graph_value_info = 13,
    node_input = 1,
    node_output = 2,
    node_name = 3,
    node_op_type = 4,
    node_domain = 7,
    value_info_name = 1,
    value_info_type = 2,
    value_info_doc_string = 3,
    type_tensor_type = 1,
    type_sequence_type = 4,
    type_map_type = 5,
    type_sparse_tensor_type = 8,
    type_optional_type = 9,
    tensor_elem_type = 1,
    initializer_data_type = 2,
    initializer_name = 8,
    model_opset_import = 8,
    opset_domain = 1,
    opset_version = 2,
};

// TensorProto.DataType.
constexpr std::uint64_t k_undefined_elem = 0;

// --- walking the graph -------------------------------------------------------

// The fields of a NodeProto that the walk reads (a repeated singular field:
// the last one counts, as when parsing).
struct NodeView {
    std::string_view op_type;
    std::string_view domain;
    std::string_view name;
    std::vector<std::string_view> inputs;
    std::vector<std::string_view> outputs;
};

NodeView read_node(std::string_view payload) {
    NodeView node;
    wire::Reader reader(payload);
    for (wire::Field field; reader.next(field);) {
        if (field.wire != wire::length_delimited) continue;
        if (field.number == node_input) node.inputs.push_back(field.payload);
        if (field.number == node_output) node.outputs.push_back(field.payload);
        if (field.number == node_domain) node.domain = field.payload;
        if (field.number == node_name) node.name = field.payload;
        if (field.number == node_op_type) node.op_type = field.payload;
    }
    return node;
}

std::string_view read_value_info_name(std::string_view payload) {
    return wire::last_length_delimited(payload, value_info_name);
}

// What one walk over the main graph's nodes found to change.
struct Exposure {
    bool has_graph = false;                         // the model holds a graph at all
    std::vector<std::string> added;                 // node outputs to expose, in graph order
    // the nodes, in graph order (their fields are views of the model's bytes)
    std::vector<NodeView> nodes;
    bool renamed = false;                           // a Conv node received a new name
    std::string renamed_model;                      // the model with those names, when renamed
};

// Walks the nodes of the model's main graph (the graph field may occur more
// than once: its occurrences merge) and, when asked, names the Conv nodes
// "Conv_0", "Conv_1", ... in graph order, rewriting the model's bytes. A
// number whose name another node of the graph holds is passed over, since a
// runtime refuses a graph with two nodes of one name.
class ExposurePlanner {
public:
    ExposurePlanner(std::string_view model, bool rename_convs) : model_(model), rename_convs_(rename_convs) {
        wire::for_each_length_delimited(model, model_graph, [&](std::string_view graph) {
            plan_.has_graph = true;
            wire::for_each_length_delimited(graph, graph_output, [&](std::string_view entry) {
                external_.insert(read_value_info_name(entry));
            });
            if (rename_convs_) {
                wire::for_each_length_delimited(graph, graph_node, [&](std::string_view payload) {
                    NodeView node = read_node(payload);
                    if (node.op_type != "Conv") kept_names_.insert(node.name);
                });
            }
        });
    }

    Exposure plan() {
        wire::Reader reader(model_);
        for (wire::Field field; reader.next(field);) {
            if (field.number != model_graph || field.wire != wire::length_delimited) {
                keep(plan_.renamed_model, field);
                continue;
            }
            std::string graph = walk_graph(field.payload);
            if (rename_convs_) wire::append_length_delimited(plan_.renamed_model, model_graph, graph);
        }
        if (!plan_.renamed) plan_.renamed_model.clear();
        return std::move(plan_);
    }

private:
    // Returns the graph's bytes with the new names when renaming, else nothing.
    std::string walk_graph(std::string_view graph) {
        std::string rewritten;
        wire::Reader reader(graph);
        for (wire::Field field; reader.next(field);) {
            if (field.number != graph_node || field.wire != wire::length_delimited) {
                keep(rewritten, field);
                continue;
            }
            NodeView node = read_node(field.payload);
            if (rename_convs_ && node.op_type == "Conv") {
                std::string name = next_conv_name();
                plan_.renamed |= node.name != name;
                // a later name field overrides the stored one
                std::string renamed(field.payload);
                wire::append_length_delimited(renamed, node_name, name);
                wire::append_length_delimited(rewritten, graph_node, renamed);
            } else {
                keep(rewritten, field);
            }
            take_outputs(node);
            plan_.nodes.push_back(std::move(node));
        }
        return rewritten;
    }

    // "Conv_" and the next number whose name no node that keeps its name holds.
    std::string next_conv_name() {
        std::string name;
        do {
            name = "Conv_" + std::to_string(conv_counter_++);
        } while (kept_names_.count(name));
        return name;
    }

    // Copies a field unchanged into a rewritten message, when renaming.
    void keep(std::string& out, const wire::Field& field) const {
        if (rename_convs_) out.append(field.encoded);
    }

    void take_outputs(const NodeView& node) {
        for (std::string_view output : node.outputs) {
            // an empty name is an optional output left out
            if (!output.empty() && !external_.count(output)) plan_.added.emplace_back(output);
        }
    }

    std::string_view model_;
    bool rename_convs_;
    std::unordered_set<std::string_view> external_;
    std::unordered_set<std::string_view> kept_names_;  // names of the nodes that are not renamed
    int conv_counter_ = 0;
    Exposure plan_;
};

// --- settling the added outputs ----------------------------------------------

// What a TypeProto says about its value: a tensor (with its element type, or
// UNDEFINED), another kind of value (a sequence, map, optional or sparse
// tensor), or nothing at all.
struct TypeView {
    enum Kind { unknown, tensor, other } kind = unknown;
    std::uint64_t elem_type = k_undefined_elem;
};

TypeView read_type(std::string_view type) {
    TypeView view;
    std::string_view tensor;
    wire::Reader reader(type);
    for (wire::Field field; reader.next(field);) {
        if (field.wire != wire::length_delimited) continue;
        switch (field.number) {
            case type_tensor_type:
                view.kind = TypeView::tensor;
                tensor = field.payload;
                break;
            case type_sequence_type:
            case type_map_type:
            case type_sparse_tensor_type:
            case type_optional_type: view.kind = TypeView::other; break;
            default: break;
        }
    }
    if (view.kind != TypeView::tensor) return view;
    wire::Reader tensor_reader(tensor);
    for (wire::Field field; tensor_reader.next(field);) {
        if (field.number == tensor_elem_type && field.wire == wire::varint) view.elem_type = field.value;
    }
    return view;
}

// The TypeProto `type` declared a tensor of element type `elem_type`, keeping
// a shape it has.
std::string tensor_type_of(std::string_view type, std::uint64_t elem_type) {
    std::string tensor;
    wire::append_varint_field(tensor, tensor_elem_type, elem_type);
    std::string rest;
    wire::Reader reader(type);
    for (wire::Field field; reader.next(field);) {
        if (field.number != type_tensor_type || field.wire != wire::length_delimited) {
            rest.append(field.encoded);
            continue;
        }
        wire::Reader tensor_reader(field.payload);
        for (wire::Field inner; tensor_reader.next(inner);) {
            if (inner.number != tensor_elem_type) tensor.append(inner.encoded);
        }
    }
    wire::append_length_delimited(rest, type_tensor_type, tensor);
    return rest;
}

// A ValueInfoProto of the name, the TypeProto `type` and the doc string.
std::string encode_output(std::string_view name, std::string_view type) {
    std::string entry;
    wire::append_length_delimited(entry, value_info_name, name);
    wire::append_length_delimited(entry, value_info_type, type);
    wire::append_length_delimited(entry, value_info_doc_string, k_added_doc);
    return entry;
}

// A tensor of element type UNDEFINED and no shape.
std::string untyped_tensor_type() {
    std::string tensor;
    wire::append_varint_field(tensor, tensor_elem_type, k_undefined_elem);
    std::string type;
    wire::append_length_delimited(type, type_tensor_type, tensor);
    return type;
}

py::object tensor_has_valid_type(py::handle tensor_valueproto, py::handle verbose);

// The graph output entries this call adds, in graph order, and their names.
struct AddedOutputs {
    std::vector<std::string> entries;
    std::unordered_set<std::string_view> names;
};

// The element types the inferred model gives its tensors: its graph's inputs,
// initializers, outputs and value_info entries, where they are tensors of a
// known element type.
std::unordered_map<std::string_view, std::uint64_t> known_elem_types(std::string_view inferred_model) {
    std::unordered_map<std::string_view, std::uint64_t> known;
    auto take_value_info = [&](std::string_view entry) {
        TypeView view = read_type(wire::last_length_delimited(entry, value_info_type));
        if (view.kind == TypeView::tensor && view.elem_type != k_undefined_elem)
            known[read_value_info_name(entry)] = view.elem_type;
    };
    wire::for_each_length_delimited(inferred_model, model_graph, [&](std::string_view graph) {
        wire::for_each_length_delimited(graph, graph_input, take_value_info);
        wire::for_each_length_delimited(graph, graph_output, take_value_info);
        wire::for_each_length_delimited(graph, graph_value_info, take_value_info);
        wire::for_each_length_delimited(graph, graph_initializer, [&](std::string_view initializer) {
            std::uint64_t elem_type = k_undefined_elem;
            wire::Reader reader(initializer);
            for (wire::Field field; reader.next(field);) {
                if (field.number == initializer_data_type && field.wire == wire::varint) elem_type = field.value;
            }
            if (elem_type != k_undefined_elem)
                known[wire::last_length_delimited(initializer, initializer_name)] = elem_type;
        });
    });
    return known;
}

// --- operators' type rules ----------------------------------------------------

// What an operator's definition says of the type of one formal input or
// output.
struct FormalParameter {
    std::string type_str;  // its type variable (or the type itself)
    bool variadic = false;  // the last formal one: it takes the rest of the node's inputs or outputs
    bool one_type = true;   // every value it takes has the same type (not so for a variadic of mixed values)
    std::uint64_t only_elem = k_undefined_elem;  // the element type, when it allows one tensor type only
};

// The formal inputs and outputs of an operator; `known` is false when no
// definition of the operator is known.
struct OperatorTypes {
    bool known = false;
    std::vector<FormalParameter> inputs;
    std::vector<FormalParameter> outputs;
};

// The formal parameter that a node's input or output at `index` is; nullptr
// past the last one, or for a variadic one of mixed types, which tells nothing.
const FormalParameter* formal_at(const std::vector<FormalParameter>& formals, std::size_t index) {
    if (formals.empty()) return nullptr;
    const FormalParameter* formal = nullptr;
    if (index < formals.size()) formal = &formals[index];
    else if (formals.back().variadic) formal = &formals.back();
    return formal && formal->one_type ? formal : nullptr;
}

// A com.microsoft rule's letters as formal parameters.
std::vector<FormalParameter> rule_formals(std::string_view letters) {
    std::vector<FormalParameter> formals;
    for (char letter : letters) {
        if (letter == '*') formals.back().variadic = true;
        else formals.push_back({std::string(1, letter)});
    }
    return formals;
}

OperatorTypes microsoft_operator_types(std::string_view op_type) {
    auto rule = std::lower_bound(k_microsoft_rules.begin(), k_microsoft_rules.end(), op_type,
                                 [](const MicrosoftRule& r, std::string_view name) { return r.op_type < name; });
    if (rule == k_microsoft_rules.end() || rule->op_type != op_type) return {};
    return {true, rule_formals(rule->inputs), rule_formals(rule->outputs)};
}

// The default domain is named "" or "ai.onnx".
std::string_view domain_key(std::string_view domain) { return domain == "ai.onnx" ? std::string_view() : domain; }

using OperatorKey = std::pair<std::string, std::string>;  // (domain, op_type)

OperatorKey operator_key(std::string_view domain, std::string_view op_type) {
    return {std::string(domain_key(domain)), std::string(op_type)};
}

// The text of UTF-8 bytes, or None when they are not UTF-8.
py::object text_or_none(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (!text) PyErr_Clear();
    return text ? kovrel::steal(text) : py::none();
}

// The definitions of the operators that a model's nodes name, each looked up
// once: a com.microsoft operator's from its rule above, any other's from the
// ONNX library's schema of its domain, at the version the model imports (as
// inference and the runtime take it, also where a function of the model has
// the operator's name). An operator of a domain or version that the model does
// not import or the library does not define has no known definition.
class OperatorDefinitions {
public:
    explicit OperatorDefinitions(std::string_view model) {
        wire::Reader reader(model);
        for (wire::Field field; reader.next(field);) {
            if (field.number != model_opset_import || field.wire != wire::length_delimited) continue;
            std::int64_t version = 0;
            wire::Reader opset(field.payload);
            for (wire::Field inner; opset.next(inner);) {
                if (inner.number == opset_version && inner.wire == wire::varint)
                    version = static_cast<std::int64_t>(inner.value);
            }
            versions_[std::string(domain_key(wire::last_length_delimited(field.payload, opset_domain)))] = version;
        }
    }

    const OperatorTypes& of(std::string_view domain, std::string_view op_type) {
        OperatorKey key = operator_key(domain, op_type);
        auto found = cache_.find(key);
        if (found == cache_.end()) found = cache_.emplace(key, look_up(key)).first;
        return found->second;
    }

private:
    OperatorTypes look_up(const OperatorKey& key) const {
        const auto& [domain, op_type] = key;
        if (domain == k_microsoft_domain) return microsoft_operator_types(op_type);
        auto version = versions_.find(domain);
        if (version == versions_.end() || version->second < 1 || version->second > INT32_MAX) return {};
        py::object domain_text = text_or_none(domain), op_text = text_or_none(op_type);
        if (domain_text.is_none() || op_text.is_none()) return {};
        py::object defs = group.import("onnx.defs");
        py::object schema;
        try {
            schema = defs.attr("get_schema")(op_text, version->second, domain_text);
        } catch (py::error_already_set& error) {
            if (!error.matches(defs.attr("SchemaError"))) throw;
            return {};
        }
        py::object variadic = defs.attr("OpSchema").attr("FormalParameterOption").attr("Variadic");
        py::object data_type = group.import("onnx").attr("TensorProto").attr("DataType").attr("Value");
        auto formals = [&](py::handle parameters) {
            std::vector<FormalParameter> out;
            for (py::handle parameter : parameters) {
                FormalParameter formal{text_of(parameter.attr("type_str")), variadic.equal(parameter.attr("option")),
                                       kovrel::truth(parameter.attr("is_homogeneous"))};
                formal.only_elem = only_elem_type(parameter.attr("types"), data_type);
                out.push_back(std::move(formal));
            }
            return out;
        };
        return {true, formals(schema.attr("inputs")), formals(schema.attr("outputs"))};
    }

    // The element type of "tensor(float)" and the like, when `types` holds that
    // one type only; `data_type` is TensorProto.DataType.Value.
    static std::uint64_t only_elem_type(py::handle types, py::handle data_type) {
        if (py::len(types) != 1) return k_undefined_elem;
        std::string type = text_of(*py::iter(types));
        constexpr std::string_view head = "tensor(";
        if (type.size() <= head.size() + 1 || type.compare(0, head.size(), head) != 0 || type.back() != ')')
            return k_undefined_elem;
        std::string name = type.substr(head.size(), type.size() - head.size() - 1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        try {
            return py::cast<std::uint64_t>(data_type(name));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;  // a type the library's tensors do not have
            return k_undefined_elem;
        }
    }

    std::map<std::string, std::int64_t> versions_;
    std::map<OperatorKey, OperatorTypes> cache_;
};

using ElemTypes = std::unordered_map<std::string_view, std::uint64_t>;

// Gives each output of the node whose element type is not yet known the one its
// operator's definition tells: the one tensor type its formal output allows, or
// the known element type of an input of the same type.
void type_outputs(const NodeView& node, OperatorDefinitions& definitions, ElemTypes& elem_types) {
    auto unknown = [&](std::string_view value) { return !value.empty() && !elem_types.count(value); };
    if (std::none_of(node.outputs.begin(), node.outputs.end(), unknown)) return;
    const OperatorTypes& types = definitions.of(node.domain, node.op_type);
    if (!types.known) return;
    for (std::size_t j = 0; j < node.outputs.size(); ++j) {
        const FormalParameter* output = formal_at(types.outputs, j);
        if (!output || !unknown(node.outputs[j])) continue;
        std::uint64_t elem_type = output->only_elem;
        for (std::size_t i = 0; i < node.inputs.size() && elem_type == k_undefined_elem; ++i) {
            const FormalParameter* input = formal_at(types.inputs, i);
            if (!input || input->type_str != output->type_str || node.inputs[i].empty()) continue;  // "": left out
            auto source = elem_types.find(node.inputs[i]);
            if (source != elem_types.end()) elem_type = source->second;
        }
        if (elem_type != k_undefined_elem) elem_types.emplace(node.outputs[j], elem_type);
    }
}

// Each value to expose takes the type that inference gave it. A tensor whose
// element type inference leaves unknown (its node's inputs came from an
// operator that inference does not know) takes the one its operator's
// definition gives it from the element types of the node's inputs (as
// inferred, or as found so along the graph); otherwise it is left out, as is
// any value that is no tensor (a sequence, map or optional), which is never
// declared one. No value is declared a type it might not have. Those left out
// go through the type test (which names them when verbose), from the last to
// the first.
AddedOutputs settle_added_outputs(std::string_view inferred_model, const Exposure& plan, py::handle verbose) {
    std::unordered_map<std::string_view, std::string_view> inferred_types;
    wire::for_each_length_delimited(inferred_model, model_graph, [&](std::string_view graph) {
        wire::for_each_length_delimited(graph, graph_value_info, [&](std::string_view entry) {
            inferred_types[read_value_info_name(entry)] = wire::last_length_delimited(entry, value_info_type);
        });
    });
    ElemTypes elem_types = known_elem_types(inferred_model);
    OperatorDefinitions definitions(inferred_model);
    for (const NodeView& node : plan.nodes) type_outputs(node, definitions, elem_types);

    AddedOutputs added;
    std::vector<std::string> left_out;
    for (const std::string& name : plan.added) {
        auto found = inferred_types.find(name);
        std::string type = found == inferred_types.end() ? untyped_tensor_type() : std::string(found->second);
        TypeView view = read_type(type);
        bool typed = view.kind == TypeView::tensor && view.elem_type != k_undefined_elem;
        auto follows = elem_types.find(name);
        if (!typed && view.kind != TypeView::other && follows != elem_types.end()) {
            type = tensor_type_of(type, follows->second);
            typed = true;
        }
        if (typed) {
            added.entries.push_back(encode_output(name, type));
            added.names.insert(name);
        } else {
            left_out.push_back(encode_output(name, type));
        }
    }
    if (kovrel::truth(verbose)) {
        py::object value_info = group.import("onnx").attr("ValueInfoProto");
        for (auto entry = left_out.rbegin(); entry != left_out.rend(); ++entry)
            tensor_has_valid_type(value_info.attr("FromString")(py::bytes(*entry)), verbose);
    }
    return added;
}

// The graph's fields as they will be written, and where the added outputs go
// among them.
struct GraphSplice {
    std::vector<std::string_view> kept;  // fields, whole
    std::size_t insert_at = 0;           // index in `kept` the added outputs precede
    std::size_t size = 0;                // the new graph's payload size
};

// Keeps every field of `graph` but the value_info entries of the values that
// become outputs; the added outputs follow the graph's own.
GraphSplice splice_graph(std::string_view graph, const AddedOutputs& added, bool adds_outputs) {
    GraphSplice splice;
    wire::Reader reader(graph);
    for (wire::Field field; reader.next(field);) {
        if (field.number == graph_value_info && field.wire == wire::length_delimited &&
            added.names.count(read_value_info_name(field.payload)))
            continue;
        splice.kept.push_back(field.encoded);
        splice.size += field.encoded.size();
        if (field.number <= graph_output) splice.insert_at = splice.kept.size();
    }
    if (adds_outputs) {
        for (const std::string& entry : added.entries)
            splice.size += wire::length_delimited_size(graph_output, entry.size());
    }
    return splice;
}

// The inferred model with the added outputs in its graph (the last occurrence
// of the graph field, so that they follow every output of the merged graph).
std::string with_added_outputs(std::string_view inferred_model, const AddedOutputs& added) {
    std::vector<wire::Field> fields;
    std::size_t last_graph = 0;
    wire::Reader reader(inferred_model);
    for (wire::Field field; reader.next(field);) {
        if (field.number == model_graph && field.wire == wire::length_delimited) last_graph = fields.size();
        fields.push_back(field);
    }
    std::string model;
    model.reserve(inferred_model.size() + added.entries.size() * 64);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const wire::Field& field = fields[i];
        if (field.number != model_graph || field.wire != wire::length_delimited) {
            model.append(field.encoded);
            continue;
        }
        GraphSplice splice = splice_graph(field.payload, added, i == last_graph);
        wire::append_length_delimited_head(model, model_graph, splice.size);
        for (std::size_t k = 0; k <= splice.kept.size(); ++k) {
            if (k == splice.insert_at && i == last_graph) {
                for (const std::string& entry : added.entries)
                    wire::append_length_delimited(model, graph_output, entry);
            }
            if (k < splice.kept.size()) model.append(splice.kept[k]);
        }
    }
    return model;
}

// --- files ---------------------------------------------------------------------

// The serialiser that onnx.load and onnx.save choose for a path: by its
// extension, binary protobuf when the extension names no format.
py::object serializer_for(py::handle path) {
    py::object registry = group.import("onnx.serialization").attr("registry");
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
    py::object checker = group.import("onnx.checker");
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

// --- unreadable files ----------------------------------------------------------

py::str unreadable_message(const py::str& path, py::handle reason) {
    return py::str("{} does not read as an ONNX model: {}").format(path, reason);
}

// A file that is no model: a ValueError that names it and says why.
[[noreturn]] void raise_unreadable(const py::str& path, const char* reason) {
    throw py::value_error(text_of(unreadable_message(path, py::str(reason))));
}

// The library refused the file's contents: its own error type, with a message
// that names the file, raised from the library's error.
[[noreturn]] void raise_unreadable(const py::str& path, py::error_already_set& refusal) {
    py::object type = refusal.type();
    py::object original = refusal.value();
    PyObject* named = PyObject_CallOneArg(type.ptr(), unreadable_message(path, original).ptr());
    if (!named || !PyObject_TypeCheck(named, reinterpret_cast<PyTypeObject*>(type.ptr()))) {
        Py_XDECREF(named);
        PyErr_Clear();
        throw refusal;  // a type that takes no message as such: the error as raised
    }
    PyException_SetCause(named, original.release().ptr());
    PyErr_SetObject(type.ptr(), named);
    Py_DECREF(named);
    throw py::error_already_set();
}

// --- the module's functions ----------------------------------------------------

// A model file's contents in the binary protobuf format, whatever format the
// file is written in.
struct ModelFile {
    py::str path;
    py::object serializer;
    bool binary = true;
    py::bytes bytes;
};

py::object parse_model(const ModelFile& file, py::handle bytes) {
    py::object empty = group.import("onnx").attr("ModelProto")();
    try {
        return file.serializer.attr("deserialize_proto")(bytes, empty);
    } catch (py::error_already_set& error) {
        raise_unreadable(file.path, error);
    }
}

ModelFile read_model(const py::str& path) {
    ModelFile file;
    file.path = path;
    file.serializer = serializer_for(path);
    file.binary = text_of(file.serializer.attr("supported_format")) == "protobuf";
    file.bytes = py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
    if (PyBytes_GET_SIZE(file.bytes.ptr()) == 0) raise_unreadable(path, "the file is empty");
    if (!file.binary) file.bytes = parse_model(file, file.bytes).attr("SerializeToString")();
    return file;
}

Exposure plan_exposure(const ModelFile& file, bool rename_convs) {
    Exposure plan;
    try {
        plan = ExposurePlanner(std::string_view(file.bytes), rename_convs).plan();
    } catch (wire::MalformedMessage& malformed) {
        parse_model(file, file.bytes);  // raises the library's own error, when it has one
        raise_unreadable(file.path, malformed.what());
    }
    if (!plan.has_graph) raise_unreadable(file.path, "it holds no graph");
    return plan;
}

// ONNX's shape inference on serialised models, the one the Python function of
// that name wraps (which would parse its result again).
py::bytes inferred(py::bytes model) {
    py::object infer_shapes = group.import("onnx.onnx_cpp2py_export.shape_inference").attr("infer_shapes");
    return infer_shapes(model, false, false, false);
}

py::object reveal_internals(py::handle model_path, py::handle overwrite, py::handle run_checker,
                            py::handle verbose, py::handle overwrite_conv_names) {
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

    py::bytes inferred_model = inferred(plan.renamed ? py::bytes(plan.renamed_model) : file.bytes);
    std::string_view inferred_bytes(inferred_model);
    std::string exposed = with_added_outputs(inferred_bytes, settle_added_outputs(inferred_bytes, plan, verbose));
    inferred_model = py::bytes();

    py::object written = kovrel::truth(overwrite) ? py::reinterpret_borrow<py::object>(model_path) : exposed_path(path);
    std::string target = os_path(kovrel::truth(overwrite) ? path : py::str(written));
    if (file.binary) {
        FileBeside saved(target, exposed);
        if (kovrel::truth(run_checker)) check(saved.path(), verbose);
        saved.move_into_place();
        return written;
    }
    py::object model = group.import("onnx").attr("ModelProto").attr("FromString")(py::bytes(exposed));
    py::bytes text = file.serializer.attr("serialize_proto")(model);
    FileBeside saved(target, std::string_view(text));
    if (kovrel::truth(run_checker)) check(FileBeside(target, exposed).path(), verbose);  // the checker reads binary files only
    saved.move_into_place();
    return written;
}

py::object tensor_has_valid_type(py::handle tensor_valueproto, py::handle verbose) {
    py::object elem_type =
        kovrel::get(kovrel::get(kovrel::get(tensor_valueproto, names::type), names::tensor_type), names::elem_type);
    py::object undefined = group.import("onnx").attr("TensorProto").attr("UNDEFINED");
    if (!elem_type.equal(undefined)) return py::bool_(true);
    if (kovrel::truth(verbose))
        kovrel::print("Type could not be inferred for the following output, it will be not be exposed:\n",
                      tensor_valueproto);
    return py::bool_(false);
}

const char* const k_reveal_internals_doc = R"(Expose the outputs of a model's intermediate nodes as graph outputs.

An inference runtime returns only the values a model declares as graph
outputs. This declares every node output of the main graph as one as well,
with the element type that shape inference gives it, or else the one its
operator's definition gives it from its node's inputs (an output of the same
type as an input takes that input's); outputs whose type stays unknown are left
out. The model's own outputs are kept as they are. A missing shape is no
error: the checker's complaint about one is ignored.

Args:
    model_path: path of the ONNX model file, with its extension.
    overwrite: write the result over model_path; otherwise beside it, with
        "_exposed_nodes" added to the file name before its extension.
    run_checker: run the ONNX model checker on the result before saving it.
    verbose: print progress messages.
    overwrite_conv_names: name the Conv nodes "Conv_0", "Conv_1", ... in
        graph order, passing over a number whose name another node holds.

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
    m.attr("onnx") = group.import("onnx");
    group.import("onnx.shape_inference");
    kovrel::function<reveal_internals>(
        m, "reveal_internals", "model_path, overwrite, run_checker=True, verbose=False, overwrite_conv_names=False",
        k_reveal_internals_doc);
    kovrel::function<tensor_has_valid_type>(m, "tensor_has_valid_type", "tensor_valueproto, verbose",
                                            k_tensor_has_valid_type_doc);
}
