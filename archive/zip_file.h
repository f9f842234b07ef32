// TZipFile: one ZIP archive, opened for reading, writing or both, with 64-bit
// positions. It recovers positions that a 32-bit writer stored modulo 2^32
// and writes ZIP64 records where positions reach 0xFFFFFFFF.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/records.h"
#include "platform/file_stream.h"

namespace platform {
class TDestinationFolder;
}

namespace brannic::zip {

class TZipFile;

// Makes a new stream, owned by the caller, that compresses into or
// decompresses from InStream at its current position. It never owns InStream.
using TStreamConstructor = std::function<std::unique_ptr<TStream>(
    TStream& InStream, const TZipFile& ZipFile, const TZipHeader& Item)>;

// Called with the count of bytes moved so far; return false to stop (the
// operation then raises EZipAborted).
using TProgressCallback = std::function<bool(uint64_t Done)>;

class EZipAborted : public EZipException {
public:
    EZipAborted() : EZipException("Operation stopped") {}
    const char* ClassName() const noexcept override { return "EZipAborted"; }
};

// Moves exactly Size bytes from In to Out in chunks, calling Progress after
// each. A short source is data cut short: EZipTruncated, "Error reading zip
// file" when ZipError is set, else the platform's "Stream read error".
void CopyEntryBytes(TStream& In, TStream& Out, uint64_t Size, const TProgressCallback& Progress, bool ZipError);

// The most a method can make of Size bytes: stored data stays as it is;
// for the others, more than deflate makes (zlib's deflateBound with room to
// spare, also for data deflated in pieces that each end with a sync flush).
uint64_t CompressedBound(uint64_t Size, uint16_t Method);

// A 32-bit writer stores the sizes of an entry of 4 GiB or more modulo 2^32.
// The entry's compressed data then does not end where the stored size says:
// the true size is the stored one plus a multiple of 2^32 at which the next
// record (a local or central header, an end record, or the data descriptor
// of a Flag bit-3 entry) or Limit (where the entries end) is found. Returns
// CompressedSize when the data ends where it says, or when no wrapped size
// fits (the data is then checked as it is). Reads a few bytes per candidate.
uint64_t UnwrapCompressedSize(TStream& Archive, int64_t DataAt, uint64_t CompressedSize, uint16_t Flag, int64_t Limit);
struct TEntryLocation;
// Corrects W's sizes where UnwrapCompressedSize finds them wrapped: the
// compressed size, and the uncompressed one for stored data; for other
// methods only its low 32 bits stay known (SizeWrapped). True when corrected.
bool UnwrapSizes(TStream& Archive, TEntryLocation& W, int64_t Limit);
// Whether the record after an entry's data may start at At: At is Limit, or
// a signature is there (for a Flag bit-3 entry, also after a data descriptor
// without its signature).
bool RecordFollows(TStream& Archive, int64_t At, uint16_t Flag, int64_t Limit);

// Where one entry's data lies and what it must decompress to, as Locate
// (or the scan for entries without a directory) found it: positions in the
// archive's stream; sizes, CRC-32, method and flag from the directory, or
// from the local header for an entry found by the scan.
struct TEntryLocation {
    int Index = -1;
    std::string Name;       // for messages
    int64_t HeaderAt = 0;   // the local header
    int64_t DataAt = 0;     // the first compressed byte
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t CRC32 = 0;
    uint16_t Method = 0;
    uint16_t Flag = 0;
    // The sizes were stored modulo 2^32 and the compressed size has been
    // corrected; of the uncompressed size only the low 32 bits are known
    // (method other than stored): the end of the compressed data gives it.
    bool SizeWrapped = false;
    TZipHeader LocalHeader; // the local header's fields, name and extra field
};
// The location of the entry whose local header Local (fields, name and extra
// field, ZIP64 sizes applied) lies at HeaderAt: its data follows the name
// and extra field, and its sizes, CRC-32, method and flag are those of
// Fields, the central header when the directory led to the entry, else of
// Local itself.
TEntryLocation EntryLocation(TZipHeader Local, int64_t HeaderAt, std::string Name, const TZipHeader* Fields = nullptr);

// Where AddRaw put an entry: positions in the archive's stream.
struct TAddedEntry {
    int64_t HeaderAt = 0;  // the local header
    int64_t DataAt = 0;    // the first compressed byte
    int64_t DataSize = 0;  // the compressed bytes copied; a data descriptor follows them
};

// An entry's uncompressed bytes, read positionally from the archive's
// stream through the method's decompressor and checked as they go: when
// the directory's UncompressedSize bytes have come, the decompressor must
// be at the end of its data (EZipFormatError when more comes, or when its
// compressed stream does not end there) and the CRC-32 must match
// (EZipChecksumError). Data that ends early gives a short read, as at the
// end of any stream: callers that copy GetSize() bytes report it.
// With a wrapped size the bytes run to the end of the compressed data, whose
// count must agree with the stored size modulo 2^32; data cut off before that
// end raises EZipFormatError. A size under 4 GiB whose method marks its end
// may have wrapped although the compressed size did not (4 GiB of zeros
// deflate to 4 MB): when the data goes on past it, the size is taken as
// wrapped from there on, but only where the compressed size could hold 4 GiB
// more at the method's largest ratio (MaxDecodedSize); data that runs past
// that bound raises EZipFormatError.
class TEntryStream : public TStream {
public:
    // Raises EZipEncrypted or EZipUnsupportedMethod for data it cannot read.
    TEntryStream(TStream& Archive, const TEntryLocation& Where, const TZipFile& Zip);
    ~TEntryStream() override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;  // position queries only
    // The entry's size; with a wrapped size, only its low 32 bits.
    int64_t GetSize() override { return static_cast<int64_t>(FSize); }
    bool SizeKnown() const { return !FSizeWrapped; }
    // Copies every byte of the entry into Out, verified, and returns the
    // count: GetSize() of them, or with a wrapped size all there are. A short
    // source raises "Error reading zip file" when ZipError is set, else the
    // platform's "Stream read error".
    uint64_t CopyTo(TStream& Out, const TProgressCallback& Progress, bool ZipError);
    // Compressed bytes: the window of the archive the decompressor reads.
    TStream& Raw() { return *FRaw; }

private:
    void CheckEnd();
    void CheckWrappedEnd();

    std::string FName;
    bool FSizeWrapped;
    bool FMayWrap = false;  // the size may be wrapped though the compressed size is not
    uint64_t FMaxSize = 0;  // the most bytes the compressed data can decode to
    uint16_t FMethod = 0;
    int FPending = -1;      // a byte read past the stored size, not yet given out
    bool FAtEnd = false;
    uint64_t FSize, FDone = 0;
    uint32_t FExpectedCrc;
    uint32_t FCrc;
    std::unique_ptr<TStream> FRaw;
    std::unique_ptr<TStream> FDecompressor;
};

// The records after a directory of Count entries and DirSize bytes at
// DirOffset: a ZIP64 end record (at RecordOffset) and its locator where a
// value needs them, then the end record and Comment (at most 65535 bytes).
TBytes EncodeEndRecords(uint64_t Count, uint64_t DirSize, uint64_t DirOffset, uint64_t RecordOffset,
                        const TBytes& Comment);

class TZipFile {
public:
    // Probe reads one archive object may make to find local headers past
    // wrapped positions: 4096 candidates (a 16 TiB file) for each of a
    // thousand entries whose headers are missing, a few seconds of small
    // reads. An archive that is not damaged finds each header at once.
    static constexpr int64_t MaxProbeReads = int64_t(1) << 22;

    TZipFile();
    virtual ~TZipFile();
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;

    // --- opening and closing ---
    void Open(const std::string& ZipFileName, TZipMode OpenMode);
    void Open(TStream* ZipFileStream, TZipMode OpenMode);  // the stream stays the caller's
    void Close();
    static bool IsValid(const std::string& ZipFileName);

    // --- directory ---
    TZipMode Mode() const { return FMode; }
    int GetFileCount() const;
    std::string GetFileName(int Index) const;
    int IndexOf(const std::string& FileName) const;

    // --- compression registry (class-level, filled at start-up) ---
    // Registers the built-in handlers once: stored and deflate both ways;
    // Deflate64, bzip2, LZMA, Zstandard and xz for reading only. Later calls
    // do nothing.
    static void ClassInitialize();
    static void RegisterCompressionHandler(TZipCompression Compression, TStreamConstructor CompressStream,
                                           TStreamConstructor DecompressStream);
    static bool HasCompressionHandler(TZipCompression Compression);
    // Raises the platform's EListError "Item not found" when none is registered.
    static const std::pair<TStreamConstructor, TStreamConstructor>& GetCompressionHandler(
        TZipCompression Compression);

    // --- reading and extracting ---
    void Read(int Index, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader);
    void Read(const std::string& FileName, std::unique_ptr<TStream>& Stream, TZipHeader& LocalHeader);
    void Read(int Index, TBytes& Bytes);
    void Read(const std::string& FileName, TBytes& Bytes);
    void Extract(int Index, const std::string& Path = "", bool CreateSubdirs = true);
    void Extract(const std::string& FileName, const std::string& Path = "", bool CreateSubdirs = true);
    // The same below Destination: one folder object serves a whole run, so
    // the folder is opened once and every entry lands in the folder opened
    // then, even if its name is meanwhile renamed or made a link.
    void Extract(int Index, platform::TDestinationFolder& Destination, bool CreateSubdirs = true);
    // The same for an entry located elsewhere (found by the scan of a
    // salvage, TEntryScanner): Where gives its data, read from Source, and
    // Info its name, attributes and (as a local header does) its time.
    void Extract(const TEntryLocation& Where, const TZipHeader& Info, TStream& Source,
                 platform::TDestinationFolder& Destination, bool CreateSubdirs = true);
    void ExtractAll(const std::string& Path = "");
    static void ExtractZipFile(const std::string& ZipFileName, const std::string& Path);

    // --- verified and raw entry copies (repair job, command line) ---
    // Finds entry Index's local header (probing past wrapped positions,
    // storing the corrected offset), checks it against the directory and
    // checks that its header and data overlap no entry located before.
    // Raises EZipFormatError (or EZipException with the fixed messages) on
    // damage. Not for use from several threads at once; what it returns is.
    TEntryLocation Locate(int Index);
    // A verifying stream over a located entry's bytes, reading Source (this
    // archive's stream, or another stream over the same bytes) positionally:
    // streams over a file or memory stream may be read on other threads.
    std::unique_ptr<TEntryStream> OpenEntry(const TEntryLocation& Where, TStream& Source) const;
    std::unique_ptr<TEntryStream> OpenEntry(int Index);
    // Streams entry Index's uncompressed bytes into Out through OpenEntry.
    // Progress gets the bytes done after every chunk; returning false stops
    // with EZipAborted.
    void ReadVerified(int Index, TStream& Out, const TProgressCallback& Progress = nullptr);
    // Copies entry Index's compressed bytes as they are, the directory's
    // CompressedSize of them, into Out; no method handler is involved.
    void ReadRaw(int Index, TStream& Out, const TProgressCallback& Progress = nullptr);
    // Probes for entry Index's local header as Read does, storing a corrected
    // offset; false when no candidate holds the entry's header.
    bool FindLocalHeader(int Index);

    // --- adding ---
    void Add(TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader = nullptr);
    // A file: its bytes, mode and time. A folder: a folder entry (the name
    // ends in '/', stored, no data), with the folder's mode and time.
    void Add(const std::string& FileName, const std::string& ArchiveFileName = "",
             TZipCompression Compression = zcDeflate);
    void Add(const TBytes& Data, const std::string& ArchiveFileName, TZipCompression Compression = zcDeflate);
    void Add(TStream& Data, const std::string& ArchiveFileName, TZipCompression Compression = zcDeflate);
    // Appends an entry whose compressed bytes are already made: Header gives
    // the name bytes, method, flag, time, CRC32 and both 64-bit sizes
    // (SetSizes); exactly CompressedSize64 bytes are copied from
    // CompressedData's position. Sizes of 0xFFFFFFFF or more get ZIP64
    // blocks. Without flag bit 3 the CRC-32 and sizes stand in the local
    // header. With it (kept: encrypted data may depend on it) the entry is
    // written as a streaming writer does: CRC-32 and sizes of 0 in the local
    // header (32-bit sizes of 0xFFFFFFFF and a ZIP64 block of zeros when the
    // sizes need ZIP64), then the data, then a data descriptor (signature,
    // CRC-32, 8-byte sizes with ZIP64, 4-byte ones otherwise); the central
    // header has the true values either way. Same mode test and limits as
    // Add; on failure the archive is unchanged. Returns where the entry went.
    // Zip64Sizes: the local header has ZIP64 sizes whatever the sizes are
    // (as BeginRaw's).
    TAddedEntry AddRaw(TStream& CompressedData, const TZipHeader& Header, bool Zip64Sizes = false);
    // AddRaw in two steps, for compressed bytes written as they are made
    // (by the caller, into Stream() from the position returned, and no
    // other write to the archive meanwhile): BeginRaw writes Header's local
    // header with CRC-32 and sizes of 0, with ZIP64 sizes when Zip64Sizes;
    // EndRaw writes it again once the data ends, with Header's CRC-32 and
    // sizes (the same name, extra field and Zip64Sizes, no flag bit 3), and
    // counts the entry: the bytes are then those AddRaw writes (sizes that
    // need ZIP64 where Zip64Sizes reserved no room move the data up by the
    // room they take, which costs a copy of it). Until then
    // the entry is no part of the archive: closing it, or the next entry,
    // starts where it started.
    int64_t BeginRaw(const TZipHeader& Header, bool Zip64Sizes);
    void EndRaw(const TZipHeader& Header, bool Zip64Sizes, int64_t DataAt);
    static void CheckFileName(const std::string& ArchiveFileName);
    // Every file below Path, and a folder entry for every empty folder. A
    // name that is no UTF-8 is stored as its bytes, without flag bit 11.
    // OnSkip hears of every file or folder below Path that is left out, and
    // why: also of a file that may not be opened (no permission) or is gone
    // (no such file); any other failure raises.
    static void ZipDirectoryContents(const std::string& ZipFileName, const std::string& Path,
                                     TZipCompression Compression = zcDeflate,
                                     const std::function<void(const std::string& Path, const std::string& Reason)>&
                                         OnSkip = nullptr);
    // The same into a file already open (it may have no name), which the
    // listing leaves out if it finds it below Path.
    static void ZipDirectoryContents(platform::TFileStream& Zip, const std::string& Path,
                                     TZipCompression Compression = zcDeflate,
                                     const std::function<void(const std::string& Path, const std::string& Reason)>&
                                         OnSkip = nullptr);

    // --- comments and entry information ---
    std::string GetComment() const;
    void SetComment(const std::string& Value);
    // The archive comment's bytes as stored (no flag gives its encoding).
    const TBytes& CommentBytes() const { return FComment; }
    void SetCommentBytes(const TBytes& Value);  // as SetComment: refused unless writable, cut at 65535
    std::string GetFileComment(int Index) const;
    void SetFileComment(int Index, const std::string& Value);
    TZipHeader GetFileInfo(int Index) const;
    std::vector<TZipHeader> GetFileInfos() const;
    std::vector<std::string> GetFileNames() const;
    bool UTF8Support() const { return FUTF8Support; }
    void SetUTF8Support(bool Value);

    // --- extraction ---
    // Extract never writes through a link below the destination folder: a
    // name whose folder part is a link is refused (platform::ELinkInPath).
    // A file that already has an entry's name is replaced (the default: the
    // old name is removed and the file made new, so a link there is replaced,
    // never followed) or, with this off, refused (platform::EFileExists).
    // A file whose write or CRC-32 check fails is removed.
    bool ReplaceOnExtract() const { return FReplaceOnExtract; }
    void SetReplaceOnExtract(bool Value) { FReplaceOnExtract = Value; }

    // Text <-> stored bytes by the archive-wide switch (UTF-8 or code page
    // 437); bytes that are no valid UTF-8 are read as code page 437 either
    // way, so that the text is always UTF-8.
    std::string TBytesToString(const TBytes& B) const;
    TBytes StringToTBytes(const std::string& S) const;
    // An entry's name (or, with UNICODE_COMMENT_ID, comment) bytes as text,
    // always valid UTF-8: the bytes under flag bit 11 when they are valid
    // UTF-8; else the text of a matching Unicode Path (Comment) field that
    // is valid UTF-8; else the bytes when the entry was made by a host that
    // does not use DOS code pages and they are valid UTF-8; else by the
    // archive-wide switch (code page 437 for archives read).
    std::string DecodeEntryText(const TZipHeader& Header, const TBytes& B, uint16_t UnicodeId = UNICODE_PATH_ID) const;

    // --- salvage ---
    // Opens FileName for reading with whatever its directory gives: the
    // entries listed before the first damage, none when the end record is
    // missing. A damaged directory does not fail it (a read the system
    // failed does): DirectoryProblem() then
    // says what is wrong (empty when the directory was whole), and the
    // entries it lacks are to be found by their local headers up to
    // ScanLimit(), where the entries end.
    void OpenForSalvage(const std::string& FileName);
    void OpenForSalvage(TStream* ZipFileStream);  // the stream stays the caller's
    const std::string& DirectoryProblem() const { return FDirectoryProblem; }
    // The same as the exception it was (an EZipDamage); null when the
    // directory was whole.
    std::exception_ptr DirectoryFailure() const { return FDirectoryFailure; }
    int64_t ScanLimit() const { return FScanLimit; }
    // The entry count of the archive's end record (its ZIP64 record's when
    // saturated); none when no end record was found, when its count is
    // saturated with no ZIP64 record to tell it, or when the end record may
    // be that of a ZIP stored in an entry.
    std::optional<uint64_t> EndRecordEntries() const { return FEndRecordEntries; }
    // Where the directory starts by the end record: its size counted back
    // from the records after it (whatever its stored position says); -1
    // when no end record was found, its size is unknown or does not fit, or
    // the end record may be that of a ZIP stored in an entry.
    int64_t DirectoryStartBySize() const;
    // The end of the data of the located entry whose header or data holds
    // Pos; -1 when none does.
    int64_t LocatedEndAt(int64_t Pos) const;
    // The first located local header at or after Pos; INT64_MAX when none.
    int64_t NextLocatedAt(int64_t Pos) const;

    // The bytes Close would write for the entries and the comment were the
    // directory to start at DirOffset (counted from StartFileData): the
    // central headers, then the records after them (ZIP64 end record and
    // locator where needed, the end record, the comment). For a directory
    // written elsewhere than where Close writes it (the in-place repair).
    // Adjust, when given, may change each header's fixed fields before it
    // is encoded (not its name, extra field or comment).
    void EncodeDirectory(uint64_t DirOffset, TBytes& Headers, TBytes& EndRecords,
                         const std::function<void(TZipHeader&)>& Adjust = nullptr) const;
    // The directory's position as the end records store it (the ZIP64 end
    // record's where the end record's is saturated), before any recovery;
    // counted from StartFileData.
    uint64_t StoredDirectoryOffset() const { return FStoredDirectoryOffset; }

    // Position of the end of the entry data (where the directory starts or
    // the next entry goes), as a stream position.
    int64_t EndFileData() const { return FEndFileData; }
    int64_t StartFileData() const { return FStartFileData; }
    // Bytes prepended to the archive whose positions do not count them (a
    // self-extracting stub): StartFileData lies that far after where the
    // stream stood at Open. 0 for most archives.
    int64_t Prepended() const { return FPrepended; }
    TStream* Stream() const { return FStream; }

protected:
    // Directory reading.
    void ReadCentralHeader();
    bool LocateEndOfCentralHeader(TZipEndOfCentralHeader& Header);
    // Directory writing: the first step of Close for archives open for writing.
    void WriteCentralDirectory();
    std::vector<std::pair<TZipHeader, TZip64Layout>> DirectoryHeaders() const;

    const TZipHeader& Entry(int Index) const;  // range-checked: "Argument out of range"
    void ResetNameIndex() const;

    // Finds Index's local header, probing past wrapped positions; returns its
    // stream position, gives its fixed 30 bytes in Fixed, and stores a
    // corrected offset back into FFiles.
    int64_t LocateLocalHeader(int Index, uint8_t* Fixed);

    TZipMode FMode = zmClosed;
    TStream* FStream = nullptr;
    std::unique_ptr<platform::TFileStream> FFileStream;
    int64_t FStartFileData = 0;
    int64_t FEndFileData = 0;
    std::vector<TZipHeader> FFiles;
    TBytes FComment;
    bool FUTF8Support = true;
    bool FReplaceOnExtract = true;

private:
    void RecoverDirectoryOffset(TZipEndOfCentralHeader& Header);
    // The directory was misplaced and its first entry is not where it says.
    bool DirectoryInsideAnEntry();
    // Reads the archive from FBaseCandidate bytes on when its first entry's
    // local header is there; true when it does.
    bool TakePrependedBase();
    bool EntryDataStartsAt(int64_t Pos);

    // Adding: the checks and the local header shared by Add and AddRaw.
    void CheckWritable() const;
    TZipHeader NewEntryHeader(const std::string& ArchiveFileName, TZipCompression Compression,
                              uint32_t ModifiedDateTime) const;
    void PrepareEntry(TZipHeader& Local, TZipHeader* Directory, bool Zip64Sizes) const;
    void KeepUtf8Promise(TZipHeader& H) const;
    int64_t WriteLocalHeader(TZipHeader& Local, bool Reserve);
    void RewriteLocalHeader(const TZipHeader& Local, bool Reserved);

    // Where the records after the directory begin (the ZIP64 end record or
    // the end record), as a stream position: the directory cannot reach past
    // it. Set by LocateEndOfCentralHeader.
    int64_t FDirectoryLimit = 0;
    uint64_t FStoredDirectoryOffset = 0;
    // The directory lies where the end record's position does not lead
    // (taken where it ends at the end record). Set by LocateEndOfCentralHeader.
    bool FDirectoryMisplaced = false;
    // How far after the end record's position the misplaced directory lies
    // (0: before it, or 4 GiB or more after), and the base taken from it.
    int64_t FBaseCandidate = 0;
    int64_t FPrepended = 0;
    std::string FDirectoryProblem;
    std::exception_ptr FDirectoryFailure;
    int64_t FScanLimit = 0;
    std::optional<uint64_t> FEndRecordEntries;
    // Entry count of a ZIP64 end record, when one was found, and its
    // directory size when the end record's is saturated.
    std::optional<uint64_t> FZip64EntryCount;
    std::optional<uint64_t> FZip64DirSize;
    // The directory's size by the end record (or its ZIP64 record); none
    // without an end record, or when saturated with no ZIP64 record.
    std::optional<uint64_t> FDirectorySize;

    // Located entries: local header position -> end of its data, index.
    // Keeps entries from sharing bytes (one stored entry read a thousand
    // times over would make a small archive expand without bound).
    std::map<int64_t, std::pair<int64_t, int>> FLocated;
    // Probing: where the last located entry's data ended (the next entry's
    // header is most likely there), positions known to hold no local header,
    // and what is left of the probe reads this archive may make.
    int64_t FProbeHint = -1;
    std::unordered_set<int64_t> FNoHeaderAt;
    int64_t FProbesLeft = 0;
    void ResetLocated();

    // IndexOf's index: folded name -> first index, built lazily and extended
    // as entries are appended.
    mutable std::unordered_map<std::string, int> FNameIndex;
    mutable size_t FNameIndexCount = 0;
    mutable bool FNameIndexUtf8 = true;
};

}  // namespace brannic::zip
