// Symbol visibility of the exported library. Everything in
// libkyzor_in_veltra.so is hidden except what carries KYZOR_EXPORT: the
// facades, the event records and the version variables (the linker script
// in_veltra/exports.map keeps the rest local).
#pragma once

#define KYZOR_EXPORT __attribute__((visibility("default")))
