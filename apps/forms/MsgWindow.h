// A hidden window of the message layer whose messages go to a function: what forms,
// timers and the application use to receive posted records and WM_TIMER.
#pragma once

#include <functional>

#include <nuv/WndControl/WndHandler.h>

namespace nuv {

class TObject;

class TMsgWindow {
 public:
  using TProc = std::function<void(TMessage& msg)>;

  // Creates the window on the calling thread. Raises EOutOfResources when it cannot.
  // An exception escaping proc is reported by the application with sender as its source.
  TMsgWindow(TObject* sender, TProc proc);
  ~TMsgWindow();
  TMsgWindow(const TMsgWindow&) = delete;
  TMsgWindow& operator=(const TMsgWindow&) = delete;

  HWND Handle() const { return handle_; }

 private:
  static LRESULT Dispatch(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

  TObject* sender_;
  TProc proc_;
  HWND handle_ = 0;
};

NUV_DECLARE_EXCEPTION(EOutOfResources, Exception);

}  // namespace nuv
