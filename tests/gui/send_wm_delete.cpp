// Sends a window the close request a window manager sends when its close box
// is clicked (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW).
// xdotool cannot send it, and the real-window tests run without a window
// manager. Usage: send_wm_delete WINDOW_ID
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(Atom* p) const { XFree(p); }
};

// A window that does not list WM_DELETE_WINDOW among its protocols would be
// killed by a real window manager instead; the test must not pass then.
bool takes_delete_requests(Display* d, Window w, Atom delete_window) {
  Atom* raw = nullptr;
  int count = 0;
  if (XGetWMProtocols(d, w, &raw, &count) == 0) return false;
  std::unique_ptr<Atom, XFreeDeleter> protocols(raw);
  for (int i = 0; i < count; ++i) {
    if (raw[i] == delete_window) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const Window window = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || window == 0) {
    std::fprintf(stderr, "not a window id: %s\n", argv[1]);
    return 2;
  }
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  const Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
  if (!takes_delete_requests(display.get(), window, delete_window)) {
    std::fprintf(stderr, "window 0x%lx does not take WM_DELETE_WINDOW\n", window);
    return 1;
  }

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), window, False, NoEventMask, &event) == 0) {
    std::fprintf(stderr, "XSendEvent failed\n");
    return 1;
  }
  XSync(display.get(), False);
  return 0;
}
