// libFuzzer target: any input, opened from memory, listed, and every entry
// read to bytes and copied raw. The library may refuse an input with one of
// its exceptions; anything else (a crash, a sanitizer report, an exception of
// another kind, a read that returns a wrong size) is a finding.
#include <cstdint>
#include <cstdlib>

#include "archive/zip_file.h"

using namespace brannic::zip;

namespace {

class TNullStream : public platform::TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t Count) override { return Count; }
    int64_t Seek(int64_t, platform::TSeekOrigin) override { return 0; }
};

template <class F>
void Refusable(F&& Fn) {
    try {
        Fn();
    } catch (const platform::Exception&) {
        // A refusal with the library's or the platform's error is fine.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    platform::TMemoryStream Stream(TBytes(Data, Data + Size));
    TZipFile Zip;
    try {
        Zip.Open(&Stream, zmRead);
    } catch (const platform::Exception&) {
        return 0;
    }
    Refusable([&] { Zip.GetComment(); });
    const int Count = Zip.GetFileCount();
    for (int I = 0; I < Count; ++I) {
        const TZipHeader Info = Zip.GetFileInfo(I);
        Zip.GetFileName(I);
        Zip.GetFileComment(I);
        Zip.FindLocalHeader(I);
        Refusable([&] {
            TBytes Bytes;
            Zip.Read(I, Bytes);
            if (Bytes.size() != Info.UncompressedSize) std::abort();
        });
        Refusable([&] {
            TNullStream Sink;
            Zip.ReadRaw(I, Sink);
        });
    }
    Zip.Close();
    return 0;
}
