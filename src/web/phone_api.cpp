#include "web/phone_api.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "advice/suggest.h"
#include "advice/texts.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "discovery/classify.h"
#include "platform/platform.h"
#include "previews/text_preview.h"
#include "previews/thumbnails.h"
#include "store/decks.h"
#include "web/json_io.h"
#include "web/phone_internal.h"
#include "web/router.h"

namespace brevanto::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kDefaultCards = 8;
constexpr int kMostCards = 30;
constexpr size_t kMostExcluded = 200;
constexpr int64_t kTextPreviewBelow = 4194304;  // 4 MiB
constexpr size_t kAISnippetBytes = 1500;
// The client's own limit of 40 s per exchange ends a slow answer first.
constexpr std::chrono::milliseconds kAILimit = std::chrono::seconds(45);

// The whole text has to be a number: "12a", "+5", " 7", an empty text and anything beyond 64 bits
// give nothing, while "-5" is accepted.
std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Meta values only feed the display: one that cannot be read shows as 0, and the log says why.
int64_t metaInt(Store& store, const std::string& key) {
  auto value = store.Meta(key);
  if (!value) {
    Log("status: {}: {}", key, value.error().text);
    return 0;
  }
  return parseInt64(*value).value_or(0);
}

// Out-of-range values fall back to the default instead of being clamped: 30 gives 30 cards, 31
// gives 8.
int cardsWanted(const Request& req) {
  const auto n = parseInt64(req.Query("n").value_or(""));
  return (n && *n >= 1 && *n <= kMostCards) ? static_cast<int>(*n) : kDefaultCards;
}

std::vector<int64_t> excludedIDs(const Request& req) {
  std::vector<int64_t> ids;
  const std::string text = req.Query("exclude").value_or("");
  size_t start = 0;
  // The limit counts ids that parsed, not parts: "3,x,7" yields 3 and 7 and uses two of the 200
  // places. A trailing comma only adds an empty part, which is skipped.
  while (start <= text.size() && ids.size() < kMostExcluded) {
    const size_t comma = text.find(',', start);
    const std::string_view part =
        std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start);
    if (auto id = parseInt64(part)) ids.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

Response apiHello(const PhoneDeps& deps) {
  json out;
  out["mode"] = "lan";
  out["device"] = DeviceName();
  out["version"] = deps.version;
  return jsonOut(out);
}

Response apiStatus(const PhoneDeps& deps) {
  auto status = StatusJSON(deps);
  if (!status) return jsonErr(StatusFor(status.error()), status.error().text);
  return jsonOut(*status);
}

Response apiQueue(const PhoneDeps& deps, const Request& req) {
  std::string deck = req.Query("deck").value_or("");
  if (deck.empty()) deck = "all";
  const std::string sort = req.Query("sort").value_or("");
  const ConfigData snap = deps.cfg->Snapshot();
  const TimePoint now = deps.now();
  auto items = deps.store.Queue({.deck = deck,
                                 .sort = sort,
                                 .limit = cardsWanted(req),
                                 .exclude = excludedIDs(req),
                                 .largeBytes = snap.settings.LargeBytes(),
                                 .includeCode = snap.settings.includeCode,
                                 .now = UnixSeconds(now)});
  if (!items) return ErrorAnswer(items.error(), "queue", "couldn't read the cards");
  ordered_json list = ordered_json::array();
  for (Item& item : *items) {
    decorate(deps, item, now);
    list.push_back(ItemJSON(item));
  }
  deps.thumbs.Prefetch(*items);
  ordered_json out;
  out["items"] = std::move(list);
  return jsonOut(out);
}

// Whatever the error was, the phone gets the same 404. On success the status stays at its default,
// as the server picks it when file is set.
Response imageAnswer(Result<ImageAnswer> answer) {
  if (!answer) return jsonErr(404, "no preview");
  Response r;
  r.file = answer->file;
  r.headers.Set("Content-Type", answer->contentType);
  r.headers.Set("Cache-Control", answer->cacheControl);
  return r;
}

Response apiThumb(const PhoneDeps& deps, const Request& req) {
  Response failure;
  auto item = itemFromPath(deps, req, failure);
  if (!item) return failure;
  return imageAnswer(ThumbImage(deps.thumbs, *item));
}

Response apiFull(const PhoneDeps& deps, const Request& req) {
  Response failure;
  auto item = itemFromPath(deps, req, failure);
  if (!item) return failure;
  return imageAnswer(FullImage(deps.thumbs, *item));
}

Response apiText(const PhoneDeps& deps, const Request& req) {
  Response failure;
  auto item = itemFromPath(deps, req, failure);
  if (!item) return failure;
  if (IsFolderKind(item->kind) || !IsTextLike(item->ext)) {
    return jsonErr(404, "no text preview");
  }
  auto text = TextPreviewJSON(item->path);
  if (!text) return jsonErr(404, "no text preview");
  return jsonOut(*text);
}

// The rule suggestion in one line, as the AI reads it: "file Documents — reason", or with two
// spaces before the dash when there is no destination.
std::string ruleLine(const std::optional<Suggestion>& s) {
  if (!s) return {};
  return std::string(ToString(s->action)) + " " + s->dest + " \u2014 " + s->reason;
}

// "POST /api/ai/{id}": asks the service for advice on one card, keeps only a destination the
// program will file into, stores the advice with the item and answers it.
Response apiAI(const PhoneDeps& deps, const Request& req) {
  Response failure;
  auto item = itemFromPath(deps, req, failure);
  if (!item) return failure;
  // Checked before the service itself, so a computer without an account gets the hint to connect
  // one even when there is no cloud client.
  if (deps.cfg->Snapshot().deviceToken.empty()) {
    return jsonErr(412, "Connect Brevanto to a free account on your computer to use AI advice.");
  }
  if (!deps.cloud) return jsonErr(502, "AI is unavailable right now.");
  decorate(deps, *item, deps.now());

  AIRequest ask;
  ask.name = item->name;
  ask.kind = std::string(ToString(item->kind));
  ask.ext = item->ext;
  ask.size = item->size;
  ask.modified = LocalDay(FromUnixSeconds(item->mtime));
  ask.firstSeen = LocalDay(FromUnixSeconds(item->firstSeen));
  ask.folder = item->folder;
  ask.root = item->root;
  ask.duplicates = item->dups;
  ask.project = item->project;
  // Text from the file goes into the request only with the aiSnippets setting on. If no preview
  // can be read, the request goes out without an excerpt.
  if (deps.cfg->Snapshot().settings.aiSnippets && !IsFolderKind(item->kind) &&
      IsTextLike(item->ext)) {
    if (auto text = TextPreview(item->path)) {
      // Cut where a character begins, so the excerpt stays valid text.
      const std::string_view head = std::string_view(*text).substr(0, kAISnippetBytes);
      ask.snippet = std::string(head.substr(0, ValidUTF8Prefix(head)));
    }
  }
  ask.os = std::string(platform::OSName());
  ask.ruleSuggestion = ruleLine(item->suggest);

  auto advice = deps.cloud->AISuggest(req.stop, ask, kAILimit);
  if (!advice) {
    // The service's own refusals reach the phone with their status and message. Other failures go
    // to the log, and the phone sees only a general 502.
    if (advice.error().code == Errc::Service) {
      return jsonErr(advice.error().status, advice.error().message);
    }
    Log("ai {}: {}", item->id, advice.error().text);
    return jsonErr(502, "AI is unavailable right now.");
  }
  Suggestion s = std::move(*advice);
  // Done before storing, so the stored and the answered advice agree. Advice to file into a place
  // the mover does not resolve becomes Keep with an empty destination; its reason text is left as
  // it came.
  if (s.action == Decision::File && !deps.mover.ResolveDest(s.dest)) {
    s.action = Decision::Keep;
    s.dest.clear();
  }
  // A failed save is only logged: the phone still gets the advice, but it is not kept with the
  // item.
  if (auto stored = deps.store.SetAI(item->id, s); !stored) {
    Log("ai {}: {}", item->id, stored.error().text);
  }
  ordered_json out;
  out["ai"] = ToJSON(s);
  return jsonOut(out);
}

Response apiRescan(const PhoneDeps& deps) {
  // rescan must be set, since calling an empty std::function throws. The answer confirms the
  // request, not a finished scan.
  deps.rescan();
  return jsonOut(json{{"ok", true}});
}

}  // namespace

std::string DeviceName() {
  std::string name = platform::HostName();
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

// The short list holds lower-case extensions without a dot and is matched exactly; beyond it, an
// extension that kindByExt maps to Code counts as text.
bool IsTextLike(const std::string& ext) {
  static const std::unordered_set<std::string> kText = {"md",  "csv", "ics", "log",
                                                        "tsv", "txt", "vcf", "xml"};
  if (ext.empty()) return false;
  if (kText.count(ext)) return true;
  const auto& kinds = kindByExt();
  const auto it = kinds.find(ext);
  return it != kinds.end() && it->second == Kind::Code;
}

std::string PreviewKind(const Item& item) {
  if (IsFolderKind(item.kind)) return "none";
  if (HasThumbnail(item)) return "image";
  if (IsTextLike(item.ext) && item.size < kTextPreviewBelow) return "text";
  return "none";
}

ordered_json ItemJSON(const Item& item) {
  ordered_json j;
  j["id"] = item.id;
  j["name"] = item.name;
  j["folder"] = item.folder;
  j["root"] = item.root;
  j["kind"] = ToString(item.kind);
  j["ext"] = item.ext;
  j["size"] = item.size;
  j["mtime"] = item.mtime;
  j["first_seen"] = item.firstSeen;
  j["new"] = item.isNew;
  j["cloud"] = item.cloud;
  if (item.status) {
    j["status"] = ToString(*item.status);
  } else {
    j["status"] = nullptr;  // a status this program does not know (a damaged row)
  }
  // These four keys are left out when there is nothing to tell, whereas status is always present
  // and may be null.
  if (item.dups != 0) j["dups"] = item.dups;
  if (item.suggest) j["suggest"] = ToJSON(*item.suggest);
  if (item.ai) j["ai"] = ToJSON(*item.ai);
  if (item.project) j["project"] = ToJSON(*item.project);
  j["preview"] = item.preview;
  return j;
}

void decorate(const PhoneDeps& deps, Item& item, TimePoint now) {
  deps.sorter.Describe(item, now);
  item.preview = PreviewKind(item);
}

std::optional<Item> itemFromPath(const PhoneDeps& deps, const Request& req, Response& failure) {
  const auto id = parseInt64(req.PathValue("id"));
  if (!id) {
    failure = jsonErr(400, "bad id");
    return std::nullopt;
  }
  auto item = deps.store.Get(*id);
  if (!item) {
    failure =
        item.error().code == Errc::NotFound
            ? jsonErr(404, "not found")
            : ErrorAnswer(item.error(), "item " + std::to_string(*id), "couldn't read the card");
    return std::nullopt;
  }
  item->name = std::string(BaseName(item->path));
  item->ext = Ext(item->name);
  return std::move(*item);
}

Response ErrorAnswer(const Error& e, std::string_view area, std::string_view failed) {
  const int status = StatusFor(e);
  if (status != 500) return jsonErr(status, e.text);
  Log("{}: {}", area, e.text);
  return jsonErr(500, std::string(failed) + ": " + e.text);
}

Result<ordered_json> StatusJSON(const PhoneDeps& deps) {
  const ConfigData snap = deps.cfg->Snapshot();
  const TimePoint now = deps.now();
  Store& store = deps.store;
  const TotalsResult totals = store.Totals(now);
  if (!totals) return tl::unexpected(*totals.error);
  auto counts =
      store.Counts(snap.settings.LargeBytes(), snap.settings.includeCode, UnixSeconds(now));
  if (!counts) return tl::unexpected(counts.error());
  // Like the meta values, the Bin's figures only feed the display.
  auto binRead = store.BinTotals();
  if (!binRead) Log("status: bin: {}", binRead.error().text);
  const BinSummary bin = binRead.value_or(BinSummary{});
  const Progress& progress = deps.progress;

  // Built here rather than a record, so its keys are sorted.
  std::vector<std::string> decks = DeckNames();
  std::sort(decks.begin(), decks.end());
  ordered_json countsJSON = ordered_json::object();
  for (const std::string& deck : decks) {
    const auto it = counts->find(deck);
    countsJSON[deck] = it == counts->end() ? 0 : it->second;
  }
  ordered_json s;
  s["version"] = deps.version;
  s["device"] = DeviceName();
  s["os"] = std::string(platform::OSName());
  s["totals"] = ToJSON(totals.totals);
  s["counts"] = std::move(countsJSON);
  s["decks"] = DeckNames();
  // The pages name the decks from here rather than keeping their own copies; sorted keys, as
  // for the counts.
  nlohmann::json labels = nlohmann::json::object();
  nlohmann::json deskLabels = nlohmann::json::object();
  for (const Deck& d : Decks()) {
    labels[std::string(d.name)] = d.label;
    deskLabels[std::string(d.name)] = d.DeskLabel();
  }
  s["deck_labels"] = labels;
  s["desk_labels"] = deskLabels;
  s["scanning"] = progress.running.load();
  s["scan_files"] = progress.files.load();
  s["scan_root"] = progress.Root();
  s["scan_phase"] = std::string(PhaseName(progress.phase.load()));
  s["scan_hashed"] = progress.hashed.load();
  s["scan_hash_total"] = progress.hashTotal.load();
  s["last_scan"] = metaInt(store, "last_scan");
  s["baseline"] = metaInt(store, "baseline_at");
  s["linked"] = !snap.deviceToken.empty();
  s["relay"] = deps.relayConnected && deps.relayConnected();
  s["bin_bytes"] = bin.bytes;
  s["bin_count"] = bin.count;
  s["ai_snippets"] = snap.settings.aiSnippets;
  return s;
}

Handler phoneMux(PhoneDeps deps) {
  auto d = std::make_shared<const PhoneDeps>(std::move(deps));
  auto router = std::make_shared<Router>();
  // Each route holds the shared dependencies, so the table stays whole however it is copied.
  auto route = [&router, &d](const char* pattern,
                             Response (*fn)(const PhoneDeps&, const Request&)) {
    router->Handle(pattern, [d, fn](const Request& r) { return fn(*d, r); });
  };
  route("GET /api/hello", [](const PhoneDeps& x, const Request&) { return apiHello(x); });
  route("GET /api/status", [](const PhoneDeps& x, const Request&) { return apiStatus(x); });
  route("GET /api/queue", apiQueue);
  route("GET /api/thumb/{id}", apiThumb);
  route("GET /api/full/{id}", apiFull);
  route("GET /api/text/{id}", apiText);
  route("GET /api/contents/{id}", apiContents);
  route("POST /api/decide", apiDecide);
  route("POST /api/undo", apiUndo);
  route("POST /api/ai/{id}", apiAI);
  route("GET /api/bin", apiBin);
  route("POST /api/bin/restore", apiBinRestore);
  route("POST /api/bin/empty", apiBinEmpty);
  route("POST /api/rescan", [](const PhoneDeps& x, const Request&) { return apiRescan(x); });
  return [router](const Request& req) { return router->Serve(req); };
}

}  // namespace brevanto::web
