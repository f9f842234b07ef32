// The repair job. Order of work: temporary file, input opened for reading,
// output created, then every entry in directory order copied into the
// output, deflated anew (the temporary file holds deflated entries waiting
// for their turn); cleanup always; done last.
#include "tool/repair/runner.h"

#include <algorithm>

#include "archive/zip_file.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace orpf {

using namespace brannic::zip;

std::function<void(std::exception_ptr)> TRunner::UnhandledExceptionHandler;

int ThreadsPerCore() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

TRunner::TRunner(std::string fileName, TRepairSettings Settings)
    : FFileName(std::move(fileName)), FSettings(Settings) {}

TRunner::~TRunner() {
    Terminate();
    WaitFor();
}

void TRunner::Start() {
    if (!FThread.joinable()) FThread = std::thread([this] { ThreadBody(); });
}

void TRunner::Terminate() { FTerminated.store(true, std::memory_order_relaxed); }

void TRunner::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

std::optional<TRepairFailure> TRunner::Failure() const {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    return FFailure;
}

void TRunner::ThreadBody() {
    std::exception_ptr Unhandled;
    try {
        Execute();
    } catch (const EZipAborted&) {
        // Stopped on request: not a failure, and not done.
    } catch (...) {
        Unhandled = std::current_exception();
        TRepairFailure F;
        F.Index = FCurrentIndex.load();
        F.EntryName = FCurrentName;
        try {
            throw;
        } catch (const platform::Exception& E) {
            F.Message = E.what();
            F.ClassName = E.ClassName();
        } catch (const std::exception& E) {
            F.Message = E.what();
            F.ClassName = "std::exception";
        } catch (...) {
            F.Message = "unknown error";
            F.ClassName = "unknown";
        }
        std::lock_guard<std::mutex> Lock(FFailureLock);
        FFailure = std::move(F);
    }
    // The crash reporter sees the failure before a front end sees the job
    // finished and frees it.
    if (Unhandled && UnhandledExceptionHandler) UnhandledExceptionHandler(Unhandled);
    FFinished.store(true, std::memory_order_release);
}

void TRunner::SetCurrentEntry(int Index, const std::string& Name) {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FCurrentIndex.store(Index, std::memory_order_relaxed);
    FCurrentName = Name;
}

void TRunner::Execute() {
    TZipFile InputZipFile;
    TZipFile OutputZipFile;
    const std::string TempFileName = MyGetTempFile();
    auto TempFile = std::make_unique<platform::TFileStream>(TempFileName, platform::TFileMode::fmCreateExclusive);

    bool Succeeded = false;
    std::exception_ptr Failure;
    try {
        InputZipFile.Open(FFileName, zmRead);
        const std::string OutputName = getOutputZipFile(FFileName);
        // Creating the output empties it: through a link to the input that
        // would destroy the only copy of the user's data.
        if (platform::SameFile(FFileName, OutputName))
            throw EZipException("The output file \"" + OutputName + "\" is the input file itself");
        OutputZipFile.Open(OutputName, zmWrite);

        const int Count = InputZipFile.GetFileCount();
        uint64_t Total = 0;
        for (int I = 0; I < Count; ++I) Total += InputZipFile.GetFileInfo(I).UncompressedSize64;
        FBytesTotal.store(Total, std::memory_order_relaxed);
        FProgressMax.store(Count, std::memory_order_relaxed);

        CopyEntries(InputZipFile, OutputZipFile, *TempFile, FSettings.Threads <= 1 ? 0 : FSettings.Threads);
        FCurrentIndex.store(-1, std::memory_order_relaxed);
        Succeeded = true;
    } catch (...) {
        Failure = std::current_exception();
    }

    // Cleanup, also after a failure: the output gets the directory of the
    // entries copied so far, the temporary file goes.
    try {
        InputZipFile.Close();
    } catch (...) {
    }
    try {
        OutputZipFile.Close();
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
        Succeeded = false;
    }
    TempFile.reset();
    platform::DeleteFile(TempFileName);

    if (Failure) std::rethrow_exception(Failure);
    if (Succeeded) FDone.store(true, std::memory_order_release);
}

}  // namespace orpf
