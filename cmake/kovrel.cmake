# kovrel_module(<import path> <sources>...)
# One extension module, installed where its import path puts it:
# kovrel_module(kovrel.render.panel render/panel.cpp) gives kovrel/render/panel*.so.
# It is also placed in ${KOVREL_STAGE}, so the staged package mirrors the installed one.
function(kovrel_module import_path)
    string(REPLACE "." ";" parts "${import_path}")
    list(POP_BACK parts name)
    list(JOIN parts "/" destination)
    string(REPLACE "." "_" target "${import_path}")
    pybind11_add_module(${target} MODULE ${ARGN})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name}
        LIBRARY_OUTPUT_DIRECTORY ${KOVREL_STAGE}/${destination})
    install(TARGETS ${target} LIBRARY DESTINATION ${destination})
endfunction()

# kovrel_link_core(<import path>)
# Links a module against the native core, which lies in kovrel.libs/, the
# folder beside the package (a name with a dot, so the import system lists
# nothing in it): the module finds it relative to itself and nowhere else,
# staged or installed. kovrel.render.panel, in kovrel/render/, looks in
# $ORIGIN/../../kovrel.libs.
function(kovrel_link_core import_path)
    string(REPLACE "." ";" parts "${import_path}")
    list(LENGTH parts depth)
    math(EXPR up "${depth} - 1")
    set(origin "$ORIGIN")
    foreach(i RANGE 1 ${up})
        string(APPEND origin "/..")
    endforeach()
    string(APPEND origin "/${KOVREL_LIBS}")
    string(REPLACE "." "_" target "${import_path}")
    target_link_libraries(${target} PRIVATE kovrel_core)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${origin}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# kovrel_find_protoc()
# The protobuf compiler and the folder holding its well-known .proto files
# (google/protobuf/wrappers.proto, ...), as KOVREL_PROTOC (a command) and
# KOVREL_PROTO_INCLUDE. grpcio-tools, a build requirement, serves both from the
# building Python; without it, the system's protoc serves, with the includes
# beside it in ../include (Debian: protobuf-compiler and libprotobuf-dev).
function(kovrel_find_protoc)
    execute_process(
        COMMAND ${Python_EXECUTABLE} -c
                "import grpc_tools.protoc, os; print(os.path.join(os.path.dirname(grpc_tools.__file__), '_proto'))"
        RESULT_VARIABLE status OUTPUT_VARIABLE include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND EXISTS ${include}/google/protobuf/wrappers.proto)
        message(STATUS "Protobuf compiler: grpc_tools.protoc of ${Python_EXECUTABLE}")
        set(KOVREL_PROTOC ${Python_EXECUTABLE} -m grpc_tools.protoc PARENT_SCOPE)
        set(KOVREL_PROTO_INCLUDE ${include} PARENT_SCOPE)
        return()
    endif()
    find_program(PROTOC protoc)
    if(NOT PROTOC)
        message(FATAL_ERROR "No protobuf compiler: install the Python package grpcio-tools in the building "
                            "Python, or the system's protoc (Debian: protobuf-compiler and libprotobuf-dev)")
    endif()
    get_filename_component(protoc_dir ${PROTOC} DIRECTORY)
    get_filename_component(include ${protoc_dir}/../include ABSOLUTE)
    if(NOT EXISTS ${include}/google/protobuf/wrappers.proto)
        message(FATAL_ERROR "${PROTOC} has no google/protobuf/wrappers.proto in ${include}: install the "
                            "protobuf development files (Debian: libprotobuf-dev), or grpcio-tools in the building Python")
    endif()
    message(STATUS "Protobuf compiler: ${PROTOC}")
    set(KOVREL_PROTOC ${PROTOC} PARENT_SCOPE)
    set(KOVREL_PROTO_INCLUDE ${include} PARENT_SCOPE)
endfunction()
