# Every dependency comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system log log_setup date_time chrono atomic filesystem)
find_package(Protobuf REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenSSL REQUIRED)
# Shortest round-trip digits of doubles for the JSON writer (header-only).
find_package(dragonbox REQUIRED)
if(KYZOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KYZOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
