// The write routes of the phone API: decisions, undo and the Bin. They read the request, ask the
// Sorter and turn its answer into a status; the Sorter keeps the store and the disk together.
#include <nlohmann/json.hpp>

#include "advice/texts.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path_text.h"
#include "files/paths.h"
#include "web/json_io.h"
#include "web/phone_api.h"
#include "web/phone_internal.h"

namespace brevanto::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kBinListed = 500;

// The request's fields, each taking its empty value when missing. A field of the wrong type makes
// the whole request unreadable.
struct DecideRequest {
  int64_t id = 0;
  std::string action;
  std::string dest;
};

std::optional<DecideRequest> readDecide(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return std::nullopt;
  DecideRequest d;
  const bool ok = ReadJSONInt(*body, "id", d.id) && ReadJSONText(*body, "action", d.action) &&
                  ReadJSONText(*body, "dest", d.dest);
  if (!ok) return std::nullopt;
  return d;
}

std::optional<int64_t> readRestoreID(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return std::nullopt;
  int64_t id = 0;
  if (!ReadJSONInt(*body, "id", id)) return std::nullopt;
  return id;
}

}  // namespace

Response apiDecide(const PhoneDeps& deps, const Request& req) {
  const auto d = readDecide(req);
  if (!d) return jsonErr(400, "bad request");
  auto outcome = deps.sorter.Decide(d->id, ParseDecision(d->action), d->dest);
  if (outcome) return jsonOut(json{{"ok", true}});
  // Whatever failed inside, a store or move failure is told the same way, whatever the action.
  return ErrorAnswer(outcome.error(), fmt::format("decide {} {}", d->id, d->action),
                     "couldn't move the file");
}

Response apiUndo(const PhoneDeps& deps, const Request&) {
  auto undone = deps.sorter.Undo();
  if (!undone) return ErrorAnswer(undone.error(), "undo", "couldn't undo the last decision");
  ordered_json out;
  if (auto item = deps.store.Get(*undone)) {
    decorate(deps, *item, deps.now());
    out["item"] = ItemJSON(*item);
  } else {
    out["item"] = nullptr;
  }
  out["ok"] = true;
  return jsonOut(out);
}

Response apiBin(const PhoneDeps& deps, const Request&) {
  auto entries = deps.store.BinEntries(kBinListed);
  if (!entries) return jsonErr(StatusFor(entries.error()), entries.error().text);
  const std::string home = platform::PathToUTF8(deps.cfg->Snapshot().home);
  ordered_json items = ordered_json::array();
  int64_t bytes = 0;
  for (const Action& a : *entries) {
    ordered_json e;
    e["id"] = a.id;
    e["name"] = std::string(BaseName(a.fromPath));
    e["folder"] = DisplayFolder(a.fromPath, home);
    e["kind"] = ToString(a.kind);
    e["size"] = a.size;
    e["at"] = a.at;
    items.push_back(std::move(e));
    bytes += a.size;
  }
  ordered_json out;
  out["bytes"] = bytes;
  out["items"] = std::move(items);
  return jsonOut(out);
}

Response apiBinRestore(const PhoneDeps& deps, const Request& req) {
  const auto id = readRestoreID(req);
  if (!id) return jsonErr(400, "bad request");
  auto restored = deps.sorter.Restore(*id);
  if (!restored) {
    return ErrorAnswer(restored.error(), "bin restore " + std::to_string(*id),
                       "couldn't restore the file");
  }
  return jsonOut(json{{"ok", true}});
}

Response apiBinEmpty(const PhoneDeps& deps, const Request&) {
  auto emptied = deps.sorter.EmptyBin();
  if (!emptied) return jsonErr(StatusFor(emptied.error()), emptied.error().text);
  json out;
  out["ok"] = true;
  out["count"] = emptied->count;
  out["bytes"] = emptied->bytes;
  return jsonOut(out);
}

}  // namespace brevanto::web
