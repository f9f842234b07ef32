// On-disk records of the ZIP format as this library reads and writes them:
// signatures and fixed lengths, flag bits, the little-endian cursors, one
// decoder and one encoder for each header, the extra field's blocks, data
// descriptors; their in-memory mirrors, the method and mode enumerations,
// the library's exceptions and the DOS date packing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace brannic::zip {

using platform::TBytes;
using platform::TStream;

// Signatures; on disk the bytes 50 4B and two type bytes.
inline constexpr uint32_t SIGNATURE_LOCALHEADER = 0x04034B50;
inline constexpr uint32_t SIGNATURE_CENTRALHEADER = 0x02014B50;
inline constexpr uint32_t SIGNATURE_ZIPENDOFHEADER = 0x06054B50;
inline constexpr uint32_t SIGNATURE_ZIP64ENDOFHEADER = 0x06064B50;
inline constexpr uint32_t SIGNATURE_ZIP64ENDLOCATOR = 0x07064B50;
inline constexpr uint32_t SIGNATURE_DATADESCRIPTOR = 0x08074B50;  // optional before a descriptor

// The fields that local and central headers share, in the same order:
// version needed, flag, method, time and date, CRC-32, compressed and
// uncompressed size (32-bit), name length, extra field length.
inline constexpr int SHARED_FIELDS_LEN = 2 + 2 + 2 + 4 + 4 + 4 + 4 + 2 + 2;
// Fixed bytes after a header's 4-byte signature. The central header has
// "made by" before the shared fields and comment length, disk, internal and
// external attributes and the local header's offset after them.
inline constexpr int LOCALHEADERSIZE = SHARED_FIELDS_LEN;                        // + name + extra field
inline constexpr int CENTRALHEADERSIZE = 2 + SHARED_FIELDS_LEN + 2 + 2 + 2 + 4 + 4;  // + name + extra field + comment
// Whole fixed records, signature included.
inline constexpr int LOCAL_HEADER_LEN = 4 + LOCALHEADERSIZE;      // 30
inline constexpr int CENTRAL_HEADER_LEN = 4 + CENTRALHEADERSIZE;  // 46
inline constexpr int END_RECORD_LEN = 22;                         // + comment
inline constexpr int ZIP64_END_RECORD_LEN = 56;  // + extensible data, which this library never writes
inline constexpr int ZIP64_LOCATOR_LEN = 20;
// The largest end record: the fixed part and a comment of 65535 bytes.
inline constexpr int MAX_END_RECORD_LEN = END_RECORD_LEN + 65535;
static_assert(LOCAL_HEADER_LEN == 30 && CENTRAL_HEADER_LEN == 46);
// A data descriptor after an entry's data: CRC-32, compressed size and
// uncompressed size, the sizes of 4 bytes each, or of 8 for a ZIP64 entry;
// the signature before them is optional.
inline constexpr int DATA_DESCRIPTOR_LEN = 4 + 4 + 4;
inline constexpr int DATA_DESCRIPTOR64_LEN = 4 + 8 + 8;
inline constexpr int DATA_DESCRIPTOR_MAX_LEN = 4 + DATA_DESCRIPTOR64_LEN;  // with its signature
static_assert(DATA_DESCRIPTOR_LEN == 12 && DATA_DESCRIPTOR64_LEN == 20);
// An extra field block: a 2-byte id and a 2-byte length before its data.
inline constexpr int EXTRA_BLOCK_HEADER_LEN = 4;
// The id-1 block as this library writes it: both sizes, and the local
// header's offset in a central header.
inline constexpr int ZIP64_EXTRA_SIZES_LEN = 8 + 8;
inline constexpr int ZIP64_EXTRA_OFFSET_LEN = 8;
inline constexpr int ZIP64_EXTRA_MAX_LEN = EXTRA_BLOCK_HEADER_LEN + ZIP64_EXTRA_SIZES_LEN + ZIP64_EXTRA_OFFSET_LEN;

// The ZIP64 end record as this library writes it: "size of record" counts
// the bytes after that field (56 - 12), and version 4.5 is the one that
// introduced ZIP64. One disk: the locator says disk 0 of 1.
inline constexpr uint64_t ZIP64_END_RECORD_SIZE_FIELD = ZIP64_END_RECORD_LEN - 12;
inline constexpr uint16_t ZIP64_VERSION = 45;
inline constexpr uint32_t ZIP64_LOCATOR_TOTAL_DISKS = 1;

inline constexpr uint16_t ZIP64_EXTRA_ID = 1;
// Info-ZIP's Unicode Path and Unicode Comment fields: version 1, the CRC-32
// of the header's own name (comment) bytes, then the text in UTF-8.
inline constexpr uint16_t UNICODE_PATH_ID = 0x7075;
inline constexpr uint16_t UNICODE_COMMENT_ID = 0x6375;

// The "made by" host, the high byte of MadeByVersion.
inline constexpr uint8_t HOST_MSDOS = 0;
inline constexpr uint8_t HOST_UNIX = 3;
// This platform's own: what its writer records, with Unix modes in the high
// 16 bits of the external attributes.
#ifdef _WIN32
inline constexpr uint8_t HOST_THIS = HOST_MSDOS;
#else
inline constexpr uint8_t HOST_THIS = HOST_UNIX;
#endif
// Entries found without a directory have no "made by": marked so.
inline constexpr uint8_t HOST_UNKNOWN = 0xFF;
// MS-DOS, OS/2 HPFS, Windows NTFS and VFAT store names in the DOS code page;
// every other host (Unix above all) stores them as its system does, today
// UTF-8.
inline bool HostUsesDosCodePage(uint8_t Host) { return Host == 0 || Host == 6 || Host == 10 || Host == 14; }
// The external attributes' MS-DOS directory bit and the Unix mode's place.
inline constexpr uint32_t DOS_DIRECTORY_ATTRIBUTE = 0x10;
inline constexpr int UNIX_MODE_SHIFT = 16;
// External attributes for a Unix file or folder with the permission bits
// Permissions (setuid, setgid and sticky are never recorded): the file type
// and bits in the high 16 bits, as Info-ZIP writes them, and the MS-DOS
// directory bit on folders.
inline uint32_t UnixExternalAttributes(unsigned Permissions, bool Folder) {
    const uint32_t Type = Folder ? 0040000 : 0100000;
    return ((Type | (Permissions & 0777)) << UNIX_MODE_SHIFT) | (Folder ? DOS_DIRECTORY_ATTRIBUTE : 0);
}
// MadeByVersion with its version byte raised to at least Version; the host
// byte stays.
inline uint16_t WithVersionAtLeast(uint16_t MadeBy, uint8_t Version) {
    return static_cast<uint16_t>((MadeBy & 0xFF00) | std::max<uint16_t>(MadeBy & 0xFF, Version));
}
// General purpose flag bits.
inline constexpr uint16_t FLAG_ENCRYPTED = 0x0001;  // bit 0
// Bits 1 and 2 are the method's options: deflate's level (which no reader
// needs) and, for LZMA, bit 1 alone: an end marker closes the data, which
// otherwise ends at the uncompressed size.
inline constexpr uint16_t FLAG_METHOD_OPTIONS = 0x0006;
inline constexpr uint16_t FLAG_LZMA_END_MARKER = 0x0002;
inline constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;     // bit 3
inline constexpr uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;  // bit 6, with bit 0
inline constexpr uint16_t FLAG_UTF8 = 0x0800;               // bit 11: name and comment are UTF-8
inline constexpr uint32_t MAX_UINT32 = 0xFFFFFFFF;
inline constexpr uint16_t MAX_UINT16 = 0xFFFF;
inline constexpr uint64_t WRAP = uint64_t(1) << 32;  // 32-bit writers store positions modulo this

enum TZipCompression : uint8_t {
    zcStored = 0,
    zcShrunk = 1,
    zcReduce1 = 2,
    zcReduce2 = 3,
    zcReduce3 = 4,
    zcReduce4 = 5,
    zcImplode = 6,
    zcTokenize = 7,
    zcDeflate = 8,
    zcDeflate64 = 9,
    zcPKImplode = 10,
    zcBZIP2 = 12,
    zcLZMA = 14,
    zcTERSE = 18,
    zcLZ77 = 19,
    zcZstandard = 93,
    zcXZ = 95,
    zcWavePack = 97,
    zcPPMdI1 = 98,
};

enum TZipMode : uint8_t { zmClosed = 0, zmRead = 1, zmReadWrite = 2, zmWrite = 3 };

// One entry, as read from or written to a central or a local header.
struct TZipHeader {
    uint16_t MadeByVersion = 0;
    uint16_t RequiredVersion = 0;
    uint16_t Flag = 0;
    uint16_t CompressionMethod = 0;
    uint32_t ModifiedDateTime = 0;
    uint32_t CRC32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    uint16_t FileCommentLength = 0;
    uint16_t DiskNumberStart = 0;
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint64_t LocalHeaderOffset = 0;
    TBytes FileName;
    TBytes ExtraField;
    TBytes FileComment;
    // The true sizes. The 32-bit fields above are their on-disk view: equal
    // below 0xFFFFFFFF, saturated from there on (the value then goes in a
    // ZIP64 block). The library reads and writes through these.
    uint64_t UncompressedSize64 = 0;
    uint64_t CompressedSize64 = 0;

    // Sets both views of both sizes.
    void SetSizes(uint64_t Uncompressed, uint64_t Compressed);
    // True when a size needs the ZIP64 block (its 32-bit field is saturated).
    bool NeedsZip64Sizes() const { return UncompressedSize64 >= 0xFFFFFFFF || CompressedSize64 >= 0xFFFFFFFF; }
};
using PZipHeader = TZipHeader*;

// The end of central directory record with a 64-bit directory position.
struct TZipEndOfCentralHeader {
    uint16_t DiskNumber = 0;
    uint16_t CentralDirStartDisk = 0;
    uint16_t NumEntriesThisDisk = 0;
    uint16_t CentralDirEntries = 0;
    uint32_t CentralDirSize = 0;
    uint64_t CentralDirOffset = 0;
    uint16_t CommentLength = 0;
};

// The library's fixed messages.
inline constexpr const char* SZipErrorRead = "Error reading zip file";
inline constexpr const char* SZipErrorWrite = "Error writing zip file";
inline constexpr const char* SZipInvalidCentralHeader = "Invalid Zip Central Header signature";
inline constexpr const char* SZipInvalidLocalHeader = "Invalid Zip Local Header signature";
// The directory lies where only the end record's size leads, not at its
// stored position (plus a multiple of 4 GiB).
inline constexpr const char* SZipDirectoryMisplaced =
    "The directory is not where the end record says: the end record may be that of a ZIP stored in the last "
    "entry, the archive's own being lost; \"orpf repair --salvage\" finds the entries by their local headers";
inline constexpr const char* SZipNotSupported = "Support for compression method not registered: %s";
inline constexpr const char* SZipNotOpen = "File must be open";
inline constexpr const char* SZipNoWrite = "File must be open for writing";
inline constexpr const char* SZipNoRead = "File must be open for reading";
inline constexpr const char* SZipNotEmpty = "Zip file must be empty";
inline constexpr const char* SZipFileNameEmpty = "File name must not be empty";
inline constexpr const char* SZipInvalidArgument = "Invalid argument";
inline constexpr const char* SZipStreamReadError = "Stream read error";
inline constexpr const char* SZipFileNotFound = "The specified file was not found";
// Entries the format cannot hold; %s is the entry name.
inline constexpr const char* SZipCompressedTooLarge = "Compressed data grew past the room made for its size: %s";
// An entry begun by BeginRaw and ended with a header of another length
// (name, extra field, ZIP64 room) or a data descriptor.
inline constexpr const char* SZipHeaderChanged = "Entry header differs from the one written before its data: %s";
inline constexpr const char* SZipNameTooLong = "Entry name longer than 65535 bytes: %s";
inline constexpr const char* SZipExtraTooLong = "Extra field longer than 65535 bytes: %s";
inline constexpr const char* SZipCommentTooLong = "Entry comment longer than 65535 bytes: %s";
inline constexpr const char* SZipNoZip64Room = "Extra field has no room for the ZIP64 block: %s";
// Format with %s replaced by Name, cut to a readable length.
std::string EntryMessage(const char* Format, const std::string& Name);

// Read exactly Count bytes or raise "Error reading zip file".
void VerifyRead(TStream& Stream, TBytes& Buffer, int64_t Count);
void VerifyRead(TStream& Stream, void* Buffer, int64_t Count);
void VerifyRead(TStream& Stream, uint16_t& Value, int Count);
void VerifyRead(TStream& Stream, uint32_t& Value, int Count);
void VerifyRead(TStream& Stream, uint64_t& Value, int Count);  // 4 bytes, zero-extended
// Write exactly Count bytes or raise "Error writing zip file".
void VerifyWrite(TStream& Stream, const TBytes& Buffer, int64_t Count);
void VerifyWrite(TStream& Stream, const void* Buffer, int64_t Count);
void VerifyWrite(TStream& Stream, uint16_t Value, int Count);
void VerifyWrite(TStream& Stream, uint32_t Value, int Count);

// DOS time in the low 16 bits, DOS date in the high 16; 0 outside 1980-2107.
uint32_t DateTimeToWinFileDate(const platform::TDateTime& DateTime);
// Raises the platform's EConvertError for an invalid date or time.
platform::TDateTime WinFileDateToDateTime(uint32_t FileDate);
// The same, but an invalid field (month 0 or 13, 31 February, second 60 ...)
// is brought into its range instead: for setting a file's time, where a bad
// date must not stop the work.
platform::TDateTime WinFileDateToValidDateTime(uint32_t FileDate);

std::string TZipCompressionToString(TZipCompression Compression);
// "compression method 12 (BZIP2)", for messages; any 16-bit method code.
std::string MethodDescription(uint16_t Method);

// Little-endian cursors over a fixed buffer: every record is read in one call
// and decoded here, or encoded by TWriteBuf and written in one call. Reading past
// the buffer raises EZipFormatError: callers check Has() where a short
// buffer is legal, so this only ever stops a bug or a lying length.
class TReadBuf {
public:
    TReadBuf(const uint8_t* Data, size_t Len) : FData(Data), FLen(Len) {}
    bool Has(size_t N) const { return N <= FLen - FPos; }
    size_t Pos() const { return FPos; }
    void Skip(size_t N) {
        Need(N);
        FPos += N;
    }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    uint64_t U64() { return Take(8); }

private:
    void Need(size_t N) const {
        if (!Has(N)) throw EZipFormatError(SZipErrorRead);
    }
    uint64_t Take(size_t N) {
        Need(N);
        uint64_t V = 0;
        for (size_t I = 0; I < N; ++I) V |= uint64_t(FData[FPos + I]) << (8 * I);
        FPos += N;
        return V;
    }
    const uint8_t* FData;
    size_t FLen;
    size_t FPos = 0;
};

// The encoding side: writes fields into a buffer of known length. A write
// past it is a bug in the encoder, never a property of the input, and
// raises std::logic_error before a byte lands outside the buffer.
class TWriteBuf {
public:
    TWriteBuf(uint8_t* Data, size_t Len) : FData(Data), FLen(Len) {}
    template <size_t N>
    explicit TWriteBuf(uint8_t (&Data)[N]) : TWriteBuf(Data, N) {}
    // Bytes[At, end).
    explicit TWriteBuf(TBytes& Bytes, size_t At = 0);
    size_t Pos() const { return FPos; }
    // Every byte of the buffer written.
    bool Full() const { return FPos == FLen; }
    TWriteBuf& U16(uint16_t V) { return Put(V, 2); }
    TWriteBuf& U32(uint32_t V) { return Put(V, 4); }
    TWriteBuf& U64(uint64_t V) { return Put(V, 8); }
    TWriteBuf& Bytes(const TBytes& B);

private:
    TWriteBuf& Put(uint64_t V, size_t N) {
        Need(N);
        for (size_t I = 0; I < N; ++I) FData[FPos + I] = static_cast<uint8_t>(V >> (8 * I));
        FPos += N;
        return *this;
    }
    void Need(size_t N) const;
    uint8_t* FData;
    size_t FLen;
    size_t FPos = 0;
};

// One block of an extra field: a 2-byte id, a 2-byte length, the data.
struct TExtraBlock {
    uint16_t Id = 0;
    const uint8_t* Data = nullptr;
    size_t Size = 0;   // bytes of data
    size_t Start = 0;  // index of the block's id in the field
    size_t End = 0;    // index just past its data
};

// Walks the blocks of an extra field. A block whose length runs past the
// field, or a tail too short for a block header, ends the walk: its bytes
// are left to Rest(), never read as a block.
class TExtraFieldReader {
public:
    explicit TExtraFieldReader(const TBytes& Field) : FField(Field) {}
    bool Next(TExtraBlock& Block);
    // Index of the first byte not walked as a whole block.
    size_t Rest() const { return FPos; }

private:
    const TBytes& FField;
    size_t FPos = 0;
};

// What an id-1 (ZIP64 extended information) block holds. Per the ZIP
// format its fields come in a fixed order, each present only when the
// matching 32-bit header field is saturated: uncompressed size, compressed
// size, local header offset. A field the block is too short for is absent.
struct TZip64Extra {
    std::optional<uint64_t> UncompressedSize;
    std::optional<uint64_t> CompressedSize;
    std::optional<uint64_t> LocalHeaderOffset;
};
// Reads the first id-1 block of Extra. The offset is taken wherever its 8
// bytes fit after the size fields, whatever the 32-bit offset field holds:
// some writers give it with an unsaturated field.
TZip64Extra ParseZip64Extra(const TBytes& Extra, uint32_t UncompressedSize32, uint32_t CompressedSize32);
// The UTF-8 text of a Unicode Path or Comment field (Id) of Extra, when
// its version is 1, its CRC-32 is that of Raw, the header's own bytes (a
// field left behind by a tool that renamed the entry no longer matches),
// and the text is valid UTF-8.
std::optional<TBytes> UnicodeExtraText(const TBytes& Extra, uint16_t Id, const TBytes& Raw);
// Extra without its id-1 blocks (the writer makes its own); other blocks and
// a malformed tail are kept as they are.
TBytes StripZip64Extra(const TBytes& Extra);

// How the writer stores H's sizes and offset: the 64-bit values are the
// truth, and the 32-bit fields and the id-1 block are derived from them here
// when a header is written. When either size reaches 0xFFFFFFFF both 32-bit
// size fields are saturated and both sizes go in the id-1 block, in the
// local and the central header alike (a local block must hold both); the
// central header's block then gives the offset when it reaches 0xFFFFFFFF.
enum class TZip64Sizes : uint8_t {
    IfNeeded,  // in the block, the fields saturated, when a size needs it
    // Always so, whatever H's sizes are: room for sizes not known yet, or the
    // zeros of a local header that a data descriptor follows.
    Always,
    // In the block always (its room was made when the header was first
    // written), the fields saturated only when a size needs it.
    Reserved,
};
struct TZip64Layout {
    uint32_t UncompressedSize32 = 0;
    uint32_t CompressedSize32 = 0;
    uint32_t Offset32 = 0;
    TBytes Block;  // the id-1 block; empty when none is needed
};
TZip64Layout Zip64Layout(const TZipHeader& H, bool Central, TZip64Sizes Sizes = TZip64Sizes::IfNeeded);
// The length of the id-1 block the writer makes: with the sizes, with the
// offset (central headers only), or none.
inline size_t Zip64BlockLen(bool Sizes, bool Offset) {
    const size_t Data = (Sizes ? ZIP64_EXTRA_SIZES_LEN : 0) + (Offset ? ZIP64_EXTRA_OFFSET_LEN : 0);
    return Data ? EXTRA_BLOCK_HEADER_LEN + Data : 0;
}

// Decoding a header's fixed part (after its signature) into H: the shared
// fields with the 32-bit sizes as they stand and the 64-bit ones equal to
// them until ApplyZip64Sizes has seen the extra field. Fixed holds
// LOCALHEADERSIZE or CENTRALHEADERSIZE bytes.
void DecodeLocalFixed(const uint8_t* Fixed, TZipHeader& H);
void DecodeCentralFixed(const uint8_t* Fixed, TZipHeader& H);
// The 64-bit sizes from H's extra field where its 32-bit fields are
// saturated; the 32-bit fields stay as read (a saturated one still says that
// the block holds the value).
void ApplyZip64Sizes(TZipHeader& H);
// Encoding a whole header's fixed part, signature included, from H and its
// layout L: the 32-bit sizes and offset are L's, the name and extra field
// lengths those of H.FileName and of H.ExtraField followed by L.Block (H's
// extra field holds no id-1 block: the writer puts L's after it).
void EncodeLocalHeader(TWriteBuf& W, const TZipHeader& H, const TZip64Layout& L);
void EncodeCentralHeader(TWriteBuf& W, const TZipHeader& H, const TZip64Layout& L);

// A data descriptor's fields; Wide for 8-byte sizes.
struct TDataDescriptor {
    uint32_t CRC32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
};
// The descriptor's length on disk, its signature counted when Signed.
constexpr int DataDescriptorLen(bool Signed, bool Wide) {
    return (Signed ? 4 : 0) + (Wide ? DATA_DESCRIPTOR64_LEN : DATA_DESCRIPTOR_LEN);
}
// Decodes the descriptor at Data (Have bytes there), after a signature when
// Signed (the signature itself is not checked here); none when Have is too
// short.
std::optional<TDataDescriptor> DecodeDataDescriptor(const uint8_t* Data, size_t Have, bool Signed, bool Wide);
// Writes one with its signature.
void EncodeDataDescriptor(TWriteBuf& W, const TDataDescriptor& D, bool Wide);
// Whether the descriptor after a local header L's data has 8-byte sizes:
// a header with ZIP64 sizes announces them, and read as 4-byte ones, their
// high halves would pass for the uncompressed size.
bool DescriptorIsWide(const TZipHeader& L);

// A name or other text in double quotes, for messages.
std::string Quoted(std::string_view Text);

}  // namespace brannic::zip
