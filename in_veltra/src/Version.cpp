/*
 * Holds build details as C strings; the date is fixed when this file is compiled.
 */
#include "orv/in_veltra/Version.hpp"

extern "C" {
char const* const libkyzor_in_veltra_build_date = __DATE__;
char const* const libkyzor_in_veltra_relative_path = "bin/linux-x86_64/libkyzor_in_veltra.so";
char const* const libkyzor_in_veltra_version = KYZOR_VERSION_STRING;
}
