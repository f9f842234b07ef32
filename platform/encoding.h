// Text is UTF-8 in std::string throughout. These convert between text and
// the bytes an encoding stores.
#pragma once

#include <string>

#include "platform/stream.h"

namespace platform {

// UTF-8: the bytes are the text, byte for byte (invalid sequences too: a
// caller that must hand out valid text checks with IsValidUtf8 first).
std::string Utf8BytesToString(const TBytes& Bytes);
TBytes StringToUtf8Bytes(const std::string& Text);
// Whether Bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool IsValidUtf8(const TBytes& Bytes);

// IBM code page 437, the ZIP format's encoding for names without flag bit 11.
std::string Cp437BytesToString(const TBytes& Bytes);
// Characters that code page 437 lacks become '?'.
TBytes StringToCp437Bytes(const std::string& Text);

// Text from an archive (a name, a comment, a message that quotes one) made
// safe to print on one line of a terminal: a newline in a name would start
// a false line, an escape sequence would command the terminal. Control
// characters become \n, \r, \t or \xNN (C0 and DEL) and \u0080-\u009f (C1,
// so that they never read like a raw byte), bytes that are no valid UTF-8
// become \xNN, and a backslash becomes \\ so that the escapes stay
// unambiguous, except on Windows, where it separates folders and paths are
// shown as Windows spells them ("C:\new\p.orpf" stays as it is). All
// other text stays as it is.
std::string EscapeForDisplay(const std::string& Text);

}  // namespace platform
