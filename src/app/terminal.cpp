#include "app/terminal.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/single_instance.h"
#include "base/env.h"
#include "platform/install.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;
namespace {

constexpr int kDefaultPort = 4848;

// A path as a shell reads it back unchanged, for a command people copy.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Where the data folder is, without making it: the folder config.json lives in.
fs::path dataFolder() {
  if (const std::string env = EnvText("BREVANTO_DATA"); !env.empty()) {
    return platform::PathFromUTF8(env);
  }
  auto config = platform::UserConfigDir();
  return config ? *config / "Brevanto" : fs::path();
}

// The port in config.json, or the default when the file or the key is missing.
int configuredPort(const fs::path& data) {
  auto text = platform::ReadWholeFile(data / "config.json");
  if (!text) return kDefaultPort;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return kDefaultPort;
  const auto port = doc.find("port");
  if (port == doc.end() || !port->is_number_integer()) return kDefaultPort;
  const int n = port->get<int>();
  return n >= 1 && n <= 65535 ? n : kDefaultPort;
}

}  // namespace

std::string AlreadyRunningText(const std::string& url, const std::string& home, bool opened) {
  std::string text = "Brevanto is already running at " + url;
  if (!home.empty()) text += " (home " + home + ")";
  if (opened) return text + "; opened its dashboard.\n";
  return text + ". Open that address in your browser to see its dashboard.\n";
}

std::string BesideAnotherCopyText(const std::string& url, const std::string& home) {
  return "Another Brevanto is running at " + url + " for the home folder " + home +
         ", so this demo runs beside it on the next free port.\n";
}

std::string InstalledText(const fs::path& dir, const std::string& url, bool browser, bool atLogin,
                          const fs::path& log) {
  std::string text = "Brevanto installed itself in " + dir.string() + " and now runs in the " +
                     "background" +
                     (atLogin ? ", and it starts by itself when you log in.\n" : ".\n");
  if (url.empty()) {
    text +=
        "It is still starting. If its dashboard doesn't open, the log tells why: " + log.string() +
        "\n";
  } else if (browser) {
    text += "Its dashboard is opening in your browser; you can open it again at " + url + "\n";
  } else {
    text += "Open " + url + " in your browser to see its dashboard.\n";
  }
  text += "To stop it, choose Quit on the dashboard. To remove it, run: brevanto --uninstall\n";
  return text;
}

std::string RunningHereText(const std::string& url, const fs::path& log) {
  return "Brevanto is running at " + url + ". The log is in " + log.string() +
         ".\nPress Ctrl-C to stop.\n";
}

std::string DemoFooterText(const fs::path& log) {
  return "The log is in " + log.string() + ".\nPress Ctrl-C to stop.\n";
}

int RunUninstall(const fs::path& home) {
  const fs::path data = dataFolder();
  // Removing the program under a running copy would leave it running with its entries gone, and
  // its next start at login would fail; quitting first is the person's choice to make.
  if (const int port = FindCopyOf(configuredPort(data), home.string()); port != 0) {
    std::fprintf(stderr,
                 "Brevanto is running at %s. Quit it first (Quit on its dashboard), then run "
                 "brevanto --uninstall again.\n",
                 dashURL(port).c_str());
    return 1;
  }
  auto removal = platform::Uninstall();
  if (!removal) {
    std::fprintf(stderr, "Brevanto couldn't finish uninstalling: %s.\n",
                 removal.error().text.c_str());
    return 1;
  }
  if (removal->removed.empty()) {
    std::printf("Brevanto isn't installed for this account, so there was nothing to remove.\n");
  } else {
    std::printf("Brevanto is uninstalled. Removed:\n");
    for (const fs::path& p : removal->removed)
      std::printf("  %s\n", platform::PathToUTF8(p).c_str());
  }
  std::error_code ec;
  if (!data.empty() && fs::is_directory(data, ec)) {
    std::printf(
        "Your settings and Brevanto's records are kept in %s.\nTo remove them too, run: rm -r "
        "%s\n",
        platform::PathToUTF8(data).c_str(), shellQuoted(platform::PathToUTF8(data)).c_str());
  }
  const fs::path bin = home / "Brevanto Bin";
  if (fs::is_directory(bin, ec)) {
    std::printf("The files you binned are still in %s; look through them before you delete it.\n",
                platform::PathToUTF8(bin).c_str());
  }
  return 0;
}

}  // namespace brevanto
