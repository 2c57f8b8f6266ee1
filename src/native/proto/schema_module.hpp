// What a generated schema module holds, and the import body that builds it.
//
// The body speaks the interpreter's C API directly and uses no part of the C++
// library, so that a schema module is a small shared object that loads fast:
// importing the envelope loads twenty-two of them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_definition.hpp"

#include <cstddef>

namespace kovrel::schema {

// A schema file that this one imports: the module that delivers it, and the
// descriptors of that module that type this file's fields.
struct Dependency {
    const char* module;  // "kovrel.proto.vectors_schema"
    const char* alias;   // "kovrel_dot_proto_dot_vectors__schema"
    const char* const* types;  // "_VEC3"
    std::size_t type_count;
};

// A top-level message and the map entries nested in it.
struct Message {
    const char* name;
    const char* const* entries;
    std::size_t entry_count;
};

struct File {
    const char* module;  // import path, "kovrel.proto.vectors_schema"
    const unsigned char* serialized;  // the file descriptor, path "kovrel/proto/types.proto" included
    std::size_t serialized_size;
    const Dependency* dependencies;
    std::size_t dependency_count;
    const Message* messages;
    std::size_t message_count;
    bool has_enums;
};

// Runs the schema module's body on `module`: runtime imports, dependencies, the
// file descriptor from the default pool, descriptors, classes and registrations.
// Returns false with the Python error set when a step fails.
bool build(PyObject* module, const File& file);

// The one step of a schema module's definition (kovrel::ModuleDefinition):
// builds the module from `file` (a `const File*`), letting an error raised
// there, such as a failed import of a dependency, reach the importer unchanged.
bool build_module(PyObject* module, const void* file);

}  // namespace kovrel::schema
