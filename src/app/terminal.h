// What a start by hand says on the terminal: where the program runs, how to open its dashboard
// and how to stop it. Whole sentences, each text ending in a line feed.
#pragma once

#include <filesystem>
#include <string>

namespace brevanto {

// A copy serving the same home folder already runs: this start hands over to it. `opened` says
// whether its dashboard was opened in the browser just now.
std::string AlreadyRunningText(const std::string& url, const std::string& home, bool opened);

// A demo finds a copy serving another home folder on its port and runs beside it.
std::string BesideAnotherCopyText(const std::string& url, const std::string& home);

// The program copied itself into `dir` and handed over to the installed copy, which now answers
// at `url` (empty when it did not answer in time). `browser`: the dashboard opens by itself;
// `atLogin`: it starts again at login; `log`: the log file, for when it did not answer.
std::string InstalledText(const std::filesystem::path& dir, const std::string& url, bool browser,
                          bool atLogin, const std::filesystem::path& log);

// The program runs in this terminal (started by hand from its install folder, or when installing
// failed).
std::string RunningHereText(const std::string& url, const std::filesystem::path& log);

// The last lines of the demo's banner.
std::string DemoFooterText(const std::filesystem::path& log);

// "brevanto --uninstall": removes what installing and start at login put in place, keeps the data
// folder and says so. Refuses while a copy serving `home` runs. Answers the exit status.
int RunUninstall(const std::filesystem::path& home);

}  // namespace brevanto
