#include "tool/gui/form_logic.h"

#include <optional>

#include "platform/encoding.h"
#include "platform/files.h"

namespace orpf::gui {

namespace {

std::string ForDisplay(const std::string& Text) { return platform::EscapeForDisplay(Text); }

}  // namespace

TOutputShown OutputFor(const std::string& Path) {
    if (platform::FileExists(Path)) return {true, getOutputZipFile(Path)};
    return {false, kFileNotFoundText};
}

std::string SalvageQuestion(const std::string& FileName) {
    // Appended piece by piece: a literal before a temporary string trips
    // GCC 12's -Wrestrict.
    std::string Text = "\"";
    Text += ForDisplay(FileName);
    Text += "\" is damaged. Recover the entries that are intact into \"";
    Text += ForDisplay(getOutputZipFile(FileName));
    Text += "\"?\n\nDamaged entries are left out.";
    return Text;
}

std::string SalvageSummary(const TRunner& Job) {
    const TSalvageReport Report = Job.SalvageReport();
    std::string Text = "The entries recovered are in \"";
    Text += ForDisplay(Job.OutputFileName());
    Text += "\".";
    for (const std::string& Line : Report.SummaryLines()) Text += "\n\n" + ForDisplay(Line) + ".";
    if (Report.Unverified > 0)
        Text += "\n\n" + std::to_string(Report.Unverified) + " of them copied as " +
                (Report.Unverified == 1 ? "it was" : "they were") + ", not verified.";
    return Text;
}

TWindowJob::~TWindowJob() = default;  // freeing a running job stops it and waits

void TWindowJob::Start(const std::string& FileName, bool Salvage) {
    TRepairSettings Settings;
    Settings.Threads = ThreadsPerCore();
    Settings.ReplaceOutput = true;  // the window's rule: a finished repair replaces an earlier one
    Settings.Salvage = Salvage;
    FSalvaging = Salvage;
    FRunner = std::make_unique<TRunner>(FileName, Settings);
    FRunner->Start();
}

TTick TWindowJob::Tick() {
    TTick T;
    if (!FRunner) return T;
    T.SetBar = true;
    T.BarMax = FRunner->getProgressMax();
    T.BarValue = FRunner->getProgressValue();
    const bool Done = FRunner->isDone();
    if (!Done && !FRunner->Finished()) return T;
    T.Ended = true;
    const std::string Input = FRunner->FileName();
    const std::optional<TRepairFailure> Failure = FRunner->Failure();
    if (Done) T.Message = FSalvaging ? SalvageSummary(*FRunner) : std::string(kRepairedText);
    const bool WasSalvage = FSalvaging;
    // Collected before any message shows: ticks meanwhile find no job.
    FRunner.reset();
    FSalvaging = false;
    if (Done) {
        T.BarValue = T.BarMax;
        return T;
    }
    // Nothing is repaired: the bar starts again from its beginning.
    T.BarMax = kProgressMax;
    T.BarValue = 0;
    // Damage may spare the other entries.
    if (Failure && Failure->InputDamaged && !WasSalvage) T.OfferSalvageOf = Input;
    return T;
}

void TWindowJob::Stop() {
    if (!FRunner) return;
    FRunner->Terminate();
    FRunner->WaitFor();
    FRunner.reset();
    FSalvaging = false;
}

}  // namespace orpf::gui
