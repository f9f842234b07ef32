// What the repair window shows and decides, whatever draws it: its texts
// and layout, the output name it shows for a path, the job it starts and
// what it does when that job ends. The Qt form (Linux) and the Win32 form
// (Windows) are thin layers over this, so the two cannot drift apart.
// Texts are UTF-8; paths are the file system's names as UTF-8 bytes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool/repair/runner.h"

namespace orpf::gui {

// The application's name: the title of its message boxes.
inline constexpr char kAppName[] = "OrvaneRepairProjectFile";

inline constexpr char kCaption[] = "Orvane3.0 Project Repair";
inline constexpr char kProjectFileText[] = "Project File:";
inline constexpr char kBrowseText[] = "Browse...";
inline constexpr char kOutputFileText[] = "Output file:";
inline constexpr char kFileNotFoundText[] = "File not found";
inline constexpr char kRepairText[] = "Repair";
inline constexpr char kRepairedText[] = "Orvane Project File Repaired";
// "Repair" while a repair runs: stops it.
inline constexpr char kCancelText[] = "Cancel";
// The buttons of the messages' choices, and of their technical details.
inline constexpr char kRecoverText[] = "Recover";
inline constexpr char kDeleteText[] = "Delete";
inline constexpr char kKeepText[] = "Keep";
inline constexpr char kShowDetailsText[] = "Show details";
inline constexpr char kHideDetailsText[] = "Hide details";

// The open-file dialog's filters, in this order, and the extension it adds.
struct TFilter {
    const char* Name;
    const char* Pattern;
};
inline constexpr TFilter kFilters[] = {
    {"Orvane 3.0 Project Files", "*.orpf"},
    {"ZIP Archives", "*.zip"},
    {"All Files", "*"},
};
inline constexpr char kDefaultExtension[] = "orpf";

// The timer that watches a job, and the bar's range while none has run.
inline constexpr int kTimerInterval = 1000;  // ms
inline constexpr int kProgressMax = 100;

// Layout in pixels at 96 dots per inch, left and top in the client area.
struct TPlace {
    int Left, Top, Width, Height;
};
inline constexpr int kClientWidth = 561;
inline constexpr int kClientHeight = 150;
inline constexpr int kFontHeight = -11;  // Tahoma, 8 points at 96 dpi
inline constexpr char kFontFace[] = "Tahoma";
inline constexpr TPlace kLabel1Place{8, 12, 57, 13};
inline constexpr TPlace kEdit1Place{71, 8, 346, 21};
inline constexpr TPlace kButton1Place{423, 8, 130, 21};
inline constexpr TPlace kLabel2Place{7, 48, 55, 13};
inline constexpr TPlace kLabel3Place{71, 48, 66, 13};  // then sized to its caption
inline constexpr TPlace kButton2Place{200, 104, 169, 25};
inline constexpr TPlace kProgressBar1Place{8, 81, 545, 17};

// What Label3 and "Repair" show for the path in the edit box: the output a
// repair would write (black, Repair enabled), or "File not found" (red,
// Repair disabled). Only an existing file counts, links followed.
struct TOutputShown {
    bool Found = false;
    std::string Caption;
};
TOutputShown OutputFor(const std::string& Path);

// A message box of the window: its text, the technical details under
// "Show details" (none when empty), and the choice it offers. Texts are
// UTF-8, names in them escaped for display; paragraphs are separated by an
// empty line, and every sentence ends in one full stop.
enum class TMessageIcon { Information, Warning };
enum class TMessageAction {
    None,            // an OK button alone
    Recover,         // AcceptText recovers the intact entries of RecoverFile
    DeletePartials,  // AcceptText deletes the Partials
};
struct TMessage {
    TMessageIcon Icon = TMessageIcon::Information;
    std::string Text;
    std::string Details;
    TMessageAction Action = TMessageAction::None;
    std::string AcceptText;  // with an action: its button, then RejectText's, which does nothing
    std::string RejectText;
    std::string RecoverFile;
    std::vector<std::string> Partials;
};

// How many names of lost or damaged entries a message lists before "and N more".
inline constexpr size_t kNamesShown = 5;

// The text on the bar: "Entry 3 of 6" for the 0-based entry Value of Max
// (Max itself once all are done); "" when there are none.
std::string ProgressText(int Value, int Max);

// The unfinished copies that failed or stopped repairs into Output left
// beside it ("<Output>.partial", "<Output>.2.partial", ...), that exist.
std::vector<std::string> PartialsOf(const std::string& Output);

// What one timer tick asks of the form, in this order: set the bar, give
// the controls back (and "Repair" its caption), show the message.
struct TTick {
    bool SetBar = false;    // a job is or was watched: set the bar to these
    int BarMax = kProgressMax;
    int BarValue = 0;
    std::string BarText;
    bool Ended = false;     // the job was collected: Edit1, Button1, Button2 enabled
    // Shown when there is one: the end of a repair or a salvage, its stop,
    // or its failure (damage, with the offer to recover the intact entries,
    // or the user's situation). A fault of the program shows none here:
    // the crash reporter has said why.
    std::optional<TMessage> Message;
};

// The window's one job: started by "Repair" (or by taking the offer to
// recover), watched by the timer, collected once it has ended.
class TWindowJob {
public:
    TWindowJob() = default;
    ~TWindowJob();  // a job still running is stopped and waited for
    TWindowJob(const TWindowJob&) = delete;
    TWindowJob& operator=(const TWindowJob&) = delete;

    // Starts a repair of FileName into its REPAIR_ name, replacing an earlier
    // one (the window's rule); Salvage leaves damaged entries out.
    void Start(const std::string& FileName, bool Salvage);
    // "Cancel": asks the running job to stop, as Ctrl-C does on the command
    // line; the tick that collects it says what was kept.
    void Cancel();
    bool Cancelling() const { return FRunner && FRunner->Terminated(); }
    // One tick of the timer: mirrors the job's progress; a job that has
    // ended (done, failed or stopped) is collected, and none is watched
    // afterwards; the bar then starts again from its beginning unless the
    // job was done.
    TTick Tick();
    // Closing the window: a running job is stopped and waited for, so no
    // temporary file stays behind; the entries copied are kept as
    // REPAIR_<name>.partial, and an earlier REPAIR_<name> is untouched.
    void Stop();

    // The job running or finished but not yet collected; none between jobs.
    const TRunner* Runner() const { return FRunner.get(); }

private:
    // The names of the entries lost and kept damaged, the first few of
    // each; written on the job's thread.
    struct TNotes {
        std::mutex Lock;
        std::vector<std::string> Lost, KeptDamaged;
    };

    std::unique_ptr<TRunner> FRunner;
    std::shared_ptr<TNotes> FNotes;
    bool FSalvaging = false;
};

// The messages, for the forms and their tests. Done is a finished repair
// or salvage of Job; Lost and KeptDamaged name the first few such entries.
TMessage RepairedMessage(const TRunner& Job, bool Salvage, const std::vector<std::string>& Lost,
                         const std::vector<std::string>& KeptDamaged);
// A job that failed: damage (with the offer to recover, unless Salvage),
// or the user's situation. None for a fault of the program.
std::optional<TMessage> FailedMessage(const TRepairFailure& F, const std::string& Output, bool Salvage, int EntriesFound);
// A job stopped by "Cancel".
TMessage StoppedMessage(const TRunner& Job);
// The offer taken: deletes the files; a message when some could not be.
std::optional<TMessage> DeletePartials(const std::vector<std::string>& Files);

}  // namespace orpf::gui
