// The command line: "background", "open", "port", "demo", "version", "pair" and "uninstall", each
// with one or two leading dashes. A bool is set by its name alone or by "name=value"; another
// option takes its value after "=" or from the next argument. The program takes no other
// arguments: a word that is not an option (also after "--") is an error, and so is a port outside
// 1 to 65535.
#pragma once

#include <string>
#include <vector>

namespace brevanto {

struct Options {
  bool background = false;
  bool open = false;
  int port = 0;
  std::string demo;
  bool version = false;
  bool pair = false;       // print the pairing links and codes, then exit
  bool uninstall = false;  // remove the installed program and its entries, then exit
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // for Outcome::Error: what was wrong, without the usage text
};

// args excludes the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// One entry per option with its type, default and help text.
std::string UsageText();

}  // namespace brevanto
