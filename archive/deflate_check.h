// The structure of a raw deflate stream, checked the way zlib's inflate
// checks it, without making the output: block types, stored lengths, every
// dynamic block's code sets, and each symbol against its code and the bytes
// before it. An inflater that accepts more than zlib (ISA-L builds tables
// for incomplete codes and fails only when a missing code is used) runs it
// beside itself, so a stream is damaged or intact whichever library
// inflates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brannic::zip {

class TDeflateCheck {
public:
    TDeflateCheck();

    // Takes the next bytes of the stream, in order, and checks what they
    // hold as far as it can without waiting for more (a header or symbol
    // cut by the end of Data waits). What follows the final block is never
    // looked at. EZDecompressionError at the first thing zlib refuses.
    void Feed(const uint8_t* Data, size_t Size);
    // No more bytes come: checks what is left. True when the final block
    // was complete; false when the stream was cut off before its end.
    bool Finish();
    bool Ended() const { return FState == TState::Done; }
    // Bytes from the stream's start through its final block's last byte;
    // valid once Ended().
    uint64_t StreamSize() const { return FStreamSize; }

    // One Huffman code: a fast table for codes of up to FastBits, and the
    // canonical counts and symbols for the rest.
    struct TCode {
        static constexpr int FastBits = 12;
        uint16_t Count[16] = {};
        uint16_t Symbol[320] = {};
        uint16_t Fast[1 << FastBits] = {};  // (length << 9) | symbol; 0 = longer or missing
        bool Empty = true;
    };

private:
    enum class TState { Header, Stored, Codes, Done };
    struct TStarved {};  // the bytes ran out inside a unit after Finish

    bool Room() const;
    void Walk();
    void Refill();
    uint32_t Bits(int Count);
    int DecodeSymbol(const TCode& Code);
    void ReadHeader();
    void ReadDynamicCodes();
    void ReadStoredLength();
    void SkipStored();
    bool DecodeSymbols();
    void EndBlock();

    std::vector<uint8_t> FPending;  // bytes taken but not yet loaded into FBits
    size_t FPos = 0;
    uint64_t FBits = 0;
    int FBitCount = 0;
    uint64_t FTaken = 0;  // bytes of the stream loaded into FBits so far, ever
    bool FFinal = false;  // Finish was called: no more bytes come
    TState FState = TState::Header;
    bool FLastBlock = false;
    uint32_t FStoredLeft = 0;
    uint64_t FOut = 0;  // bytes the stream has made so far, for distances
    uint64_t FStreamSize = 0;
    const TCode* FLit = nullptr;
    const TCode* FDist = nullptr;
    TCode FDynLit;
    TCode FDynDist;
};

}  // namespace brannic::zip
