// zlib's rules for a raw deflate stream (RFC 1951), as its inflate applies
// them: a code set must be complete, except a literal/length or distance
// code of one symbol with a one-bit code, and a block that uses no distance
// may have none; literal/length symbols 286 and 287 and distance symbols 30
// and 31 are refused; no distance reaches before the stream's first byte.
#include "archive/deflate_check.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "archive/compression.h"

namespace brannic::zip {

static_assert(std::endian::native == std::endian::little, "the bit reader loads 8 bytes at once, little-endian");

namespace {

// Enough for the longest unit: a dynamic header (17 + 19 * 3 bits, then
// 316 code lengths of at most 7 + 7 bits) is under 600 bytes.
constexpr size_t Margin = 1024;

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code-length code's lengths.
constexpr uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

[[noreturn]] void Damaged() { throw EZDecompressionError(ZErrorText(Z_DATA_ERROR)); }

// Builds Code from Lengths[0, Count); false where zlib's inflate_table
// refuses them: over-subscribed, or incomplete but for a single one-bit
// code (never for the code-length code, whose empty set zlib also ends in
// an error).
bool BuildCode(const uint8_t* Lengths, int Count, TDeflateCheck::TCode& Code, bool CodeLengthCode) {
    std::fill(std::begin(Code.Count), std::end(Code.Count), uint16_t(0));
    std::fill(std::begin(Code.Fast), std::end(Code.Fast), uint16_t(0));
    for (int S = 0; S < Count; ++S) ++Code.Count[Lengths[S]];
    Code.Count[0] = 0;
    int Max = 15;
    while (Max > 0 && Code.Count[Max] == 0) --Max;
    Code.Empty = Max == 0;
    if (Max == 0) return !CodeLengthCode;
    int Left = 1;
    for (int Len = 1; Len <= 15; ++Len) {
        Left = (Left << 1) - Code.Count[Len];
        if (Left < 0) return false;
    }
    if (Left > 0 && (CodeLengthCode || Max != 1)) return false;

    uint16_t Offset[16] = {};
    uint16_t Next[16] = {};
    for (int Len = 1, Canonical = 0; Len < 15; ++Len) {
        Offset[Len + 1] = static_cast<uint16_t>(Offset[Len] + Code.Count[Len]);
        Canonical = (Canonical + Code.Count[Len]) << 1;
        Next[Len + 1] = static_cast<uint16_t>(Canonical);
    }
    constexpr int FastSize = 1 << TDeflateCheck::TCode::FastBits;
    for (int S = 0; S < Count; ++S) {
        const int Len = Lengths[S];
        if (Len == 0) continue;
        Code.Symbol[Offset[Len]++] = static_cast<uint16_t>(S);
        const unsigned Canonical = Next[Len]++;
        if (Len > TDeflateCheck::TCode::FastBits) continue;
        // The stream gives a code's bits first-bit-first: the table is
        // indexed by the code reversed.
        unsigned Reversed = 0;
        for (int B = 0; B < Len; ++B) Reversed |= ((Canonical >> B) & 1u) << (Len - 1 - B);
        for (unsigned At = Reversed; At < FastSize; At += 1u << Len)
            Code.Fast[At] = static_cast<uint16_t>((Len << 9) | S);
    }
    return true;
}

struct TFixedCodes {
    TDeflateCheck::TCode Literal;
    TDeflateCheck::TCode Distance;
    TFixedCodes() {
        uint8_t Lengths[288];
        std::fill(Lengths, Lengths + 144, uint8_t(8));
        std::fill(Lengths + 144, Lengths + 256, uint8_t(9));
        std::fill(Lengths + 256, Lengths + 280, uint8_t(7));
        std::fill(Lengths + 280, Lengths + 288, uint8_t(8));
        BuildCode(Lengths, 288, Literal, false);
        // All 32 distance codes exist; 30 and 31 are refused when used.
        std::fill(Lengths, Lengths + 32, uint8_t(5));
        BuildCode(Lengths, 32, Distance, false);
    }
};

const TFixedCodes& FixedCodes() {
    static const TFixedCodes Codes;
    return Codes;
}

}  // namespace

TDeflateCheck::TDeflateCheck() { FixedCodes(); }

void TDeflateCheck::Feed(const uint8_t* Data, size_t Size) {
    if (FState == TState::Done || Size == 0) return;
    if (FPos > 0) {
        FPending.erase(FPending.begin(), FPending.begin() + static_cast<ptrdiff_t>(FPos));
        FPos = 0;
    }
    FPending.insert(FPending.end(), Data, Data + Size);
    Walk();
}

bool TDeflateCheck::Finish() {
    FFinal = true;
    Walk();
    return Ended();
}

bool TDeflateCheck::Room() const { return FFinal || FPending.size() - FPos >= Margin; }

void TDeflateCheck::Walk() {
    try {
        while (FState != TState::Done) {
            if (FState == TState::Stored) {
                SkipStored();
                if (FStoredLeft > 0) return;  // the rest of the block comes later
                continue;
            }
            if (!Room()) return;
            if (FState == TState::Header) ReadHeader();
            else if (!DecodeSymbols()) return;
        }
    } catch (const TStarved&) {
        // Cut off after the last byte: no verdict here, the inflater says so.
    }
}

// Keeps at least 57 bits in FBits while bytes remain. The 8-byte load may
// put bits of the next byte above FBitCount; a later load puts the same
// bits there, so they do no harm.
void TDeflateCheck::Refill() {
    if (FBitCount > 56) return;
    if (FPos + 8 <= FPending.size()) {
        uint64_t Word;
        std::memcpy(&Word, FPending.data() + FPos, 8);
        FBits |= Word << FBitCount;
        const int Bytes = (63 - FBitCount) >> 3;
        FPos += static_cast<size_t>(Bytes);
        FTaken += static_cast<uint64_t>(Bytes);
        FBitCount += Bytes * 8;
        return;
    }
    while (FBitCount <= 56 && FPos < FPending.size()) {
        FBits |= uint64_t(FPending[FPos++]) << FBitCount;
        ++FTaken;
        FBitCount += 8;
    }
}

uint32_t TDeflateCheck::Bits(int Count) {
    if (FBitCount < Count) {
        Refill();
        if (FBitCount < Count) throw TStarved{};
    }
    const auto Value = static_cast<uint32_t>(FBits & ((uint64_t(1) << Count) - 1));
    FBits >>= Count;
    FBitCount -= Count;
    return Value;
}

// The symbol of the next code; -1 for a code the set does not have.
int TDeflateCheck::DecodeSymbol(const TCode& Code) {
    Refill();
    const uint16_t Entry = Code.Fast[FBits & ((1u << TCode::FastBits) - 1)];
    const int Len = Entry >> 9;
    if (Entry != 0 && Len <= FBitCount) {
        FBits >>= Len;
        FBitCount -= Len;
        return Entry & 0x1FF;
    }
    // A longer code, or the last bits of the stream.
    int Canonical = 0, First = 0, Index = 0;
    for (int L = 1; L <= 15; ++L) {
        Canonical |= static_cast<int>(Bits(1));
        const int Count = Code.Count[L];
        if (Canonical - Count < First) return Code.Symbol[Index + (Canonical - First)];
        Index += Count;
        First = (First + Count) << 1;
        Canonical <<= 1;
    }
    return -1;
}

void TDeflateCheck::ReadHeader() {
    FLastBlock = Bits(1) != 0;
    switch (Bits(2)) {
        case 0: ReadStoredLength(); break;
        case 1:
            FLit = &FixedCodes().Literal;
            FDist = &FixedCodes().Distance;
            FState = TState::Codes;
            break;
        case 2: ReadDynamicCodes(); break;
        default: Damaged();  // the reserved block type
    }
}

void TDeflateCheck::ReadStoredLength() {
    Bits(FBitCount % 8);  // to the byte boundary
    const uint32_t Length = Bits(16);
    const uint32_t Complement = Bits(16);
    if (Length != (~Complement & 0xFFFF)) Damaged();
    FStoredLeft = Length;
    FState = TState::Stored;
}

void TDeflateCheck::SkipStored() {
    // Whole bytes still in the bit buffer come first (the position is on a
    // byte boundary), then the pending bytes themselves.
    while (FStoredLeft > 0 && FBitCount >= 8) {
        Bits(8);
        --FStoredLeft;
        ++FOut;
    }
    if (FStoredLeft > 0) {
        const size_t Skip = std::min<size_t>(FStoredLeft, FPending.size() - FPos);
        FPos += Skip;
        FTaken += Skip;
        FStoredLeft -= static_cast<uint32_t>(Skip);
        FOut += Skip;
        FBits = 0;  // no bits of the skipped bytes may stay above FBitCount (now 0)
        if (FStoredLeft > 0) {
            if (FFinal) throw TStarved{};
            return;
        }
    }
    EndBlock();
}

void TDeflateCheck::ReadDynamicCodes() {
    const int Literals = static_cast<int>(Bits(5)) + 257;
    const int Distances = static_cast<int>(Bits(5)) + 1;
    const int CodeLengths = static_cast<int>(Bits(4)) + 4;
    if (Literals > 286 || Distances > 30) Damaged();
    uint8_t Lengths[320] = {};
    for (int I = 0; I < CodeLengths; ++I) Lengths[CodeLengthOrder[I]] = static_cast<uint8_t>(Bits(3));
    TCode LengthCode;
    if (!BuildCode(Lengths, 19, LengthCode, true)) Damaged();

    // The literal/length and distance lengths run on as one sequence: a
    // repeat may cross from one into the other.
    const int Total = Literals + Distances;
    std::fill(Lengths, Lengths + 19, uint8_t(0));
    for (int Have = 0; Have < Total;) {
        const int Symbol = DecodeSymbol(LengthCode);
        if (Symbol < 0) Damaged();
        if (Symbol < 16) {
            Lengths[Have++] = static_cast<uint8_t>(Symbol);
            continue;
        }
        uint8_t Repeated = 0;
        int Copies;
        if (Symbol == 16) {
            if (Have == 0) Damaged();  // nothing before it to repeat
            Repeated = Lengths[Have - 1];
            Copies = 3 + static_cast<int>(Bits(2));
        } else if (Symbol == 17) {
            Copies = 3 + static_cast<int>(Bits(3));
        } else {
            Copies = 11 + static_cast<int>(Bits(7));
        }
        if (Have + Copies > Total) Damaged();
        std::fill(Lengths + Have, Lengths + Have + Copies, Repeated);
        Have += Copies;
    }
    if (Lengths[256] == 0) Damaged();  // a block must be able to end
    if (!BuildCode(Lengths, Literals, FDynLit, false)) Damaged();
    if (!BuildCode(Lengths + Literals, Distances, FDynDist, false)) Damaged();
    FLit = &FDynLit;
    FDist = &FDynDist;
    FState = TState::Codes;
}

namespace {

// The canonical decode of a code longer than the fast table's, one bit at a
// time; -1 for a code the set does not have. Bits holds at least 15 bits.
int DecodeLong(const TDeflateCheck::TCode& Code, uint64_t& Bits, int& Count) {
    int Canonical = 0, First = 0, Index = 0;
    for (int L = 1; L <= 15; ++L) {
        Canonical |= static_cast<int>(Bits & 1);
        Bits >>= 1;
        --Count;
        const int N = Code.Count[L];
        if (Canonical - N < First) return Code.Symbol[Index + (Canonical - First)];
        Index += N;
        First = (First + N) << 1;
        Canonical <<= 1;
    }
    return -1;
}

inline int DecodeFast(const TDeflateCheck::TCode& Code, uint64_t& Bits, int& Count) {
    const uint16_t Entry = Code.Fast[Bits & ((1u << TDeflateCheck::TCode::FastBits) - 1)];
    if (Entry == 0) return DecodeLong(Code, Bits, Count);
    const int Len = Entry >> 9;
    Bits >>= Len;
    Count -= Len;
    return Entry & 0x1FF;
}

}  // namespace

// The symbols of a Huffman-coded block, while a whole one surely fits in
// what is pending. True at the end of the block.
bool TDeflateCheck::DecodeSymbols() {
    // Far from the end of what is pending, in locals: one refill gives 56
    // bits or more, enough for a whole symbol with its distance (at most
    // 15 + 5 + 15 + 13 bits).
    {
        const TCode& Lit = *FLit;
        const TCode& Dist = *FDist;
        const uint8_t* Data = FPending.data();
        const size_t Size = FPending.size();
        uint64_t Bits = FBits;
        int Count = FBitCount;
        size_t Pos = FPos;
        uint64_t Out = FOut;
        bool BlockEnded = false;
        while (Size - Pos >= Margin) {
            if (Count <= 56) {
                uint64_t Word;
                std::memcpy(&Word, Data + Pos, 8);
                Bits |= Word << Count;
                Pos += static_cast<size_t>((63 - Count) >> 3);
                Count |= 56;
            }
            int Symbol = DecodeFast(Lit, Bits, Count);
            if (Symbol < 256) {
                if (Symbol < 0) Damaged();
                ++Out;
                continue;
            }
            if (Symbol == 256) {
                BlockEnded = true;
                break;
            }
            Symbol -= 257;
            if (Symbol >= 29) Damaged();  // 286 and 287, in a fixed-code block
            const int LengthBits = LengthExtra[Symbol];
            const uint32_t Length = LengthBase[Symbol] + static_cast<uint32_t>(Bits & ((1u << LengthBits) - 1));
            Bits >>= LengthBits;
            Count -= LengthBits;
            if (Dist.Empty) Damaged();  // a block without distance codes used one
            const int D = DecodeFast(Dist, Bits, Count);
            if (D < 0 || D >= 30) Damaged();
            const int DistanceBits = DistanceExtra[D];
            const uint32_t Distance = DistanceBase[D] + static_cast<uint32_t>(Bits & ((1u << DistanceBits) - 1));
            Bits >>= DistanceBits;
            Count -= DistanceBits;
            if (Distance > Out) Damaged();  // before the stream's first byte
            Out += Length;
        }
        FTaken += Pos - FPos;
        FPos = Pos;
        FBits = Bits;
        FBitCount = Count;
        FOut = Out;
        if (BlockEnded) {
            EndBlock();
            return true;
        }
    }
    // Near the end of what is pending: each read checked.
    const TCode& Lit = *FLit;
    const TCode& Dist = *FDist;
    while (Room()) {
        int Symbol = DecodeSymbol(Lit);
        if (Symbol < 0) Damaged();
        if (Symbol < 256) {
            ++FOut;
            continue;
        }
        if (Symbol == 256) {
            EndBlock();
            return true;
        }
        Symbol -= 257;
        if (Symbol >= 29) Damaged();
        const uint32_t Length = LengthBase[Symbol] + Bits(LengthExtra[Symbol]);
        if (Dist.Empty) Damaged();
        const int D = DecodeSymbol(Dist);
        if (D < 0 || D >= 30) Damaged();
        const uint32_t Distance = DistanceBase[D] + Bits(DistanceExtra[D]);
        if (Distance > FOut) Damaged();
        FOut += Length;
    }
    return false;
}

void TDeflateCheck::EndBlock() {
    if (FLastBlock) {
        FStreamSize = FTaken - static_cast<uint64_t>(FBitCount / 8);
        FState = TState::Done;
    } else {
        FState = TState::Header;
    }
}

}  // namespace brannic::zip
