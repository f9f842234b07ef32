// The repair job. Order of work: temporary file, input opened for reading,
// output created, then every entry in directory order copied through the
// temporary file into the output, deflated anew; cleanup always; done last.
#include "tool/repair/runner.h"


#include "archive/zip_file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tool/repair/hole_writer.h"
#include "tool/repair/progress_stream.h"

namespace orpf {

using namespace brannic::zip;

std::function<void(std::exception_ptr)> TRunner::UnhandledExceptionHandler;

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
    FFinished.store(true, std::memory_order_release);
    if (Unhandled && UnhandledExceptionHandler) UnhandledExceptionHandler(Unhandled);
}

void TRunner::SetCurrentEntry(int Index, const std::string& Name) {
    std::lock_guard<std::mutex> Lock(FFailureLock);
    FCurrentIndex.store(Index, std::memory_order_relaxed);
    FCurrentName = Name;
}

void TRunner::CopyEntriesSequential(TZipFile& Input, TZipFile& Output, platform::TFileStream& TempFile) {
    const int Count = Input.GetFileCount();
    uint64_t Done = 0;
    for (int I = 0; I < Count; ++I) {
        if (Terminated()) throw EZipAborted();
        FProgressValue.store(I, std::memory_order_relaxed);
        const std::string Fn = Input.GetFileName(I);
        SetCurrentEntry(I, Fn);
        // The entry by its index (names may repeat under case folding),
        // with the directory's size (a data-descriptor entry's local
        // header holds 0) and its CRC-32 checked.
        TempFile.SetSize(0);
        THoleWriter Holes(TempFile);
        Input.ReadVerified(I, Holes, [this](uint64_t) { return !Terminated(); });
        Holes.Flush();
        TempFile.SetPosition(0);
        // Deflating is the long part: progress and stop requests follow
        // the bytes the output takes from the temporary file.
        TProgressStream Source(TempFile, [&](uint64_t Taken) {
            FBytesDone.store(Done + Taken, std::memory_order_relaxed);
            return !Terminated();
        });
        Output.Add(Source, Fn, zcDeflate);
        Done += static_cast<uint64_t>(TempFile.GetSize());
        FBytesDone.store(Done, std::memory_order_relaxed);
    }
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
        for (int I = 0; I < Count; ++I) Total += InputZipFile.GetFileInfo(I).UncompressedSize;
        FBytesTotal.store(Total, std::memory_order_relaxed);
        FProgressMax.store(Count, std::memory_order_relaxed);

        if (FSettings.Threads <= 1 && !FSettings.KeepCompressed)
            CopyEntriesSequential(InputZipFile, OutputZipFile, *TempFile);
        else
            CopyEntriesPipelined(InputZipFile, OutputZipFile, FSettings.Threads <= 1 ? 0 : FSettings.Threads);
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
