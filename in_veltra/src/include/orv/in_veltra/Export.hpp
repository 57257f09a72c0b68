// Symbol visibility of the exported library. Everything in
// libkyzor_in_veltra.so is hidden except what carries KYZOR_EXPORT: the
// facades, the event records and the version variables.
#pragma once

#define KYZOR_EXPORT __attribute__((visibility("default")))
