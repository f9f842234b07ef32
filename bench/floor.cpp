// The floor for a repair: the work no repair can skip, on one thread.
// For every entry of a plain ZIP it inflates the compressed bytes, computes
// the CRC-32 and deflates them again with the settings the repaired archive
// uses (raw, level -1, window bits -15, memory level 8, strategy 0); then it
// does the same for each zero run given with --zeros (the stored padding of
// the damaged copy: checksum and deflate, nothing to inflate). Reading the
// archive is left out of the clock: only zlib's work is timed.
// Prints on stdout the seconds for the entries and for the zero runs, on
// one line; a summary on stderr.
//
// usage: floor HEALTHY.zip [--zeros BYTES]...
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;
constexpr size_t Chunk = 256 * 1024;
constexpr uint32_t MaxEndSearch = 0xFFFF + 22;

uint32_t Get16(const uint8_t* P) { return P[0] | (P[1] << 8); }
uint32_t Get32(const uint8_t* P) { return Get16(P) | (Get16(P + 2) << 16); }

class TFile {
public:
    explicit TFile(const char* Name) : FHandle(open(Name, O_RDONLY)) {
        if (FHandle < 0) throw std::runtime_error(std::string("cannot open ") + Name);
    }
    ~TFile() { close(FHandle); }
    uint64_t Size() const { return uint64_t(lseek(FHandle, 0, SEEK_END)); }
    void ReadAt(void* Buffer, size_t Count, uint64_t At) const {
        auto* P = static_cast<uint8_t*>(Buffer);
        while (Count > 0) {
            const ssize_t N = pread(FHandle, P, Count, off_t(At));
            if (N <= 0) throw std::runtime_error("read error or truncated archive");
            P += N;
            At += uint64_t(N);
            Count -= size_t(N);
        }
    }

private:
    int FHandle;
};

struct TEntry {
    uint64_t DataAt, Packed, Size;
    uint32_t Crc;
    uint16_t Method;
};

// The central directory of a plain ZIP below 4 GiB, as the corpus writes it.
std::vector<TEntry> ReadDirectory(const TFile& F) {
    const uint64_t FileSize = F.Size();
    const uint64_t Tail = std::min<uint64_t>(FileSize, MaxEndSearch);
    TBytes End(Tail);
    F.ReadAt(End.data(), Tail, FileSize - Tail);
    int64_t At = int64_t(Tail) - 22;
    while (At >= 0 && Get32(&End[size_t(At)]) != 0x06054B50) --At;
    if (At < 0) throw std::runtime_error("no end of central directory record");
    const uint8_t* E = &End[size_t(At)];
    const uint32_t Count = Get16(E + 10), DirSize = Get32(E + 12), DirAt = Get32(E + 16);
    TBytes Dir(DirSize);
    F.ReadAt(Dir.data(), DirSize, DirAt);
    std::vector<TEntry> Entries;
    size_t P = 0;
    for (uint32_t I = 0; I < Count; ++I) {
        if (P + 46 > Dir.size() || Get32(&Dir[P]) != 0x02014B50) throw std::runtime_error("bad central directory");
        const uint8_t* H = &Dir[P];
        TEntry En;
        En.Method = uint16_t(Get16(H + 10));
        En.Crc = Get32(H + 16);
        En.Packed = Get32(H + 20);
        En.Size = Get32(H + 24);
        uint8_t Local[30];
        const uint32_t LocalAt = Get32(H + 42);
        F.ReadAt(Local, sizeof Local, LocalAt);
        if (Get32(Local) != 0x04034B50) throw std::runtime_error("bad local header");
        En.DataAt = uint64_t(LocalAt) + 30 + Get16(Local + 26) + Get16(Local + 28);
        Entries.push_back(En);
        P += 46 + Get16(H + 28) + Get16(H + 30) + Get16(H + 32);
    }
    return Entries;
}

class TDeflater {
public:
    TDeflater() {
        if (deflateInit2(&FZ, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
    }
    ~TDeflater() { deflateEnd(&FZ); }
    // Feeds Count bytes; the compressed output is counted and dropped.
    void Feed(const uint8_t* Data, size_t Count, bool Last) {
        FZ.next_in = const_cast<Bytef*>(Data);
        FZ.avail_in = uInt(Count);
        int R;
        do {
            FZ.next_out = FOut;
            FZ.avail_out = sizeof FOut;
            R = deflate(&FZ, Last ? Z_FINISH : Z_NO_FLUSH);
            if (R == Z_STREAM_ERROR) throw std::runtime_error("deflate");
        } while (FZ.avail_out == 0 || (Last && R != Z_STREAM_END));
    }
    uint64_t Total() const { return FZ.total_out; }

private:
    z_stream FZ{};
    uint8_t FOut[Chunk];
};

// One entry's worth of repair work on bytes already in memory.
uint64_t Recompress(const TEntry& E, const TBytes& Packed, uint8_t* Buf) {
    TDeflater D;
    uLong Crc = crc32(0, nullptr, 0);
    if (E.Method == 0) {
        for (size_t At = 0; At < Packed.size(); At += Chunk) {
            const size_t N = std::min(Chunk, Packed.size() - At);
            Crc = crc32(Crc, Packed.data() + At, uInt(N));
            D.Feed(Packed.data() + At, N, false);
        }
    } else if (E.Method == 8) {
        z_stream I{};
        if (inflateInit2(&I, -15) != Z_OK) throw std::runtime_error("inflateInit2");
        I.next_in = const_cast<Bytef*>(Packed.data());
        I.avail_in = uInt(Packed.size());
        int R;
        do {
            I.next_out = Buf;
            I.avail_out = Chunk;
            R = inflate(&I, Z_NO_FLUSH);
            if (R != Z_OK && R != Z_STREAM_END) {
                inflateEnd(&I);
                throw std::runtime_error("inflate");
            }
            const size_t N = Chunk - I.avail_out;
            Crc = crc32(Crc, Buf, uInt(N));
            D.Feed(Buf, N, false);
        } while (R != Z_STREAM_END);
        inflateEnd(&I);
    } else {
        throw std::runtime_error("method " + std::to_string(E.Method));
    }
    D.Feed(nullptr, 0, true);
    if (uint32_t(Crc) != E.Crc) throw std::runtime_error("CRC mismatch");
    return D.Total();
}

uint64_t RecompressZeros(uint64_t Count, const TBytes& Zeros, uint32_t& CrcOut) {
    TDeflater D;
    uLong Crc = crc32(0, nullptr, 0);
    for (uint64_t Left = Count; Left > 0;) {
        const size_t N = size_t(std::min<uint64_t>(Left, Zeros.size()));
        Crc = crc32(Crc, Zeros.data(), uInt(N));
        D.Feed(Zeros.data(), N, false);
        Left -= N;
    }
    D.Feed(nullptr, 0, true);
    CrcOut = uint32_t(Crc);
    return D.Total();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            std::fprintf(stderr, "usage: floor HEALTHY.zip [--zeros BYTES]...\n");
            return 2;
        }
        std::vector<uint64_t> ZeroRuns;
        for (int I = 2; I < argc; ++I) {
            if (std::strcmp(argv[I], "--zeros") == 0 && I + 1 < argc)
                ZeroRuns.push_back(std::stoull(argv[++I]));
            else
                throw std::runtime_error(std::string("unknown argument ") + argv[I]);
        }
        const TFile F(argv[1]);
        const std::vector<TEntry> Entries = ReadDirectory(F);
        using TClock = std::chrono::steady_clock;
        TClock::duration Busy{}, BusyZeros{};
        TBytes Packed, Buf(Chunk), Zeros(Chunk, 0);
        uint64_t In = 0, Out = 0;
        uint32_t ZeroCrc = 0;
        for (const TEntry& E : Entries) {
            Packed.resize(E.Packed);
            F.ReadAt(Packed.data(), Packed.size(), E.DataAt);
            const auto T0 = TClock::now();
            Out += Recompress(E, Packed, Buf.data());
            Busy += TClock::now() - T0;
            In += E.Size;
        }
        for (uint64_t Z : ZeroRuns) {
            const auto T0 = TClock::now();
            uint32_t Crc;
            Out += RecompressZeros(Z, Zeros, Crc);
            BusyZeros += TClock::now() - T0;
            ZeroCrc ^= Crc;
            In += Z;
        }
        const double EntrySeconds = std::chrono::duration<double>(Busy).count();
        const double ZeroSeconds = std::chrono::duration<double>(BusyZeros).count();
        const double Seconds = EntrySeconds + ZeroSeconds;
        std::printf("%.3f %.3f\n", EntrySeconds, ZeroSeconds);
        std::fprintf(stderr, "floor: zlib %s, %zu entries + %zu zero runs (crc %08x), %.1f MiB in, %.1f MiB out, %.1f MB/s\n",
                     zlibVersion(), Entries.size(), ZeroRuns.size(), ZeroCrc, In / 1048576.0, Out / 1048576.0,
                     Seconds > 0 ? In / Seconds / 1e6 : 0.0);
        return 0;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "floor: %s\n", E.what());
        return 1;
    }
}
