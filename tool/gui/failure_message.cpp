/*
 * Sorts a failed job into damage, a situation of the user's or a program fault, and puts it into
 * words. KindOf sorts; PlainReason runs similar tests to pick the words and hands damage to
 * DamageReason, which also uses the facts InputFactsOf reads from the input. The first matching
 * test wins, so their order is part of the meaning. Reasons call the input "it", because
 * FailedMessage puts its quoted name in front. Nothing here keeps state between calls.
 */
#include "tool/gui/failure_message.h"

#include <cctype>
#include <cstdio>
#include <new>

#include "archive/errors.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "tool/repair/runner.h"

namespace orpf::gui {

using brannic::zip::EZDecompressionError;
using brannic::zip::EZipChecksumError;
using brannic::zip::EZipDecoderLimit;
using brannic::zip::EZipEncrypted;
using brannic::zip::EZipFormatError;
using brannic::zip::EZipNoEndRecord;
using brannic::zip::EZipOutOfMemory;
using brannic::zip::EZipTruncated;
using brannic::zip::EZipUnsupportedMethod;
using platform::Holds;
using platform::TErrorKind;

// Index counts from zero and is negative when no entry was involved. Index 2 with Count 10 reads:
// "a.zip", entry 3 of 10 "b.txt": and then the message.
std::string FailureMessage(const TRepairFailure& F) {
    if (F.Index >= 0)
        return "\"" + F.FileName + "\", entry " + std::to_string(F.Index + 1) + " of " + std::to_string(F.Count) +
               " \"" + F.EntryName + "\": " + F.Message;
    // Opening the input: its name, unless the message gives it.
    if (F.OpeningInput && F.Message.find(F.FileName) == std::string::npos)
        return F.Message + " (" + F.FileName + ")";
    return F.Message;
}

// Appended piece by piece: a literal before a temporary string trips
// GCC 12's -Wrestrict.
std::string Quoted(const std::string& Name) {
    // Escaping comes before the closing quote is added, so the two outer quotes are the function's
    // own.
    std::string Text = "\"";
    Text += platform::EscapeForDisplay(Name);
    Text += "\"";
    return Text;
}

namespace {

// The system's code of the failure.
int CodeOf(const TRepairFailure& F) { return platform::ErrnoOf(F.Error); }
TErrorKind SystemKindOf(const TRepairFailure& F) { return platform::ErrorKindOf(CodeOf(F)); }

// Another program holds the file open and shares it with no one: Windows
// refuses the open or the rename with a sharing or lock violation, or
// because the file is mapped (ERROR_SHARING_VIOLATION 32,
// ERROR_LOCK_VIOLATION 33, ERROR_USER_MAPPED_FILE 1224). Linux has no such
// refusal.
bool HeldElsewhere(const TRepairFailure& F) {
    // Either sign is enough: the system's code, or the program's own exception type for an output
    // that is held.
    return SystemKindOf(F) == TErrorKind::Held || Holds<EOutputHeld>(F.Error);
}

// Both the archive code's own type and the standard one count, so a failed allocation outside the
// archive code gets the same words.
bool OutOfMemory(const TRepairFailure& F) {
    return Holds<EZipOutOfMemory>(F.Error) || Holds<std::bad_alloc>(F.Error);
}

// The failure concerns reading the input rather than writing the output.
bool ReadingInput(const TRepairFailure& F) { return F.OpeningInput || Holds<platform::EReadError>(F.Error); }

// "entry "x"" when an entry was involved, else Otherwise.
std::string EntryOr(const TRepairFailure& F, const char* Otherwise) {
    return F.Index >= 0 ? "entry " + Quoted(F.EntryName) : std::string(Otherwise);
}

// A known size of 121634816 gives "it was cut short at 116 MB". Without the facts the size is left
// out rather than shown as 0 bytes.
std::string CutAt(const TInputFacts& Input) {
    return Input.Known ? "it was cut short at " + SizeText(Input.Size) : std::string("it was cut short");
}

// The system's words for the failure, "" when it carries none.
std::string SystemWords(const TRepairFailure& F) {
    // Rethrowing is the way to reach the object behind an exception_ptr. A null pointer throws
    // nothing and, like an exception of another type, ends in the empty string.
    try {
        if (F.Error) std::rethrow_exception(F.Error);
    } catch (const platform::Exception& X) {
        // Trimmed and put in lower case to fit after a colon inside a sentence: "Permission
        // denied." becomes "permission denied". The cast to unsigned char is needed because
        // tolower is undefined for negative values.
        std::string Words = X.SystemMessage();
        while (!Words.empty() && (Words.back() == '.' || Words.back() == ' ' || Words.back() == '\n' || Words.back() == '\r'))
            Words.pop_back();
        if (!Words.empty()) Words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Words[0])));
        return Words;
    } catch (...) {
    }
    return "";
}

// Picks the words for damage by exception type. No reason here carries advice; for a plain repair
// FailedMessage offers the recovery itself.
TPlainReason DamageReason(const TRepairFailure& F, const TInputFacts& Input) {
    if (Holds<EZipNoEndRecord>(F.Error)) {
        // A file that starts with a local header but has no end record most likely lost its tail.
        // Without that start, nothing shows that it ever was an archive.
        if (Input.StartsAsZip) return {CutAt(Input) + ", before the list of its entries at its end", ""};
        return {"it has no list of entries, so it may be no ZIP archive, or its end is overwritten", ""};
    }
    if (Holds<EZipTruncated>(F.Error)) {
        if (F.Index >= 0)
            return {EntryOr(F, "") + " runs past the end of the file, which " +
                        (Input.Known ? "was cut short at " + SizeText(Input.Size) : std::string("was cut short")),
                    ""};
        return {CutAt(Input), ""};
    }
    if (Holds<EZipChecksumError>(F.Error)) return {EntryOr(F, "an entry") + " fails its checksum", ""};
    if (Holds<EZDecompressionError>(F.Error))
        return {EntryOr(F, "an entry") + " cannot be unpacked: its data is damaged", ""};
    if (Holds<EZipUnsupportedMethod>(F.Error))
        return {EntryOr(F, "an entry") + " is packed in a way this program cannot unpack", ""};
    if (Holds<EZipDecoderLimit>(F.Error))
        return {EntryOr(F, "an entry") + " needs more memory to unpack than this program allows", ""};
    // From here on an entry is known to be involved, which is why the calls below pass EntryOr an
    // empty fallback. A format error without an entry has to be caught here, or its sentence would
    // lack a subject.
    if (F.Index < 0) return {"the directory, the list of its entries, is unreadable", ""};
    if (Holds<EZipFormatError>(F.Error)) return {EntryOr(F, "") + " is damaged: its header is unreadable", ""};
    return {EntryOr(F, "") + " is damaged", ""};
}

}  // namespace

// InputDamaged outranks the exception's type. What no test recognises ends as Fault, and that
// sends it to the crash reporter, so a new kind of user situation has to be added here as well as
// in PlainReason.
TFailureKind KindOf(const TRepairFailure& F) {
    if (F.InputDamaged) return TFailureKind::Damage;
    if (OutOfMemory(F) || Holds<EZipEncrypted>(F.Error) || Holds<platform::ETempFolderError>(F.Error) ||
        Holds<EOutputExists>(F.Error) || Holds<platform::EInOutError>(F.Error) || Holds<platform::EFOpenError>(F.Error) ||
        HeldElsewhere(F))
        return TFailureKind::Situation;
    // A read or write the system refused, with its code.
    if ((Holds<platform::EStreamError>(F.Error)) && CodeOf(F) != 0) return TFailureKind::Situation;
    // Reached by errors that are no stream error with a code. A kind the system names clearly is
    // still the user's situation; None and Other prove nothing.
    switch (SystemKindOf(F)) {
        case TErrorKind::AccessDenied:
        case TErrorKind::NotFound:
        case TErrorKind::ReadOnly:
        case TErrorKind::NoSpace:
        case TErrorKind::IsFolder:
        case TErrorKind::NameTooLong:
        case TErrorKind::Held:
            return TFailureKind::Situation;
        case TErrorKind::None:
        case TErrorKind::Other:
            break;
    }
    return TFailureKind::Fault;
}

// Opens the file anew after the failure, so the facts describe it as it is now. It does not throw:
// on an error the fields keep what was set so far.
TInputFacts InputFactsOf(const std::string& FileName) {
    TInputFacts Facts;
    try {
        platform::TFileStream In(FileName, platform::TFileMode::fmOpenReadShareDenyWrite);
        Facts.Size = static_cast<uint64_t>(In.GetSize());
        // Set before the first bytes are read, so a failure there still leaves a usable size.
        Facts.Known = true;
        uint8_t Head[4] = {};
        // The signature of a local header. A file shorter than four bytes fails the count, and an
        // empty archive, which begins with its end record, gives false too.
        Facts.StartsAsZip = In.Read(Head, 4) == 4 && Head[0] == 'P' && Head[1] == 'K' && Head[2] == 3 && Head[3] == 4;
    } catch (...) {
        // Gone or locked meanwhile: nothing more is known.
    }
    return Facts;
}

// KB and MB are cut down to whole units: 1535 bytes give "1 KB", and one byte below a GB gives
// "1023 MB". From 1 GB up there is one rounded decimal, and even the largest 64-bit size needs
// just 16 characters of the buffer.
std::string SizeText(uint64_t Bytes) {
    constexpr uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (Bytes < KB) return std::to_string(Bytes) + (Bytes == 1 ? " byte" : " bytes");
    if (Bytes < MB) return std::to_string(Bytes / KB) + " KB";
    if (Bytes < GB) return std::to_string(Bytes / MB) + " MB";
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.1f GB", static_cast<double>(Bytes) / static_cast<double>(GB));
    return Text;
}

// The tests by type stand before those by system code, since an exception may match both and the
// type says more about which file is concerned.
TPlainReason PlainReason(const TRepairFailure& F, const TInputFacts& Input, const std::string& Output) {
    if (F.InputDamaged) return DamageReason(F, Input);
    const std::string Out = Quoted(Output);
    if (OutOfMemory(F)) return {"there is not enough memory", "Close other programs and try again."};
    if (Holds<EZipEncrypted>(F.Error))
        return {EntryOr(F, "an entry") + " is encrypted, and this program cannot decrypt it", ""};
    // Must come before the switch: a full temporary disk also has the kind NoSpace, and the switch
    // would blame the disk of the output.
    if (Holds<platform::ETempFolderError>(F.Error)) {
        const TErrorKind Kind = SystemKindOf(F);
        std::string Reason = "the temporary folder cannot take a file";
        if (Kind == TErrorKind::NoSpace) Reason = "there is not enough room on the disk of the temporary folder";
        return {Reason, platform::STempFolderAdvice};
    }
    if (HeldElsewhere(F)) {
        if (ReadingInput(F)) return {"another program has it open and lets no other program read it", "Close it there and try again."};
        return {Out + " is open in another program", "Close it there and try again."};
    }
    if (Holds<EOutputExists>(F.Error)) return {Out + " is not a regular file; it was left as it is", ""};
    switch (SystemKindOf(F)) {
        case TErrorKind::NoSpace:
            return {"there is not enough room on the disk for " + Out, "Free some space on that disk and try again."};
        case TErrorKind::NotFound:
            if (ReadingInput(F)) return {"it cannot be found", "It may have been moved, renamed or deleted."};
            return {"the folder of " + Out + " cannot be found", "It may have been moved, renamed or deleted."};
        case TErrorKind::AccessDenied:
            if (ReadingInput(F)) return {"you have no permission to read it", ""};
            return {Out + " cannot be written: you have no permission to write in its folder, or another program has it open",
                    ""};
        case TErrorKind::ReadOnly:
            return {Out + " cannot be written: its disk is read-only", ""};
        case TErrorKind::IsFolder:
            if (ReadingInput(F)) return {"it is a folder, not a file", ""};
            return {Out + " is a folder", ""};
        case TErrorKind::NameTooLong:
            return {"the name of " + (ReadingInput(F) ? std::string("the file") : Out) + " is too long for the system", ""};
        case TErrorKind::Held:  // said above
        case TErrorKind::None:
        case TErrorKind::Other:
            break;
    }
    // A refusal of the system's without a kind of its own, or one of ours
    // about the output (its name taken by a folder, a name too long).
    if (const std::string Words = SystemWords(F); !Words.empty()) {
        if (ReadingInput(F)) return {"it could not be read: " + Words, ""};
        return {Out + " could not be written: " + Words, ""};
    }
    if (platform::DirectoryExists(Output)) return {Out + " is a folder", ""};
    // The last resort is the exception's own message, escaped because it may quote names, and
    // trimmed to fit into a sentence. An empty message gives an empty reason.
    std::string Words = platform::EscapeForDisplay(F.Message);
    while (!Words.empty() && Words.back() == '.') Words.pop_back();
    if (!Words.empty()) Words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Words[0])));
    return {Words, ""};
}

}  // namespace orpf::gui
