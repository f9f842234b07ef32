// TEMPORARY: the job comes next.
#include "tool/repair/runner.h"
namespace orpf {
std::function<void(std::exception_ptr)> TRunner::UnhandledExceptionHandler;
TRunner::TRunner(std::string fileName, TRepairSettings Settings) : FFileName(std::move(fileName)), FSettings(Settings) {}
TRunner::~TRunner() { Terminate(); WaitFor(); }
void TRunner::Start() { FThread = std::thread([this] { ThreadBody(); }); }
void TRunner::Terminate() { FTerminated = true; }
void TRunner::WaitFor() { if (FThread.joinable()) FThread.join(); }
std::optional<TRepairFailure> TRunner::Failure() const { std::lock_guard<std::mutex> L(FFailureLock); return FFailure; }
void TRunner::ThreadBody() { Execute(); FFinished = true; }
void TRunner::Execute() {}
}
