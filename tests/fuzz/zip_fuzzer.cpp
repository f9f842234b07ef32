// libFuzzer target: any input, opened from memory, listed, every entry read
// to its end through the verifying entry stream and copied raw, and the
// entries that read back written into a new archive, which must read back
// the same names and bytes. The library may refuse an input with one of its
// own exceptions (EZipException and those derived from it: damage, a method
// or encryption it cannot read, a decoder's limit); anything else (a crash,
// a sanitizer report, an exception of another kind, a read of the wrong
// size, a name or comment that is no valid UTF-8, a round trip that
// differs) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archive/compression.h"
#include "archive/entry_scan.h"
#include "archive/zip_file.h"
#include "platform/encoding.h"

using namespace brannic::zip;

namespace {

template <class F>
bool Refusable(F&& Fn) {
    try {
        Fn();
        return true;
    } catch (const EZipException&) {
        return false;  // a refusal with the library's own error is fine
    }
}

// Every name and comment the library hands out is UTF-8, whatever the bytes.
void CheckUtf8(const std::string& Text) {
    if (!platform::IsValidUtf8(TBytes(Text.begin(), Text.end()))) std::abort();
}

// Entries bigger than this are read but not kept for the round trip.
constexpr size_t MaxKept = 1 << 20;

// What a salvage does: the directory's entries as far as they go, then a
// scan for the rest, each entry found read through the verifying stream.
// An entry the scan delimited must lie inside the input.
void Salvage(platform::TMemoryStream& Stream) {
    TZipFile Zip;
    Zip.OpenForSalvage(&Stream);
    std::vector<TEntryLocation> Found;
    for (int I = 0; I < Zip.GetFileCount(); ++I) Refusable([&] { Found.push_back(Zip.Locate(I)); });
    if (!Zip.DirectoryProblem().empty()) {
        Refusable([&] {
            TEntryScanner Scanner(Zip, Zip.StartFileData(), Zip.ScanLimit());
            TScannedEntry E;
            while (Scanner.Next(E)) {
                CheckUtf8(E.Where.Name);
                const int64_t End = E.Where.DataAt + static_cast<int64_t>(E.Where.CompressedSize);
                if (E.Damage.empty()) {
                    if (E.Where.DataAt < E.Where.HeaderAt || End > Zip.ScanLimit()) std::abort();
                    Found.push_back(E.Where);
                }
            }
        });
    }
    for (const TEntryLocation& W : Found) {
        Refusable([&] {
            const auto Entry = Zip.OpenEntry(W, Stream);
            platform::TNullStream Sink;
            const uint64_t Got = Entry->CopyTo(Sink, nullptr, true);
            if (Entry->SizeKnown() && Got != W.UncompressedSize) std::abort();
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    platform::TMemoryStream Stream(TBytes(Data, Data + Size));
    Salvage(Stream);
    Stream.SetPosition(0);
    TZipFile Zip;
    try {
        Zip.Open(&Stream, zmRead);
    } catch (const EZipException&) {
        return 0;
    }
    Refusable([&] { CheckUtf8(Zip.GetComment()); });
    std::vector<std::pair<std::string, TBytes>> Kept;
    // Entries copied as they are, as a repair copies what it cannot check:
    // the name read, the header and the compressed bytes.
    struct TRawCopy {
        std::string Name;
        TZipHeader Header;
        TBytes Compressed;
    };
    std::vector<TRawCopy> RawKept;
    const int Count = Zip.GetFileCount();
    for (int I = 0; I < Count; ++I) {
        const TZipHeader Info = Zip.GetFileInfo(I);
        const std::string Name = Zip.GetFileName(I);
        CheckUtf8(Name);
        CheckUtf8(Zip.GetFileComment(I));
        Zip.FindLocalHeader(I);
        TBytes Bytes;
        const bool Read = Refusable([&] {
            Zip.Read(I, Bytes);
            if (Bytes.size() != Info.UncompressedSize64) std::abort();
        });
        Refusable([&] {
            // The stream reports its end only after every check passed.
            const auto Entry = Zip.OpenEntry(I);
            uint8_t Chunk[4096];
            uint64_t Total = 0;
            for (int64_t N; (N = Entry->Read(Chunk, sizeof Chunk)) > 0;) Total += static_cast<uint64_t>(N);
            if (Total != Info.UncompressedSize64 && Read) std::abort();
        });
        Refusable([&] {
            if (Info.CompressedSize64 > MaxKept) {
                platform::TNullStream Sink;
                Zip.ReadRaw(I, Sink);
                return;
            }
            platform::TMemoryStream Raw;
            Zip.ReadRaw(I, Raw);
            if (Raw.Bytes().size() == Info.CompressedSize64) RawKept.push_back({Name, Info, Raw.Bytes()});
        });
        if (Read && !Name.empty() && Bytes.size() <= MaxKept) Kept.emplace_back(Name, std::move(Bytes));
    }
    Zip.Close();

    // Round trip: what read back is written again and must read back equal.
    platform::TMemoryStream Copy;
    TZipFile Writer;
    Writer.Open(&Copy, zmWrite);
    std::vector<std::pair<std::string, TBytes>> Written;
    for (size_t I = 0; I < Kept.size(); ++I) {
        // A name may not fit once encoded as UTF-8: refused, and left out.
        if (Refusable([&] { Writer.Add(Kept[I].second, Kept[I].first, I % 2 ? zcStored : zcDeflate); }))
            Written.push_back(std::move(Kept[I]));
    }
    Writer.Close();
    Kept = std::move(Written);
    Copy.SetPosition(0);
    TZipFile Back;
    Back.Open(&Copy, zmRead);
    if (Back.GetFileCount() != static_cast<int>(Kept.size())) std::abort();
    for (size_t I = 0; I < Kept.size(); ++I) {
        TBytes Bytes;
        Back.Read(static_cast<int>(I), Bytes);
        if (Back.GetFileName(static_cast<int>(I)) != Kept[I].first || Bytes != Kept[I].second) std::abort();
    }

    // The same for raw copies: whatever the header says, a name written
    // under flag bit 11 is UTF-8 and reads back as before.
    platform::TMemoryStream RawCopy;
    TZipFile RawWriter;
    RawWriter.Open(&RawCopy, zmWrite);
    std::vector<std::string> RawNames;
    for (TRawCopy& C : RawKept) {
        platform::TMemoryStream Compressed(std::move(C.Compressed));
        if (Refusable([&] { RawWriter.AddRaw(Compressed, C.Header); })) RawNames.push_back(C.Name);
    }
    RawWriter.Close();
    RawCopy.SetPosition(0);
    TZipFile RawBack;
    RawBack.Open(&RawCopy, zmRead);
    if (RawBack.GetFileCount() != static_cast<int>(RawNames.size())) std::abort();
    for (size_t I = 0; I < RawNames.size(); ++I) {
        const TZipHeader H = RawBack.GetFileInfo(static_cast<int>(I));
        if ((H.Flag & FLAG_UTF8) && (!platform::IsValidUtf8(H.FileName) || !platform::IsValidUtf8(H.FileComment)))
            std::abort();
        if (RawBack.GetFileName(static_cast<int>(I)) != RawNames[I]) std::abort();
    }
    return 0;
}
