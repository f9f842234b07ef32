#include "archive/crc32.h"

#include <zlib.h>

#ifdef ORPF_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace brannic::zip {

uint32_t Crc32(uint32_t Crc, const void* Data, size_t Size) {
#ifdef ORPF_HAVE_ISAL
    // The reflected gzip polynomial with its pre- and post-inversion: the
    // same sum as zlib's, about ten times as fast on this kind of machine.
    return crc32_gzip_refl(Crc, static_cast<const unsigned char*>(Data), Size);
#else
    return static_cast<uint32_t>(crc32_z(Crc, static_cast<const Bytef*>(Data), static_cast<z_size_t>(Size)));
#endif
}

}  // namespace brannic::zip
