# Every dependency comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system log log_setup date_time chrono atomic filesystem)
find_package(Protobuf REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenSSL REQUIRED)
# Shortest round-trip digits of doubles for the JSON writer (header-only).
find_package(dragonbox REQUIRED)
# Line editing and history for the demo host's console (libedit-dev).
find_path(LIBEDIT_INCLUDE_DIR editline/readline.h REQUIRED)
find_library(LIBEDIT_LIBRARY edit REQUIRED)
if(NOT TARGET LibEdit::LibEdit)
  add_library(LibEdit::LibEdit UNKNOWN IMPORTED)
  set_target_properties(LibEdit::LibEdit PROPERTIES
    IMPORTED_LOCATION ${LIBEDIT_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LIBEDIT_INCLUDE_DIR})
endif()
if(KYZOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KYZOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
