// The Windows shell: pages through url.dll's protocol handler (the user's default browser),
// Explorer for files and folders, toasts through Windows PowerShell. Every program is started by
// its full path with an argument list; text from outside never becomes script or command text.
#include <windows.h>

#include "platform/path_utf8.h"
#include "platform/shell.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

// The toast of the Windows Runtime, under Windows PowerShell's own application identifier (a
// program of the desktop has none of its own until a Start Menu shortcut carries one). The title
// and message reach the script only as the environment variables BV_TITLE and BV_MSG, so quotes,
// dollar signs and line breaks in them are shown as they are and never run.
constexpr const wchar_t* kToastScript =
    L"$ErrorActionPreference = 'Stop'; "
    L"[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
    L"ContentType = WindowsRuntime] > $null; "
    L"$template = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
    L"[Windows.UI.Notifications.ToastTemplateType]::ToastText02); "
    L"$texts = $template.GetElementsByTagName('text'); "
    L"$texts.Item(0).AppendChild($template.CreateTextNode($env:BV_TITLE)) > $null; "
    L"$texts.Item(1).AppendChild($template.CreateTextNode($env:BV_MSG)) > $null; "
    L"$toast = [Windows.UI.Notifications.ToastNotification]::new($template); "
    L"[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
    L"'{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe')"
    L".Show($toast)";

// Starts a program and lets it go: the browser and Explorer live on by themselves.
Result<void> startDetached(const std::wstring& program, const std::vector<std::wstring>& args,
                           bool hidden) {
  StartOptions options;
  options.hidden = hidden;
  auto started = StartProgram(program, args, options);
  if (!started) return tl::unexpected(started.error());
  return {};
}

}  // namespace

class WindowsShell final : public Shell {
 public:
  explicit WindowsShell(std::chrono::milliseconds notifyWait) : notifyWait_(notifyWait) {}

  Result<void> OpenURL(const std::string& url) override {
    // rundll32 is taken from the system folder, never from a folder on PATH or the current one.
    return startDetached(SystemProgram(L"rundll32.exe"),
                         {L"rundll32", L"url.dll,FileProtocolHandler", WideFromUTF8(url)}, true);
  }

  Result<void> Reveal(const std::string& path) override {
    const std::wstring wide = PathFromUTF8(path).wstring();
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A file, or a path that is gone or cannot be examined, is shown selected in its folder.
    std::vector<std::wstring> args{L"explorer"};
    if (!folder) args.emplace_back(L"/select,");
    args.push_back(wide);
    return startDetached(WindowsProgram(L"explorer.exe"), args, false);
  }

  Result<void> Notify(const std::string& title, const std::string& message) override {
    const std::wstring powershell = FindOnPath(L"powershell.exe");
    if (powershell.empty()) {
      return Fail("start powershell: Windows PowerShell was not found on the search path");
    }
    StartOptions options;
    options.hidden = true;
    options.environment = {{L"BV_TITLE", WideFromUTF8(title)}, {L"BV_MSG", WideFromUTF8(message)}};
    auto started = StartProgram(
        powershell, {L"powershell", L"-NoProfile", L"-NonInteractive", L"-Command", kToastScript},
        options);
    if (!started) return tl::unexpected(started.error());
    auto code = WaitForExit(started->process.Get(), "powershell", notifyWait_);
    if (!code) return tl::unexpected(code.error());
    if (*code != 0) return Fail("powershell: exit status " + std::to_string(*code));
    return {};
  }

 private:
  std::chrono::milliseconds notifyWait_;
};

std::shared_ptr<Shell> SystemShell(std::chrono::milliseconds notifyWait) {
  return std::make_shared<WindowsShell>(notifyWait);
}

}  // namespace brevanto::platform
