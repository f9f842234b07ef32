// The system's sections of a bug report on Windows: threads through a
// Toolhelp snapshot, registers from the CONTEXT of a structured exception,
// the stack resolved through dbghelp (from the program's own symbols: the
// programs are not stripped), modules, processes and the machine. Also the
// throw hook and the unhandled-exception filter.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/wide_windows.h"
#include "tool/gui/bug_report.h"
#include "tool/gui/bug_report_system.h"

namespace bugreport {

namespace {

// Depth limit for both ways of collecting a stack, FramesFrom and FramesOfContext, so even runaway
// recursion gives a list of bounded length.
constexpr size_t MaxFrames = 64;
// The three limits below and here bound each listing. Entry 2001 is replaced by the line "(more
// not listed)" and ends the loop.
constexpr size_t MaxProcesses = 2000;
constexpr size_t MaxThreads = 2000;
constexpr size_t MaxModules = 2000;

// Off until EnableThrowTracing sets it; until then the throw hook passes every throw straight on.
// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> GTracing{false};

using sys::Hex;

// dbghelp is not thread-safe: one lock for all its calls.
std::mutex& DbgHelpLock() {
    // A function-local static is constructed on first use, so the lock also works for code that
    // runs before this file's globals are initialized. It is not recursive: FramesOfContext,
    // ThreadsSection and StackSection take it themselves and must not be called with it held,
    // while InitSymbols, CoffFunctionAt and DescribeAddress expect the caller to hold it.
    static std::mutex Lock;
    return Lock;
}

// Loads the symbols of every module once, under DbgHelpLock.
void InitSymbols() {
    // A plain bool is enough because the callers hold DbgHelpLock. It is set before the attempt,
    // so a failed initialization is not repeated by later calls.
    static bool Done = false;
    if (Done) return;
    Done = true;
    // The options go in before SymInitializeW, whose last argument TRUE enumerates the modules
    // already loaded. With deferred loads a module's symbols are read only when an address in it
    // is first looked up; the last two options keep dbghelp from opening dialogs in a program that
    // is crashing.
    SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    SymInitializeW(GetCurrentProcess(), nullptr, TRUE);
}

// Turns a GetLastError code into text for an exception message. A code the system has no text for
// becomes "system error N", and the line break that system messages end with is cut off so that
// the text can stand within a sentence.
std::string SystemMessage(DWORD Error) {
    wchar_t* Text = nullptr;
    // With ALLOCATE_BUFFER the function takes the address of the pointer, hence the cast, and the
    // buffer must go back through LocalFree. IGNORE_INSERTS is needed because no arguments are
    // passed for placeholders such as %1 in the message.
    const DWORD N = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::wstring W = N && Text ? std::wstring(Text, N) : L"system error " + std::to_wstring(Error);
    if (Text) LocalFree(Text);
    while (!W.empty() && (W.back() == L'\n' || W.back() == L'\r' || W.back() == L' ')) W.pop_back();
    return platform::Narrow(W);
}

// Closes a Toolhelp snapshot or any other handle.
struct THandle {
    // Owned: closed once, in the destructor. Both null and INVALID_HANDLE_VALUE count as no
    // handle, because OpenThread fails with the first, CreateFileW and CreateToolhelp32Snapshot
    // with the second.
    HANDLE H;
    explicit THandle(HANDLE Handle) : H(Handle) {}
    ~THandle() {
        if (H && H != INVALID_HANDLE_VALUE) CloseHandle(H);
    }
    // A copy would close the same handle twice, the second time perhaps one the system has since
    // given to something else.
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const { return H && H != INVALID_HANDLE_VALUE; }
};

}  // namespace

// Return addresses as the system's unwinder gives them, each moved back
// into its call instruction so that a call at a function's very end (a
// throw) resolves to that function; innermost first, starting at the frame
// that returns to Caller.
std::vector<void*> sys::FramesFrom(void* Caller, size_t Skip) {
    // Eight entries more than are kept, as room for the reporter's own frames that are cut off
    // from the front below.
    void* Raw[MaxFrames + 8];
    const USHORT N = RtlCaptureStackBackTrace(0, static_cast<DWORD>(std::size(Raw)), Raw, nullptr);
    std::vector<void*> Frames;
    Frames.reserve(N);
    // A return address points just past its call. One byte back lies inside the call: 0x1005 is
    // kept as 0x1004, which still belongs to the calling function even when 0x1005 starts the next
    // one.
    for (USHORT I = 0; I < N; ++I) Frames.push_back(static_cast<char*>(Raw[I]) - 1);
    const auto Target = reinterpret_cast<uintptr_t>(Caller);
    // The frames are already moved back by one, so the comparison adds it again: a Caller of
    // 0x1005 matches the frame kept as 0x1004.
    auto It = std::find_if(Frames.begin(), Frames.end(),
                           [&](void* A) { return reinterpret_cast<uintptr_t>(A) + 1 == Target; });
    // When Caller is not on the captured stack, everything is kept: a stack with some reporter
    // frames in front is of more use than an empty one.
    if (It == Frames.end()) It = Frames.begin();
    Frames.erase(Frames.begin(), It);
    // Skip counts from Caller's frame, so it is applied after the cut above. The minimum keeps the
    // range valid when fewer frames are left than are to be skipped.
    Frames.erase(Frames.begin(), Frames.begin() + std::min(Skip, Frames.size()));
    if (Frames.size() > MaxFrames) Frames.resize(MaxFrames);
    return Frames;
}

namespace {

// The stack of a structured exception, walked from its CONTEXT: the faulting
// instruction first, then the return addresses moved into their calls.
std::vector<void*> FramesOfContext(const CONTEXT& Context) {
    std::vector<void*> Frames;
#if defined(__x86_64__)
    // Held to the end of this function and released on return, so the caller can go on to
    // StackSection, which takes the same lock.
    std::lock_guard<std::mutex> Lock(DbgHelpLock());
    InitSymbols();
    CONTEXT Ctx = Context;  // StackWalk64 changes it
    STACKFRAME64 Frame{};
    // The walk starts from the three registers of the exception, not from the current ones, which
    // belong to the filter that is running now.
    Frame.AddrPC.Offset = Ctx.Rip;
    Frame.AddrPC.Mode = AddrModeFlat;
    Frame.AddrFrame.Offset = Ctx.Rbp;
    Frame.AddrFrame.Mode = AddrModeFlat;
    Frame.AddrStack.Offset = Ctx.Rsp;
    Frame.AddrStack.Mode = AddrModeFlat;
    while (Frames.size() < MaxFrames &&
           StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &Frame, &Ctx, nullptr,
                       SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
        if (Frame.AddrPC.Offset == 0) break;
        // The first entry is the faulting instruction itself and stays exact; the later ones are
        // return addresses and go back one byte into their calls.
        Frames.push_back(reinterpret_cast<void*>(Frame.AddrPC.Offset - (Frames.empty() ? 0 : 1)));
    }
    // If the walk yields nothing, for example after a jump to a bad address, the report still has
    // the place of the fault.
    if (Frames.empty()) Frames.push_back(reinterpret_cast<void*>(Context.Rip));
#else
    (void)Context;
#endif
    return Frames;
}

// The path of the program or library that contains Address, or "" when it lies in no loaded
// module.
std::string ModuleOf(const void* Address) {
    HMODULE Module = nullptr;
    // FROM_ADDRESS makes the second argument an address instead of a name. UNCHANGED_REFCOUNT
    // means that no reference is taken, so there is nothing to release with FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(Address), &Module))
        return "";
    wchar_t Path[MAX_PATH * 2];
    const DWORD N = GetModuleFileNameW(Module, Path, static_cast<DWORD>(std::size(Path)));
    return N ? platform::Narrow(std::wstring(Path, N)) : "";
}

// The functions of a module's COFF symbol table (which mingw's linker
// keeps in a program that is not stripped), sorted by address. dbghelp
// reads PDB files and, under Wine, DWARF, but neither reads this table
// where GCC's programs keep their names.
struct TCoffSymbols {
    // Start addresses as loaded in this process, not offsets in the module. Sizes are not kept, so
    // a lookup can only find the nearest start at or below an address.
    std::vector<std::pair<uintptr_t, std::string>> Functions;  // address, name
};

// Written as a number since the records are packed: they follow each other every 18 bytes, with no
// padding between them.
constexpr size_t CoffSymbolSize = 18;  // IMAGE_SYMBOL: name 8, value 4, section 2, type 2, class 1, aux count 1
// Bounds on what a damaged header can make the loader allocate: 4194304 symbols of 18 bytes are 72
// MiB, and the names may take 64 MiB.
constexpr size_t MaxCoffSymbols = 4 << 20;
constexpr size_t MaxCoffStrings = 64 << 20;

// Reads exactly Size bytes at Offset or returns false; reaching the end of the file early counts
// as failure. Buffer may be partly filled then.
bool ReadAt(HANDLE F, uint64_t Offset, void* Buffer, size_t Size) {
    char* P = static_cast<char*>(Buffer);
    while (Size > 0) {
        // On a handle opened without FILE_FLAG_OVERLAPPED this structure only carries the
        // position, so no separate seek is needed. The 64-bit offset is split in two: 0x100000010
        // gives Offset 0x10 and OffsetHigh 1.
        OVERLAPPED O{};
        O.Offset = static_cast<DWORD>(Offset);
        O.OffsetHigh = static_cast<DWORD>(Offset >> 32);
        DWORD Got = 0;
        // ReadFile takes a 32-bit count, so large tables are read in pieces of at most 16 MiB.
        const DWORD Want = static_cast<DWORD>(std::min<size_t>(Size, 1 << 24));
        if (!ReadFile(F, P, Want, &Got, &O) || Got == 0) return false;
        P += Got;
        Offset += Got;
        Size -= Got;
    }
    return true;
}

// Finds the table through the headers of the loaded image but reads it from the module's file,
// since the symbol table is not mapped into memory with the sections. Any check that fails returns
// an empty result, which callers treat as a module without names.
TCoffSymbols LoadCoffSymbols(HMODULE Module) {
    TCoffSymbols Result;
    const auto Base = reinterpret_cast<const uint8_t*>(Module);
    const auto* Dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base);
    if (Dos->e_magic != IMAGE_DOS_SIGNATURE) return Result;
    const auto* Nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + Dos->e_lfanew);
    if (Nt->Signature != IMAGE_NT_SIGNATURE) return Result;
    const IMAGE_FILE_HEADER& Header = Nt->FileHeader;
    if (Header.PointerToSymbolTable == 0 || Header.NumberOfSymbols == 0 || Header.NumberOfSymbols > MaxCoffSymbols)
        return Result;
    const IMAGE_SECTION_HEADER* Sections = IMAGE_FIRST_SECTION(Nt);
    wchar_t Path[MAX_PATH * 2];
    const DWORD PathLength = GetModuleFileNameW(Module, Path, static_cast<DWORD>(std::size(Path)));
    // A length equal to the buffer size means the path was cut off, and a shortened path could
    // name another file.
    if (PathLength == 0 || PathLength >= std::size(Path)) return Result;
    THandle F(CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER FileSize{};
    if (!F.Valid() || !GetFileSizeEx(F.H, &FileSize)) return Result;
    // Computed in 64 bits: both header fields have 32, and their product and sum could wrap in
    // that size. The string table follows the symbols directly.
    const uint64_t TableSize = uint64_t{Header.NumberOfSymbols} * CoffSymbolSize;
    const uint64_t StringsAt = uint64_t{Header.PointerToSymbolTable} + TableSize;
    // Checked before the table is allocated, so the allocation can never exceed the size of the
    // file. The 4 is the length field that opens the string table.
    if (StringsAt + 4 > static_cast<uint64_t>(FileSize.QuadPart)) return Result;
    std::vector<uint8_t> Table(static_cast<size_t>(TableSize));
    uint32_t StringsSize = 0;
    // The length field counts its own four bytes, so a value below 4 is invalid.
    if (!ReadAt(F.H, Header.PointerToSymbolTable, Table.data(), Table.size()) ||
        !ReadAt(F.H, StringsAt, &StringsSize, 4) || StringsSize < 4 || StringsSize > MaxCoffStrings ||
        StringsAt + StringsSize > static_cast<uint64_t>(FileSize.QuadPart))
        return Result;
    // Read again from its start, length field included, because the symbols give their name
    // offsets from there; they can then be used as indexes unchanged.
    std::string Strings(StringsSize, '\0');
    if (!ReadAt(F.H, StringsAt, Strings.data(), Strings.size())) return Result;
    for (size_t I = 0; I < Header.NumberOfSymbols; ++I) {
        const uint8_t* Sym = Table.data() + I * CoffSymbolSize;
        uint32_t Value = 0;
        int16_t Section = 0;
        uint16_t Type = 0;
        // Copied with memcpy because a record at a multiple of 18 bytes is often not aligned for
        // its 4-byte value.
        std::memcpy(&Value, Sym + 8, 4);
        std::memcpy(&Section, Sym + 12, 2);
        std::memcpy(&Type, Sym + 14, 2);
        const uint8_t Class = Sym[16];
        const uint8_t AuxCount = Sym[17];
        // The derived type sits above the low four bits: a Type of 0x20 gives 2, a function.
        // Variables, section names and file records are left out, so that an address never
        // resolves to one of them.
        const bool Function = (Type >> 4) == IMAGE_SYM_DTYPE_FUNCTION &&
                              (Class == IMAGE_SYM_CLASS_EXTERNAL || Class == IMAGE_SYM_CLASS_STATIC);
        // Section numbers count from 1; zero and negative ones mark undefined, absolute and debug
        // symbols, which have no address in the image.
        if (Function && Section > 0 && Section <= Header.NumberOfSections) {
            std::string Name;
            uint32_t Zeros = 0, Offset = 0;
            std::memcpy(&Zeros, Sym, 4);
            std::memcpy(&Offset, Sym + 4, 4);
            // A name of up to eight bytes stands in the record itself. For a longer one the first
            // four bytes are zero and the next four give its offset in the string table.
            if (Zeros == 0) {
                // Offsets below 4 would point into the length field. A last name without a
                // terminator still ends at the one std::string keeps after its data.
                if (Offset >= 4 && Offset < Strings.size()) Name = Strings.c_str() + Offset;
            } else {
                // A name of exactly eight characters has no terminator, so its length must be
                // limited here.
                Name.assign(reinterpret_cast<const char*>(Sym), strnlen(reinterpret_cast<const char*>(Sym), 8));
            }
            // Value is relative to its section: with the module at 0x140000000, a section at
            // 0x1000 and a Value of 0x250 the function starts at 0x140001250. Using the actual
            // load address accounts for relocation.
            const uintptr_t Address =
                reinterpret_cast<uintptr_t>(Base) + Sections[Section - 1].VirtualAddress + uintptr_t{Value};
            if (!Name.empty()) Result.Functions.emplace_back(Address, std::move(Name));
        }
        // Auxiliary records take up whole places in the table and would be misread as symbols.
        // Record 10 with two of them makes I 12, and the loop's own step goes on to 13.
        I += AuxCount;
    }
    // CoffFunctionAt searches by bisection and depends on this order.
    std::sort(Result.Functions.begin(), Result.Functions.end());
    return Result;
}

// The function of the module's symbol table that holds Address, under
// DbgHelpLock; "" when there is none.
std::string CoffFunctionAt(const void* Address) {
    HMODULE Module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(Address), &Module))
        return "";
    // One entry per module, kept for the life of the process, as reading a table is too slow to
    // repeat for each frame. Modules without a usable table are kept too, with no functions, so
    // their files are not tried again. DbgHelpLock guards the list.
    static std::vector<std::pair<HMODULE, TCoffSymbols>> Loaded;
    auto It = std::find_if(Loaded.begin(), Loaded.end(), [&](const auto& L) { return L.first == Module; });
    if (It == Loaded.end()) {
        Loaded.emplace_back(Module, LoadCoffSymbols(Module));
        // The insertion may have moved the vector's storage, so the iterator found before it is no
        // longer valid.
        It = Loaded.end() - 1;
    }
    const auto& F = It->second.Functions;
    const auto A = reinterpret_cast<uintptr_t>(Address);
    // Finds the first function that starts after A; the one before it is the answer. With starts
    // at 0x1000 and 0x1400, 0x13ff belongs to the first, 0x1400 to the second, and 0x0fff to none.
    // An address past the end of the last function still gives that function.
    auto Next = std::upper_bound(F.begin(), F.end(), A, [](uintptr_t V, const auto& E) { return V < E.first; });
    return Next == F.begin() ? "" : std::prev(Next)->second;
}

// GCC's names come mangled from the symbol tables: demangled here. Symbol
// tables of PE files may keep a leading underscore or not.
std::string Readable(const std::string& Name) {
    // "__ZN3FooEv" loses one underscore and becomes "_ZN3FooEv", the form the demangler takes.
    // Names without the _Z prefix, such as those of C functions, are returned unchanged.
    const std::string Mangled = Name.rfind("__Z", 0) == 0 ? Name.substr(1) : Name;
    return Mangled.rfind("_Z", 0) == 0 ? sys::Demangle(Mangled.c_str()) : Name;
}

// "function at file:line (module)" for one address, under DbgHelpLock:
// from dbghelp where it knows the address, else from the module's own
// symbol table (without a line).
std::string DescribeAddress(const void* Address) {
    const auto A = static_cast<DWORD64>(reinterpret_cast<uintptr_t>(Address));
    // SYMBOL_INFO ends in a name of variable length, so the buffer holds the structure and 1024
    // characters after it, aligned for the structure.
    alignas(SYMBOL_INFO) char Buf[sizeof(SYMBOL_INFO) + 1024];
    auto* Sym = reinterpret_cast<SYMBOL_INFO*>(Buf);
    // Both sizes must be set before the call: dbghelp uses them to tell the structure's version
    // and how much of the name fits.
    Sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    Sym->MaxNameLen = 1024;
    DWORD64 Displacement = 0;
    std::string Name;
    if (SymFromAddr(GetCurrentProcess(), A, &Displacement, Sym) && Sym->NameLen > 0)
        Name.assign(Sym->Name, std::min<ULONG>(Sym->NameLen, Sym->MaxNameLen - 1));
    if (Name.empty()) Name = CoffFunctionAt(Address);
    std::string S = " in " + (Name.empty() ? std::string("??") : Readable(Name));
    IMAGEHLP_LINE64 Line{};
    Line.SizeOfStruct = sizeof Line;
    DWORD LineDisplacement = 0;
    if (SymGetLineFromAddr64(GetCurrentProcess(), A, &LineDisplacement, &Line) && Line.FileName)
        S += std::string(" at ") + Line.FileName + ":" + std::to_string(Line.LineNumber);
    const std::string Module = ModuleOf(Address);
    if (!Module.empty()) S += " (" + Module + ")";
    return S;
}

// The constant's own name for a known code, or nullptr, for which the exception filter writes the
// number instead.
const char* ExceptionName(DWORD Code) {
    switch (Code) {
// The # operator takes the argument as written, so the text is the EXCEPTION_ name even though
// these constants are macros themselves.
#define ORPF_CODE(C) \
    case C:          \
        return #C;
        ORPF_CODE(EXCEPTION_ACCESS_VIOLATION)
        ORPF_CODE(EXCEPTION_ARRAY_BOUNDS_EXCEEDED)
        ORPF_CODE(EXCEPTION_DATATYPE_MISALIGNMENT)
        ORPF_CODE(EXCEPTION_FLT_DENORMAL_OPERAND)
        ORPF_CODE(EXCEPTION_FLT_DIVIDE_BY_ZERO)
        ORPF_CODE(EXCEPTION_FLT_INEXACT_RESULT)
        ORPF_CODE(EXCEPTION_FLT_INVALID_OPERATION)
        ORPF_CODE(EXCEPTION_FLT_OVERFLOW)
        ORPF_CODE(EXCEPTION_FLT_STACK_CHECK)
        ORPF_CODE(EXCEPTION_FLT_UNDERFLOW)
        ORPF_CODE(EXCEPTION_ILLEGAL_INSTRUCTION)
        ORPF_CODE(EXCEPTION_IN_PAGE_ERROR)
        ORPF_CODE(EXCEPTION_INT_DIVIDE_BY_ZERO)
        ORPF_CODE(EXCEPTION_INT_OVERFLOW)
        ORPF_CODE(EXCEPTION_INVALID_DISPOSITION)
        ORPF_CODE(EXCEPTION_NONCONTINUABLE_EXCEPTION)
        ORPF_CODE(EXCEPTION_PRIV_INSTRUCTION)
        ORPF_CODE(EXCEPTION_STACK_OVERFLOW)
        ORPF_CODE(EXCEPTION_BREAKPOINT)
        ORPF_CODE(EXCEPTION_GUARD_PAGE)
        ORPF_CODE(EXCEPTION_INVALID_HANDLE)
#undef ORPF_CODE
    default:
        return nullptr;
    }
}

}  // namespace

// ---- what bug_report.cpp needs of the system ----

namespace sys {

const char PathSeparator = '\\';

std::string LocalTimeText() {
    SYSTEMTIME T{};
    GetLocalTime(&T);
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%04u-%02u-%02u %02u:%02u:%02u", T.wYear, T.wMonth, T.wDay, T.wHour, T.wMinute,
                  T.wSecond);
    return Buf;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// A file of exactly Limit bytes is still read. The size is checked before anything is allocated.
std::string ReadFileUpTo(const std::string& Path, size_t Limit) {
    // Sharing everything lets a file be read while it is still open for writing elsewhere, as a
    // log usually is.
    THandle F(CreateFileW(platform::Win32Path(Path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER Size{};
    if (!F.Valid() || !GetFileSizeEx(F.H, &Size) || Size.QuadPart < 0 || static_cast<uint64_t>(Size.QuadPart) > Limit)
        return "";
    std::string S(static_cast<size_t>(Size.QuadPart), '\0');
    size_t Done = 0;
    while (Done < S.size()) {
        DWORD Got = 0;
        const DWORD Want = static_cast<DWORD>(std::min<size_t>(S.size() - Done, 1 << 20));
        if (!ReadFile(F.H, S.data() + Done, Want, &Got, nullptr) || Got == 0) break;
        Done += Got;
    }
    // If the file shrank or a read failed on the way, the bytes read so far are returned without
    // the zeros that would pad them.
    S.resize(Done);
    return S;
}

void WriteWholeFile(const std::string& Path, const std::string& Text) {
    // In the same folder as the target, so that the final move is a rename within one volume and
    // not a copy.
    const std::string Temp = Path + ".tmp";
    const std::wstring WTemp = platform::Win32Path(Temp);
    HANDLE F = CreateFileW(WTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (F == INVALID_HANDLE_VALUE)
        throw std::runtime_error("Cannot create file \"" + Temp + "\". " + SystemMessage(GetLastError()));
    size_t Done = 0;
    bool Ok = true;
    while (Ok && Done < Text.size()) {
        DWORD Put = 0;
        const DWORD Want = static_cast<DWORD>(std::min<size_t>(Text.size() - Done, 1 << 20));
        // A write that succeeds with no bytes counts as failure; otherwise the loop would never
        // end.
        Ok = WriteFile(F, Text.data() + Done, Want, &Put, nullptr) && Put > 0;
        Done += Put;
    }
    // CloseHandle comes first so that it runs even when writing failed: the file was opened
    // without sharing and cannot be deleted while the handle is open.
    if (!CloseHandle(F) || !Ok) {
        DeleteFileW(WTemp.c_str());
        throw std::runtime_error("Cannot write file \"" + Temp + "\".");
    }
    if (!MoveFileExW(WTemp.c_str(), platform::Win32Path(Path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved before DeleteFileW, which can overwrite the thread's last error.
        const DWORD Err = GetLastError();
        DeleteFileW(WTemp.c_str());
        throw std::runtime_error("Cannot replace file \"" + Path + "\". " + SystemMessage(Err));
    }
}

// "C:\a\b" tries "C:", "C:\a" and "C:\a\b" in turn, parents first. Results are not checked: a
// folder that could not be made shows itself when WriteWholeFile fails to create its file there.
void MakeFolders(const std::string& Folder) {
    // Each prefix up to a separator; those that exist (the drive) fail harmlessly.
    for (size_t P = 1; P <= Folder.size(); ++P)
        if (P == Folder.size() || Folder[P] == '\\' || Folder[P] == '/')
            CreateDirectoryW(platform::Win32Path(Folder.substr(0, P)).c_str(), nullptr);
}

}  // namespace sys

// ---- throws ----

long CurrentThreadId() { return static_cast<long>(GetCurrentThreadId()); }

// Call it early: throws made before are not recorded. There is no counterpart that turns it off.
void EnableThrowTracing() { GTracing.store(true, std::memory_order_relaxed); }

// ---- the sections ----

std::string ThreadsSection(long CrashedThread) {
    std::ostringstream S;
    S << "--- threads ---\n";
    // A thread snapshot covers the whole system whatever process is given, so the loop picks out
    // the threads of this one. Only those count towards MaxThreads.
    THandle Snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 T{};
    // Toolhelp refuses a structure whose size is not set; the other listings do the same.
    T.dwSize = sizeof T;
    const DWORD Self = GetCurrentProcessId();
    size_t Count = 0;
    for (bool More = Snap.Valid() && Thread32First(Snap.H, &T); More; More = Thread32Next(Snap.H, &T)) {
        if (T.th32OwnerProcessID != Self) continue;
        if (++Count > MaxThreads) {
            S << "(more not listed)\n";
            break;
        }
        S << T.th32ThreadID << "  priority " << T.tpBasePri;
        if (static_cast<long>(T.th32ThreadID) == CrashedThread) {
            S << "  <- raised the exception";
        } else if (T.th32ThreadID != GetCurrentThreadId()) {
            // Where the other thread is: stopped only for as long as reading
            // its registers takes, so that no lock it holds is waited for.
            THandle Th(OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                  T.th32ThreadID));
            CONTEXT Ctx{};
            // The control registers are enough, as only the instruction pointer is used.
            Ctx.ContextFlags = CONTEXT_CONTROL;
            bool Got = false;
            if (Th.Valid() && SuspendThread(Th.H) != static_cast<DWORD>(-1)) {
                // Nothing between suspending and resuming may allocate or lock: the stopped thread
                // might be holding the heap's lock, and this one would then wait forever.
                Got = GetThreadContext(Th.H, &Ctx);
                ResumeThread(Th.H);
            }
#if defined(__x86_64__)
            if (Got) {
                // Taken only after the thread runs again, since it could have been stopped while
                // holding this very lock.
                std::lock_guard<std::mutex> Lock(DbgHelpLock());
                InitSymbols();
                S << "  at " << Hex(Ctx.Rip) << DescribeAddress(reinterpret_cast<void*>(Ctx.Rip));
            }
#else
            (void)Got;
#endif
        }
        S << "\n";
    }
    return S.str();
}

// SignalContext is the CONTEXT that the exception filter passes on, or null for an exception
// thrown in C++, for which no registers were saved.
std::string RegistersSection(const void* SignalContext) {
    std::ostringstream S;
    S << "--- registers ---\n";
    if (!SignalContext) {
        S << "none: the exception was raised by the program, not by the processor\n";
        return S.str();
    }
    const auto* Ctx = static_cast<const CONTEXT*>(SignalContext);
#if defined(__x86_64__)
    const struct {
        const char* Name;
        DWORD64 Value;
    } Regs[] = {{"RIP", Ctx->Rip}, {"RSP", Ctx->Rsp}, {"RBP", Ctx->Rbp}, {"RAX", Ctx->Rax}, {"RBX", Ctx->Rbx},
                {"RCX", Ctx->Rcx}, {"RDX", Ctx->Rdx}, {"RSI", Ctx->Rsi}, {"RDI", Ctx->Rdi}, {"R8", Ctx->R8},
                {"R9", Ctx->R9},   {"R10", Ctx->R10}, {"R11", Ctx->R11}, {"R12", Ctx->R12}, {"R13", Ctx->R13},
                {"R14", Ctx->R14}, {"R15", Ctx->R15}, {"EFL", Ctx->EFlags}};
    for (const auto& R : Regs) S << R.Name << " = " << Hex(static_cast<uintptr_t>(R.Value)) << "\n";
#else
    (void)Ctx;
    S << "not recorded for this processor\n";
#endif
    return S.str();
}

// Expects addresses already moved into their calls, as FramesFrom and FramesOfContext return them,
// and prints them as they are. An address in the list is therefore one byte below the real return
// address, except for a faulting instruction.
std::string StackSection(const std::vector<void*>& Frames) {
    std::ostringstream S;
    S << "--- stack of the raising thread ---\n";
    if (Frames.empty()) {
        S << "not recorded\n";
        return S.str();
    }
    // Held for the whole list, because DescribeAddress needs it for each frame.
    std::lock_guard<std::mutex> Lock(DbgHelpLock());
    InitSymbols();
    // Modules loaded since the symbols were first loaded.
    SymRefreshModuleList(GetCurrentProcess());
    for (size_t I = 0; I < Frames.size(); ++I)
        S << "#" << I << " " << Hex(reinterpret_cast<uintptr_t>(Frames[I])) << DescribeAddress(Frames[I]) << "\n";
    return S.str();
}

std::string ModulesSection() {
    std::ostringstream S;
    S << "--- modules ---\n";
    // Process 0 stands for the calling process here.
    THandle Snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    MODULEENTRY32W M{};
    M.dwSize = sizeof M;
    size_t Count = 0;
    for (bool More = Snap.Valid() && Module32FirstW(Snap.H, &M); More; More = Module32NextW(Snap.H, &M)) {
        if (++Count > MaxModules) {
            S << "(more not listed)\n";
            break;
        }
        const auto Lo = reinterpret_cast<uintptr_t>(M.modBaseAddr);
        // The end is exclusive: a base of 0x140000000 and a size of 0x5000 print as a range up to
        // 0x140005000. An address of the stack section can be placed in its module by these
        // ranges.
        S << Hex(Lo) << "-" << Hex(Lo + M.modBaseSize) << "  " << platform::Narrow(M.szExePath) << "\n";
    }
    return S.str();
}

std::string ProcessesSection() {
    std::ostringstream S;
    S << "--- processes ---\n";
    THandle Snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W P{};
    P.dwSize = sizeof P;
    size_t Count = 0;
    for (bool More = Snap.Valid() && Process32FirstW(Snap.H, &P); More; More = Process32NextW(Snap.H, &P)) {
        if (++Count > MaxProcesses) {
            S << "(more not listed)\n";
            break;
        }
        // The name only: a command line may carry passwords or tokens.
        S << P.th32ProcessID << "  " << platform::Narrow(P.szExeFile) << "\n";
    }
    return S.str();
}

std::string HardwareSection() {
    std::ostringstream S;
    S << "--- hardware ---\n";
    wchar_t Model[256] = L"";
    // In bytes, not characters, as the registry call expects.
    DWORD ModelSize = sizeof Model;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString",
                     RRF_RT_REG_SZ, nullptr, Model, &ModelSize) != ERROR_SUCCESS)
        Model[0] = 0;
    std::string Name = platform::Narrow(Model);
    while (!Name.empty() && Name.back() == ' ') Name.pop_back();
    S << "processor: " << (Name.empty() ? "unknown" : Name) << "\n";
    SYSTEM_INFO Info{};
    // The native variant gives the real processor even when a 32-bit program runs on a 64-bit
    // system.
    GetNativeSystemInfo(&Info);
    S << "logical processors: " << Info.dwNumberOfProcessors << "\n";
    const char* Arch = Info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
                       : Info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                       : Info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                      : "other";
    S << "processor architecture: " << Arch << "\n";
    MEMORYSTATUSEX Mem{};
    Mem.dwLength = sizeof Mem;
    // The sizes come in bytes and are printed in units of 1024, so 8589934592 becomes 8388608 kB.
    // The page file values are the limit of memory that can be committed, physical memory
    // included.
    if (GlobalMemoryStatusEx(&Mem)) {
        constexpr DWORDLONG KiB = 1024;
        S << "memory total: " << Mem.ullTotalPhys / KiB << " kB\n"
          << "memory available: " << Mem.ullAvailPhys / KiB << " kB\n"
          << "memory committable: " << Mem.ullTotalPageFile / KiB << " kB, free " << Mem.ullAvailPageFile / KiB
          << " kB\n";
    }
    // GetVersionEx lies to programs without a manifest; the kernel's own
    // call does not.
    const HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
    using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    using TWineGetVersion = const char*(CDECL*)();
    const auto RtlGetVersion =
        Ntdll ? reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(Ntdll, "RtlGetVersion")))
              : nullptr;
    OSVERSIONINFOW V{};
    V.dwOSVersionInfoSize = sizeof V;
    // Zero is the success status of the kernel's calls. If the function is missing or fails, the
    // line is left out.
    if (RtlGetVersion && RtlGetVersion(&V) == 0)
        S << "system: Windows " << V.dwMajorVersion << "." << V.dwMinorVersion << "." << V.dwBuildNumber << "\n";
    // Only Wine's ntdll exports this function, so finding it is the test for Wine.
    const auto WineGetVersion =
        Ntdll ? reinterpret_cast<TWineGetVersion>(reinterpret_cast<void*>(GetProcAddress(Ntdll, "wine_get_version")))
              : nullptr;
    if (WineGetVersion) S << "running under: Wine " << WineGetVersion() << "\n";
    return S.str();
}

// ---- structured exceptions ----

namespace {

// The filter is a plain function without a user argument, so it reaches the reporter through this
// pointer. The reporter is not owned and must outlive the filter's use.
std::atomic<TReporter*> GSehReporter{nullptr};
// Set by the first error reported and never cleared. A fault within the reporting code then finds
// it set and ends the process instead of starting another report.
std::atomic_flag GInFilter = ATOMIC_FLAG_INIT;
LPTOP_LEVEL_EXCEPTION_FILTER GPreviousFilter = nullptr;
// The code that GCC's unwinder raises for a C++ throw ("GCC" in its low bytes).
constexpr DWORD GccThrowMask = 0x20ffffff;
// The mask keeps the low 24 bits and bit 29, so codes that differ only in the other high bits,
// such as 0x21474343, match as well.
constexpr DWORD GccThrowMagic = 0x20474343;

// Runs on the thread that raised the exception, after no handler took it. It builds the
// exception's name and message, walks the stack from the saved context, has the reporter write the
// report and copies it to stderr.
LONG WINAPI OnStructuredException(EXCEPTION_POINTERS* P) {
    const DWORD Code = P->ExceptionRecord->ExceptionCode;
    // Not an error (a C++ throw that nothing caught, a debugger's note): the
    // runtime's filter lets a throw go on to std::terminate, whose handler
    // reports it.
    if ((Code >> 30) != 3) {
        // The top two bits are the severity, and 3 means error: 0xC0000005, an access violation,
        // passes on to the report, while 0x80000003, a breakpoint, gives 2 and comes here.
        if (GPreviousFilter) return GPreviousFilter(P);
        // Without an earlier filter this does the same for a throw: continuing returns into the
        // unwinder, which then reports that no handler was found. A noncontinuable exception
        // cannot be resumed and is left to the system.
        if ((Code & GccThrowMask) == GccThrowMagic && !(P->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
            return EXCEPTION_CONTINUE_EXECUTION;
        return EXCEPTION_CONTINUE_SEARCH;
    }
    TReporter* Reporter = GSehReporter.load();
    if (Reporter && !GInFilter.test_and_set()) {
        try {
            TExceptionInfo E;
            const char* Name = ExceptionName(Code);
            char CodeText[16];
            std::snprintf(CodeText, sizeof CodeText, "0x%08lx", static_cast<unsigned long>(Code));
            E.ClassName = Name ? Name : std::string("exception ") + CodeText;
            const auto At = reinterpret_cast<uintptr_t>(P->ExceptionRecord->ExceptionAddress);
            // For these two codes the first parameter tells the kind of access (0 read, 1 write, 8
            // execute) and the second the address. A write through a null pointer reads "access
            // violation writing address 0x0000000000000000 at" and the instruction's address.
            if ((Code == EXCEPTION_ACCESS_VIOLATION || Code == EXCEPTION_IN_PAGE_ERROR) &&
                P->ExceptionRecord->NumberParameters >= 2) {
                const ULONG_PTR Kind = P->ExceptionRecord->ExceptionInformation[0];
                E.Message = std::string(Code == EXCEPTION_ACCESS_VIOLATION ? "access violation" : "in-page error") +
                            (Kind == 1 ? " writing" : Kind == 8 ? " executing" : " reading") + " address " +
                            Hex(P->ExceptionRecord->ExceptionInformation[1]) + " at " + Hex(At);
            } else {
                E.Message = std::string("exception ") + CodeText + " at " + Hex(At);
            }
            // Walked here, while the context still describes the fault; the same context goes to
            // the reporter for the registers.
            std::vector<void*> Frames = FramesOfContext(*P->ContextRecord);
            if (auto Text = Reporter->Report(E, std::move(Frames), P->ContextRecord)) {
                std::fwrite(Text->data(), 1, Text->size(), stderr);
                std::fprintf(stderr, "Bug report saved to %s\n", Reporter->ReportPath().c_str());
                std::fflush(stderr);
                // Called last, so that whatever the hook does, the report is already on stderr.
                if (FatalReportHook) FatalReportHook(E, *Text);
            }
        } catch (...) {
        }
    }
    // Ends the process with the exception's code as its exit status.
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Null means no hook. A function set here runs inside the exception filter, on the thread that
// failed, so it should rely on as little of the program's state as it can.
void (*FatalReportHook)(const TExceptionInfo& Exception, const std::string& Report) = nullptr;

void InstallSignalHandlers(TReporter& Reporter) {
    // Set before the filter is installed, so that the filter cannot run without finding the
    // reporter.
    GSehReporter = &Reporter;
    GPreviousFilter = SetUnhandledExceptionFilter(OnStructuredException);
    // Room on this thread's stack for the filter after a stack overflow.
    ULONG Guarantee = 64 * 1024;
    // The guarantee holds only for the calling thread. 64 KiB are kept back for the filter, which
    // would otherwise have no stack left to run on.
    SetThreadStackGuarantee(&Guarantee);
}

}  // namespace bugreport

// Every throw passes here first (the programs link with
// --wrap=__cxa_throw), so that the report of an exception nothing handles
// can show where it was raised.
extern "C" {
// The linker's wrap option binds this name to the runtime's own function and sends calls of
// __cxa_throw to the wrapper below.
[[noreturn]] void __real___cxa_throw(void* Object, void* Type, void (*Destructor)(void*));
[[noreturn]] void __wrap___cxa_throw(void* Object, void* Type, void (*Destructor)(void*)) {
    // Recorded before the real throw, while the raising frames are still on the stack; unwinding
    // removes them. The return address is the place just after the throw in the raising function,
    // which separates its frames from those of the hook.
    if (bugreport::GTracing.load(std::memory_order_relaxed))
        bugreport::RecordThrow(static_cast<const std::type_info*>(Type), __builtin_return_address(0));
    __real___cxa_throw(Object, Type, Destructor);
}
}
