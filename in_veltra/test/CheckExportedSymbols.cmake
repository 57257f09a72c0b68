# Fails unless every defined dynamic symbol of LIBRARY (listed with NM) is
# part of the library's interface: a name under orv::in_veltra outside
# orv::in_veltra::detail, the typeinfo or vtable of such a class, or one of
# the three version variables; and unless the version variables and the
# Server's constructor are among them.
#
#   cmake -DNM=nm -DLIBRARY=libkyzor_in_veltra.so -P CheckExportedSymbols.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

set(interface "^((typeinfo for |typeinfo name for |vtable for )?orv::in_veltra::)")
set(variables libkyzor_in_veltra_build_date libkyzor_in_veltra_relative_path libkyzor_in_veltra_version)
set(required ${variables} "orv::in_veltra::Server::Server(unsigned int)")

string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(foreign "")
set(seen "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the name may contain spaces.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  list(APPEND seen "${name}")
  if(name IN_LIST variables)
    continue()
  endif()
  string(REGEX REPLACE "${interface}" "" rest "${name}")
  if(rest STREQUAL name OR rest MATCHES "^detail::")
    list(APPEND foreign "${name}")
  endif()
endforeach()

set(missing "")
foreach(name IN LISTS required)
  if(NOT name IN_LIST seen)
    list(APPEND missing "${name}")
  endif()
endforeach()

if(foreign OR missing)
  list(LENGTH foreign foreign_count)
  list(JOIN foreign "\n  " foreign_text)
  list(JOIN missing "\n  " missing_text)
  message(FATAL_ERROR "${LIBRARY}: ${count} defined dynamic symbols\n"
    "${foreign_count} outside the interface:\n  ${foreign_text}\n"
    "missing:\n  ${missing_text}")
endif()
message(STATUS "${LIBRARY}: ${count} defined dynamic symbols, all of the interface")
