#include "archive/entry_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/compression.h"
#include "archive/crc32.h"

namespace brannic::zip {

int64_t MatchingDescriptorEnd(TStream& Archive, const TEntryLocation& W, int64_t At, int64_t Limit) {
    if (At >= Limit) return -1;
    uint8_t D[DATA_DESCRIPTOR_MAX_LEN] = {};
    const int64_t Got = Archive.ReadAt(D, std::min<int64_t>(sizeof D, Limit - At), At);
    const auto Have = static_cast<size_t>(std::max<int64_t>(Got, 0));
    const bool Signed = Have >= 4 && TReadBuf(D, 4).U32() == SIGNATURE_DATADESCRIPTOR;
    const bool Zip64 = DescriptorIsWide(W.LocalHeader);
    for (const bool Wide : {Zip64, !Zip64}) {
        const auto Desc = DecodeDataDescriptor(D, Have, Signed, Wide);
        if (!Desc) continue;
        const uint64_t Mask = Wide ? UINT64_MAX : MAX_UINT32;
        if (Desc->CRC32 == W.CRC32 && Desc->CompressedSize == (W.CompressedSize & Mask) &&
            Desc->UncompressedSize == (W.UncompressedSize & Mask))
            return At + DataDescriptorLen(Signed, Wide);
    }
    return -1;
}

TDirectoryTail ReadDirectoryTail(TStream& Archive, int64_t At, int64_t Limit,
                                 const std::function<bool(const TZipHeader&, bool)>& Check) {
    constexpr uint32_t SIGNATURE_DIGITALSIGNATURE = 0x05054B50;
    // A ZIP64 end record's extensible data is seldom more than a few bytes;
    // a size beyond this is no record.
    constexpr uint64_t MaxZip64EndRecord = uint64_t(1) << 20;
    TDirectoryTail Tail;
    bool Headers = true;  // central headers may still come
    while (At < Limit) {
        const int64_t Left = Limit - At;
        uint8_t Fixed[ZIP64_END_RECORD_LEN] = {};
        const int64_t Got = Archive.ReadAt(Fixed, std::min<int64_t>(sizeof Fixed, Left), At);
        if (Got != std::min<int64_t>(sizeof Fixed, Left)) return Tail;
        if (Got < 4) {
            // The end cuts a signature: its bytes must begin one of the records.
            static const uint8_t Starts[][4] = {{0x50, 0x4B, 0x01, 0x02}, {0x50, 0x4B, 0x05, 0x05},
                                                {0x50, 0x4B, 0x06, 0x06}, {0x50, 0x4B, 0x06, 0x07},
                                                {0x50, 0x4B, 0x05, 0x06}};
            for (const auto& S : Starts)
                if (std::memcmp(Fixed, S, static_cast<size_t>(Got)) == 0 && (Headers || S[2] != 0x01)) {
                    Tail.Accounted = true;
                    return Tail;
                }
            return Tail;
        }
        const uint32_t Signature = TReadBuf(Fixed, 4).U32();
        uint64_t Length = 0;  // the whole record's, when its fixed part is there
        bool FixedWhole = false;
        if (Signature == SIGNATURE_CENTRALHEADER && Headers) {
            FixedWhole = Left >= CENTRAL_HEADER_LEN;
            if (FixedWhole) {
                TZipHeader H;
                DecodeCentralFixed(Fixed + 4, H);
                Length = CENTRAL_HEADER_LEN + uint64_t(H.FileNameLength) + H.ExtraFieldLength + H.FileCommentLength;
                if (Length <= static_cast<uint64_t>(Left)) {
                    H.FileName.resize(H.FileNameLength);
                    H.ExtraField.resize(H.ExtraFieldLength);
                    const int64_t NameAt = At + CENTRAL_HEADER_LEN;
                    if (Archive.ReadAt(H.FileName.data(), H.FileNameLength, NameAt) != H.FileNameLength ||
                        Archive.ReadAt(H.ExtraField.data(), H.ExtraFieldLength, NameAt + H.FileNameLength) !=
                            H.ExtraFieldLength)
                        return Tail;
                    const TZip64Extra Z = ParseZip64Extra(H.ExtraField, H.UncompressedSize, H.CompressedSize);
                    H.SetSizes(Z.UncompressedSize.value_or(H.UncompressedSize), Z.CompressedSize.value_or(H.CompressedSize));
                    if (Z.LocalHeaderOffset) H.LocalHeaderOffset = *Z.LocalHeaderOffset;
                    if (!Check(H, Z.LocalHeaderOffset.has_value())) return Tail;
                    ++Tail.Headers;
                }
            }
        } else if (Signature == SIGNATURE_DIGITALSIGNATURE && Headers) {
            FixedWhole = Left >= 6;
            if (FixedWhole) Length = 6 + uint64_t(TReadBuf(Fixed + 4, 2).U16());
            Headers = false;
        } else if (Signature == SIGNATURE_ZIP64ENDOFHEADER) {
            FixedWhole = Left >= 12;
            if (FixedWhole) {
                const uint64_t Size = TReadBuf(Fixed + 4, 8).U64();
                if (Size < ZIP64_END_RECORD_LEN - 12 || Size > MaxZip64EndRecord) return Tail;
                Length = 12 + Size;
            }
            Headers = false;
        } else if (Signature == SIGNATURE_ZIP64ENDLOCATOR) {
            FixedWhole = true;
            Length = ZIP64_LOCATOR_LEN;
            Headers = false;
        } else if (Signature == SIGNATURE_ZIPENDOFHEADER) {
            FixedWhole = Left >= END_RECORD_LEN;
            if (FixedWhole) Length = END_RECORD_LEN + uint64_t(TReadBuf(Fixed + END_RECORD_LEN - 2, 2).U16());
            Headers = false;
        } else {
            return Tail;
        }
        // A record cut by the end is the last one.
        if (!FixedWhole || Length >= static_cast<uint64_t>(Left)) {
            Tail.Accounted = true;
            return Tail;
        }
        At += static_cast<int64_t>(Length);
    }
    Tail.Accounted = true;
    return Tail;
}

namespace {

constexpr size_t ScanChunk = 1 << 20;
// Decodes remembered by where their data starts (about 80 bytes each).
constexpr size_t MaxRememberedDecodes = size_t(1) << 16;
// Bits 7 to 10 are unused by every writer.
constexpr uint16_t FLAG_UNUSED = 0x0780;

// Methods that some writer uses; any other number in a "header" is noise.
bool KnownMethod(uint16_t M) {
    static constexpr std::array<uint16_t, 21> Known = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                       12, 14, 18, 19, 93, 94, 95, 96, 97, 98};
    return M == 99 || std::find(Known.begin(), Known.end(), M) != Known.end();
}

bool IsSignature(const uint8_t* P, std::initializer_list<uint32_t> Signatures) {
    const uint32_t S = TReadBuf(P, 4).U32();
    return std::find(Signatures.begin(), Signatures.end(), S) != Signatures.end();
}

}  // namespace

TEntryScanner::TEntryScanner(const TZipFile& Zip, int64_t From, int64_t Limit, TProgressCallback Progress)
    : FZip(Zip),
      FArchive(*Zip.Stream()),
      FLimit(Limit),
      FPos(From),
      FProgress(std::move(Progress)),
      FDescriptorBudget(2 * std::max<int64_t>(Limit - From, 0) + (int64_t(64) << 20)),
      FLostBudget(4 * std::max<int64_t>(Limit - From, 0) + (int64_t(64) << 20)),
      FLostOutputBudget(16 * std::max<int64_t>(Limit - From, 0) + (int64_t(256) << 20)) {}

void TEntryScanner::Report(int64_t At) {
    if (FProgress && !FProgress(static_cast<uint64_t>(std::max<int64_t>(At, 0)))) throw EZipAborted();
}

// The fixed fields alone, judged before the name and extra field are read.
// Sizes saturated in the 32-bit fields wait for the ZIP64 block.
bool TEntryScanner::PlausibleFixed(const TZipHeader& H) {
    if ((H.RequiredVersion & 0xFF) > 63 || (H.Flag & FLAG_UNUSED) || !KnownMethod(H.CompressionMethod)) return false;
    if (H.FileNameLength == 0) return false;
    if (H.CompressionMethod == zcStored && !(H.Flag & (FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR)) &&
        H.CompressedSize != MAX_UINT32 && H.UncompressedSize != MAX_UINT32 && H.CompressedSize != H.UncompressedSize)
        return false;
    return true;
}

bool TEntryScanner::PlausibleHeader(const TZipHeader& H) {
    if ((H.RequiredVersion & 0xFF) > 63 || (H.Flag & FLAG_UNUSED) || !KnownMethod(H.CompressionMethod)) return false;
    if (H.FileName.empty()) return false;
    for (const uint8_t B : H.FileName)
        if (B < 0x20) return false;
    // Stored data is its own compressed form (encryption adds its header).
    if (H.CompressionMethod == zcStored && !(H.Flag & (FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR)) &&
        H.CompressedSize64 != H.UncompressedSize64)
        return false;
    return true;
}

int64_t TEntryScanner::FindSignature(int64_t From, std::initializer_list<uint32_t> Signatures) {
    // After a jump over an entry's data the next header is usually right
    // there: reads start small and grow while nothing is found.
    int64_t Chunk = 64 << 10;
    for (int64_t At = From; At + 4 <= FLimit;) {
        if (FBufferAt < 0 || At < FBufferAt || At + 4 > FBufferAt + static_cast<int64_t>(FBuffer.size())) {
            FBuffer.resize(static_cast<size_t>(Chunk));
            const int64_t Got = FArchive.ReadAt(FBuffer.data(), std::min<int64_t>(Chunk, FLimit - At), At);
            Chunk = std::min<int64_t>(Chunk * 2, ScanChunk);
            FBuffer.resize(static_cast<size_t>(std::max<int64_t>(Got, 0)));
            FBufferAt = At;
            if (Got < 4) return FLimit;
            Report(At);
        }
        // Every signature starts "PK".
        const uint8_t* const Begin = FBuffer.data();
        const uint8_t* const Last = Begin + FBuffer.size() - 3;  // a signature starts before this
        for (const uint8_t* P = Begin + (At - FBufferAt); P < Last; ++P) {
            P = static_cast<const uint8_t*>(std::memchr(P, 'P', static_cast<size_t>(Last - P)));
            if (!P) break;
            if (P[1] == 'K' && IsSignature(P, Signatures)) return FBufferAt + (P - Begin);
        }
        // A signature may straddle two chunks: the next one starts 3 bytes back.
        At = FBufferAt + static_cast<int64_t>(FBuffer.size()) - 3;
        FBufferAt = -1;
    }
    return FLimit;
}

// Work on the candidate at hand: taken from the budget, and given back when
// the candidate turns out to be an entry.
bool TEntryScanner::Spend(int64_t Read, int64_t Decoded) {
    if (Read > FLostBudget || Decoded > FLostOutputBudget) return false;
    FLostBudget -= Read;
    FLostOutputBudget -= Decoded;
    FSpent += Read;
    FSpentOutput += Decoded;
    return true;
}

// Work already done on the candidate at hand (a decoder's step), taken
// from the budget even when it goes past it: a budget below zero stops the
// work on every later candidate.
void TEntryScanner::Charge(int64_t Read, int64_t Decoded) {
    FLostBudget -= Read;
    FLostOutputBudget -= Decoded;
    FSpent += Read;
    FSpentOutput += Decoded;
    FDecoderWork += Read + Decoded;
}

// Whether the Count bytes at At hold no control character, as a name must
// not. Candidates come in rising order, so the stretch known to be clean and
// the control byte that ends it carry over from one to the next: every byte
// of the file is looked at about once, whatever the names' lengths claim.
bool TEntryScanner::NameIsClean(int64_t At, int64_t Count) {
    if (At < FCleanFrom || At > FCleanTo) {
        FCleanFrom = FCleanTo = At;
        FCleanEnds = false;
    }
    uint8_t Chunk[4096];
    // Most names end soon: reads start small and grow.
    int64_t Step = 256;
    while (FCleanTo < At + Count) {
        if (FCleanEnds) return false;  // the control byte at FCleanTo lies inside the name
        const uint8_t* P;
        int64_t Got;
        const int64_t BufferEnd = FBufferAt + static_cast<int64_t>(FBuffer.size());
        if (FBufferAt >= 0 && FCleanTo >= FBufferAt && FCleanTo < BufferEnd) {
            // The signature search's buffer holds the bytes, mostly.
            P = FBuffer.data() + (FCleanTo - FBufferAt);
            Got = std::min(BufferEnd, At + Count) - FCleanTo;
        } else {
            Got = FArchive.ReadAt(Chunk, std::min({Step, int64_t(sizeof Chunk), At + Count - FCleanTo}), FCleanTo);
            Step *= 2;
            P = Chunk;
        }
        if (Got <= 0) return false;
        for (int64_t I = 0; I < Got; ++I) {
            if (P[I] < 0x20) {
                FCleanTo += I;
                FCleanEnds = true;
                return false;
            }
        }
        FCleanTo += Got;
    }
    return true;
}

bool TEntryScanner::ReadHeader(int64_t At, TScannedEntry& Entry) {
    // Zeros stand for what the end of the file cut off.
    uint8_t Fixed[LOCAL_HEADER_LEN] = {};
    const int64_t Have = std::min<int64_t>(FLimit - At, LOCAL_HEADER_LEN);
    if (Have < 10) return false;
    // The signature search has the bytes in its buffer, mostly.
    if (FBufferAt >= 0 && At >= FBufferAt && At + Have <= FBufferAt + static_cast<int64_t>(FBuffer.size()))
        std::memcpy(Fixed, FBuffer.data() + (At - FBufferAt), static_cast<size_t>(Have));
    else if (FArchive.ReadAt(Fixed, Have, At) != Have)
        return false;
    TZipHeader L;
    // Without the directory the host is unknown: a name that is valid
    // UTF-8 is read as UTF-8, as for Unix hosts, any other as code page 437.
    L.MadeByVersion = HOST_UNKNOWN << 8;
    DecodeLocalFixed(Fixed + 4, L);
    const int64_t DataAt = At + LOCAL_HEADER_LEN + L.FileNameLength + L.ExtraFieldLength;
    if (DataAt > FLimit) return CutOffHeader(At, L, Entry);
    if (!PlausibleFixed(L)) return false;
    if (!NameIsClean(At + LOCAL_HEADER_LEN, L.FileNameLength)) return false;
    // A plausible name may still be followed by up to 64 KiB of extra field
    // at every few bytes: what is read for headers that lead to no entry
    // counts against the scan's budget.
    const int64_t Length = static_cast<int64_t>(L.FileNameLength) + L.ExtraFieldLength;
    if (!Spend(Length, 0)) {
        Entry = TScannedEntry{};
        Entry.Where.HeaderAt = Entry.Where.DataAt = At;
        Entry.Where.Method = L.CompressionMethod;
        Entry.Where.Flag = L.Flag;
        Entry.Damage = "Local header at " + std::to_string(At) + " not read (search limit reached)";
        return true;
    }
    TBytes NameAndExtra(static_cast<size_t>(Length));
    if (FArchive.ReadAt(NameAndExtra.data(), Length, At + LOCAL_HEADER_LEN) != Length) return false;
    L.FileName.assign(NameAndExtra.begin(), NameAndExtra.begin() + L.FileNameLength);
    L.ExtraField.assign(NameAndExtra.begin() + L.FileNameLength, NameAndExtra.end());
    ApplyZip64Sizes(L);
    if (!PlausibleHeader(L)) return false;

    Entry = TScannedEntry{};
    std::string Name = FZip.DecodeEntryText(L, L.FileName);
    Entry.Where = EntryLocation(std::move(L), At, std::move(Name));
    return true;
}

// A plausible header that the end of the scan range cuts off: an entry was
// there, and is lost with what of its name remains.
bool TEntryScanner::CutOffHeader(int64_t At, TZipHeader& L, TScannedEntry& Entry) {
    const int64_t NameAt = At + LOCAL_HEADER_LEN;
    const int64_t NameHave = std::clamp<int64_t>(FLimit - NameAt, 0, L.FileNameLength);
    L.FileName.resize(static_cast<size_t>(NameHave));
    if (NameHave > 0 && FArchive.ReadAt(L.FileName.data(), NameHave, NameAt) != NameHave) return false;
    // Only the fields that are there are judged; no size is known.
    L.CompressedSize64 = L.UncompressedSize64 = 0;
    TZipHeader Judged = L;
    if (Judged.FileName.empty()) Judged.FileName = {'?'};
    if (!PlausibleHeader(Judged)) return false;
    Entry = TScannedEntry{};
    TEntryLocation& W = Entry.Where;
    W.Name = FZip.DecodeEntryText(L, L.FileName);
    W.HeaderAt = W.DataAt = At;
    W.Method = L.CompressionMethod;
    W.Flag = L.Flag;
    W.LocalHeader = std::move(L);
    Entry.Damage = "Local header at " + std::to_string(At) + " is cut off by the end of the file" +
                   (W.Name.empty() ? std::string() : ": " + Quoted(W.Name));
    return true;
}

// Decodes the data at W.DataAt to the end of its compressed stream. Several
// headers may lead to the same data (their extra fields reach it): it is
// decoded once, and a decode that the budget stopped is not tried again
// either. The decoder's work is counted as it happens, so no step of it
// starts once what is left of the scan's budget is spent.
TEntryScanner::TDecoded TEntryScanner::Decode(const TEntryLocation& W) {
    const auto Method = static_cast<TZipCompression>(W.Method & 0xFF);
    const auto Key = std::make_pair(W.DataAt, W.Method);
    if (const auto It = FDecoded.find(Key); It != FDecoded.end()) return It->second;
    TDecoded D;
    const auto Remember = [&] {
        if (FDecoded.size() < MaxRememberedDecodes) FDecoded.emplace(Key, D);
        return D;
    };
    const std::string Stopped = "Entry data not decoded to its end (search limit reached)";
    if (FLostBudget <= 0 || FLostOutputBudget <= 0) {
        D.Error = Stopped;
        return Remember();
    }
    platform::TStreamRange Window(FArchive, W.DataAt, FLimit - W.DataAt);
    TZipHeader Item = W.LocalHeader;
    // The sizes are what the decoding tells: none may bound it (the LZMA
    // decoder fits its dictionary to the uncompressed size).
    Item.SetSizes(UINT64_MAX, 0);
    std::unique_ptr<TStream> Decoder;
    // A decoder of another kind (registered by a caller) is counted by the
    // bytes it read and gave, after each read.
    TMethodDecompressionStream* Meter = nullptr;
    const auto WorkNow = [&] {
        return Meter ? Meter->Work() : TDecoderWork{static_cast<uint64_t>(Window.Position()), D.Count};
    };
    TDecoderWork Counted;
    try {
        Decoder = TZipFile::GetCompressionHandler(Method).second(Window, FZip, Item);
        const auto* End = dynamic_cast<const IStreamEnd*>(Decoder.get());
        Meter = dynamic_cast<TMethodDecompressionStream*>(Decoder.get());
        TBytes Chunk(ScanChunk);
        uint32_t Crc = 0;
        for (;;) {
            if (Meter)
                Meter->LimitWork({Counted.Work + static_cast<uint64_t>(std::max<int64_t>(FLostBudget, 0)),
                                  Counted.Output + static_cast<uint64_t>(std::max<int64_t>(FLostOutputBudget, 0))});
            const int64_t N = Decoder->Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
            if (N > 0) {
                Crc = Crc32(Crc, Chunk.data(), static_cast<size_t>(N));
                D.Count += static_cast<uint64_t>(N);
            }
            const TDecoderWork Now = WorkNow();
            Charge(static_cast<int64_t>(Now.Work - Counted.Work), static_cast<int64_t>(Now.Output - Counted.Output));
            Counted = Now;
            if ((Meter && Meter->WorkLimited()) || FLostBudget < 0 || FLostOutputBudget < 0) {
                D.Error = Stopped;
                return Remember();
            }
            if (N <= 0) break;
            Report(W.DataAt + Window.Position());
        }
        D.Ended = End && End->Ended();
        D.Compressed = Window.Position();
        D.Crc = Crc;
        if (!D.Ended) D.Error = "Entry data is cut off";
    } catch (const EZipDamage& E) {
        D.Error = E.what();
        // The read that found the damage did its work too.
        const TDecoderWork Now = WorkNow();
        Charge(static_cast<int64_t>(Now.Work - Counted.Work), static_cast<int64_t>(Now.Output - Counted.Output));
    } catch (const EZipDecoderLimit& E) {
        D.Error = E.what();  // no damage, but its end cannot be found here either
    }
    return Remember();
}

// Decodes the data from its start to the end of its compressed stream, which
// gives the compressed size; the uncompressed count and CRC-32 come along.
// Returns the compressed size, or -1 with Damage set.
int64_t TEntryScanner::DecodeToEnd(TScannedEntry& Entry) {
    TEntryLocation& W = Entry.Where;
    if (W.Method == zcLZMA && !(W.Flag & FLAG_LZMA_END_MARKER)) {
        Entry.Damage = "LZMA data without an end marker has no end to find: " + Quoted(W.Name);
        return -1;
    }
    const TDecoded D = Decode(W);
    if (!D.Error.empty()) {
        Entry.Damage = D.Error;
        if (Entry.Damage.find(W.Name) == std::string::npos) Entry.Damage += ": " + Quoted(W.Name);
        return -1;
    }
    W.CompressedSize = static_cast<uint64_t>(D.Compressed);
    W.UncompressedSize = D.Count;
    W.SizeWrapped = false;
    if (!(W.Flag & FLAG_DATA_DESCRIPTOR)) {
        // The header's values must agree, modulo 2^32 where they may have wrapped.
        if ((D.Count & MAX_UINT32) != (W.LocalHeader.UncompressedSize64 & MAX_UINT32) ||
            (static_cast<uint64_t>(D.Compressed) & MAX_UINT32) != (W.LocalHeader.CompressedSize64 & MAX_UINT32)) {
            Entry.Damage = "Entry data does not agree with the sizes in its header: " + Quoted(W.Name);
            return -1;
        }
        if (D.Crc != W.CRC32) {
            Entry.Damage = "CRC-32 mismatch in " + Quoted(W.Name);
            return -1;
        }
    } else {
        W.CRC32 = D.Crc;
    }
    return D.Compressed;
}

// A stored, encrypted or unreadable entry with a data descriptor: its data
// ends where a descriptor follows whose compressed size is the length of
// the data before it (and, when CheckCrc, whose CRC-32 is that data's).
// Candidates are the descriptor signature and the spots 12 and 20 bytes
// before a header or the limit (descriptors without their signature).
// Returns the end of the descriptor, or -1 with Damage set.
int64_t TEntryScanner::FindDescriptor(TScannedEntry& Entry, bool CheckCrc) {
    TEntryLocation& W = Entry.Where;
    uint32_t Crc = 0;
    int64_t CrcAt = W.DataAt;  // Crc covers [DataAt, CrcAt)
    TBytes Chunk;
    auto CrcUpTo = [&](int64_t To, uint32_t& Out) {
        // Extends the running CRC-32 only up to To.
        while (CrcAt < To) {
            Chunk.resize(static_cast<size_t>(std::min<int64_t>(To - CrcAt, ScanChunk)));
            const int64_t N = FArchive.ReadAt(Chunk.data(), static_cast<int64_t>(Chunk.size()), CrcAt);
            if (N <= 0) return false;
            Crc = Crc32(Crc, Chunk.data(), static_cast<size_t>(N));
            CrcAt += N;
        }
        Out = Crc;
        return true;
    };
    // Whether a descriptor at P (Signed: after its signature) closes the data.
    auto Closes = [&](int64_t P, bool Signed, bool Wide) -> int64_t {
        if (P < W.DataAt) return -1;
        const int64_t Len = DataDescriptorLen(Signed, Wide);
        if (P + Len > FLimit) return -1;
        uint8_t D[DATA_DESCRIPTOR_MAX_LEN];
        if (FArchive.ReadAt(D, Len, P) != Len) return -1;
        const TDataDescriptor Desc = *DecodeDataDescriptor(D, static_cast<size_t>(Len), Signed, Wide);
        const uint32_t DescCrc = Desc.CRC32;
        const uint64_t C = Desc.CompressedSize;
        const uint64_t U = Desc.UncompressedSize;
        const auto Length = static_cast<uint64_t>(P - W.DataAt);
        if (C != (Wide ? Length : Length & MAX_UINT32)) return -1;
        const bool Stored = W.Method == zcStored && !(W.Flag & FLAG_ENCRYPTED);
        if (Stored && U != C) return -1;
        if (CheckCrc) {
            uint32_t Here = 0;
            // The bytes between the running CRC-32 and P are few: P lies
            // within 24 bytes of the signature being looked at.
            const uint32_t Saved = Crc;
            const int64_t SavedAt = CrcAt;
            if (!CrcUpTo(P, Here)) return -1;
            Crc = Saved;
            CrcAt = SavedAt;
            if (Here != DescCrc) return -1;
        }
        W.CompressedSize = Length;
        W.CRC32 = DescCrc;
        if (Stored) {
            W.UncompressedSize = Length;
        } else if (!Wide && Length >= MAX_UINT32) {
            return -1;  // the uncompressed size wrapped and nothing tells it
        } else {
            W.UncompressedSize = U;
        }
        return P + Len;
    };

    const bool Zip64 = DescriptorIsWide(W.LocalHeader);
    for (int64_t From = W.DataAt;;) {
        const int64_t Q = FindSignature(From, {SIGNATURE_DATADESCRIPTOR, SIGNATURE_LOCALHEADER, SIGNATURE_CENTRALHEADER});
        // Each failed search costs a pass over the rest of the file: a file
        // of many false candidates must not take quadratic time.
        FDescriptorBudget -= Q - From + 1;
        if (FDescriptorBudget < 0) {
            Entry.Damage = "No data descriptor found for " + Quoted(W.Name) + " (search limit reached)";
            return -1;
        }
        // The running CRC-32 may go up to 24 bytes before the signature.
        uint32_t Ignored;
        if (CheckCrc && !CrcUpTo(std::max(CrcAt, Q - 24), Ignored)) break;
        uint8_t S[4] = {};
        const bool AtLimit = Q + 4 > FLimit;
        if (!AtLimit) FArchive.ReadAt(S, 4, Q);
        if (!AtLimit && IsSignature(S, {SIGNATURE_DATADESCRIPTOR})) {
            for (const bool Wide : {Zip64, !Zip64})
                if (const int64_t End = Closes(Q, true, Wide); End >= 0) return End;
        } else {
            for (const bool Wide : {Zip64, !Zip64})
                if (const int64_t End = Closes(Q - DataDescriptorLen(false, Wide), false, Wide); End >= 0) return End;
        }
        if (AtLimit) break;
        From = Q + 1;
    }
    Entry.Damage = "No data descriptor matches the data of " + Quoted(W.Name);
    return -1;
}

int64_t TEntryScanner::Delimit(TScannedEntry& Entry) {
    TEntryLocation& W = Entry.Where;
    const auto Method = static_cast<TZipCompression>(W.Method & 0xFF);
    const bool Encrypted = W.Flag & FLAG_ENCRYPTED;
    const bool Decodable =
        !Encrypted && W.Method != zcStored && W.Method <= 0xFF && TZipFile::HasCompressionHandler(Method);

    if (W.Flag & FLAG_DATA_DESCRIPTOR) {
        if (!Decodable) return FindDescriptor(Entry, W.Method == zcStored && !Encrypted);
        const int64_t Compressed = DecodeToEnd(Entry);
        if (Compressed < 0) return -1;
        // The descriptor after the data, with or without its signature, with
        // 32- or 64-bit sizes, must give what the data gave.
        if (const int64_t End = MatchingDescriptorEnd(FArchive, W, W.DataAt + Compressed, FLimit); End >= 0)
            return End;
        Entry.Damage = "The data descriptor does not match the data of " + Quoted(W.Name);
        return -1;
    }

    if (W.CompressedSize > static_cast<uint64_t>(FLimit - W.DataAt)) {
        Entry.Damage = "Entry data is cut off by the end of the file: " + Quoted(W.Name) + " (" +
                       std::to_string(W.CompressedSize) + " bytes at " + std::to_string(W.DataAt) + ")";
        return -1;
    }
    const int64_t End = W.DataAt + static_cast<int64_t>(W.CompressedSize);
    const bool Zip64 = W.LocalHeader.NeedsZip64Sizes();
    if (!Zip64) {
        if (UnwrapSizes(FArchive, W, FLimit)) return W.DataAt + static_cast<int64_t>(W.CompressedSize);
    }
    if (RecordFollows(FArchive, End, W.Flag, FLimit)) return End;

    // Nothing follows where the header says the data ends: the header's
    // sizes are checked against the data itself.
    if (Decodable) {
        const int64_t Compressed = DecodeToEnd(Entry);
        return Compressed < 0 ? -1 : W.DataAt + Compressed;
    }
    if (W.Method == zcStored && !Encrypted) {
        if (!Spend(static_cast<int64_t>(W.CompressedSize), 0)) {
            Entry.Damage = "CRC-32 not checked (search limit reached): " + Quoted(W.Name);
            return -1;
        }
        platform::TStreamRange Data(FArchive, W.DataAt, static_cast<int64_t>(W.CompressedSize));
        TBytes Chunk(ScanChunk);
        uint32_t Crc = 0;
        for (;;) {
            const int64_t N = Data.Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
            if (N <= 0) break;
            Crc = Crc32(Crc, Chunk.data(), static_cast<size_t>(N));
            Report(W.DataAt + Data.Position());
        }
        if (Crc == W.CRC32) return End;
        Entry.Damage = "CRC-32 mismatch in " + Quoted(W.Name);
        return -1;
    }
    Entry.Damage = "Entry data does not end at a header and cannot be checked (" + MethodDescription(W.Method) +
                   (Encrypted ? ", encrypted" : "") + "): " + Quoted(W.Name);
    return -1;
}

bool TEntryScanner::Next(TScannedEntry& Entry) {
    while (FPos < FLimit) {
        // Entries the directory gave are not scanned again.
        if (const int64_t Known = FZip.LocatedEndAt(FPos); Known > FPos) {
            FPos = Known;
            continue;
        }
        const int64_t NextKnown = std::min(FZip.NextLocatedAt(FPos), FLimit);
        const int64_t At = FindSignature(FPos, {SIGNATURE_LOCALHEADER});
        if (At >= NextKnown) {
            FPos = NextKnown;
            continue;
        }
        Report(At);
        FSpent = FSpentOutput = 0;
        if (!ReadHeader(At, Entry)) {
            FPos = At + 1;
            continue;
        }
        const int64_t End = Entry.Damage.empty() ? Delimit(Entry) : At + 4;
        if (Entry.Damage.empty()) {
            // An entry's own work is no loss.
            FLostBudget += FSpent;
            FLostOutputBudget += FSpentOutput;
        }
        // A recovered entry's data is never searched (a ZIP stored in an
        // entry holds headers of its own); a lost one's may hide the next
        // entry's header.
        FPos = Entry.Damage.empty() ? End : At + 4;
        Entry.End = Entry.Damage.empty() ? End : 0;
        return true;
    }
    return false;
}

}  // namespace brannic::zip
