// CRC-32 as ZIP stores it (zlib's crc32), by the fastest routine the build
// has: ISA-L's carry-less multiply where it is linked, else zlib's. Reading
// an entry is bound by inflate and this sum, so its pace counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brannic::zip {

// The sum of Data[0, Size) continuing Crc (0 to start), equal to zlib's
// crc32_z(Crc, Data, Size) for any Size.
uint32_t Crc32(uint32_t Crc, const void* Data, size_t Size);

}  // namespace brannic::zip
