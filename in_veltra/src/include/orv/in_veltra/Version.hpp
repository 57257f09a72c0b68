// Identification of the loaded library, readable by the host through dlsym
// or by linking: each is a pointer to a constant NUL-terminated string that
// lives as long as the library is loaded.
#pragma once

#include "orv/in_veltra/Export.hpp"

extern "C" {
// Build date as the compiler gives it, such as "Aug 21 2017".
KYZOR_EXPORT extern char const* const libkyzor_in_veltra_build_date;
// The library file's path below the installation root.
KYZOR_EXPORT extern char const* const libkyzor_in_veltra_relative_path;
// Four dot-separated decimal numbers, such as "1.0.0.0".
KYZOR_EXPORT extern char const* const libkyzor_in_veltra_version;
}
