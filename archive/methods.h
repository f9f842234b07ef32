// The methods this library reads but never writes: Deflate64 (9), bzip2
// (12), LZMA (14), Zstandard (93) and xz (95), one file each
// (method_*.cpp). ClassInitialize registers their factories as
// decompressors only; a repair deflates their entries anew.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/compression.h"
#include "archive/zip_file.h"

namespace brannic::zip {

// Each reads one stream (one frame) of its format from Source at its
// position: what follows it in the entry is left unread.
std::unique_ptr<TStream> Deflate64Decompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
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

}  // namespace brannic::zip
