// What the repair window shows and decides, whatever draws it: its texts
// and layout, the output name it shows for a path, the job it starts and
// what it does when that job ends. The Qt form (Linux) and the Win32 form
// (Windows) are thin layers over this, so the two cannot drift apart.
// Texts are UTF-8; paths are the file system's names as UTF-8 bytes.
#pragma once

#include <memory>
#include <string>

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

// The open-file dialog's one filter and the extension it adds.
inline constexpr char kFilterName[] = "Orvane 3.0 Project Files";
inline constexpr char kFilterPattern[] = "*.orpf";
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

// The question asked when a repair failed on damaged input.
std::string SalvageQuestion(const std::string& FileName);

// The end message of a finished salvage: where the entries went, then the
// job's own summary (what was recovered and lost, and what the counts
// cannot show when the directory was not whole), as the command line says
// it. Names are escaped: the text shows as it is.
std::string SalvageSummary(const TRunner& Job);

// What one timer tick asks of the form, in this order: set the bar, give
// the controls back, show the end message, ask the salvage question.
struct TTick {
    bool SetBar = false;    // a job is or was watched: set the bar to these
    int BarMax = kProgressMax;
    int BarValue = 0;
    bool Ended = false;     // the job was collected: Edit1, Button1, Button2 enabled
    std::string Message;    // shown in an information box when not empty
    // The input of a repair that failed on damage, to offer a salvage of
    // (once the crash reporter's dialog, which says why, is gone); empty:
    // no offer. A salvage that failed is not offered again.
    std::string OfferSalvageOf;
};

// The window's one job: started by "Repair" (or by taking a salvage offer),
// watched by the timer, collected once it has ended.
class TWindowJob {
public:
    TWindowJob() = default;
    ~TWindowJob();  // a job still running is stopped and waited for
    TWindowJob(const TWindowJob&) = delete;
    TWindowJob& operator=(const TWindowJob&) = delete;

    // Starts a repair of FileName into its REPAIR_ name, replacing an earlier
    // one (the window's rule); Salvage leaves damaged entries out.
    void Start(const std::string& FileName, bool Salvage);
    // One tick of the timer: mirrors the job's progress; a job that has
    // ended is collected (none is watched afterwards). A failed job never
    // reports done; once its thread has ended (the crash reporter has shown
    // why) the user may retry or pick another file, and the bar starts
    // again from its beginning.
    TTick Tick();
    // Closing the window: a running job is stopped and waited for, so no
    // temporary file stays behind; the entries copied are kept as
    // REPAIR_<name>.partial, and an earlier REPAIR_<name> is untouched.
    void Stop();

    // The job running or finished but not yet collected; none between jobs.
    const TRunner* Runner() const { return FRunner.get(); }

private:
    std::unique_ptr<TRunner> FRunner;
    bool FSalvaging = false;
};

}  // namespace orpf::gui
