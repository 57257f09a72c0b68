// How the demo host writes text that may hold a client's bytes (component
// and function names, reasons, host errors, the values of char arrays) to
// the person's terminal: as text only, never as bytes the terminal acts on.
// Every control byte (C0, DEL), every C1 control and every byte that is not
// part of valid UTF-8 is written escaped, so that no client can move the
// cursor, retitle or garble the terminal. The printer passes all it writes
// through printable(..., Newlines::kept); the journal escapes the fields
// whose newlines are not its own.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kyzor::demo {

// Whether '\n' ends a line of the text (kept) or is a byte of it (escaped).
enum class Newlines { escaped, kept };

// `text` with C0 controls and DEL as "\xNN" (two upper-case hex digits; a
// kept '\n' as it stands), C1 controls (U+0080 to U+009F) as "\u00NN", and
// each byte of an invalid UTF-8 sequence (a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a sequence cut
// short) as "\xNN". Every other character, non-ASCII ones included, stays.
std::string printable(std::string_view text, Newlines newlines = Newlines::escaped);

}  // namespace kyzor::demo
