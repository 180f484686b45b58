// The write routes of the phone API: decisions, undo and the Bin. Each moves the file with the
// mover, records the result in the store, and moves the file back when the record fails, so the
// store and the disk never drift apart.
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "advice/texts.h"
#include "core/log.h"
#include "files/paths.h"
#include "platform/files.h"
#include "platform/trash.h"
#include "web/json_io.h"
#include "web/phone_api.h"
#include "web/phone_internal.h"

namespace brevanto::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kSnoozeSeconds = 259200;  // three days
constexpr int kBinListed = 500;
constexpr int kBinEmptied = 100000;

// Decisions, undos and restores of one item run one at a time. Without this, a second phone
// that finds the file already moved by the first would take it for gone and forget the row
// under the first, whose record would then fail and move the file back: both would fail and the
// card would vanish until the next scan.
class ItemGuards {
 public:
  class Hold {
   public:
    Hold(ItemGuards& g, int64_t id) : g_(g), id_(id) {
      std::unique_lock lock(g_.mu_);
      g_.cv_.wait(lock, [&] { return !g_.busy_.count(id_); });
      g_.busy_.insert(id_);
    }
    ~Hold() {
      {
        std::lock_guard lock(g_.mu_);
        g_.busy_.erase(id_);
      }
      g_.cv_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ItemGuards& g_;
    int64_t id_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> busy_;
};

ItemGuards& guards() {
  static ItemGuards g;
  return g;
}

// The request's fields, each taking its empty value when missing. A field of the wrong type makes
// the whole request unreadable.
struct DecideRequest {
  int64_t id = 0;
  std::string action;
  std::string dest;
};

std::optional<int64_t> intField(const json& body, const char* key, bool& ok) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<int64_t>();
}

std::string textField(const json& body, const char* key, bool& ok) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

std::optional<DecideRequest> readDecide(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return std::nullopt;
  bool ok = true;
  DecideRequest d;
  d.id = intField(*body, "id", ok).value_or(0);
  d.action = textField(*body, "action", ok);
  d.dest = textField(*body, "dest", ok);
  if (!ok) return std::nullopt;
  return d;
}

std::optional<int64_t> readRestoreID(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return std::nullopt;
  bool ok = true;
  const auto id = intField(*body, "id", ok);
  if (!ok) return std::nullopt;
  return id;
}

bool inScope(Agent& agent, const std::string& path) {
  for (const std::string& root : agent.Cfg().Snapshot().settings.roots) {
    if (within(path, root) && !samePath(path, root)) return true;
  }
  return false;
}

Result<void> undoAction(Agent& agent, const Action& action) {
  if (!action.toPath.empty()) {
    if (auto back = agent.Files().Restore(action.toPath, action.fromPath); !back) return back;
  }
  return agent.Db().Undo(action);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts the file back after a move whose record failed; a failure here cannot be helped.
void moveBack(Agent& agent, const fs::path& moved, const std::string& former) {
  if (auto back = agent.Files().Restore(moved, former); !back) {
    Log("decide: cannot move {} back: {}", former, back.error().text);
  }
}

Result<void> decideBin(Agent& agent, const Item& item, int64_t now) {
  auto moved = agent.Files().ToBin(item.path);
  if (!moved) return tl::unexpected(moved.error());
  auto recorded = agent.Db().Decide("binned", moved->string(), "", now, item);
  if (!recorded) moveBack(agent, *moved, item.path);
  return recorded;
}

Result<void> decideFile(Agent& agent, Item item, std::string dest, TimePoint now) {
  auto moved = agent.Files().File(item.path, dest);
  if (!moved) return tl::unexpected(moved.error());
  if (moved->string() == item.path) {
    return agent.Db().Decide("filed", "", dest, UnixSeconds(now), item);
  }
  auto recorded = agent.Db().Decide("filed", moved->string(), dest, UnixSeconds(now), item);
  if (!recorded) moveBack(agent, *moved, item.path);
  return recorded;
}

}  // namespace

Response apiDecide(Agent& agent, const Request& req) {
  const auto d = readDecide(req);
  if (!d) return jsonErr(400, "bad request");
  ItemGuards::Hold hold(guards(), d->id);
  auto found = agent.Db().Get(d->id);
  if (!found) return jsonErr(404, "not found");
  Item item = std::move(*found);
  if (item.status != "pending") return jsonErr(409, "already sorted");
  if (!inScope(agent, item.path)) return jsonErr(410, "outside the folders Brevanto scans");
  if (!platform::LStat(item.path)) {
    (void)agent.Db().Forget(item.id);
    return jsonErr(410, "the file isn't there any more");
  }
  const TimePoint now = agent.Now();

  Result<void> outcome;
  if (d->action == "bin") {
    outcome = decideBin(agent, item, UnixSeconds(now));
  } else if (d->action == "keep") {
    outcome = agent.Db().Decide("kept", "", "", UnixSeconds(now), item);
  } else if (d->action == "file") {
    std::string dest = d->dest;
    if (dest.empty()) {
      Item decorated = item;
      decorate(agent, decorated, now);
      if (decorated.ai && decorated.ai->action == "file") {
        dest = decorated.ai->dest;
      } else if (decorated.suggest && decorated.suggest->action == "file") {
        dest = decorated.suggest->dest;
      }
    }
    if (dest.empty()) return jsonErr(400, "choose a folder");
    outcome = decideFile(agent, item, dest, now);
  } else if (d->action == "later") {
    outcome = agent.Db().Snooze(item.id, UnixSeconds(now) + kSnoozeSeconds);
  } else {
    return jsonErr(400, "unknown action");
  }

  if (!outcome) {
    const Error& e = outcome.error();
    if (e.code == Errc::AlreadyDecided) return jsonErr(409, "already sorted");
    if (e.code == Errc::BadDestination) return jsonErr(400, e.text);
    Log("decide {} {}: {}", item.id, d->action, e.text);
    return jsonErr(500, "couldn't move the file: " + e.text);
  }
  return jsonOut(json{{"ok", true}});
}

Response apiUndo(Agent& agent, const Request&) {
  auto last = agent.Db().LastAction();
  if (!last) return jsonErr(404, "nothing to undo");
  {
    ItemGuards::Hold hold(guards(), last->itemId);
    // Another undo may have taken this action while we waited for the item.
    auto current = agent.Db().ActionByID(last->id);
    if (!current) return jsonErr(404, "nothing to undo");
    if (auto undone = undoAction(agent, *current); !undone) {
      return jsonErr(409, undone.error().text);
    }
  }
  ordered_json out;
  if (auto item = agent.Db().Get(last->itemId)) {
    decorate(agent, *item, agent.Now());
    out["item"] = ItemJSON(*item);
  } else {
    out["item"] = nullptr;
  }
  out["ok"] = true;
  return jsonOut(out);
}

Response apiBin(Agent& agent, const Request&) {
  auto entries = agent.Db().BinEntries(kBinListed);
  if (!entries) return jsonErr(500, entries.error().text);
  const std::string home = agent.Cfg().Snapshot().home.string();
  ordered_json items = ordered_json::array();
  int64_t bytes = 0;
  for (const Action& a : *entries) {
    ordered_json e;
    e["id"] = a.id;
    e["name"] = baseName(a.fromPath);
    e["folder"] = DisplayFolder(a.fromPath, home);
    e["kind"] = a.kind;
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

Response apiBinRestore(Agent& agent, const Request& req) {
  const auto id = readRestoreID(req);
  if (!id) return jsonErr(400, "bad request");
  auto action = agent.Db().ActionByID(*id);
  if (!action || action->action != "binned") return jsonErr(404, "not in the Bin");
  ItemGuards::Hold hold(guards(), action->itemId);
  if (agent.Db().LatestActionID(action->itemId) != action->id)
    return jsonErr(404, "not in the Bin");
  if (auto undone = undoAction(agent, *action); !undone) return jsonErr(409, undone.error().text);
  return jsonOut(json{{"ok", true}});
}

Response apiBinEmpty(Agent& agent, const Request&) {
  auto entries = agent.Db().BinEntries(kBinEmptied);
  if (!entries) return jsonErr(500, entries.error().text);
  const fs::path bin = agent.Cfg().Snapshot().BinDir();
  std::vector<fs::path> send;
  std::vector<int64_t> forget;
  int64_t bytes = 0;
  for (const Action& a : *entries) {
    if (a.toPath.empty() || !within(a.toPath, bin) || samePath(a.toPath, bin.native())) continue;
    if (!platform::LStat(a.toPath)) {
      forget.push_back(a.itemId);
      continue;
    }
    send.push_back(a.toPath);
    forget.push_back(a.itemId);
    bytes += a.size;
  }
  if (auto sent = platform::MoveToTrash(send); !sent) return jsonErr(500, sent.error().text);
  (void)agent.Db().ForgetBinned(forget);
  json out;
  out["ok"] = true;
  out["count"] = static_cast<int64_t>(send.size());
  out["bytes"] = bytes;
  return jsonOut(out);
}

}  // namespace brevanto::web
