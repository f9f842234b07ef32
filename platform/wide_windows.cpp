/*
 * Converts text between UTF-8 and UTF-16 and prepares path names for wide Win32 calls. Each
 * conversion calls the system twice, first for the length needed and then to fill a string of that
 * size. Win32Path widens its text first, so bytes that are no UTF-8 raise there, and it asks for
 * the absolute form only when the name is long.
 */
#include "platform/wide_windows.h"

#include <windows.h>

#include <climits>

#include "platform/encoding.h"
#include "platform/errors.h"

namespace platform {

std::wstring Widen(const std::string& Utf8) {
    if (Utf8.empty()) return {};
    // The system takes lengths as int, so a larger size would be cut by the cast below.
    if (Utf8.size() > static_cast<size_t>(INT_MAX)) throw EConvertError("Text too long for the system");
    const int Length = static_cast<int>(Utf8.size());
    const int Needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), Length, nullptr, 0);
    if (Needed <= 0) throw EConvertError("No valid UTF-8: \"" + EscapeForDisplay(Utf8) + "\"");
    std::wstring Wide(static_cast<size_t>(Needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), Length, Wide.data(), Needed);
    return Wide;
}

std::string Narrow(const std::wstring& Utf16) {
    if (Utf16.empty()) return {};
    if (Utf16.size() > static_cast<size_t>(INT_MAX)) throw EConvertError("Text too long for the system");
    const int Length = static_cast<int>(Utf16.size());
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
    const int Needed = WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), Length, nullptr, 0, nullptr, nullptr);
    if (Needed <= 0) throw EConvertError("Text the system gave is no valid UTF-16");
    std::string Utf8(static_cast<size_t>(Needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), Length, Utf8.data(), Needed, nullptr, nullptr);
    return Utf8;
}

std::wstring FullPathName(const std::wstring& Wide) {
    // This call counts the closing NUL and the one that fills the buffer does not: for "C:\a"
    // Needed is 5 and Got is 4. A Got of Needed or more means the path no longer fits, and the
    // result is "".
    const DWORD Needed = GetFullPathNameW(Wide.c_str(), 0, nullptr, nullptr);
    if (Needed == 0) return {};
    std::wstring Full(Needed, L'\0');
    const DWORD Got = GetFullPathNameW(Wide.c_str(), Needed, Full.data(), nullptr);
    if (Got == 0 || Got >= Needed) return {};
    Full.resize(Got);
    return Full;
}

std::wstring Win32Path(const std::string& Path) {
    std::wstring Wide = Widen(Path);
    // Done before the prefix is looked for or added, since the system does not turn '/' into '\'
    // in a "\\?\" path.
    for (wchar_t& C : Wide)
        if (C == L'/') C = L'\\';
    // Short paths go as they are: relative names keep their meaning, and
    // the system's own rules (trailing dots, device names) are the caller's
    // to check. The prefix is only for what MAX_PATH would refuse.
    if (Wide.size() < MAX_PATH - 12 || Wide.rfind(L"\\\\?\\", 0) == 0) return Wide;
    // A prefixed path is taken literally, with no current folder and no "..", so it has to be
    // absolute first. If that fails, the name goes on without the prefix.
    const std::wstring Full = FullPathName(Wide);
    if (Full.empty()) return Wide;
    // A share loses its two leading backslashes: "\\server\share\a" becomes
    // "\\?\UNC\server\share\a".
    if (Full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + Full.substr(2);
    return L"\\\\?\\" + Full;
}

}  // namespace platform
