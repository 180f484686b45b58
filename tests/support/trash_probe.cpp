#include "support/trash_probe.h"

#include <fstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "support/wide.h"
#endif

namespace brevanto::testkit {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

int64_t binItems(const fs::path& onVolume) {
  SHQUERYRBINFO info{};
  info.cbSize = sizeof info;
  if (FAILED(::SHQueryRecycleBinW(onVolume.root_path().wstring().c_str(), &info))) return -1;
  return info.i64NumItems;
}

// The Linux path Wine gives a Windows path; empty when not under Wine.
std::string unixPath(const fs::path& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return {};
  char* text = toUnix(path.wstring().c_str());
  if (text == nullptr) return {};
  std::string out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

TrashProbe::TrashProbe(const fs::path& root) : root_(root) {
  if (auto home = GetEnv("WINEHOMEDIR")) {
    std::string dos = *home;
    if (dos.starts_with("\\??\\")) dos = dos.substr(4);
    const fs::path trash = fs::path(Widen(dos)) / ".local" / "share" / "Trash";
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    wineInfo_ = trash / "info";
  }
  before_ = binItems(root_);
}

TrashProbe::~TrashProbe() = default;

bool TrashProbe::Holds(const fs::path& original) const {
  if (wineInfo_.empty()) return binItems(root_) > before_;
  return !Where(original).empty();
}

fs::path TrashProbe::Where(const fs::path& original) const {
  if (wineInfo_.empty()) return {};
  const std::string wanted = "Path=" + unixPath(original);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(wineInfo_, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The record "NAME.trashinfo" tells of the file "NAME".
      if (line.starts_with("Path=") && percentDecoded(line) == wanted) {
        return wineInfo_.parent_path() / "files" / entry.path().stem();
      }
    }
  }
  return {};
}

#else

TrashProbe::TrashProbe(const fs::path& root)
    : root_(root), env_(std::make_unique<ScopedEnv>("XDG_DATA_HOME", root)) {}

TrashProbe::~TrashProbe() = default;

bool TrashProbe::Holds(const fs::path& original) const { return !Where(original).empty(); }

fs::path TrashProbe::Where(const fs::path& original) const {
  const fs::path copy = root_ / "Trash" / "files" / original.filename();
  std::error_code ec;
  return fs::exists(copy, ec) ? copy : fs::path();
}

#endif

}  // namespace brevanto::testkit
