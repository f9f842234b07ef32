// window_text DESKTOP TITLE: prints the text of every window titled TITLE
// on the desktop named DESKTOP (Wine's virtual desktop: its /desktop name),
// then the texts of its controls, one a line, in UTF-8. window_test.sh
// reads the window program's message boxes with it.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring TextOf(HWND Window) {
    // WM_GETTEXT reaches a window of another process too.
    wchar_t Text[4096] = L"";
    DWORD_PTR Length = 0;
    if (!SendMessageTimeoutW(Window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(Text), SMTO_ABORTIFHUNG, 5000,
                             &Length))
        return {};
    return std::wstring(Text, Length < 4096 ? Length : 4095);
}

void PrintLine(const std::wstring& Text) {
    const int Size = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
    std::string Bytes(static_cast<size_t>(Size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Bytes.data(), Size, nullptr, nullptr);
    Bytes += '\n';
    std::fwrite(Bytes.data(), 1, Bytes.size(), stdout);
}

struct TSearch {
    std::wstring Title;
    int Found = 0;
};

BOOL CALLBACK PrintChild(HWND Child, LPARAM) {
    if (const std::wstring Text = TextOf(Child); !Text.empty()) PrintLine(Text);
    return TRUE;
}

BOOL CALLBACK PrintIfTitled(HWND Window, LPARAM Param) {
    auto* Search = reinterpret_cast<TSearch*>(Param);
    if (TextOf(Window) != Search->Title) return TRUE;
    ++Search->Found;
    PrintLine(Search->Title);
    EnumChildWindows(Window, PrintChild, 0);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: window_text DESKTOP TITLE\n", stderr);
        return 2;
    }
    const HDESK Desktop = OpenDesktopW(argv[1], 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (!Desktop) {
        std::fprintf(stderr, "window_text: no desktop of that name (error %lu)\n", GetLastError());
        return 1;
    }
    TSearch Search{argv[2]};
    EnumDesktopWindows(Desktop, PrintIfTitled, reinterpret_cast<LPARAM>(&Search));
    CloseDesktop(Desktop);
    if (Search.Found == 0) {
        std::fputs("window_text: no window of that title\n", stderr);
        return 1;
    }
    return 0;
}
