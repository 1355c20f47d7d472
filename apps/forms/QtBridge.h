// Qt side of the forms layer (included by the layer's .cpp files only): the text
// conversions, the widget class that reports back to its control, and the bridge that
// runs the main thread's message queue inside Qt's event loop.
#pragma once

#include <QFrame>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>

class QApplication;
class QSocketNotifier;

namespace nuv {

class TControl;
class TApplication;

// Text of the forms layer is in the ANSI code page.
QString ToQString(const std::string& ansi);
std::string FromQString(const QString& s);

// A plain container widget (form client area, panel) that tells its control about
// resizes, moves, unhandled Enter keys and the close box.
class TQtHost : public QFrame {
 public:
  explicit TQtHost(TControl* control) : control_(control) {}
  void Detach() { control_ = nullptr; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void Report();
  TControl* control_;
};

// Owns the QApplication. The main thread's epoll descriptor is watched by a socket
// notifier (records from other threads, due timers, socket events); records the thread
// posts to itself do not wake it, so the queue is also drained whenever Qt is about to
// block and after each wake-up.
class TQtBridge {
 public:
  explicit TQtBridge(TApplication* app);
  ~TQtBridge();
  TQtBridge(const TQtBridge&) = delete;
  TQtBridge& operator=(const TQtBridge&) = delete;

  void Exec();
  void Quit();
  void ProcessEvents();

 private:
  void ScheduleDrain();

  TApplication* app_;
  int argc_ = 1;
  char name_[8] = "nuv";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> qapp_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> drainTimer_;
  QMetaObject::Connection aboutToBlock_;
  QMetaObject::Connection awake_;
};

// Whether a GUI can start: a platform is chosen or a display is named. Otherwise why
// names what is missing.
bool DisplayAvailable(std::string& why);

}  // namespace nuv
