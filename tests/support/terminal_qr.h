// Reading back a QR code drawn for a terminal with half blocks, the way a phone's camera sees it
// on a dark terminal, and decoding pictures with zbarimg (scripts/install-deps installs
// zbar-tools).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brevanto::testkit {

// The picture of a drawing, row by row, true where it is light: a drawn half cell ("█", or the
// upper or lower half of "▀" and "▄") shows the terminal's light text colour, a space or an undrawn
// half its dark background. Colour escape codes are skipped. `bad` receives the first character
// that is none of these, so a test can report it.
inline std::vector<std::vector<bool>> LightOnDarkTerminal(const std::string& drawing,
                                                          std::string* bad = nullptr) {
  std::vector<std::vector<bool>> rows;
  size_t pos = 0;
  while (pos < drawing.size()) {
    size_t nl = drawing.find('\n', pos);
    if (nl == std::string::npos) nl = drawing.size();
    const std::string line = drawing.substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b') {  // CSI: ESC, "[", parameters, one final letter
        i += 2;
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
        ++i;
        continue;
      }
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string cell = line.substr(i, 3);
      if (cell != "█" && cell != "▀" && cell != "▄") {
        if (bad != nullptr && bad->empty()) *bad = line.substr(i, 1) + " in: " + line;
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      top.push_back(cell != "▄"), bottom.push_back(cell != "▀"), i += 3;
    }
    rows.push_back(top), rows.push_back(bottom);
  }
  return rows;
}

// Writes a picture as a plain PBM image, `scale` pixels per module, with a dark margin of
// `margin` modules all round (the rest of the dark terminal).
inline void WritePBM(const std::filesystem::path& file, const std::vector<std::vector<bool>>& rows,
                     int scale = 6, int margin = 4) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  const size_t w = (width + 2 * margin) * scale, h = (rows.size() + 2 * margin) * scale;
  std::ofstream out(file);
  out << "P1\n" << w << " " << h << "\n";
  for (size_t y = 0; y < h; ++y) {
    const long my = static_cast<long>(y / scale) - margin;
    for (size_t x = 0; x < w; ++x) {
      const long mx = static_cast<long>(x / scale) - margin;
      const bool light = my >= 0 && my < static_cast<long>(rows.size()) && mx >= 0 &&
                         mx < static_cast<long>(rows[my].size()) && rows[my][mx];
      out << (light ? '0' : '1');  // in PBM, 1 is black
    }
    out << '\n';
  }
}

// What a QR reader finds in an image: zbarimg's text with its final line feed, or a message that
// says why nothing could be read.
inline std::string ZbarScan(const std::filesystem::path& image) {
  FILE* p =
      popen(("zbarimg --raw -q '" + image.string() + "' 2>/dev/null; echo \"rc=$?\"").c_str(), "r");
  if (p == nullptr) return "cannot run zbarimg";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  if (out.find("rc=127") != std::string::npos) {
    return "zbarimg is missing (scripts/install-deps installs zbar-tools)";
  }
  if (out.ends_with("rc=0\n")) out.resize(out.size() - 5);
  return out;
}

}  // namespace brevanto::testkit
