// A failed repair job, as the windows show it: whether it is damage of the
// input, a situation of the user's (a missing file, no permission, a full
// disk, too little memory, an output held open elsewhere) or a fault of
// the program, and what is wrong in plain words. Told apart by the
// exceptions' types and the system's codes, never by their messages.
#pragma once

#include <cstdint>
#include <string>

namespace orpf {
struct TRepairFailure;
}

namespace orpf::gui {

// A failed job's reason in one line, as the command line gives it: the
// input and the entry when one was involved, then what is wrong. Names are
// as they are: escape the text to show it. The crash dialog and the
// technical details of the windows' messages show it.
std::string FailureMessage(const TRepairFailure& F);

enum class TFailureKind {
    Damage,     // the input is damaged (or holds what only a salvage copies): a salvage may recover the rest
    Situation,  // the user's own situation: said in a message, with what to do
    Fault,      // a fault of the program: the crash reporter's
};
TFailureKind KindOf(const TRepairFailure& F);
inline bool IsProgramFault(const TRepairFailure& F) { return KindOf(F) == TFailureKind::Fault; }

// What the windows know of the input beyond the failure: its size, and
// whether it starts as a ZIP archive does (a local header), which tells a
// file cut short from one that is no archive at all.
struct TInputFacts {
    bool Known = false;
    uint64_t Size = 0;
    bool StartsAsZip = false;
};
TInputFacts InputFactsOf(const std::string& FileName);

// "512 bytes", "14 KB", "116 MB", "4.2 GB" (units of 1024).
std::string SizeText(uint64_t Bytes);
// A name in a message: in double quotes, escaped for display.
std::string Quoted(const std::string& Name);

// What is wrong, in plain words: no capital at its start, no full stop at
// its end, names quoted and escaped for display ("entry "clip_01.mov" fails
// its checksum", "it was cut short at 116 MB"). Output is the output's
// name. Advice, when there is any, is a sentence to follow it ("Free some
// space on that disk and try again.").
struct TPlainReason {
    std::string Reason;
    std::string Advice;
};
TPlainReason PlainReason(const TRepairFailure& F, const TInputFacts& Input, const std::string& Output);

}  // namespace orpf::gui
