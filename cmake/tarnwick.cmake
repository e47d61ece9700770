# Building extension modules that hold the whole engine, the Python classes
# and native kernels of their own.
#
#   tarnwick_add_extension(<module_name> SOURCES <file>... [OUTPUT_DIRECTORY <dir>])
#
# creates the Python extension module <module_name> (import it under that
# name): the body of _tarnwick, renamed, linked with the given sources, in
# which kernels register themselves with the macros of
# src/traversal/plugin.h. Call it after the tarnwick project has been added
# (add_subdirectory of the tarnwick source tree, or from within it).

set(_TARNWICK_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "tarnwick source tree")

# The Python bindings of _tarnwick (all its sources but the module entry),
# compiled once into a static library that every extension links.
function(_tarnwick_bindings_library)
  if(TARGET tarnwick_bindings)
    return()
  endif()
  get_target_property(_sources _tarnwick SOURCES)
  get_target_property(_source_dir _tarnwick SOURCE_DIR)
  set(_bindings)
  foreach(_src IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY "${_source_dir}" NORMALIZE OUTPUT_VARIABLE _abs)
    if(NOT _abs MATCHES "/src/lib\\.cpp$")
      list(APPEND _bindings "${_abs}")
    endif()
  endforeach()
  add_library(tarnwick_bindings STATIC ${_bindings})
  target_link_libraries(tarnwick_bindings PUBLIC tarnwick_core pybind11::module)
endfunction()

function(tarnwick_add_extension name)
  cmake_parse_arguments(PARSE_ARGV 1 TW_EXT "" "OUTPUT_DIRECTORY" "SOURCES")
  if(NOT TW_EXT_SOURCES)
    message(FATAL_ERROR "tarnwick_add_extension(${name}): SOURCES is required")
  endif()
  _tarnwick_bindings_library()
  pybind11_add_module(${name} MODULE "${_TARNWICK_ROOT}/src/lib.cpp" ${TW_EXT_SOURCES})
  target_compile_definitions(${name} PRIVATE TW_MODULE_NAME=${name})
  target_link_libraries(${name} PRIVATE tarnwick_bindings tarnwick_core)
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/pyarrow"
    BUILD_RPATH "${PYARROW_LIBDIR}")
  if(TW_EXT_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_EXT_OUTPUT_DIRECTORY}")
  endif()
endfunction()
