#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace brevanto {
namespace {

enum class Type { Bool, Int, String };

struct OptionDef {
  const char* name;
  Type type;
  const char* help;
};

// Sorted by name, the order of the usage text.
constexpr OptionDef kOptionDefs[] = {
    {"background", Type::Bool, "run without opening the dashboard (used at login)"},
    {"demo", Type::String, "treat this folder as the home folder (demos and testing)"},
    {"open", Type::Bool, "open the dashboard once running"},
    {"pair", Type::Bool, "print the links and QR codes that pair a phone, then exit"},
    {"port", Type::Int, "port for the dashboard and phone page (default 4848)"},
    {"uninstall", Type::Bool,
     "remove the installed program, its menu entry and its start at login (keeps your data)"},
    {"version", Type::Bool, "print the version"},
};

const OptionDef* find(std::string_view name) {
  for (const auto& s : kOptionDefs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

std::optional<int> parseInt(const std::string& v) {
  if (v.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
  const long long n = std::strtoll(v.c_str(), &end, 0);
  // The end checks refuse text without digits and trailing text such as "80a". The range check
  // must come before the cast: 3000000000 fits a long long but not an int.
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < INT_MIN || n > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

void apply(Options& o, std::string_view name, bool b, int i, const std::string& s) {
  if (name == "background") o.background = b;
  if (name == "open") o.open = b;
  if (name == "version") o.version = b;
  if (name == "pair") o.pair = b;
  if (name == "uninstall") o.uninstall = b;
  if (name == "port") o.port = i;
  if (name == "demo") o.demo = s;
}

std::string stray(const std::string& arg) {
  return "Brevanto takes no argument \"" + arg + "\"; the options it understands are below.";
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  auto fail = [&](std::string text) {
    out.outcome = ParsedOptions::Outcome::Error;
    out.error = std::move(text);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word that is not an option would be ignored, so a mistyped command line would do
    // something other than what was asked.
    if (arg.size() < 2 || arg[0] != '-') return fail(stray(arg));
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options, and nothing may follow it
        if (i + 1 < args.size()) return fail(stray(args[i + 1]));
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* option = find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = ParsedOptions::Outcome::Help;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    switch (option->type) {
      case Type::Bool: {
        bool b = true;
        if (value) {
          auto parsed = parseBool(*value);
          if (!parsed) {
            return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
          }
          b = *parsed;
        }
        apply(out.options, name, b, 0, {});
        break;
      }
      case Type::Int:
      case Type::String: {
        if (!value) {
          if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
          value = args[++i];
        }
        if (option->type == Type::Int) {
          auto n = parseInt(*value);
          if (!n)
            return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
          if (name == "port" && (*n < 1 || *n > 65535)) {
            return fail("The port must be a number from 1 to 65535, not " + *value + ".");
          }
          apply(out.options, name, false, *n, {});
        } else {
          apply(out.options, name, false, 0, *value);
        }
        break;
      }
    }
  }
  return out;
}

std::string UsageText() {
  std::string text = "Usage of brevanto:\n";
  for (const auto& s : kOptionDefs) {
    text += "  -";
    text += s.name;
    if (s.type == Type::Int) text += " int";
    if (s.type == Type::String) text += " string";
    text += "\n    \t";
    text += s.help;
    text += "\n";
  }
  return text;
}

}  // namespace brevanto
