// What a repair reports: the context of a failure, and what a salvage
// recovered and cannot know.
#include <string>
#include <vector>

#include "tool/repair/runner.h"

namespace orpf {

// Gives only where a failure happened and what was kept, not the error's own message. Each part
// after the file name appears only when the failure record holds it.
std::string FailureContext(const TRepairFailure& F) {
    std::string Text = "repair of \"" + F.FileName + "\"";
    // Index counts from 0 and is negative when the failure belongs to no entry, as when the input
    // could not be opened; Index 2 with Count 10 reads "entry 3 of 10".
    if (F.Index >= 0)
        Text += ", entry " + std::to_string(F.Index + 1) + " of " + std::to_string(F.Count) + " \"" + F.EntryName +
                "\"";
    // The name is empty when no partial output was kept, and the entry count then means nothing to
    // the reader.
    if (!F.PartialFileName.empty())
        Text += "; the " + std::to_string(F.PartialEntries) +
                (F.PartialEntries == 1 ? " entry copied is in \"" : " entries copied are in \"") + F.PartialFileName + "\"";
    return Text;
}

// True only when nothing is known or suspected to be missing. Entries that were merely unverified
// do not count against it.
bool TSalvageReport::Complete() const {
    if (Lost > 0 || KeptDamaged > 0 || Prepended > 0) return false;
    // A directory that could be read names its entries itself, so no further evidence is needed.
    if (DirectoryProblem.empty()) return true;
    // Entries whose headers are gone leave a trace in the count, and in
    // bytes no entry accounts for. Without an end record, what is left of a
    // directory cut short may show where the entries end.
    if (EndRecordEntries) return Tiling.Whole() && *EndRecordEntries == static_cast<uint64_t>(Found);
    // Reached only without an end record: there is no count to compare with, so the remains of the
    // directory must prove that every entry was found.
    return Tiling.DirectoryShowsAll();
}

namespace {

// Zero takes the plural, as in "0 entries".
std::string CountOf(uint64_t N, const char* One, const char* Many) {
    return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// "Bytes 435 to 469 (35 bytes)": the first and last byte; then Many, or One
// for a single byte ("Byte 435 (1 byte)"). (Built piece by piece: a literal
// before a temporary string trips GCC 12's -Wrestrict.)
std::string BytesText(const TByteStretch& S, const char* One, const char* Many) {
    // One and Many carry the rest of the sentence, verb and leading space included, because the
    // verb must agree with the number of bytes.
    if (S.Size() == 1) {
        std::string Text = "Byte ";
        Text += std::to_string(S.From);
        Text += " (1 byte)";
        Text += One;
        return Text;
    }
    std::string Text = "Bytes ";
    Text += std::to_string(S.From);
    Text += " to ";
    // To is the first byte after the stretch: From 435 and To 470 print as 435 to 469.
    Text += std::to_string(S.To - 1);
    Text += " (";
    Text += CountOf(S.Size(), "byte", "bytes");
    Text += ")";
    Text += Many;
    return Text;
}

// Number is printed as it stands, so it must already count from 1, unlike the Index in
// FailureContext. The caller passes the leading word to choose its capital.
std::string EntryText(const char* Entry, int Number, const std::string& Name) {
    std::string Text = Entry;
    Text += " ";
    Text += std::to_string(Number);
    Text += " \"";
    Text += Name;
    Text += "\"";
    return Text;
}

// "And 3 more stretches (1200 bytes) not accounted for by any entry."
std::string MoreText(uint64_t N, const char* One, const char* Many, const std::string& Rest) {
    // Rest must bring its own leading space and full stop.
    std::string Text = "And ";
    Text += CountOf(N, One, Many);
    Text += Rest;
    return Text;
}

// What the extents of the entries leave unaccounted: the first few
// stretches of each kind, then how many more.
void TilingLines(const TTiling& T, std::vector<std::string>& Lines) {
    // Sums the stretches listed, so that the closing line can give the bytes of the others: 1300
    // bytes in 5 gaps, with 2 listed that hold 100, leave "3 more stretches (1200 bytes)".
    uint64_t Shown = 0;
    for (const TByteStretch& G : T.Gaps) {
        Lines.push_back(BytesText(G, " is not accounted for by any entry.", " are not accounted for by any entry."));
        Shown += G.Size();
    }
    // GapCount and GapBytes cover the unlisted gaps too. The test also keeps the unsigned
    // subtraction below from wrapping.
    if (T.GapCount > T.Gaps.size()) {
        std::string Rest = " (";
        Rest += CountOf(T.GapBytes - Shown, "byte", "bytes");
        Rest += ") not accounted for by any entry.";
        Lines.push_back(MoreText(T.GapCount - T.Gaps.size(), "more stretch", "more stretches", Rest));
    }
    for (const TOverlap& O : T.Overlaps) {
        std::string Line;
        // A Second of 0 stands for the directory instead of another entry.
        if (O.Second == 0) {
            Line = BytesText(O.Bytes, " of entry ", " of entry ");
            Line += std::to_string(O.First);
            // Both endings passed above are the same, so the verb is matched to the byte count
            // here.
            Line += O.Bytes.Size() == 1 ? " lies" : " lie";
            Line += " where the end record puts the directory.";
        } else {
            Line = BytesText(O.Bytes, " is claimed by both entry ", " are claimed by both entry ");
            Line += std::to_string(O.First);
            Line += " and entry ";
            Line += std::to_string(O.Second);
            Line += ".";
        }
        Lines.push_back(Line);
    }
    if (T.OverlapCount > T.Overlaps.size())
        Lines.push_back(MoreText(T.OverlapCount - T.Overlaps.size(), "more stretch", "more stretches", " claimed twice."));
    // Entries are found by their local headers, so one inside the data of a lost entry may belong
    // to an archive stored there.
    for (const TNested& N : T.Nested) {
        std::string Line = EntryText("Entry", N.Number, N.Name);
        Line += " lies inside the data of ";
        Line += EntryText("entry", N.OuterNumber, N.OuterName);
        Line += ", which was not recovered.";
        Lines.push_back(Line);
    }
    if (T.NestedCount > T.Nested.size())
        Lines.push_back(MoreText(T.NestedCount - T.Nested.size(), "more entry", "more entries",
                                 " found inside the data of an entry not recovered."));
}

}  // namespace

std::vector<std::string> TSalvageReport::SummaryLines() const {
    const auto Count = CountOf;
    // Details go into Lines while Last grows alongside; it is added at the end, so the totals
    // close the report.
    std::vector<std::string> Lines;
    std::string Last = "Recovered " + std::to_string(Recovered()) + " of ";
    if (DirectoryProblem.empty()) {
        Last += Count(static_cast<uint64_t>(Found), "entry", "entries");
    } else {
        Lines.push_back("The directory of \"" + FileName + "\" could not be read (" + DirectoryProblem +
                        "); its entries were found by their local headers.");
        // The same test by which Complete() accepts a file without an end record. It shows that no
        // entry is missing, not that each one found was recovered.
        if (!EndRecordEntries && Tiling.DirectoryShowsAll()) {
            Lines.push_back("No end record of this archive was found: the file ends at byte " + std::to_string(FileSize) +
                            ", inside its directory, which starts at byte " + std::to_string(Tiling.DirectoryAt) +
                            " where the entries found end; every byte before it belongs to an entry found, and the " +
                            Count(Tiling.DirectoryHeaders, "central header left names", "central headers left name") +
                            " only entries found: none is missing.");
            Last += "the " + Count(static_cast<uint64_t>(Found), "entry", "entries") + " found";
        } else if (!EndRecordEntries) {
            Lines.push_back("No end record of this archive was found: the file may have been cut short where it ends, at byte " +
                            std::to_string(FileSize) + "; entries stored after that point cannot be named.");
            Last += "the " + Count(static_cast<uint64_t>(Found), "entry", "entries") + " found";
        } else if (*EndRecordEntries >= static_cast<uint64_t>(Found)) {
            // Measured against the end record, so entries never found show as a shortfall: 10
            // named, 8 found and 1 lost end in "1 lost; 2 not found".
            Last += "the " + Count(*EndRecordEntries, "entry", "entries") + " the end record names";
        } else {
            // A count kept modulo 65536 by a 32-bit writer, or a damaged one.
            Lines.push_back("The end record names " + Count(*EndRecordEntries, "entry", "entries") + ", fewer than were found.");
            // The smaller count cannot serve as the total: 70000 entries kept modulo 65536 would
            // read as 4464.
            Last += "the " + Count(static_cast<uint64_t>(Found), "entry", "entries") + " found";
        }
        // Extents are collected only when the directory is damaged, so there is nothing to list
        // otherwise.
        TilingLines(Tiling, Lines);
    }
    // Outside the branch above, since a directory that reads well can still place the archive's
    // start further into the file.
    if (Prepended > 0)
        Lines.push_back("The directory places the archive's start at byte " + std::to_string(Prepended) + " of \"" +
                        FileName + "\": the " + Count(static_cast<uint64_t>(Prepended), "byte", "bytes") +
                        " before it are not accounted for by any entry found, and may hold entries of an archive around it "
                        "(this one stored in it).");
    // The lost count is shown even at zero; the counts after it appear only when they are above
    // zero.
    Last += "; " + std::to_string(Lost) + " lost";
    if (KeptDamaged > 0) Last += "; " + std::to_string(KeptDamaged) + " kept damaged";
    // The strict comparison keeps the unsigned difference from wrapping when more entries were
    // found than named.
    if (!DirectoryProblem.empty() && EndRecordEntries && *EndRecordEntries > static_cast<uint64_t>(Found))
        Last += "; " + std::to_string(*EndRecordEntries - static_cast<uint64_t>(Found)) + " not found";
    if (!DirectoryProblem.empty() && Tiling.GapCount > 0) {
        Last += "; ";
        Last += Count(Tiling.GapBytes, "byte", "bytes");
        Last += " not accounted for";
    }
    Lines.push_back(Last);
    return Lines;
}

}  // namespace orpf
