# kyzor_add_function_library(<name> <source>...)
# Builds host functions written with kyzor/FunctionLibrary.hpp into the
# module lib<name>.so, which a host loads while it runs and loads again when
# the file is rebuilt (kyzor_demo_host --library). Installed with the
# package; the build tree uses it too.
#
# Only the entry point is visible: the library's own functions then bind to
# its own definitions, never to a same-named symbol the host process already
# has, and it carries no unique symbols, which would keep the loader from
# ever unloading an old version.
function(kyzor_add_function_library name)
  if(NOT ARGN)
    message(FATAL_ERROR "kyzor_add_function_library(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE kyzor::function_library)
  target_compile_features(${name} PRIVATE cxx_std_20)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
