# Sanitizer builds, chosen with -DKYZOR_SANITIZE=asan-ubsan or tsan (see
# CMakePresets.json). KYZOR_SANITIZER_FLAGS holds the flags, for programs
# built outside the project against its installed tree.
set(KYZOR_SANITIZER_FLAGS "")
if(KYZOR_SANITIZE STREQUAL "asan-ubsan")
  set(KYZOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KYZOR_SANITIZE STREQUAL "tsan")
  set(KYZOR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KYZOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KYZOR_SANITIZE must be empty, asan-ubsan or tsan, not '${KYZOR_SANITIZE}'")
endif()
if(KYZOR_SANITIZER_FLAGS)
  add_compile_options(${KYZOR_SANITIZER_FLAGS})
  add_link_options(${KYZOR_SANITIZER_FLAGS})
endif()
