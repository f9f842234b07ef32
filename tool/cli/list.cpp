#include <cstdio>
#include <iostream>

#include "archive/zip_file.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "tool/cli/commands.h"
#include "tool/repair/damage_mark.h"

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

// Text as a JSON string: quotes, backslashes and control characters
// escaped, and bytes that are no UTF-8 (names are bytes) as U+FFFD.
std::string JsonString(const std::string& Text) {
    std::string Out = "\"";
    const platform::TBytes Bytes(Text.begin(), Text.end());
    for (size_t I = 0; I < Text.size();) {
        const auto C = static_cast<unsigned char>(Text[I]);
        if (C >= 0x80) {
            // The longest valid UTF-8 sequence starting here, else one byte.
            size_t Len = (C & 0xE0) == 0xC0 ? 2 : (C & 0xF0) == 0xE0 ? 3 : (C & 0xF8) == 0xF0 ? 4 : 0;
            if (Len && I + Len <= Text.size() &&
                platform::IsValidUtf8(platform::TBytes(Bytes.begin() + static_cast<long>(I),
                                                       Bytes.begin() + static_cast<long>(I + Len)))) {
                if (C == 0xC2 && static_cast<unsigned char>(Text[I + 1]) < 0xA0) {
                    // U+0080-U+009F: C1 controls (CSI among them), escaped
                    // as the other listings do, for a reader that prints them.
                    char Buf[8];
                    std::snprintf(Buf, sizeof Buf, "\\u%04x", static_cast<unsigned char>(Text[I + 1]));
                    Out += Buf;
                } else {
                    Out.append(Text, I, Len);
                }
                I += Len;
            } else {
                Out += "\\ufffd";
                ++I;
            }
            continue;
        }
        if (C == '"' || C == '\\') {
            Out += '\\';
            Out += static_cast<char>(C);
        } else if (C < 0x20 || C == 0x7F) {
            char Buf[8];
            std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
            Out += Buf;
        } else {
            Out += static_cast<char>(C);
        }
        ++I;
    }
    return Out + "\"";
}

std::string JsonTime(uint32_t Dos) {
    try {
        const platform::TDateTime T = WinFileDateToDateTime(Dos);
        char Buf[32];
        std::snprintf(Buf, sizeof Buf, "\"%04d-%02d-%02dT%02d:%02d:%02d\"", T.Year, T.Month, T.Day, T.Hour, T.Minute,
                      T.Second);
        return Buf;
    } catch (const platform::EConvertError&) {
        return "null";  // no valid date
    }
}

// An entry's local header as a position in the file: an archive with data
// prepended counts its positions from its own start.
uint64_t TruePosition(const TZipFile& Zip, const TZipHeader& H) {
    return static_cast<uint64_t>(Zip.StartFileData()) + H.LocalHeaderOffset;
}

// The line that says where an archive with data prepended starts.
std::string PrependedLine(const TZipFile& Zip) {
    const std::string N = std::to_string(Zip.Prepended());
    return "The archive starts at byte " + std::to_string(Zip.StartFileData()) + " of the file (" + N +
           " bytes prepended)";
}

// One JSON object per line (JSON Lines), for scripts.
std::string JsonEntry(TZipFile& Zip, int I) {
    const bool Found = Zip.FindLocalHeader(I);
    const TZipHeader H = Zip.GetFileInfo(I);
    char Numbers[320];
    std::snprintf(Numbers, sizeof Numbers,
                  "\"method\":%u,\"method_name\":%s,\"size\":%llu,\"compressed_size\":%llu,\"crc32\":\"%08x\","
                  "\"time\":%s,\"offset\":%llu,\"offset_found\":%s,\"flags\":%u,\"encrypted\":%s",
                  H.CompressionMethod, JsonString(TZipCompressionToString(TZipCompression(H.CompressionMethod & 0xFF))).c_str(),
                  static_cast<unsigned long long>(H.UncompressedSize64),
                  static_cast<unsigned long long>(H.CompressedSize64), H.CRC32, JsonTime(H.ModifiedDateTime).c_str(),
                  static_cast<unsigned long long>(TruePosition(Zip, H)), Found ? "true" : "false", H.Flag,
                  H.Flag & FLAG_ENCRYPTED ? "true" : "false");
    const std::string Comment = Zip.GetFileComment(I);
    // An entry a salvage kept damaged: what its mark says.
    std::string Kept = ",\"kept_damaged\":false";
    if (const auto Mark = orpf::FindKeptDamagedMark(Comment)) {
        char Buf[32];
        if (Mark->Crc32) std::snprintf(Buf, sizeof Buf, "\"%08x\"", *Mark->Crc32);
        Kept = ",\"kept_damaged\":true,\"kept_bytes\":" + std::to_string(Mark->BytesRead) +
               ",\"declared_size\":" + (Mark->Size ? std::to_string(*Mark->Size) : std::string("null")) +
               ",\"declared_crc32\":" + (Mark->Crc32 ? std::string(Buf) : std::string("null"));
    }
    return "{\"index\":" + std::to_string(I) + ",\"name\":" + JsonString(Zip.GetFileName(I)) + "," + Numbers +
           ",\"comment\":" + JsonString(Comment) + Kept + "}";
}

int List(const void* Arg) {
    const auto& Options = *static_cast<const TListOptions*>(Arg);
    // --long probes every local header with small reads of their own; the
    // buffer serves only the directory.
    const bool Probe = Options.Long || Options.Json;
    platform::TFileStream File(Options.FileName, platform::TFileMode::fmOpenReadShareDenyWrite,
                               Probe ? 16 * 1024 : platform::TFileStream::DefaultBufferSize);
    TZipFile Zip;
    try {
        Zip.Open(&File, zmRead);
    } catch (const EZipDamage&) {
        return ReportUnreadableDirectory(std::current_exception(), Options.FileName, "test");
    }
    const int Count = Zip.GetFileCount();
    int KeptDamaged = 0;
    std::string Out;
    uint64_t TotalSize = 0, TotalCompressed = 0;
    // A listing of names (or of JSON lines) stays one line an entry: there
    // the note goes to stderr.
    if (Zip.Prepended() > 0 && (!Options.Long || Options.Json))
        std::cerr << "orpf: " << platform::EscapeForDisplay(Options.FileName) << ": " << PrependedLine(Zip) << std::endl;
    if (Options.Long && !Options.Json) {
        if (Zip.Prepended() > 0) Out += PrependedLine(Zip) + "\n";
        const std::string Comment = Zip.GetComment();
        if (!Comment.empty()) Out += "Comment: " + platform::EscapeForDisplay(Comment) + "\n";
        Out += "Method        Size  Compressed  CRC-32    Date                 Offset        Name\n";
    }
    for (int I = 0; I < Count; ++I) {
        if (Options.Json) {
            Out += JsonEntry(Zip, I);
        } else if (Options.Long) {
            // The true position, found by probing past wrapped ones; "?"
            // marks an entry whose local header is nowhere to be found.
            const bool Found = Zip.FindLocalHeader(I);
            const TZipHeader H = Zip.GetFileInfo(I);
            char Line[160];
            std::snprintf(Line, sizeof Line, "%-8s %10llu  %10llu  %08x  %s  %12llu%c ",
                          TZipCompressionToString(TZipCompression(H.CompressionMethod & 0xFF)).c_str(),
                          static_cast<unsigned long long>(H.UncompressedSize64),
                          static_cast<unsigned long long>(H.CompressedSize64), H.CRC32,
                          DosDate(H.ModifiedDateTime).c_str(), static_cast<unsigned long long>(TruePosition(Zip, H)),
                          Found ? ' ' : '?');
            Out += Line;
            TotalSize += H.UncompressedSize64;
            TotalCompressed += H.CompressedSize64;
            Out += platform::EscapeForDisplay(Zip.GetFileName(I));
            std::string EntryComment = Zip.GetFileComment(I);
            // The mark of an entry a salvage kept damaged is said as such,
            // after the comment it had.
            const auto Mark = orpf::FindKeptDamagedMark(EntryComment);
            if (Mark) {
                const size_t LineAt = EntryComment.rfind('\n');
                EntryComment.resize(LineAt == std::string::npos ? 0 : LineAt);
                ++KeptDamaged;
            }
            if (!EntryComment.empty()) Out += "  [" + platform::EscapeForDisplay(EntryComment) + "]";
            if (Mark) Out += "  (kept damaged by a salvage: " + orpf::KeptDamagedDetails(*Mark) + ")";
        } else {
            // One line an entry, whatever its name holds.
            Out += platform::EscapeForDisplay(Zip.GetFileName(I));
        }
        Out += '\n';
        if (Out.size() > (1 << 16)) {
            platform::WriteOut(Out);
            Out.clear();
        }
    }
    if (Options.Long && !Options.Json) {
        // The totals, under the columns they sum, as unzip -l ends.
        char Line[160];
        std::snprintf(Line, sizeof Line, "%-8s %10s  %10s\n%-8s %10llu  %10llu  %d %s", "", "----------",
                      "----------", "", static_cast<unsigned long long>(TotalSize),
                      static_cast<unsigned long long>(TotalCompressed), Count, Count == 1 ? "entry" : "entries");
        Out += Line;
        if (KeptDamaged > 0) Out += ", " + std::to_string(KeptDamaged) + " kept damaged by a salvage";
        Out += '\n';
    }
    platform::WriteOut(Out);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunList(const TListOptions& Options) { return Guarded(Options.FileName, List, &Options); }

}  // namespace orpf::cli
