#include <cstdio>
#include <iostream>

#include "archive/zip_file.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "tool/cli/commands.h"

namespace orpf::cli {

using namespace brannic::zip;

namespace {

std::string DosDate(uint32_t Dos) {
    try {
        return platform::FormatDateTime(WinFileDateToDateTime(Dos));
    } catch (const platform::EConvertError&) {
        return "-------------------";
    }
}

int List(const void* Arg) {
    const auto& Options = *static_cast<const TListOptions*>(Arg);
    // --long probes every local header with small reads of their own; the
    // buffer serves only the directory.
    platform::TFileStream File(Options.FileName, platform::TFileMode::fmOpenReadShareDenyWrite,
                               Options.Long ? 16 * 1024 : platform::TFileStream::DefaultBufferSize);
    TZipFile Zip;
    Zip.Open(&File, zmRead);
    const int Count = Zip.GetFileCount();
    std::string Out;
    if (Options.Long) {
        const std::string Comment = Zip.GetComment();
        if (!Comment.empty()) Out += "Comment: " + platform::EscapeForDisplay(Comment) + "\n";
        Out += "Method        Size  Compressed  CRC-32    Date                 Offset        Name\n";
    }
    for (int I = 0; I < Count; ++I) {
        if (Options.Long) {
            // The true position, found by probing past wrapped ones; "?"
            // marks an entry whose local header is nowhere to be found.
            const bool Found = Zip.FindLocalHeader(I);
            const TZipHeader H = Zip.GetFileInfo(I);
            char Line[160];
            std::snprintf(Line, sizeof Line, "%-8s %10llu  %10llu  %08x  %s  %12llu%c ",
                          TZipCompressionToString(TZipCompression(H.CompressionMethod & 0xFF)).c_str(),
                          static_cast<unsigned long long>(H.UncompressedSize64),
                          static_cast<unsigned long long>(H.CompressedSize64), H.CRC32,
                          DosDate(H.ModifiedDateTime).c_str(), static_cast<unsigned long long>(H.LocalHeaderOffset),
                          Found ? ' ' : '?');
            Out += Line;
            Out += platform::EscapeForDisplay(Zip.GetFileName(I));
            const std::string EntryComment = Zip.GetFileComment(I);
            if (!EntryComment.empty()) Out += "  [" + platform::EscapeForDisplay(EntryComment) + "]";
        } else {
            // One line an entry, whatever its name holds.
            Out += platform::EscapeForDisplay(Zip.GetFileName(I));
        }
        Out += '\n';
        if (Out.size() > (1 << 16)) {
            std::fwrite(Out.data(), 1, Out.size(), stdout);
            Out.clear();
        }
    }
    std::fwrite(Out.data(), 1, Out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunList(const TListOptions& Options) { return Guarded(Options.FileName, List, &Options); }

}  // namespace orpf::cli
