// Writes a sample damaged project file: an archive of about 4.5 GiB whose
// writer stored 32-bit positions, with text and binary entries, code page
// 437 and UTF-8 names, folder entries and data-descriptor entries. The file
// is sparse: its zero padding entries are holes, a few MB are really written.
//   orpf-make-sample OUTPUT [SIZE_MIB]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/file_stream.h"
#include "tests/fixtures/damaged_archive.h"

using namespace testing_fixtures;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT [SIZE_MIB]\n", argv[0]);
        return 2;
    }
    const uint64_t SizeMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4608;
    try {
        platform::TFileStream Out(argv[1], platform::TFileMode::fmCreateExclusive);
        TDamagedArchiveBuilder B(Out);
        std::mt19937 Rng(2026);
        auto Text = [&](size_t Lines) {
            std::string S;
            for (size_t I = 0; I < Lines; ++I)
                S += "layer " + std::to_string(I) + " opacity=" + std::to_string(Rng() % 100) + " blend=normal\n";
            return Bytes(S);
        };
        auto Entry = [](const std::string& Name, TBytes Data, bool Deflate, bool Descriptor = false) {
            TEntrySpec E;
            E.Name = Bytes(Name);
            E.Data = std::move(Data);
            E.Deflate = Deflate;
            E.DataDescriptor = Descriptor;
            E.Utf8Flag = true;
            return E;
        };
        B.Add(Entry("project.xml", Text(2000), true));
        B.Add(Entry("assets/", {}, false));
        TEntrySpec Cp437 = Entry("", Text(50), true);
        Cp437.Name = {'a', 's', 's', 'e', 't', 's', '/', 'n', 'o', 't', 'e', 's', '_', 0x84, 0x94, 0x81, '.', 't', 'x', 't'};
        Cp437.Utf8Flag = false;  // äöü in code page 437
        B.Add(Cp437);
        TBytes Noise(3 << 20);
        for (auto& X : Noise) X = static_cast<uint8_t>(Rng());
        B.Add(Entry("assets/texture.raw", Noise, false));
        B.PadTo((SizeMiB << 20) / 2, "media/clip");
        B.Add(Entry("assets/r\xC3\xA9sum\xC3\xA9.txt", Text(300), true, true));
        B.PadTo(SizeMiB << 20, "media/take");
        B.Add(Entry("thumbs/", {}, false));
        B.Add(Entry("thumbs/preview.bin", TBytes(Noise.begin(), Noise.begin() + 100000), true, true));
        B.Add(Entry("history.log", Text(500), false, true));
        B.Finish();
        Out.Flush();
        std::printf("%s: %zu entries, %.2f GiB\n", argv[1], B.Entries().size(), B.Position() / double(1ull << 30));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
