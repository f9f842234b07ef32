// Text is UTF-8 inside the program and UTF-16 at every Win32 call; for the
// *_windows.cpp files only.
#pragma once

#include <string>

namespace platform {

// UTF-8 to UTF-16; EConvertError for bytes that are no valid UTF-8 (a name
// that cannot be spelled in UTF-16 must not reach the system as another).
std::wstring Widen(const std::string& Utf8);
// UTF-16 to UTF-8; an unpaired surrogate (Windows allows them in names)
// becomes U+FFFD.
std::string Narrow(const std::wstring& Utf16);

// Path for a Win32 call taking a wide name: '/' becomes '\', and a path
// too long for MAX_PATH is made absolute and given the "\\?\" prefix
// ("\\?\UNC\" for a share), which lifts the limit to 32767 characters.
// "" stays "" (the caller decides what an empty name means).
std::wstring Win32Path(const std::string& Path);
// The absolute form of a wide name (GetFullPathNameW); "" when the system
// gives none.
std::wstring FullPathName(const std::wstring& Wide);

}  // namespace platform
