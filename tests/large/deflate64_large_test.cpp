// A Deflate64 entry of more than 4 GiB: zeros in matches of the longest
// length (65538, code 285 with its 16 extra bits all set) at distance 1, a
// stream of a quarter MB, in an archive whose headers hold the sizes modulo
// 2^32, as a 32-bit writer stores them. orpf tests it and repairs it into
// deflate with ZIP64 sizes, which unzip reads.
#include <gtest/gtest.h>

#include "archive/zip_file.h"
#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/deflate64_writer.h"
#include "tests/fixtures/process.h"

using namespace brannic::zip;
using namespace testing_fixtures;

TEST(Deflate64Large, EntryBeyond4GiB) {
    TDeflate64Writer W(false);
    W.FixedLiterals({0});
    while (W.Produced() <= (uint64_t(1) << 32) + 1000000) W.FixedMatch(65538, 1);
    W.End();
    const uint64_t Size = W.Produced();

    const std::string Dir = MakeTempDir("deflate64-large");
    const std::string Archive = Dir + "/big.orpf";
    {
        platform::TFileStream F(Archive, platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(F);
        TEntrySpec E;
        E.Name = Bytes("zeros.bin");
        E.ZeroSize = Size;
        E.Method = 9;
        E.Packed = W.Finish();
        B.Add(E);
        TEntrySpec After;
        After.Name = Bytes("after.txt");
        After.Data = Bytes("after the wrapped entry");
        B.Add(After);
        B.Finish();
    }

    const auto Test = RunProcess({ORPF_BINARY, "test", Archive});
    EXPECT_EQ(Test.ExitCode, 0) << Test.Out << Test.Err;
    EXPECT_EQ(Test.Out, "2 entries, all intact\n");

    const auto Repair = RunProcess({ORPF_BINARY, "repair", Archive});
    ASSERT_EQ(Repair.ExitCode, 0) << Repair.Err;
    const std::string Output = Dir + "/REPAIR_big.orpf";
    {
        TZipFile Zip;
        Zip.Open(Output, zmRead);
        ASSERT_EQ(Zip.GetFileCount(), 2);
        const TZipHeader H = Zip.GetFileInfo(0);
        EXPECT_EQ(H.CompressionMethod, zcDeflate);
        EXPECT_EQ(H.UncompressedSize64, Size);
        EXPECT_EQ(H.CRC32, ZeroCrc(Size));
    }
    if (HaveProgram("unzip")) {
        const auto Peer = RunProcess({"unzip", "-tq", Output});
        EXPECT_EQ(Peer.ExitCode, 0) << Peer.Out << Peer.Err;
    }
    RunProcess({"rm", "-rf", Dir});
}
