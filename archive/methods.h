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
// Needs Item's sizes and Flag: bit 1 says an end marker closes the data,
// else it ends at the uncompressed size.
std::unique_ptr<TStream> LzmaDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
std::unique_ptr<TStream> XzDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);
std::unique_ptr<TStream> ZstdDecompressor(TStream& Source, const TZipFile& Zip, const TZipHeader& Item);

// The most memory one decoder may take for its dictionary or window. The
// data names the size it wants: without a bound a few bytes could claim
// gigabytes, once for every repair thread.
inline constexpr uint64_t MaxDecoderMemory = uint64_t(1) << 30;

// The most bytes that CompressedSize bytes of Method can decode to: the
// method's largest ratio (deflate 1032:1, a run of 258 bytes in 2 bits;
// Zstandard 32768:1, an RLE block of 128 KiB in 4 bytes; LZMA and xz about
// 7100:1 and bzip2 about 1.4 million:1 measured on zeros, taken twice over
// and more), so that a size a 32-bit writer may have wrapped is believed
// only where the data could hold 4 GiB more. UINT64_MAX for a method
// without a known bound.
uint64_t MaxDecodedSize(uint16_t Method, uint64_t CompressedSize);

}  // namespace brannic::zip
