#include <gtest/gtest.h>

#include "archive/zip_file.h"
#include "tests/fixtures/damaged_archive.h"
#include "tests/fixtures/sparse_stream.h"

using namespace brannic::zip;
using namespace testing_fixtures;

TEST(DirectoryReader, SmokeWrappedFiveGiB) {
    TSparseStream S;
    TDamagedArchiveBuilder B(S);
    TEntrySpec A;
    A.Name = Bytes("first.txt");
    A.Data = Bytes("hello");
    B.Add(A);
    B.PadTo(5ull << 30);
    TEntrySpec Z;
    Z.Name = Bytes("late.txt");
    Z.Data = Bytes("world");
    Z.Deflate = true;
    const uint64_t LateOffset = B.Add(Z);
    B.Finish();
    S.SetPosition(0);
    TZipFile Zip;
    Zip.Open(&S, zmRead);
    ASSERT_EQ(Zip.GetFileCount(), static_cast<int>(B.Entries().size()));
    EXPECT_EQ(Zip.GetFileName(0), "first.txt");
    const int Last = Zip.GetFileCount() - 1;
    EXPECT_EQ(Zip.GetFileName(Last), "late.txt");
    EXPECT_EQ(Zip.GetFileInfo(Last).LocalHeaderOffset, LateOffset & 0xFFFFFFFF);
    EXPECT_GT(Zip.EndFileData(), int64_t(5) << 30);
}
