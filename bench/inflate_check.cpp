// What the deflate structure check costs the ISA-L reader: inflates the
// raw deflate (zlib level 6) of a file with zlib's stream, with ISA-L's
// stream (which runs the check beside it), and runs the check alone, each
// from memory, and prints MB/s of output (on the CPU's clock) for each.
//
// usage: bench_inflate_check FILE [RUNS]
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <stdexcept>
#include <memory>
#include <string>

#include "archive/compression.h"
#include "archive/deflate_check.h"
#include "archive/methods.h"
#include "platform/file_stream.h"

using namespace brannic::zip;
using platform::TBytes;
using platform::TMemoryStream;

namespace {

TBytes Deflated(const TBytes& Data) {
    z_stream Z{};
    deflateInit2(&Z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    TBytes Out(deflateBound(&Z, static_cast<uLong>(Data.size())));
    Z.next_in = const_cast<Bytef*>(Data.data());
    Z.avail_in = static_cast<uInt>(Data.size());
    Z.next_out = Out.data();
    Z.avail_out = static_cast<uInt>(Out.size());
    deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

template <typename TFn>
double Best(int Runs, TFn Fn) {
    // CPU time, not wall time: the figures hold on a busy machine too.
    double BestTime = 1e9;
    for (int R = 0; R < Runs; ++R) {
        const std::clock_t Start = std::clock();
        Fn();
        BestTime = std::min(BestTime, static_cast<double>(std::clock() - Start) / CLOCKS_PER_SEC);
    }
    return BestTime;
}

void Drain(TStream& S, TBytes& Out) {
    while (S.Read(Out.data(), static_cast<int64_t>(Out.size())) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_inflate_check FILE [RUNS]\n");
        return 2;
    }
    const int Runs = argc > 2 ? std::stoi(argv[2]) : 3;
    TBytes Data;
    {
        platform::TFileStream F(argv[1], platform::TFileMode::fmOpenReadShareDenyWrite);
        Data.resize(static_cast<size_t>(F.GetSize()));
        F.ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    }
    const TBytes Packed = Deflated(Data);
    TBytes Out(256 * 1024);
    const double Mb = static_cast<double>(Data.size()) / 1e6;
    const double Zlib = Best(Runs, [&] {
        TMemoryStream In(Packed);
        TZDecompressionStream S(In);
        Drain(S, Out);
    });
    std::printf("%-28s %8.0f MB/s\n", "zlib inflate", Mb / Zlib);
    const double Check = Best(Runs, [&] {
        TDeflateCheck C;
        for (size_t At = 0; At < Packed.size(); At += 65536) C.Feed(Packed.data() + At, std::min<size_t>(65536, Packed.size() - At));
        if (!C.Finish()) throw std::runtime_error("check did not end");
    });
    std::printf("%-28s %8.0f MB/s\n", "structure check alone", Mb / Check);
    TMemoryStream Probe;
    if (IsalInflateStream(Probe)) {
        const double Isal = Best(Runs, [&] {
            TMemoryStream In(Packed);
            auto S = IsalInflateStream(In);
            Drain(*S, Out);
        });
        std::printf("%-28s %8.0f MB/s\n", "ISA-L inflate with check", Mb / Isal);
    }
    std::printf("input %.1f MB, deflated to %.1f MB\n", Mb, static_cast<double>(Packed.size()) / 1e6);
}
