// A shared library of host functions that forgot its entry point.
#include "kyzor/FunctionLibrary.hpp"

veltra::host::HostCall::Outputs forgotten(veltra::host::HostCall&) { return {}; }
