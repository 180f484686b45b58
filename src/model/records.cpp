#include "model/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brevanto {

using nlohmann::json;

nlohmann::ordered_json ToJSON(const ProjectInfo& p) {
  nlohmann::ordered_json j;
  j["files"] = p.files;
  j["bytes"] = p.bytes;
  j["deps_bytes"] = p.depsBytes;
  j["last_change"] = p.lastChange;
  j["git"] = p.git;
  j["measured"] = p.measured;
  if (p.partial) j["partial"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const Suggestion& s) {
  nlohmann::ordered_json j;
  j["action"] = ToString(s.action);
  if (!s.dest.empty()) j["dest"] = s.dest;
  j["reason"] = s.reason;
  // A left-out confidence reads back as 0 through readNumber.
  if (s.confidence != 0) j["confidence"] = s.confidence;
  j["source"] = s.source;
  return j;
}

std::optional<ProjectInfo> ProjectInfoFromJSON(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ProjectInfo p;
  const bool ok = ReadJSONNumber(j, "files", p.files) && ReadJSONNumber(j, "bytes", p.bytes) &&
                  ReadJSONNumber(j, "deps_bytes", p.depsBytes) &&
                  ReadJSONNumber(j, "last_change", p.lastChange) && ReadJSONBool(j, "git", p.git) &&
                  ReadJSONNumber(j, "measured", p.measured) &&
                  ReadJSONBool(j, "partial", p.partial);
  if (!ok) return std::nullopt;
  return p;
}

std::optional<Suggestion> SuggestionFromJSON(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Suggestion s;
  std::string action;
  const bool ok = ReadJSONText(j, "action", action) && ReadJSONText(j, "dest", s.dest) &&
                  ReadJSONText(j, "reason", s.reason) &&
                  ReadJSONNumber(j, "confidence", s.confidence) &&
                  ReadJSONText(j, "source", s.source);
  if (!ok) return std::nullopt;
  const auto decision = ParseDecision(action);
  if (!decision || *decision == Decision::Later) return std::nullopt;
  s.action = *decision;
  return s;
}

}  // namespace brevanto
