// The methods this library reads but never writes: bzip2 (12), LZMA (14),
// Zstandard (93) and xz (95), one file each (method_*.cpp). ClassInitialize
// registers their factories as decompressors only; a repair deflates their
// entries anew.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/compression.h"
#include "archive/zip_file.h"

namespace brannic::zip {

// Each reads one stream (one frame) of its format from Source at its
// position: what follows it in the entry is left unread.
std::unique_ptr<TStream> Bzip2Decompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
// Needs Item's UncompressedSize64 and Flag: bit 1 says an end marker closes
// the data, else it ends at the uncompressed size.
std::unique_ptr<TStream> LzmaDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
std::unique_ptr<TStream> XzDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
std::unique_ptr<TStream> ZstdDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);

// The most memory one decoder may take for its dictionary or window. The
// data names the size it wants: without a bound a few bytes could claim
// gigabytes, once for every repair thread.
inline constexpr uint64_t MaxDecoderMemory = uint64_t(1) << 30;

// What the four decompressors share: read-only, reads Source a buffer at a
// time, and at the end of the compressed stream gives back the read-ahead,
// so Source then stands just after the data (as TZDecompressionStream).
// Every transfer first puts Source back at the stream's own position.
class TMethodDecompressionStream : public TStream, public IStreamEnd {
public:
    static constexpr size_t BufferSize = 65536;

    // Fewer than Count bytes only at the end of the compressed stream or
    // when Source runs dry. Damage raises EZDecompressionError.
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;  // EZDecompressionError
    // Only the position query Seek(0, soCurrent) (bytes produced so far).
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    bool Ended() const override { return FEnded; }
    uint64_t TotalIn() const { return FTotalIn; }    // compressed bytes consumed
    uint64_t TotalOut() const { return FTotalOut; }  // uncompressed bytes produced

protected:
    explicit TMethodDecompressionStream(TStream& Source);

    // One step of the method's decoder: takes from In and fills Out,
    // advancing both past what it used. In holds at most BufferSize bytes
    // (none once Source is dry), Out at most 1 GiB, so both fit 32-bit
    // counters. Returns true at the end of the compressed stream.
    virtual bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) = 0;

private:
    TStream& FSource;
    int64_t FSourcePos;
    std::vector<uint8_t> FBuffer;
    const uint8_t* FIn = nullptr;
    size_t FInLeft = 0;
    bool FDry = false;
    bool FEnded = false;
    uint64_t FTotalIn = 0;
    uint64_t FTotalOut = 0;
};

}  // namespace brannic::zip
