// The entry at the head of the output order, written into the output as it
// is made rather than copied there once complete: for an archive of one
// large entry, whose pieces every thread deflates, the copy would be work
// for one thread after all the others are done. Its local header is written
// first, with room for ZIP64 sizes decided from the input's header alone
// (the rule every deflated entry follows, streamed or not, so that the
// output's bytes do not depend on the path an entry took), and rewritten
// with the CRC-32 and sizes once the entry is complete and verified: only
// then does it count. An entry that fails is cut off the output again.
#pragma once

#include "archive/zip_file.h"
#include "tool/repair/entry_copy.h"

namespace orpf {

// Whether a deflated entry's local header carries ZIP64 sizes: decided
// before its data, from what its input header says of its size, with room
// for what deflate may add; an entry whose size is stored modulo 4 GiB may
// be of any size.
bool Zip64SizesUpFront(const brannic::zip::TEntryLocation& W);

// The output as the job's thread hands it, one entry at a time, to the
// thread that makes the entry at the head of the order. Used by the job's
// thread only.
class TOutputHead {
public:
    TOutputHead(brannic::zip::TZipFile& Output, const TEntryCopier& Copier, const TRepairSettings& Settings)
        : FOutput(Output), FCopier(Copier), FSettings(Settings) {}
    // Cuts off an entry left half-written (a failure, a stop); call it once
    // no thread writes any more.
    ~TOutputHead();
    TOutputHead(const TOutputHead&) = delete;
    TOutputHead& operator=(const TOutputHead&) = delete;

    // Task has come to the head of the order and is not complete: when it
    // is deflated in pieces, its local header goes into the output and its
    // thread writes what it has made and will make after it. A header that
    // cannot be written now (a full disk, a name too long) is written in
    // the entry's turn, where its failure is the entry's.
    void Offer(TEntryTask& Task);
    // Appends the complete, verified Task: puts the CRC-32 and sizes into
    // the header of an entry written as it was made, or copies its
    // deflated bytes after a header of their own.
    void Append(TEntryTask& Task);
    // Task failed: what of it went into the output is cut off again.
    void CutOff(const TEntryTask& Task);

private:
    bool Streamable(const TEntryTask& Task) const;
    void Truncate();

    brannic::zip::TZipFile& FOutput;
    const TEntryCopier& FCopier;
    const TRepairSettings& FSettings;
    bool FPending = false;  // an entry is being written past the output's end
};

}  // namespace orpf
