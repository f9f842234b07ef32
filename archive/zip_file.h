// TZipFile: one ZIP archive, opened for reading, writing or both, with 64-bit
// positions. It recovers positions that a 32-bit writer stored modulo 2^32
// and writes ZIP64 records where positions reach 0xFFFFFFFF.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/records.h"
#include "platform/file_stream.h"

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
// each. A short source raises "Error reading zip file" when ZipError is set,
// else the platform's "Stream read error". With Crc given, the bytes must
// have that CRC-32, or an EZipException naming the entry is raised.
void CopyEntryBytes(TStream& In, TStream& Out, uint64_t Size, const uint32_t* Crc, const std::string& Name,
                    const TProgressCallback& Progress, bool ZipError);

class TZipFile {
public:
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
    // Registers the stored and deflate handlers once; later calls do nothing.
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
    void ExtractAll(const std::string& Path = "");
    static void ExtractZipFile(const std::string& ZipFileName, const std::string& Path);

    // --- verified and raw entry copies (repair job, command line) ---
    // Streams entry Index's uncompressed bytes into Out: exactly the
    // directory's UncompressedSize (also with flag bit 3), checked against the
    // directory's CRC-32 (EZipException naming the entry). Data that ends
    // early raises "Stream read error". Progress gets the bytes done after
    // every chunk; returning false stops with EZipAborted.
    void ReadVerified(int Index, TStream& Out, const TProgressCallback& Progress = nullptr);
    // Copies entry Index's compressed bytes as they are, the directory's
    // CompressedSize of them, into Out; no method handler is involved.
    void ReadRaw(int Index, TStream& Out, const TProgressCallback& Progress = nullptr);
    // Probes for entry Index's local header as Read does, storing a corrected
    // offset; false when no candidate holds the entry's header.
    bool FindLocalHeader(int Index);
    // Finds and checks entry Index's local header as Read does and returns
    // the stream position of its first compressed byte; the directory's
    // CompressedSize of them follow.
    int64_t LocateData(int Index);

    // --- adding ---
    void Add(TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader = nullptr);
    void Add(const std::string& FileName, const std::string& ArchiveFileName = "",
             TZipCompression Compression = zcDeflate);
    void Add(const TBytes& Data, const std::string& ArchiveFileName, TZipCompression Compression = zcDeflate);
    void Add(TStream& Data, const std::string& ArchiveFileName, TZipCompression Compression = zcDeflate);
    // Appends an entry whose compressed bytes are already made: Header gives
    // the name bytes, method, flag, time, CRC32 and both sizes; exactly
    // CompressedSize bytes are copied from CompressedData's position. Same
    // mode test and limits as Add; on failure the archive is unchanged.
    void AddRaw(TStream& CompressedData, const TZipHeader& Header);
    static void CheckFileName(const std::string& ArchiveFileName);
    // OnSkip hears of every file or folder below Path that is left out, and why.
    static void ZipDirectoryContents(const std::string& ZipFileName, const std::string& Path,
                                     TZipCompression Compression = zcDeflate,
                                     const std::function<void(const std::string& Path, const std::string& Reason)>&
                                         OnSkip = nullptr);

    // --- comments and entry information ---
    std::string GetComment() const;
    void SetComment(const std::string& Value);
    std::string GetFileComment(int Index) const;
    void SetFileComment(int Index, const std::string& Value);
    TZipHeader GetFileInfo(int Index) const;
    std::vector<TZipHeader> GetFileInfos() const;
    std::vector<std::string> GetFileNames() const;
    bool UTF8Support() const { return FUTF8Support; }
    void SetUTF8Support(bool Value);

    // Text <-> stored bytes by the archive-wide switch (UTF-8 or code page 437).
    std::string TBytesToString(const TBytes& B) const;
    TBytes StringToTBytes(const std::string& S) const;

    // Position of the end of the entry data (where the directory starts or
    // the next entry goes), as a stream position.
    int64_t EndFileData() const { return FEndFileData; }
    int64_t StartFileData() const { return FStartFileData; }
    TStream* Stream() const { return FStream; }

protected:
    // Directory reading.
    void ReadCentralHeader();
    bool LocateEndOfCentralHeader(TZipEndOfCentralHeader& Header);
    // Directory writing: the first step of Close for archives open for writing.
    void WriteCentralDirectory();

    const TZipHeader& Entry(int Index) const;  // range-checked: "Argument out of range"
    // An entry's own flag bit 11 means UTF-8, whatever the switch says.
    std::string DecodeEntryText(const TZipHeader& Header, const TBytes& B) const;
    void ResetNameIndex() const;

    // Finds Index's local header, probing past wrapped positions; returns its
    // stream position and stores a corrected offset back into FFiles.
    int64_t LocateLocalHeader(int Index);
    // The checks of Read, probing, and the local header's fields; FStream then
    // stands at the entry's first data byte.
    void ReadLocalHeader(int Index, TZipHeader& LocalHeader);

    TZipMode FMode = zmClosed;
    TStream* FStream = nullptr;
    std::unique_ptr<platform::TFileStream> FFileStream;
    int64_t FStartFileData = 0;
    int64_t FEndFileData = 0;
    std::vector<TZipHeader> FFiles;
    TBytes FComment;
    bool FUTF8Support = true;

private:
    void RecoverDirectoryOffset(TZipEndOfCentralHeader& Header);

    // Adding: the checks and the local header shared by Add and AddRaw.
    void CheckWritable() const;
    TZipHeader NewEntryHeader(const std::string& ArchiveFileName, TZipCompression Compression,
                              uint32_t ModifiedDateTime) const;
    void PrepareEntry(TZipHeader& Local, TZipHeader* Directory) const;
    void WriteLocalHeader(const TZipHeader& Local);
    void RewriteLocalHeader(const TZipHeader& Local);

    // Where the records after the directory begin (the ZIP64 end record or
    // the end record), as a stream position: the directory cannot reach past
    // it. Set by LocateEndOfCentralHeader.
    int64_t FDirectoryLimit = 0;
    // Entry count of a ZIP64 end record, when one was found.
    std::optional<uint64_t> FZip64EntryCount;

    // IndexOf's index: folded name -> first index, built lazily and extended
    // as entries are appended.
    mutable std::unordered_map<std::string, int> FNameIndex;
    mutable size_t FNameIndexCount = 0;
    mutable bool FNameIndexUtf8 = true;
};

}  // namespace brannic::zip
