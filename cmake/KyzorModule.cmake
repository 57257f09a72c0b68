# How a module declares what it builds. Every module's CMakeLists declares
# its libraries, programs and tests through these functions, so that
# aliases, include roots, header self-checks, test labels, install rules and
# the layering check are written once, here.
#
# Modules are added in the order of KYZOR_MODULES (top-level CMakeLists). A
# module may link only the kyzor:: targets that exist when it links them:
# those of the modules before it and those it declared itself further up.
include_guard(GLOBAL)
if(KYZOR_BUILD_TESTS)
  include(GoogleTest)
endif()

# Where the installed tree keeps its files. The shared libraries go where
# libkyzor_in_veltra_relative_path says the library lives, and find each
# other there through a RUNPATH of $ORIGIN; the programs go to bin/ and
# find the libraries through a RUNPATH relative to it; files that are not
# code (the .proto files of the wire messages) go to share/.
set(KYZOR_INSTALL_BINDIR bin/linux-x86_64)
set(KYZOR_INSTALL_PROGRAMDIR bin)
set(KYZOR_INSTALL_ARCHIVEDIR lib)
set(KYZOR_INSTALL_INCLUDEDIR include)
set(KYZOR_INSTALL_DATADIR share/kyzor_in_veltra)
set(KYZOR_INSTALL_PROTODIR ${KYZOR_INSTALL_DATADIR}/proto)
set(KYZOR_INSTALL_EXPORT kyzor_in_veltra_targets)

# kyzor_check_layering(<who> <library or generator expression>...)
# Stops the configuration when one of the libraries names a kyzor:: target
# that is not declared yet, that is, one of a later module (or of a module
# left out by KYZOR_MODULE_FILTER). What a platform module may link is
# checked once all modules are declared (kyzor_check_platform_seam).
function(kyzor_check_layering who)
  string(REGEX MATCHALL "kyzor::[A-Za-z0-9_]+" used "${ARGN}")
  foreach(lib IN LISTS used)
    if(NOT TARGET ${lib})
      message(FATAL_ERROR
        "${KYZOR_CURRENT_MODULE}: ${who} links ${lib}, which is not declared before it; "
        "a module may link only modules listed before it in KYZOR_MODULES")
    endif()
  endforeach()
endfunction()

# Records a target of a platform module, for the check of the seam, or of
# a test-support module, which platform tests may link. `kind` is LIBRARY
# or TEST.
function(_kyzor_note_platform_target target kind)
  if(KYZOR_CURRENT_MODULE MATCHES "^platform/")
    if(kind STREQUAL "TEST")
      set_property(GLOBAL APPEND PROPERTY KYZOR_PLATFORM_TESTS ${target})
    else()
      set_property(GLOBAL APPEND PROPERTY KYZOR_PLATFORM_TARGETS ${target})
    endif()
  elseif(KYZOR_CURRENT_MODULE MATCHES "^testing/" AND kind STREQUAL "LIBRARY")
    set_property(GLOBAL APPEND PROPERTY KYZOR_TEST_SUPPORT_TARGETS ${target})
  endif()
endfunction()

# kyzor_check_platform_seam()
# Called once all modules are declared: the one check of the seam between
# the stand-ins of the host's platform and the library, so that the library
# can be put on the host's real platform without them. Stops the
# configuration when a target of a platform module links a kyzor target of
# a library module, or has an include directory in the tree outside
# platform/ (its own sources' or build directories), however it came by
# them. A platform module's tests may also link the test-support modules
# under testing/ (which need only Boost) and include from them.
function(kyzor_check_platform_seam)
  get_property(platform_targets GLOBAL PROPERTY KYZOR_PLATFORM_TARGETS)
  get_property(platform_tests GLOBAL PROPERTY KYZOR_PLATFORM_TESTS)
  get_property(test_support GLOBAL PROPERTY KYZOR_TEST_SUPPORT_TARGETS)
  foreach(target IN LISTS platform_targets platform_tests)
    set(allowed ${platform_targets})
    set(own_dirs ${PROJECT_SOURCE_DIR}/platform ${PROJECT_BINARY_DIR}/platform)
    if(target IN_LIST platform_tests)
      list(APPEND allowed ${test_support})
      list(APPEND own_dirs ${PROJECT_SOURCE_DIR}/testing ${PROJECT_BINARY_DIR}/testing)
    endif()
    get_target_property(type ${target} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES INCLUDE_DIRECTORIES)
    endif()
    set(values "")
    foreach(property IN LISTS properties)
      get_target_property(value ${target} ${property})
      if(value)
        list(APPEND values ${value})
      endif()
    endforeach()
    string(REGEX MATCHALL "kyzor(::|_)[A-Za-z0-9_]+" named "${values}")
    foreach(lib IN LISTS named)
      string(REGEX REPLACE "^kyzor(::|_)" "kyzor_" linked "${lib}")
      if(NOT linked IN_LIST allowed)
        message(FATAL_ERROR "${target} (a platform module's) depends on ${lib}, a library module's; "
          "the platform stand-ins may depend only on each other")
      endif()
    endforeach()
    string(REGEX REPLACE "\\$<BUILD_INTERFACE:([^>]*)>" "\\1" dirs "${values}")
    foreach(dir IN LISTS dirs)
      if(NOT IS_ABSOLUTE "${dir}")
        continue()
      endif()
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build)
      set(own FALSE)
      foreach(own_dir IN LISTS own_dirs)
        cmake_path(IS_PREFIX own_dir "${dir}" NORMALIZE inside)
        if(inside)
          set(own TRUE)
        endif()
      endforeach()
      if((in_tree OR in_build) AND NOT own)
        message(FATAL_ERROR "${target} (a platform module's) includes from ${dir}, outside platform/")
      endif()
    endforeach()
  endforeach()
endfunction()

# Compiles each of `headers` alone, as the first and only include of a
# source file, against `target`'s usage requirements. With `bare`, without
# the project's forced include, as a host program would compile them.
function(_kyzor_add_header_check target bare)
  if(NOT KYZOR_HEADER_CHECKS OR NOT ARGN)
    return()
  endif()
  set(sources "")
  foreach(header IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${header}" id)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/header_check/${target}/${id}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${file})
  endforeach()
  add_library(${target}_header_check OBJECT ${sources})
  target_link_libraries(${target}_header_check PRIVATE ${target})
  if(bare)
    get_target_property(options ${target}_header_check COMPILE_OPTIONS)
    list(REMOVE_ITEM options -include utility)
    set_target_properties(${target}_header_check PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
endfunction()

# kyzor_add_library(<name> STATIC|SHARED|OBJECT|INTERFACE
#   [SOURCES file...]
#   [INCLUDE_DIRS dir...]  public include roots, relative to the module or
#                          absolute; default: include
#   [SYSTEM]               the roots are system include directories
#   [HEADERS header...]    the library's headers by include name: each is
#                          compiled on its own; with INSTALL, installed
#   [INTERNAL_HEADERS header...]  compiled on their own, never installed
#   [PUBLIC lib...] [PRIVATE lib...]
#   [INSTALL])             installs the library and HEADERS, exported as
#                          kyzor::<name> in the package
# Declares the target kyzor_<name> with the alias kyzor::<name>.
function(kyzor_add_library name type)
  cmake_parse_arguments(ARG "INSTALL;SYSTEM" "" "SOURCES;INCLUDE_DIRS;HEADERS;INTERNAL_HEADERS;PUBLIC;PRIVATE" ${ARGN})
  set(target kyzor_${name})
  kyzor_check_layering(${target} ${ARG_PUBLIC} ${ARG_PRIVATE})
  add_library(${target} ${type} ${ARG_SOURCES})
  add_library(kyzor::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})

  set(usage PUBLIC)
  if(type STREQUAL "INTERFACE")
    set(usage INTERFACE)
  endif()
  if(NOT DEFINED ARG_INCLUDE_DIRS)
    set(ARG_INCLUDE_DIRS include)
  endif()
  set(system "")
  if(ARG_SYSTEM)
    set(system SYSTEM)
  endif()
  set(roots "")
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE root)
    list(APPEND roots ${root})
    target_include_directories(${target} ${system} ${usage} $<BUILD_INTERFACE:${root}>)
  endforeach()
  _kyzor_note_platform_target(${target} LIBRARY)
  target_link_libraries(${target} ${usage} ${ARG_PUBLIC})
  if(ARG_PRIVATE)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE})
  endif()
  _kyzor_add_header_check(${target} "${ARG_INSTALL}" ${ARG_HEADERS} ${ARG_INTERNAL_HEADERS})

  if(ARG_INSTALL)
    if(type STREQUAL "SHARED")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    install(TARGETS ${target} EXPORT ${KYZOR_INSTALL_EXPORT}
      LIBRARY DESTINATION ${KYZOR_INSTALL_BINDIR}
      ARCHIVE DESTINATION ${KYZOR_INSTALL_ARCHIVEDIR}
      INCLUDES DESTINATION ${KYZOR_INSTALL_INCLUDEDIR})
    foreach(header IN LISTS ARG_HEADERS)
      set(found "")
      foreach(root IN LISTS roots)
        if(NOT found AND EXISTS ${root}/${header})
          set(found ${root}/${header})
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "${KYZOR_CURRENT_MODULE}: ${header} is under none of ${target}'s include roots")
      endif()
      cmake_path(GET header PARENT_PATH subdir)
      install(FILES ${found} DESTINATION ${KYZOR_INSTALL_INCLUDEDIR}/${subdir})
    endforeach()
  endif()
endfunction()

# kyzor_add_executable(<name> SOURCES file... [LIBS lib...] [INSTALL])
# Declares the program kyzor_<name>; with INSTALL, installs it to
# KYZOR_INSTALL_PROGRAMDIR, exported as kyzor::<name> in the package.
function(kyzor_add_executable name)
  cmake_parse_arguments(ARG "INSTALL" "" "SOURCES;LIBS" ${ARGN})
  set(target kyzor_${name})
  kyzor_check_layering(${target} ${ARG_LIBS})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(ARG_INSTALL)
    cmake_path(RELATIVE_PATH KYZOR_INSTALL_BINDIR BASE_DIRECTORY ${KYZOR_INSTALL_PROGRAMDIR} OUTPUT_VARIABLE libs)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} INSTALL_RPATH "$ORIGIN/${libs}")
    install(TARGETS ${target} EXPORT ${KYZOR_INSTALL_EXPORT} RUNTIME DESTINATION ${KYZOR_INSTALL_PROGRAMDIR})
  endif()
endfunction()

# kyzor_add_test(<name> SOURCES file... LIBS lib... [LABELS label...] [TIMEOUT seconds]
#   [LONG_TESTS filter])
# A GoogleTest program; each of its tests becomes a CTest test, labelled
# `unit` unless LABELS says otherwise, stopped after TIMEOUT (300 s). The
# tests that the GoogleTest filter LONG_TESTS names (e.g. "*/Full") are
# labelled `long` as well: runs of many seconds, which the default test
# preset leaves out. Nothing without KYZOR_BUILD_TESTS.
#
# A CTest name is the GoogleTest name as it stands (NO_PRETTY_VALUES): a
# parameterised case is named by its suite's name generator, never by its
# printed value, which may hold heap addresses and change from one build to
# the next (tests/cmake checks the names).
function(kyzor_add_test name)
  if(NOT KYZOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;LONG_TESTS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  kyzor_check_layering(${name} ${ARG_LIBS})
  add_executable(${name} ${ARG_SOURCES})
  _kyzor_note_platform_target(${name} TEST)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_LONG_TESTS)
    gtest_discover_tests(${name} TEST_FILTER "-${ARG_LONG_TESTS}" NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    gtest_discover_tests(${name} TEST_FILTER "${ARG_LONG_TESTS}" TEST_LIST ${name}_long_tests NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # Discovery passes a property one value only: the list of labels is set
    # by a script CTest reads after the discovered tests.
    set(labels "${ARG_LABELS};long")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_long_labels.cmake)
    file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[
foreach(test IN LISTS @name@_long_tests)
  set_tests_properties("${test}" PROPERTIES LABELS "@labels@")
endforeach()
]=])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  endif()
endfunction()
