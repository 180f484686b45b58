// The program's command line and its terminal. On Windows the program is built for the windows
// subsystem, so that a start at login or from the Start Menu opens no console window; started
// from a console, it writes into that one.
#pragma once

#include <string>
#include <vector>

namespace brevanto::platform {

#if defined(_WIN32)
// When standard output and error lead nowhere (no redirection), and the program was started
// from a console, writes them to that console from here on, in UTF-8.
void UseParentConsole();

// The arguments after the program's name, in UTF-8 (on Windows from the wide command line, since
// the narrow one is in the system's code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);
#else
inline void UseParentConsole() {}

inline std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return {argv + 1, argv + argc};
}
#endif

}  // namespace brevanto::platform
