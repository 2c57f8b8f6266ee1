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
# Links a module against the native core, which lies in the package's top
# folder: the module finds it relative to itself, staged or installed.
function(kovrel_link_core import_path)
    string(REPLACE "." ";" parts "${import_path}")
    list(LENGTH parts depth)
    math(EXPR up "${depth} - 2")
    set(origin "$ORIGIN")
    foreach(i RANGE 1 ${up})
        if(up GREATER 0)
            string(APPEND origin "/..")
        endif()
    endforeach()
    string(REPLACE "." "_" target "${import_path}")
    target_link_libraries(${target} PRIVATE kovrel_core)
    set_target_properties(${target} PROPERTIES BUILD_RPATH "${origin}" INSTALL_RPATH "${origin}")
endfunction()
