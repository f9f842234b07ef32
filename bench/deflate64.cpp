// Weighs the Deflate64 decoder against zlib's inflate on the same content:
// each Deflate64 entry of the archive (7-Zip's `-mm=Deflate64`) is decoded
// once to check it and to get its content, which zlib deflates at level 6,
// as a repair writes it; then both streams are decoded through the
// library's method registry, from memory, in 256 KiB slices of output as the
// repair reads, with nothing else on the clock (no CRC-32, no file).
//
// usage: bench_deflate64 ARCHIVE.zip [RUNS]     (bench/deflate64.sh makes the archive)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/compression.h"
#include "archive/zip_file.h"

using namespace brannic::zip;
using platform::TBytes;
using platform::TMemoryStream;

namespace {

constexpr int64_t Slice = 256 * 1024;

struct TEntry {
    std::string Name;
    TBytes Deflate64, Deflate;
    uint64_t Size;
};

TBytes Deflated(const TBytes& Data) {
    z_stream Z{};
    if (deflateInit2(&Z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    TBytes Out(deflateBound(&Z, static_cast<uLong>(Data.size())));
    Z.next_in = const_cast<Bytef*>(Data.data());
    Z.avail_in = static_cast<uInt>(Data.size());
    Z.next_out = Out.data();
    Z.avail_out = static_cast<uInt>(Out.size());
    const int Rc = deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    if (Rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return Out;
}

// Decodes Packed with the method's registered decoder; returns the bytes
// produced (Keep: also the bytes themselves).
uint64_t Decode(TZipCompression Method, const TBytes& Packed, TBytes* Keep) {
    TMemoryStream In(Packed);
    const TZipFile Zip;
    const auto Stream = TZipFile::GetCompressionHandler(Method).second(In, Zip, TZipHeader());
    TBytes Out(Slice);
    uint64_t Total = 0;
    for (int64_t N; (N = Stream->Read(Out.data(), Slice)) > 0;) {
        Total += static_cast<uint64_t>(N);
        if (Keep) Keep->insert(Keep->end(), Out.begin(), Out.begin() + N);
    }
    if (!dynamic_cast<IStreamEnd&>(*Stream).Ended()) throw std::runtime_error("a stream did not end");
    return Total;
}

double Time(TZipCompression Method, const std::vector<TEntry>& Entries) {
    const auto Start = std::chrono::steady_clock::now();
    for (const TEntry& E : Entries)
        if (Decode(Method, Method == zcDeflate64 ? E.Deflate64 : E.Deflate, nullptr) != E.Size)
            throw std::runtime_error("a size differs");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_deflate64 ARCHIVE.zip [RUNS]\n");
        return 2;
    }
    try {
        std::vector<TEntry> Entries;
        TZipFile Zip;
        Zip.Open(argv[1], zmRead);
        for (int I = 0; I < Zip.GetFileCount(); ++I) {
            const TZipHeader H = Zip.GetFileInfo(I);
            if (H.CompressionMethod != zcDeflate64) continue;
            TEntry E{Zip.GetFileName(I), {}, {}, H.UncompressedSize64};
            TMemoryStream Raw;
            Zip.ReadRaw(I, Raw);
            E.Deflate64 = Raw.Bytes();
            TBytes Content;
            Decode(zcDeflate64, E.Deflate64, &Content);
            if (crc32_z(0, Content.data(), Content.size()) != H.CRC32) throw std::runtime_error("CRC-32 of " + E.Name);
            E.Deflate = Deflated(Content);
            Entries.push_back(std::move(E));
        }
        if (Entries.empty()) throw std::runtime_error("no Deflate64 entries");
        const int Runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
        std::vector<double> Z, D;
        for (int R = 0; R < Runs; ++R) {
            Z.push_back(Time(zcDeflate, Entries));
            D.push_back(Time(zcDeflate64, Entries));
        }
        const auto Median = [](std::vector<double> V) {
            std::sort(V.begin(), V.end());
            return V[V.size() / 2];
        };
        uint64_t Bytes = 0, In64 = 0, In = 0;
        for (const TEntry& E : Entries) {
            Bytes += E.Size;
            In64 += E.Deflate64.size();
            In += E.Deflate.size();
        }
        const double MB = static_cast<double>(Bytes) / 1e6;
        // MB/s of uncompressed bytes on stdout: zlib's inflate, Deflate64, their ratio.
        std::printf("%.1f %.1f %.2f\n", MB / Median(Z), MB / Median(D), Median(Z) / Median(D));
        std::fprintf(stderr,
                     "deflate64: %zu entries, %.1f MB out; deflate %.1f MB (zlib %s, level 6), Deflate64 %.1f MB; "
                     "medians of %d runs\n",
                     Entries.size(), MB, static_cast<double>(In) / 1e6, zlibVersion(), static_cast<double>(In64) / 1e6,
                     Runs);
        return 0;
    } catch (const std::exception& X) {
        std::fprintf(stderr, "bench_deflate64: %s\n", X.what());
        return 1;
    }
}
