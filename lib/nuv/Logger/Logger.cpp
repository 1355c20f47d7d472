/*
 * Sends each message to an event handler, the debugger output and a log file, as the options
 * select. Log holds the lock throughout, and the setters here take the same lock, so they wait for
 * a message in progress on another thread. The file is opened by the first message that needs it
 * and stays open until it is closed, renamed or the logger is destroyed.
 */
#include <nuv/Logger/Logger.h>

#include <mutex>

#include <nuv/platform/rtl/DateTime.h>
#include <nuv/platform/rtl/Debug.h>
#include <nuv/platform/rtl/Files.h>

namespace nuv {

TNuvLogger::TNuvLogger(TComponent* owner) : TComponent(owner) {}

TNuvLogger::~TNuvLogger() {
  // Marked first, so that a Log call that gets the lock later returns without reopening the file.
  Destroying();
  CloseLogFile();
}

void TNuvLogger::Log(TObject* sender, TLogOption logOption, const std::string& msg) {
  std::lock_guard<TCriticalSection> lock(logLock_);
  if (HasState(csDestroying)) return;
  // Read once, so a handler that changes the options affects the next message, not this one.
  const TLogOptions options = LogOptions();
  const bool stamp = options.Contains(loAddStamp);
  // Each destination reads the clock for its own stamp.
  auto text = [&]() { return stamp ? FormatTimeStamp() + timeStampSeparator_ + msg : msg; };
  if (options.Contains(loDestEvent) && OnNuvLogEvent) OnNuvLogEvent(sender, logOption, text());
  if (options.Contains(loDestOutDebug)) OutputDebugStringA(text().c_str());
  // The file comes last: when it raises, the other destinations have already had the message.
  if (options.Contains(loDestFile)) WriteToLogFile(text() + "\r\n");
}

void TNuvLogger::CloseLogFile() {
  std::lock_guard<TCriticalSection> lock(logLock_);
  logStream_.reset();
}

void TNuvLogger::SetLogOptions(TLogOptions options) {
  std::lock_guard<TCriticalSection> lock(logLock_);
  logOptions_.store(options.Bits());
}

void TNuvLogger::SetLogFileName(const std::string& name) {
  std::lock_guard<TCriticalSection> lock(logLock_);
  if (name == logFileName_) return;
  logFileName_ = name;
  logStream_.reset();
}

void TNuvLogger::SetLogFileOption(TLogFileOption option) {
  std::lock_guard<TCriticalSection> lock(logLock_);
  // Takes effect at the next opening; a file already open is left as it is.
  logFileOption_ = option;
}

void TNuvLogger::SetOnNuvLogEvent(TNuvLogEvent handler) {
  std::lock_guard<TCriticalSection> lock(logLock_);
  OnNuvLogEvent = std::move(handler);
}

std::string TNuvLogger::FormatTimeStamp() { return FormatDateTime(timeStampFormatString_, Now()); }

void TNuvLogger::OpenLogFile() {
  logStream_.reset();
  if (logFileName_.empty()) throw ELoggerException("File name empty");
  try {
    if (!FileExists(logFileName_)) {
      TFileStream created(logFileName_, fmCreate);  // made and closed at once
    }
    logStream_ = std::make_unique<TFileStream>(logFileName_, fmOpenReadWrite | fmShareDenyWrite);
    if (logFileOption_ == lfoAppend)
      logStream_->Seek(std::int64_t{0}, soEnd);
    else
      logStream_->SetSize(std::int64_t{0});
  } catch (const Exception& e) {
    // Dropping the stream makes the next file message try to open the file again.
    logStream_.reset();
    throw ELoggerException(e.Message());
  }
}

void TNuvLogger::WriteToLogFile(const std::string& s) {
  if (!logStream_) OpenLogFile();
  // A short write is not checked.
  logStream_->Write(s.data(), static_cast<std::int32_t>(s.size()));
}

}  // namespace nuv
