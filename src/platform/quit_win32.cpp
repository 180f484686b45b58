// Quit requests on Windows: console control events (Ctrl-C, Ctrl-Break, the console closed) and
// the end of the session (logoff, shutdown), which the system announces only to top-level
// windows, so a hidden one listens for it.
//
// The system ends the process as soon as a handler of a closing console or an ending session
// returns. Both handlers therefore pass the request on and then hold on until the process ends
// by itself (the static that owns the window is destroyed after main has shut down) or the
// system stops waiting.
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fatal.h"
#include "platform/platform.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

// How long a handler of a closing console or ending session holds on at most; the system
// itself gives up sooner (5 seconds for a closed console).
constexpr DWORD kHoldMs = 30'000;

class QuitEvents {
 public:
  static QuitEvents& Instance() {
    static QuitEvents events;
    return events;
  }

  // The callback of the watcher that lives now; empty when none does. A request that came
  // while there was none is answered to the new one. True when one was waiting.
  bool SetCallback(std::function<void()> cb) {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
    return callback_ && pending_;
  }

  void Deliver() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (!callback_) {
        pending_ = true;
        return;
      }
      pending_ = false;
      cb = callback_;
    }
    cb();
  }

  void HoldUntilExit() { ::WaitForSingleObject(exiting_.Get(), kHoldMs); }

 private:
  QuitEvents() : exiting_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ::SetConsoleCtrlHandler(&QuitEvents::onConsole, TRUE);
    std::mutex readyMu;
    std::condition_variable ready;
    bool started = false;
    thread_ = std::thread([&] {
      GuardThread("session", [&] {
        HWND w = makeWindow();
        {
          std::lock_guard lock(readyMu);
          window_ = w;
          started = true;
        }
        ready.notify_one();
        if (w == nullptr) return;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
        }
      });
    });
    std::unique_lock lock(readyMu);
    ready.wait(lock, [&] { return started; });
  }

  ~QuitEvents() {
    ::SetConsoleCtrlHandler(&QuitEvents::onConsole, FALSE);
    ::SetEvent(exiting_.Get());
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  static HWND makeWindow() {
    const HINSTANCE self = ::GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = &QuitEvents::onMessage;
    cls.hInstance = self;
    cls.lpszClassName = L"BrevantoSession";
    ::RegisterClassW(&cls);
    // A top-level window that is never shown: message-only windows get no session messages.
    // Without a desktop to put it on (a service's session, a headless emulator) there is no
    // session to end either, and a message-only window keeps the rest working.
    HWND w = ::CreateWindowExW(0, cls.lpszClassName, L"Brevanto", WS_OVERLAPPED, 0, 0, 0, 0,
                               nullptr, nullptr, self, nullptr);
    if (w == nullptr) {
      w = ::CreateWindowExW(0, cls.lpszClassName, L"Brevanto", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            self, nullptr);
    }
    return w;
  }

  static LRESULT CALLBACK onMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;  // never stand in the way of a logoff or shutdown
      case WM_ENDSESSION:
        if (wp != FALSE) {
          Instance().Deliver();
          Instance().HoldUntilExit();
        }
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(w, msg, wp, lp);
    }
  }

  static BOOL WINAPI onConsole(DWORD event) {
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        Instance().Deliver();
        return TRUE;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        Instance().Deliver();
        Instance().HoldUntilExit();
        return TRUE;
      default:
        return FALSE;
    }
  }

  std::mutex mu_;  // guards callback_ and pending_
  std::function<void()> callback_;
  bool pending_ = false;
  OwnedHandle exiting_;
  HWND window_ = nullptr;
  std::thread thread_;
};

}  // namespace

void BlockQuitSignals() { (void)QuitEvents::Instance(); }

struct QuitSignalWatcher::Impl {
  std::jthread late;  // answers a request that came before this watcher
};

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> onSignal) : impl_(new Impl) {
  if (QuitEvents::Instance().SetCallback(std::move(onSignal))) {
    impl_->late =
        std::jthread([] { GuardThread("signals", [] { QuitEvents::Instance().Deliver(); }); });
  }
}

QuitSignalWatcher::~QuitSignalWatcher() {
  if (impl_->late.joinable()) impl_->late.join();
  QuitEvents::Instance().SetCallback(nullptr);
}

}  // namespace brevanto::platform
