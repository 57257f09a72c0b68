# Writes a C++ source that holds files as string literals, so that a library
# carries them with no file of its own at run time. Run as a script:
#   cmake -DOUTPUT=out.cpp -DNAMESPACE=a::b -DASSETS="function=path;..." -P EmbedAssets.cmake
# Each function() returns the bytes of its file as a std::string_view.
# A file holding the raw string's closing sequence is refused.
set(_delimiter "kyzor_asset")
set(_source "// Generated from the files named below; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(_pair IN LISTS ASSETS)
  string(FIND "${_pair}" "=" _at)
  string(SUBSTRING "${_pair}" 0 ${_at} _function)
  math(EXPR _start "${_at} + 1")
  string(SUBSTRING "${_pair}" ${_start} -1 _path)
  file(READ "${_path}" _content)
  string(FIND "${_content}" ")${_delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_path} holds the sequence that ends the literal")
  endif()
  string(APPEND _source "\n// ${_path}\nstd::string_view ${_function}() noexcept {\n  return R\"${_delimiter}(${_content})${_delimiter}\";\n}\n")
endforeach()
string(APPEND _source "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${_source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
