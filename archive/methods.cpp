// The read loop the decompressors of bzip2, LZMA, xz and Zstandard share.
#include "archive/methods.h"

#include <algorithm>

namespace brannic::zip {

namespace {

// The decoders count in 32-bit units (bzip2) or take any size; larger
// transfers go in slices of this size for all of them.
constexpr int64_t MaxSlice = int64_t(1) << 30;

}  // namespace

TMethodDecompressionStream::TMethodDecompressionStream(TStream& Source)
    : FSource(Source), FSourcePos(Source.Position()), FBuffer(BufferSize) {}

int64_t TMethodDecompressionStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FEnded) return 0;
    if (FSource.Position() != FSourcePos) FSource.Seek(FSourcePos, TSeekOrigin::soBeginning);
    auto* Out = static_cast<uint8_t*>(Buffer);
    int64_t Done = 0;
    while (Done < Count && !FEnded) {
        if (FInLeft == 0 && !FDry) {
            const int64_t N = FSource.Read(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
            if (N <= 0) {
                FDry = true;  // the decoder may still hold output; else the data was cut off
            } else {
                FSourcePos += N;
                FIn = FBuffer.data();
                FInLeft = static_cast<size_t>(N);
            }
        }
        const auto Room = static_cast<size_t>(std::min(Count - Done, MaxSlice));
        const size_t InBefore = FInLeft;
        uint8_t* At = Out + Done;
        size_t OutLeft = Room;
        FEnded = Decode(FIn, FInLeft, At, OutLeft);
        const size_t Produced = Room - OutLeft;
        Done += static_cast<int64_t>(Produced);
        FTotalOut += Produced;
        FTotalIn += InBefore - FInLeft;
        if (FEnded) {
            if (FInLeft > 0) {
                // Give back the read-ahead that lies past the compressed stream.
                FSourcePos -= static_cast<int64_t>(FInLeft);
                FSource.Seek(FSourcePos, TSeekOrigin::soBeginning);
                FInLeft = 0;
            }
        } else if (Produced == 0 && InBefore == FInLeft) {
            break;  // cut off (the caller sees a short read), or stuck: never loop on it
        }
    }
    return Done;
}

int64_t TMethodDecompressionStream::Write(const void*, int64_t) {
    throw EZDecompressionError(SZInvalidOperation);
}

int64_t TMethodDecompressionStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (Offset == 0 && Origin == TSeekOrigin::soCurrent) return static_cast<int64_t>(FTotalOut);
    throw EZDecompressionError(SZInvalidOperation);
}

}  // namespace brannic::zip
