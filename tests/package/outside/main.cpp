// A program outside the tree: one component posts to itself and handles the message.
#include <cstdio>

#include "WndControl/WndControl.h"

int main() {
  auto* c = new nuv::TNuvWndControl(nullptr);
  if (c->Handle() == 0) return 1;
  c->Release();
  nuv::MSG msg;
  while (nuv::PeekMessage(&msg, 0, 0, 0, nuv::PM_REMOVE)) nuv::DispatchMessage(&msg);
  std::puts(nuv::WindowCount == 0 ? "ok" : "window left");
  return nuv::WindowCount == 0 ? 0 : 1;
}
