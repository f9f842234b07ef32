// Method 9: Deflate64, PKWARE's "enhanced deflate". It is deflate (RFC 1951)
// with three changes: the window is 64 KiB, distance codes 30 and 31 reach
// 32769 and 49153 with 14 extra bits each, and length code 285 is 3 plus 16
// extra bits (up to 65538) instead of 258. zlib does not read it, so the
// decoder is here, as strict as zlib's inflate is with deflate: a code set
// zlib refuses (over-subscribed, incomplete, too many symbols), a symbol no
// table gives, a stored block whose lengths disagree or a distance before
// the data's start is damage.
//
// Bits are taken lowest first from a 64-bit buffer. While at least 16 input
// bytes and room for the longest match are at hand, a tight loop decodes
// with whole-word refills; near the end of the input the decoder takes one
// byte at a time, only as a step needs it, so that it can stop anywhere
// and go on with the next input, and so that at the stream's end no whole
// byte past it is held: the read-ahead it gives back is exact.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "archive/methods.h"

namespace brannic::zip {

namespace {

// One entry of a decoding table, found by the next bits of the input. A
// table has 2^Root entries for the codes of up to Root bits (a shorter code
// fills every entry its bits begin); a longer code's first Root bits lead to
// a sub-table for the rest.
struct TCode {
    uint16_t Value;  // the literal, the base length or distance, a sub-table's offset
    uint8_t Bits;    // bits this entry takes (a link: the root's)
    uint8_t Op;      // below OpLink: a base with Op extra bits
};

constexpr uint8_t OpLink = 0x20;  // | the sub-table's index bits
constexpr uint8_t OpEnd = 0x40;
constexpr uint8_t OpInvalid = 0x41;
constexpr uint8_t OpLiteral = 0x80;

bool IsLink(TCode E) { return (E.Op & 0xE0) == OpLink; }

constexpr unsigned MaxCodeBits = 15;
constexpr unsigned LitRoot = 10;
constexpr unsigned DistRoot = 8;
constexpr unsigned CodeLengthRoot = 7;  // code length codes have at most 7 bits

constexpr unsigned LitSymbols = 288;  // 286 and 287 only fill the fixed code
constexpr unsigned MaxLitCount = 286;
constexpr unsigned DistSymbols = 32;  // 30 and 31 are Deflate64's
constexpr unsigned CodeLengthSymbols = 19;

// Room for the sub-tables: a sub-table of s bits holds at least s + 1 codes
// of a complete set, so 2^s / (s + 1) entries a code at most, which is
// largest for the longest codes (s = 15 - Root). Incomplete sets are
// refused, all but a single 1-bit code, which needs no sub-table.
constexpr size_t TableSize(unsigned Symbols, unsigned Root) {
    const unsigned Sub = MaxCodeBits - Root;
    return (size_t(1) << Root) + Symbols / (Sub + 1) * (size_t(1) << Sub);
}
constexpr size_t LitTableSize = TableSize(LitSymbols, LitRoot);
constexpr size_t DistTableSize = TableSize(DistSymbols, DistRoot);
static_assert(LitTableSize == 1024 + 1536 && DistTableSize == 256 + 512);
constexpr size_t CodeLengthTableSize = size_t(1) << CodeLengthRoot;

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint16_t DistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                   49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                   2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t DistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,  6,
                                   7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block gives the code length code's lengths.
constexpr uint8_t CodeLengthOrder[CodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

TCode LitSymbol(unsigned S) {
    if (S < 256) return {static_cast<uint16_t>(S), 0, OpLiteral};
    if (S == 256) return {0, 0, OpEnd};
    if (S < 286) return {LengthBase[S - 257], 0, LengthExtra[S - 257]};
    return {0, 0, OpInvalid};
}
TCode DistSymbol(unsigned S) { return {DistBase[S], 0, DistExtra[S]}; }
TCode CodeLengthSymbol(unsigned S) { return {static_cast<uint16_t>(S), 0, 0}; }

uint32_t Reversed(uint32_t Code, unsigned Bits) {
    uint32_t R = 0;
    for (unsigned I = 0; I < Bits; ++I, Code >>= 1) R = (R << 1) | (Code & 1);
    return R;
}

// Fills Table with the canonical code of Lengths[0, Count). False when the
// lengths form no code zlib would take: over-subscribed, or incomplete
// (allowed only for a single 1-bit code, and never when Strict, the code
// length code). No lengths at all give a table that refuses every input.
bool BuildTable(const uint8_t* Lengths, unsigned Count, TCode (*Symbol)(unsigned), unsigned Root, bool Strict,
                TCode* Table, size_t Capacity) {
    unsigned Counts[MaxCodeBits + 1] = {};
    for (unsigned S = 0; S < Count; ++S) ++Counts[Lengths[S]];
    Counts[0] = 0;
    int Left = 1;
    unsigned Max = 0;
    for (unsigned L = 1; L <= MaxCodeBits; ++L) {
        Left = 2 * Left - static_cast<int>(Counts[L]);
        if (Left < 0) return false;
        if (Counts[L]) Max = L;
    }
    const size_t RootSize = size_t(1) << Root;
    std::fill(Table, Table + RootSize, TCode{0, static_cast<uint8_t>(Root), OpInvalid});
    if (Max == 0) return true;
    if (Left > 0 && (Strict || Max != 1)) return false;

    // The canonical codes: by length, then by symbol.
    uint32_t Next[MaxCodeBits + 2] = {};
    for (unsigned L = 1; L <= MaxCodeBits; ++L) Next[L + 1] = (Next[L] + Counts[L]) << 1;
    uint16_t Codes[LitSymbols];
    uint8_t SubBits[size_t(1) << LitRoot] = {};  // the longest code below each root entry, less Root
    for (unsigned S = 0; S < Count; ++S) {
        const unsigned L = Lengths[S];
        if (L == 0) continue;
        Codes[S] = static_cast<uint16_t>(Reversed(Next[L]++, L));
        if (L > Root) {
            uint8_t& B = SubBits[Codes[S] & (RootSize - 1)];
            B = std::max<uint8_t>(B, static_cast<uint8_t>(L - Root));
        }
    }
    size_t Used = RootSize;
    for (size_t I = 0; I < RootSize; ++I) {
        if (!SubBits[I]) continue;
        const size_t Size = size_t(1) << SubBits[I];
        if (Used + Size > Capacity) return false;  // cannot happen for a complete set; a guard all the same
        Table[I] = {static_cast<uint16_t>(Used), static_cast<uint8_t>(Root), static_cast<uint8_t>(OpLink | SubBits[I])};
        std::fill(Table + Used, Table + Used + Size, TCode{0, SubBits[I], OpInvalid});
        Used += Size;
    }
    for (unsigned S = 0; S < Count; ++S) {
        const unsigned L = Lengths[S];
        if (L == 0) continue;
        TCode E = Symbol(S);
        if (L <= Root) {
            E.Bits = static_cast<uint8_t>(L);
            for (size_t I = Codes[S]; I < RootSize; I += size_t(1) << L) Table[I] = E;
        } else {
            const TCode Link = Table[Codes[S] & (RootSize - 1)];
            const size_t Size = size_t(1) << (Link.Op & 0x1F);
            E.Bits = static_cast<uint8_t>(L - Root);
            for (size_t I = Codes[S] >> Root; I < Size; I += size_t(1) << (L - Root)) Table[Link.Value + I] = E;
        }
    }
    return true;
}

// The fixed code of block type 1: every distance code has 5 bits, 30 and
// 31 included.
struct TFixedTables {
    TCode Lit[LitTableSize];
    TCode Dist[DistTableSize];

    TFixedTables() {
        uint8_t Lengths[LitSymbols];
        std::fill(Lengths, Lengths + 144, 8);
        std::fill(Lengths + 144, Lengths + 256, 9);
        std::fill(Lengths + 256, Lengths + 280, 7);
        std::fill(Lengths + 280, Lengths + 288, 8);
        BuildTable(Lengths, LitSymbols, LitSymbol, LitRoot, false, Lit, LitTableSize);
        std::fill(Lengths, Lengths + DistSymbols, 5);
        BuildTable(Lengths, DistSymbols, DistSymbol, DistRoot, false, Dist, DistTableSize);
    }
};

const TFixedTables& FixedTables() {
    static const TFixedTables Tables;
    return Tables;
}

// Eight bytes, the first lowest.
uint64_t Load64(const uint8_t* P) {
    uint64_t V = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&V, P, 8);
    } else {
        for (int I = 7; I >= 0; --I) V = V << 8 | P[I];
    }
    return V;
}

constexpr uint64_t Mask(unsigned Bits) { return (uint64_t(1) << Bits) - 1; }

// Copies a match of Length bytes from Distance back, which may overlap what
// it writes. Wide copies may write up to 16 bytes past the match.
inline void CopyMatch(uint8_t* Pos, size_t Distance, size_t Length) {
    const uint8_t* Src = Pos - Distance;
    uint8_t* const End = Pos + Length;
    if (Distance == 1) {
        std::memset(Pos, *Src, Length);
        return;
    }
    if (Distance < 8) {
        // The first 16 bytes one at a time repeat the pattern; then a
        // multiple of its period of 8 or more lets whole words follow.
        for (unsigned I = 0; I < 16; ++I) Pos[I] = Src[I];
        if (Length <= 16) return;
        size_t Period = Distance;
        while (Period < 8) Period += Distance;
        Pos += 16;
        Src = Pos - Period;
    }
    if (Distance >= 16) {
        do {
            std::memcpy(Pos, Src, 16);
            Pos += 16;
            Src += 16;
        } while (Pos < End);
    } else {
        do {
            std::memcpy(Pos, Src, 8);
            Pos += 8;
            Src += 8;
        } while (Pos < End);
    }
}

class TDeflate64DecompressionStream : public TMethodDecompressionStream {
public:
    explicit TDeflate64DecompressionStream(TStream& Source)
        : TMethodDecompressionStream(Source), FBuffer(new uint8_t[BufferCapacity]) {
        FPos = FDrained = FBuffer.get();
        FLimit = FBuffer.get() + WindowSize + AreaSize;
        FEnd = FLimit + MaxMatch;
    }

protected:
    bool Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft) override {
        FIn = In;
        FInEnd = In + InLeft;
        bool Ended = false;
        for (;;) {
            const size_t N = std::min(static_cast<size_t>(FPos - FDrained), OutLeft);
            if (N > 0) {
                std::memcpy(Out, FDrained, N);
                Out += N;
                OutLeft -= N;
                FDrained += N;
            }
            if (FDrained < FPos) break;  // the caller's buffer is full
            if (FState == stDone) {
                Ended = true;
                break;
            }
            if (FPos > FLimit) Slide();
            if (!Run()) break;  // the input ran out inside a step
        }
        In = FIn;
        InLeft = static_cast<size_t>(FInEnd - FIn);
        return Ended;
    }

private:
    static constexpr size_t WindowSize = 65536;  // the farthest a distance reaches
    static constexpr size_t MaxMatch = 3 + 65535;
    // The bytes are decoded into one buffer behind WindowSize bytes of
    // history, so a match never wraps; when the area after it is full and
    // given out, the last WindowSize bytes move to the front.
    static constexpr size_t AreaSize = 256 * 1024;
    static constexpr size_t Slack = 32;  // for the wide copies' overshoot
    static constexpr size_t BufferCapacity = WindowSize + AreaSize + MaxMatch + Slack;

    enum TState : uint8_t {
        stHeader,
        stStoredLengths,
        stStored,
        stTableSizes,
        stCodeLengthCodes,
        stLengths,
        stCodes,
        stDistance,
        stDone
    };

    [[noreturn]] static void Damage(const char* What) {
        throw EZDecompressionError(std::string("Deflate64 data error, ") + What);
    }

    void Slide() {
        std::memmove(FBuffer.get(), FPos - WindowSize, WindowSize);
        FPos = FDrained = FBuffer.get() + WindowSize;
    }

    // The byte-at-a-time steps: each takes its bits only once all of them
    // are there, so a step cut off by the end of the input is redone whole
    // with the next input, and fewer than 8 bits stay after each step.
    bool Need(unsigned N) {
        while (FCount < N) {
            if (FIn == FInEnd) return false;
            FBits |= uint64_t(*FIn++) << FCount;
            FCount += 8;
        }
        return true;
    }
    void Drop(unsigned N) {
        FBits >>= N;
        FCount -= N;
    }
    uint32_t Take(unsigned N) {
        const auto V = static_cast<uint32_t>(FBits & Mask(N));
        Drop(N);
        return V;
    }
    // The next code's entry and its length in bits, leaving the bits in
    // place; false when the input ends first. Bits beyond those at hand
    // read as zeros: an entry whose length fits the bits at hand is decided
    // by them alone.
    bool Peek(const TCode* Table, unsigned Root, TCode& E, unsigned& Bits) {
        for (;;) {
            E = Table[FBits & Mask(Root)];
            Bits = E.Bits;
            if (IsLink(E)) {
                E = Table[E.Value + ((FBits >> Root) & Mask(E.Op & 0x1F))];
                Bits = Root + E.Bits;
            }
            if (Bits <= FCount) return true;
            if (FIn == FInEnd) return false;
            FBits |= uint64_t(*FIn++) << FCount;
            FCount += 8;
        }
    }

    // Decodes until the buffer's area is full or the stream ends (true), or
    // the input runs out (false).
    bool Run() {
        for (;;) {
            if (FPos > FLimit) return true;
            switch (FState) {
                case stDone: return true;
                case stHeader: {
                    if (!Need(3)) return false;
                    FFinal = Take(1) != 0;
                    switch (Take(2)) {
                        case 0:
                            Drop(FCount & 7);  // a stored block starts on a byte
                            FState = stStoredLengths;
                            break;
                        case 1:
                            FLit = FixedTables().Lit;
                            FDist = FixedTables().Dist;
                            FState = stCodes;
                            break;
                        case 2: FState = stTableSizes; break;
                        default: Damage("invalid block type");
                    }
                    break;
                }
                case stStoredLengths: {
                    if (!Need(32)) return false;
                    const uint32_t Length = Take(16);
                    if (Take(16) != (~Length & 0xFFFF)) Damage("invalid stored block lengths");
                    FLeft = Length;
                    FState = stStored;
                    break;
                }
                case stStored: {
                    if (FLeft == 0) {
                        FState = FFinal ? stDone : stHeader;
                        break;
                    }
                    const size_t N = std::min({static_cast<size_t>(FLeft), static_cast<size_t>(FInEnd - FIn),
                                               static_cast<size_t>(FEnd - FPos)});
                    if (N == 0) return false;
                    std::memcpy(FPos, FIn, N);
                    FPos += N;
                    FIn += N;
                    FLeft -= static_cast<uint32_t>(N);
                    break;
                }
                case stTableSizes: {
                    if (!Need(14)) return false;
                    FLitCount = Take(5) + 257;
                    FDistCount = Take(5) + 1;  // all 32 are Deflate64's
                    FCodeLengthCount = Take(4) + 4;
                    if (FLitCount > MaxLitCount) Damage("too many length or distance symbols");
                    FIndex = 0;
                    FState = stCodeLengthCodes;
                    break;
                }
                case stCodeLengthCodes: {
                    for (; FIndex < FCodeLengthCount; ++FIndex) {
                        if (!Need(3)) return false;
                        FLengths[CodeLengthOrder[FIndex]] = static_cast<uint8_t>(Take(3));
                    }
                    for (unsigned I = FCodeLengthCount; I < CodeLengthSymbols; ++I) FLengths[CodeLengthOrder[I]] = 0;
                    if (!BuildTable(FLengths, CodeLengthSymbols, CodeLengthSymbol, CodeLengthRoot, true,
                                    FCodeLengthTable, CodeLengthTableSize))
                        Damage("invalid code lengths set");
                    FIndex = 0;
                    FState = stLengths;
                    break;
                }
                case stLengths: {
                    if (!ReadLengths()) return false;
                    FState = stCodes;
                    break;
                }
                case stCodes: {
                    if (FCount < 8 && FInEnd - FIn > FastInput) {
                        Fast();
                        break;
                    }
                    TCode E;
                    unsigned Bits;
                    if (!Peek(FLit, LitRoot, E, Bits)) return false;
                    if (E.Op & OpLiteral) {
                        *FPos++ = static_cast<uint8_t>(E.Value);
                        Drop(Bits);
                    } else if (E.Op < OpLink) {
                        if (!Need(Bits + E.Op)) return false;
                        FLeft = E.Value + static_cast<uint32_t>((FBits >> Bits) & Mask(E.Op));
                        Drop(Bits + E.Op);
                        FState = stDistance;
                    } else if (E.Op == OpEnd) {
                        Drop(Bits);
                        FState = FFinal ? stDone : stHeader;
                    } else {
                        Damage("invalid literal/length code");
                    }
                    break;
                }
                case stDistance: {
                    TCode E;
                    unsigned Bits;
                    if (!Peek(FDist, DistRoot, E, Bits)) return false;
                    if (E.Op >= OpLink) Damage("invalid distance code");
                    if (!Need(Bits + E.Op)) return false;
                    const size_t Distance = E.Value + static_cast<size_t>((FBits >> Bits) & Mask(E.Op));
                    Drop(Bits + E.Op);
                    if (Distance > static_cast<size_t>(FPos - FBuffer.get())) Damage("invalid distance too far back");
                    CopyMatch(FPos, Distance, FLeft);
                    FPos += FLeft;
                    FState = stCodes;
                    break;
                }
            }
        }
    }

    // The code lengths of a dynamic block, then its tables. Repeats may run
    // from the literal/length lengths on into the distance lengths.
    bool ReadLengths() {
        const unsigned Total = FLitCount + FDistCount;
        while (FIndex < Total) {
            TCode E;
            unsigned Bits;
            if (!Peek(FCodeLengthTable, CodeLengthRoot, E, Bits)) return false;
            if (E.Op != 0) Damage("invalid code lengths set");
            if (E.Value < 16) {
                Drop(Bits);
                FLengths[FIndex++] = static_cast<uint8_t>(E.Value);
                continue;
            }
            const unsigned Extra = E.Value == 16 ? 2 : E.Value == 17 ? 3 : 7;
            if (!Need(Bits + Extra)) return false;
            const unsigned Repeat = (E.Value == 18 ? 11 : 3) + static_cast<unsigned>((FBits >> Bits) & Mask(Extra));
            if ((E.Value == 16 && FIndex == 0) || Repeat > Total - FIndex) Damage("invalid bit length repeat");
            const uint8_t Length = E.Value == 16 ? FLengths[FIndex - 1] : 0;
            Drop(Bits + Extra);
            std::fill(FLengths + FIndex, FLengths + FIndex + Repeat, Length);
            FIndex += Repeat;
        }
        if (FLengths[256] == 0) Damage("invalid code -- missing end-of-block");
        if (!BuildTable(FLengths, FLitCount, LitSymbol, LitRoot, false, FLitTable, LitTableSize))
            Damage("invalid literal/lengths set");
        if (!BuildTable(FLengths + FLitCount, FDistCount, DistSymbol, DistRoot, false, FDistTable, DistTableSize))
            Damage("invalid distances set");
        FLit = FLitTable;
        FDist = FDistTable;
        return true;
    }

    // The fast loop: FastInput bytes are enough for the two refills of one
    // length and distance (each reads 8 bytes and keeps at most 7), and
    // FLimit leaves room for the longest match. Whole bytes left in the bit
    // buffer are given back at the end, so that it holds fewer than 8 bits.
    static constexpr ptrdiff_t FastInput = 16;

    void Fast() {
        const uint8_t* In = FIn;
        uint64_t Bits = FBits;
        unsigned Count = FCount;
        uint8_t* Pos = FPos;
        uint8_t* const Start = FBuffer.get();
        const TCode* const Lit = FLit;
        const TCode* const Dist = FDist;
        // Bits above Count are those of the bytes at In: a refill ORs them
        // in again and counts them.
        const auto Refill = [&] {
            Bits |= Load64(In) << Count;
            In += (63 - Count) >> 3;
            Count |= 56;
        };
        while (FInEnd - In > FastInput && Pos <= FLimit) {
            Refill();
            TCode E = Lit[Bits & Mask(LitRoot)];
            if (IsLink(E)) {
                Bits >>= LitRoot;
                Count -= LitRoot;
                E = Lit[E.Value + (Bits & Mask(E.Op & 0x1F))];
            }
            Bits >>= E.Bits;
            Count -= E.Bits;
            if (E.Op & OpLiteral) {
                *Pos++ = static_cast<uint8_t>(E.Value);
                continue;
            }
            if (E.Op >= OpLink) {
                if (E.Op != OpEnd) Damage("invalid literal/length code");
                FState = FFinal ? stDone : stHeader;
                break;
            }
            const size_t Length = E.Value + static_cast<size_t>(Bits & Mask(E.Op));
            Bits >>= E.Op;
            Count -= E.Op;
            // Up to 31 bits are gone; a distance takes up to 29.
            if (Count < 29) Refill();
            E = Dist[Bits & Mask(DistRoot)];
            if (IsLink(E)) {
                Bits >>= DistRoot;
                Count -= DistRoot;
                E = Dist[E.Value + (Bits & Mask(E.Op & 0x1F))];
            }
            Bits >>= E.Bits;
            Count -= E.Bits;
            if (E.Op >= OpLink) Damage("invalid distance code");
            const size_t Distance = E.Value + static_cast<size_t>(Bits & Mask(E.Op));
            Bits >>= E.Op;
            Count -= E.Op;
            if (Distance > static_cast<size_t>(Pos - Start)) Damage("invalid distance too far back");
            CopyMatch(Pos, Distance, Length);
            Pos += Length;
        }
        In -= Count >> 3;
        Count &= 7;
        FIn = In;
        FBits = Bits & Mask(Count);
        FCount = Count;
        FPos = Pos;
    }

    std::unique_ptr<uint8_t[]> FBuffer;
    uint8_t* FPos;      // where the next byte is decoded
    uint8_t* FDrained;  // the bytes from here to FPos are not given out yet
    uint8_t* FLimit;    // decoding goes on while FPos is at most here
    uint8_t* FEnd;      // FLimit + the longest match

    const uint8_t* FIn = nullptr;
    const uint8_t* FInEnd = nullptr;
    uint64_t FBits = 0;  // FCount bits, the next lowest; above them zeros
    unsigned FCount = 0;

    TState FState = stHeader;
    bool FFinal = false;
    uint32_t FLeft = 0;  // a stored block's bytes still to come, or a match's length
    unsigned FLitCount = 0, FDistCount = 0, FCodeLengthCount = 0, FIndex = 0;
    uint8_t FLengths[MaxLitCount + DistSymbols];
    const TCode* FLit = nullptr;
    const TCode* FDist = nullptr;
    TCode FLitTable[LitTableSize];
    TCode FDistTable[DistTableSize];
    TCode FCodeLengthTable[CodeLengthTableSize];
};

}  // namespace

std::unique_ptr<TStream> Deflate64Decompressor(TStream& Source, const TZipFile&, const TZipHeader&) {
    return std::make_unique<TDeflate64DecompressionStream>(Source);
}

}  // namespace brannic::zip
