#include "tool/repair/output_head.h"

#include "archive/compression.h"

namespace orpf {

using namespace brannic::zip;

bool Zip64SizesUpFront(const TEntryLocation& W) {
    return W.SizeWrapped || CompressedBound(W.UncompressedSize, zcDeflate) >= MAX_UINT32;
}

TOutputHead::~TOutputHead() {
    try {
        if (FPending) Truncate();
    } catch (...) {
        // Closing the output cuts what trails its last entry too.
    }
}

// Only an entry deflated in pieces: one thread alone copies the others
// sooner than it could make them. Not one a salvage may keep damaged
// instead, under another name and from its start again.
bool TOutputHead::Streamable(const TEntryTask& Task) const {
    return !FPending && !FSettings.KeepCompressed && !(FSettings.Salvage && FSettings.KeepDamaged) &&
           Task.Unverified.empty() && Task.Damage.empty() && DeflatedInPieces(Task.Where);
}

void TOutputHead::Offer(TEntryTask& Task) {
    if (!Streamable(Task)) return;
    int64_t DataAt = 0;
    try {
        TZipHeader Header;
        FCopier.Describe(Task, Header);
        Header.CompressionMethod = zcDeflate;
        DataAt = FOutput.BeginRaw(Header, Zip64SizesUpFront(Task.Where));
    } catch (const platform::Exception&) {
        return;
    }
    // Not when the entry is complete already: it is then appended whole,
    // over the header just written.
    FPending = Task.Gate.Open(*FOutput.Stream(), DataAt);
}

void TOutputHead::Append(TEntryTask& Task) {
    const bool Zip64Sizes = Zip64SizesUpFront(Task.Where);
    if (Task.Gate.Streamed()) {
        FOutput.EndRaw(Task.Result, Zip64Sizes, Task.Gate.DataAt());
        FPending = false;
        return;
    }
    Task.Out->SetPosition(0);
    FOutput.AddRaw(*Task.Out, Task.Result, Zip64Sizes);
}

void TOutputHead::CutOff(const TEntryTask& Task) {
    if (!FPending || !Task.Gate.Opened()) return;
    FPending = false;
    Truncate();
}

// The entries before it stay whole: the bytes go from the end of the last one.
void TOutputHead::Truncate() { FOutput.Stream()->SetSize(FOutput.EndFileData()); }

}  // namespace orpf
