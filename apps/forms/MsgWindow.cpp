/*
 * Gives each TMsgWindow a hidden window and passes that window's messages to its function. All
 * share one window class, registered once, whose extra bytes hold the object's pointer. Dispatch
 * reads the pointer back and falls to DefWindowProc while it is null, as it is before the
 * constructor stores it.
 */
#include "forms/MsgWindow.h"

#include <mutex>

#include "forms/Application.h"

namespace nuv {

namespace {
constexpr const char* kClassName = "NuvFormsMsgWindow";
}

TMsgWindow::TMsgWindow(TObject* sender, TProc proc) : sender_(sender), proc_(std::move(proc)) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASS wc;
    wc.lpfnWndProc = &TMsgWindow::Dispatch;
    wc.hInstance = GetModuleHandle();
    wc.lpszClassName = kClassName;
    wc.cbWndExtra = sizeof(void*);
    RegisterClass(&wc);
  });
  handle_ = CreateWindowEx(WS_EX_TOOLWINDOW, kClassName, "", WS_POPUP, 0, 0, 0, 0, 0, 0,
                           GetModuleHandle(), nullptr);
  if (handle_ == 0) throw EOutOfResources("Error creating window");
  SetWindowLongPtr(handle_, 0, reinterpret_cast<LONG_PTR>(this));
}

TMsgWindow::~TMsgWindow() {
  if (handle_ != 0) {
    // Messages arriving during the destruction then find no object and get the default handling.
    SetWindowLongPtr(handle_, 0, 0);
    DestroyWindow(handle_);
  }
}

LRESULT TMsgWindow::Dispatch(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TMsgWindow*>(GetWindowLongPtr(wnd, 0));
  if (self == nullptr || !self->proc_) return DefWindowProc(wnd, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  TObject* const sender = self->sender_;  // the handler may free the window's owner
  try {
    self->proc_(m);
  } catch (...) {
    // Exceptions end here instead of passing through the message layer; the result is whatever the
    // handler had set, 0 at first.
    if (Application != nullptr) Application->HandleException(sender);
  }
  return m.Result;
}

}  // namespace nuv
