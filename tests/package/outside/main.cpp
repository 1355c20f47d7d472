// A program outside the tree, with its own Logger/Logger.h on its include path: one
// component posts to itself and handles the message, and a logger and a socket are made.
#include <cstdio>
#include <cstring>

#include "Logger/Logger.h"

#include <nuv/Logger/Logger.h>
#include <nuv/WSocket/WSocket.h>
#include <nuv/WndControl/WndControl.h>

int main() {
  if (std::strcmp(OutsideLoggerName(), "outside") != 0) return 1;
  auto* c = new nuv::TNuvWndControl(nullptr);
  if (c->Handle() == 0) return 1;
  c->Release();
  auto* logger = new nuv::TNuvLogger(nullptr);
  auto* sock = new nuv::TWSocket(nullptr);
  delete sock;
  delete logger;
  nuv::MSG msg;
  while (nuv::PeekMessage(&msg, 0, 0, 0, nuv::PM_REMOVE)) nuv::DispatchMessage(&msg);
  std::puts(nuv::WindowCount == 0 ? "ok" : "window left");
  return nuv::WindowCount == 0 ? 0 : 1;
}
