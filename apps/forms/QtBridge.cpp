/*
 * Runs a thread's message queue inside Qt's event loop and passes widget events on to the forms
 * layer's controls. Three sources lead to a drain of the queue: the socket notifier drains at
 * once, while the dispatcher's two signals only start a zero-delay timer that drains on its next
 * turn. Each drain is bounded and rearms the timer if records remain. Host widgets forward events
 * only while attached to a control, and exceptions from key and close handling end in the
 * application's handler.
 */
#include "forms/QtBridge.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

#include "forms/AnsiText.h"
#include "forms/Application.h"
#include "forms/Control.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv {

QString ToQString(const std::string& ansi) {
  // The explicit length, not a terminator, sets the end, so embedded null characters do not cut
  // the text short.
  const std::u16string wide = AnsiToUtf16(ansi);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

std::string FromQString(const QString& s) {
  return Utf16ToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                         static_cast<std::size_t>(s.size())));
}

// ---- TQtHost ------------------------------------------------------------------------

void TQtHost::Report() {
  // Only a window is placed by someone else (the user, the window system).
  if (control_ != nullptr && control_->IsWindow())
    control_->WidgetGeometryChanged(frameGeometry().x(), frameGeometry().y(), width(), height());
}

void TQtHost::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  Report();
}

void TQtHost::moveEvent(QMoveEvent* e) {
  QFrame::moveEvent(e);
  Report();
}

void TQtHost::keyPressEvent(QKeyEvent* e) {
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (enter && e->modifiers() == Qt::NoModifier && control_ != nullptr) {
    bool taken = false;
    // Exceptions must not unwind through Qt's event delivery. A handler that throws counts as
    // having taken the key, so QFrame does not see it too.
    try {
      taken = control_->WidgetEnterPressed();
    } catch (...) {
      Application->HandleException(control_);
      taken = true;
    }
    if (taken) {
      e->accept();
      return;
    }
  }
  QFrame::keyPressEvent(e);
}

void TQtHost::closeEvent(QCloseEvent* e) {
  // The form decides (and hides itself) through its own closing.
  e->ignore();
  if (control_ == nullptr) return;
  try {
    control_->WidgetCloseRequested();
  } catch (...) {
    Application->HandleException(control_);
  }
}

// ---- TQtBridge ----------------------------------------------------------------------

namespace {

// Records taken per turn, so that Qt's own events are not starved by a busy queue.
constexpr int kDrainBatch = 64;

QtMessageHandler g_previousHandler = nullptr;
// True only while QApplication is being constructed; fatal messages at other times go to the
// previous handler.
bool g_starting = false;

// Qt ends the process when it cannot open its platform (an unreachable display): say
// what to do instead, and end with status 1 rather than a core dump.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (type != QtFatalMsg || !g_starting) {
    if (g_previousHandler != nullptr) g_previousHandler(type, context, msg);
    return;
  }
  const QByteArray text = msg.toLocal8Bit();
  std::fprintf(stderr, "%s\nCannot open a window; use --console to run without a display.\n",
               text.constData());
  std::fflush(stderr);
  // _exit skips exit handlers and static destructors, hence the explicit flush before it.
  _exit(1);
}

}  // namespace

TQtBridge::TQtBridge(TApplication* app) : app_(app) {
  g_previousHandler = qInstallMessageHandler(MessageHandler);
  g_starting = true;
  // QApplication keeps references to argc_ and argv_, so both are members that outlive it.
  qapp_ = std::make_unique<QApplication>(argc_, argv_);
  g_starting = false;
  qapp_->setQuitOnLastWindowClosed(false);  // the main form's closing ends the loop

  drainTimer_ = std::make_unique<QTimer>();
  drainTimer_->setSingleShot(true);
  drainTimer_->setInterval(0);
  QObject::connect(drainTimer_.get(), &QTimer::timeout, [this] {
    app_->DrainQueue(kDrainBatch);
    // With 150 records queued and no more arriving, the turns take 64, 64 and 22, and Qt handles
    // its own events between them.
    if (PendingMessageCount() > 0) ScheduleDrain();
  });

  notifier_ = std::make_unique<QSocketNotifier>(GetThreadEpollFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    app_->DrainQueue(kDrainBatch);
    if (PendingMessageCount() > 0) ScheduleDrain();
  });

  auto* dispatcher = QAbstractEventDispatcher::instance();
  auto check = [this] {
    if (PendingMessageCount() > 0) ScheduleDrain();
  };
  aboutToBlock_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, check);
  awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, check);
}

TQtBridge::~TQtBridge() {
  // These lambdas capture this and use drainTimer_, so they are disconnected before the timer
  // goes. The notifier and timer are then destroyed while the application still exists.
  QObject::disconnect(aboutToBlock_);
  QObject::disconnect(awake_);
  notifier_.reset();
  drainTimer_.reset();
  qapp_.reset();
  qInstallMessageHandler(g_previousHandler);
}

void TQtBridge::ScheduleDrain() {
  // Repeated requests before the timer fires collapse into one drain.
  if (!drainTimer_->isActive()) drainTimer_->start();
}

void TQtBridge::Exec() { qapp_->exec(); }

void TQtBridge::Quit() { QCoreApplication::exit(0); }

void TQtBridge::ProcessEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

bool DisplayAvailable(std::string& why) {
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset. Only presence is tested, so the display may still prove
    // unreachable when QApplication starts; why is left untouched on success.
    if (v != nullptr && *v != '\0') return true;
  }
  why = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
  return false;
}

}  // namespace nuv
