// Weighs faster inflaters against zlib on the entries of a ZIP: how long
// zlib's inflate takes on each deflated entry (streamed in 256 KiB slices of
// output, as the repair reads), how long libdeflate takes on the whole
// entry in one buffer, and how long ISA-L's igzip takes streamed. Each
// result's CRC-32 is compared with the entry's. The compressed bytes are
// read into memory first, outside the clock.
//
// The repair adopts an inflater only if it shortens the repair itself by
// 15 % or more: this program gives the inflate side's share to weigh that.
//
// usage: bench_inflaters ARCHIVE.zip [RUNS]     (built where the libraries are installed)
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;
constexpr size_t Slice = 256 * 1024;

uint32_t Get16(const uint8_t* P) { return P[0] | (P[1] << 8); }
uint32_t Get32(const uint8_t* P) { return Get16(P) | (Get16(P + 2) << 16); }

TBytes ReadAt(int Fd, uint64_t At, size_t Count) {
    TBytes B(Count);
    size_t Done = 0;
    while (Done < Count) {
        const ssize_t N = pread(Fd, B.data() + Done, Count - Done, static_cast<off_t>(At + Done));
        if (N <= 0) throw std::runtime_error("read failed");
        Done += static_cast<size_t>(N);
    }
    return B;
}

struct TEntry {
    TBytes Packed;
    uint64_t Size;
    uint32_t Crc;
};

// The deflated entries of a plain ZIP (no ZIP64, no comment): enough for
// the benchmark's archives.
std::vector<TEntry> Entries(const char* Name) {
    const int Fd = open(Name, O_RDONLY);
    if (Fd < 0) throw std::runtime_error(std::string("cannot open ") + Name);
    const uint64_t FileSize = static_cast<uint64_t>(lseek(Fd, 0, SEEK_END));
    if (FileSize < 22) throw std::runtime_error("not a ZIP");
    const TBytes End = ReadAt(Fd, FileSize - 22, 22);
    if (Get32(End.data()) != 0x06054B50) throw std::runtime_error("no end record at the end (a comment?)");
    const TBytes Dir = ReadAt(Fd, Get32(&End[16]), Get32(&End[12]));
    std::vector<TEntry> Out;
    for (size_t At = 0; At + 46 <= Dir.size();) {
        const uint8_t* C = &Dir[At];
        const uint64_t Local = Get32(C + 42);
        const TBytes L = ReadAt(Fd, Local, 30);
        if (Get16(C + 10) == 8)
            Out.push_back({ReadAt(Fd, Local + 30 + Get16(&L[26]) + Get16(&L[28]), Get32(C + 20)), Get32(C + 24),
                           Get32(C + 16)});
        At += 46 + Get16(C + 28) + Get16(C + 30) + Get16(C + 32);
    }
    close(Fd);
    return Out;
}

double Seconds(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

void Check(bool Ok, const char* What) {
    if (!Ok) throw std::runtime_error(std::string(What) + ": wrong result");
}

double Zlib(const std::vector<TEntry>& Entries) {
    TBytes Out(Slice);
    const auto Start = std::chrono::steady_clock::now();
    for (const TEntry& E : Entries) {
        z_stream Z{};
        inflateInit2(&Z, -15);
        Z.next_in = const_cast<Bytef*>(E.Packed.data());
        Z.avail_in = static_cast<uInt>(E.Packed.size());
        uLong Crc = crc32(0, nullptr, 0);
        int Rc = Z_OK;
        while (Rc == Z_OK) {
            Z.next_out = Out.data();
            Z.avail_out = Slice;
            Rc = inflate(&Z, Z_NO_FLUSH);
            Crc = crc32_z(Crc, Out.data(), Slice - Z.avail_out);
        }
        inflateEnd(&Z);
        Check(Rc == Z_STREAM_END && Crc == E.Crc, "zlib");
    }
    return Seconds(Start);
}

// One call on the whole entry: the output buffer holds all of it.
double Libdeflate(const std::vector<TEntry>& Entries) {
    libdeflate_decompressor* D = libdeflate_alloc_decompressor();
    double Total = 0;
    for (const TEntry& E : Entries) {
        TBytes Out(E.Size);  // allocated (and touched) outside the clock
        std::memset(Out.data(), 0, Out.size());
        const auto Start = std::chrono::steady_clock::now();
        size_t Got = 0;
        const auto Rc = libdeflate_deflate_decompress(D, E.Packed.data(), E.Packed.size(), Out.data(), Out.size(), &Got);
        const uint32_t Crc = libdeflate_crc32(0, Out.data(), Got);
        Total += Seconds(Start);
        Check(Rc == LIBDEFLATE_SUCCESS && Got == E.Size && Crc == E.Crc, "libdeflate");
    }
    libdeflate_free_decompressor(D);
    return Total;
}

double Igzip(const std::vector<TEntry>& Entries) {
    TBytes Out(Slice);
    const auto Start = std::chrono::steady_clock::now();
    for (const TEntry& E : Entries) {
        inflate_state S;
        isal_inflate_init(&S);
        S.crc_flag = ISAL_DEFLATE;
        S.next_in = const_cast<uint8_t*>(E.Packed.data());
        S.avail_in = static_cast<uint32_t>(E.Packed.size());
        uLong Crc = crc32(0, nullptr, 0);
        int Rc = ISAL_DECOMP_OK;
        while (Rc == ISAL_DECOMP_OK && S.block_state != ISAL_BLOCK_FINISH) {
            S.next_out = Out.data();
            S.avail_out = Slice;
            Rc = isal_inflate(&S);
            Crc = crc32_z(Crc, Out.data(), Slice - S.avail_out);
        }
        Check(Rc == ISAL_DECOMP_OK && Crc == E.Crc, "igzip");
    }
    return Seconds(Start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_inflaters ARCHIVE.zip [RUNS]\n");
        return 2;
    }
    try {
        const std::vector<TEntry> E = Entries(argv[1]);
        const int Runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
        uint64_t Bytes = 0;
        for (const TEntry& X : E) Bytes += X.Size;
        std::vector<double> Z, L, I;
        for (int R = 0; R < Runs; ++R) {
            Z.push_back(Zlib(E));
            L.push_back(Libdeflate(E));
            I.push_back(Igzip(E));
        }
        const auto Median = [](std::vector<double> V) {
            std::sort(V.begin(), V.end());
            return V[V.size() / 2];
        };
        // Seconds on stdout (zlib, libdeflate, igzip), a summary on stderr.
        std::printf("%.3f %.3f %.3f\n", Median(Z), Median(L), Median(I));
        std::fprintf(stderr, "inflaters: %zu entries, %.1f MiB out; zlib %s, libdeflate %s; medians of %d runs\n",
                     E.size(), Bytes / 1048576.0, zlibVersion(), LIBDEFLATE_VERSION_STRING,
                     Runs);
        return 0;
    } catch (const std::exception& X) {
        std::fprintf(stderr, "bench_inflaters: %s\n", X.what());
        return 1;
    }
}
