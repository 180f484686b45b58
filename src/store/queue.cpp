// Decks and queue: the fixed sort table, how a page of a deck (store/decks.h) is read, pages of a
// deck, per-deck counts, single items and duplicate siblings.
#include <climits>
#include <cstdio>

#include "base/utf8.h"
#include "store/decks.h"
#include "store/internal.h"
#include "store/store.h"

namespace brevanto {
namespace {

struct Sort {
  const char* name;
  const char* ordering;
};

// The first entry is the default.
constexpr Sort kSorts[] = {
    {"smart", "is_new DESC, (root IN ('Desktop','Downloads')) DESC, mtime DESC"},
    {"newest", "mtime DESC"},
    {"oldest", "mtime ASC"},
    {"largest", "size DESC"},
};

void appendUTF8Escape(std::string& out, char32_t rune) {
  char buf[16];
  if (rune < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(rune));
  }
  out += buf;
}

// Whether a code point is shown as itself in a quoted name. Controls, separators other than the
// space, format characters and private-use code points are escaped.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0xd800 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || r >= 0xfffe) {
    return r > 0xffff && r < 0xf0000;  // planes 1 to 14 shown; private-use planes escaped
  }
  return true;
}

// The name in double quotes with backslash escapes, as the phone shows it in the error text:
// unknown deck "music", unknown deck "a\"b", unknown deck "\x00".
std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUTF8(s.substr(i), r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else {
          appendUTF8Escape(out, r);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// The deck of that name, or the error the phone shows for a name that is not in the table.
Result<const Deck*> deckNamed(std::string_view deck) {
  if (const Deck* d = FindDeck(deck)) return d;
  return Fail(Errc::UnknownDeck, "unknown deck " + quote(deck));
}

const char* ordering(std::string_view sort) {
  for (const Sort& s : kSorts) {
    if (sort == s.name) return s.ordering;
  }
  return kSorts[0].ordering;
}

const char* sortName(std::string_view sort) {
  for (const Sort& s : kSorts) {
    if (sort == s.name) return s.name;
  }
  return kSorts[0].name;
}

// The index that lists all pending items in a sort's order. A deck that holds a fair share of
// them fills a page after a few dozen steps along it, whatever its condition.
const char* walk(std::string_view sort) {
  const std::string_view name = sortName(sort);
  if (name == "smart") return " INDEXED BY items_pending_smart";
  if (name == "largest") return " INDEXED BY items_pending_size";
  return " INDEXED BY items_pending_mtime";
}

// The share of the visible pending items from which walking the sort's index beats one pass
// over the table even when the estimate is somewhat out of date.
constexpr double kWalkShare = 1.0 / 64;

// How the rows of a page are reached. Without statistics the planner narrows every deck by the
// (status, kind) index, which for a deck not defined by kind means fetching every pending row
// through that index, one by one. So a deck with a fair share of the pending items walks the
// sort's index and stops after one page; the new items have indexes of their own; otherwise the
// large files are read by size when sorted so, the decks on the root, the other orders of the
// large files and the duplicates are one plain pass over the table, and the decks on kinds keep
// the (status, kind) index. The indexes are created with the schema.
const char* accessPath(const Deck& deck, std::string_view sort, double share) {
  const std::string_view name = sortName(sort);
  if (deck.index == DeckIndex::New) {
    if (name == "smart") return " INDEXED BY items_pending_smart";
    return name == "largest" ? " INDEXED BY items_new_size" : " INDEXED BY items_new_mtime";
  }
  if (share >= kWalkShare) return walk(sort);
  switch (deck.index) {
    case DeckIndex::Pending:
      return walk(sort);
    case DeckIndex::Table:
      return " NOT INDEXED";
    case DeckIndex::Size:
      return name == "largest" ? " INDEXED BY items_pending_size" : " NOT INDEXED";
    case DeckIndex::New:
    case DeckIndex::Planner:
      break;
  }
  return "";
}

// The statement of the one pass behind the status figures. The two facts SQL evaluates are the
// conditions of their decks, with the large-file bound as the second parameter.
const std::string& aggregateSelect() {
  static const std::string q = "SELECT status, kind, root, is_new=1, " + LargeDeck().Where("?2") +
                               ", snooze_until<=?1, snooze_until, size, " +
                               DuplicatesDeck().Where("?2") + " FROM items";
  return q;
}

}  // namespace

namespace store {

Error NotFound() { return Error{Errc::NotFound, "not found"}; }
Error AlreadyDecided() { return Error{Errc::AlreadyDecided, "already decided"}; }

Item ReadItem(const sql::Stmt& stmt) {
  Item it;
  it.id = stmt.Int(0);
  it.path = stmt.Text(1);
  it.root = stmt.Text(2);
  it.kind = ParseKind(stmt.TextView(3)).value_or(Kind::Other);
  it.size = stmt.Int(4);
  it.mtime = stmt.Int(5);
  it.firstSeen = stmt.Int(6);
  it.isNew = stmt.Int(7) == 1;
  it.cloud = stmt.Int(8) == 1;
  it.status = ParseStatus(stmt.TextView(9));
  if (auto ai = stmt.OptText(10)) it.ai = SuggestionFromJSON(*ai);
  if (auto project = stmt.OptText(11)) it.project = ProjectInfoFromJSON(*project);
  it.hash = stmt.OptText(12);
  return it;
}

Result<std::vector<Item>> ReadItems(sql::Stmt& stmt) {
  std::vector<Item> items;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return items;
    items.push_back(ReadItem(stmt));
  }
}

void FillDups(sql::Conn& conn, Item& item) {
  if (!item.hash) return;
  auto stmt = conn.Prepare("SELECT COUNT(*)-1 FROM items WHERE hash=? AND status<>'binned'");
  if (!stmt) return;
  stmt->Bind(1, *item.hash);
  auto row = stmt->Step();
  if (row && *row) item.dups = stmt->Int(0);
}

}  // namespace store

Result<std::vector<Item>> Store::Queue(const QueueQuery& query) {
  const std::string& deck = query.deck;
  const std::string& sort = query.sort;
  auto found = deckNamed(deck);
  if (!found) return tl::unexpected(found.error());
  const Deck& d = **found;
  // The last deck counts, current or not, tell how large a share of the pending items the deck
  // holds; they only choose the access path, never the answer.
  double share = 0;
  {
    std::lock_guard lock(cache_->mu);
    if (const auto& a = cache_->aggregate) {
      const auto& counts = a->counts[query.includeCode ? 1 : 0];
      const int64_t all = counts.at("all");
      if (all > 0) share = static_cast<double>(counts.at(deck)) / static_cast<double>(all);
    }
  }
  std::string q = store::kItemSelect;
  q += accessPath(d, sort, share);
  q += " WHERE status='pending' AND snooze_until<=? AND (" +
       d.Where(std::to_string(query.largeBytes)) + ")";
  if (!query.includeCode) q += " AND NOT (" + std::string(CodeDeck().condition) + ")";
  if (!query.exclude.empty()) {
    q += " AND id NOT IN (";
    for (size_t i = 0; i < query.exclude.size(); ++i) q += i ? ",?" : "?";
    q += ")";
  }
  q += std::string(" ORDER BY ") + ordering(sort) + ", id LIMIT ?";

  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  // One text per deck, sort, access path and length of the excluded list: far too many variants
  // to keep them all prepared.
  auto stmt = (*conn)->PrepareComposed(q);
  if (!stmt) return tl::unexpected(stmt.error());
  int arg = 1;
  stmt->Bind(arg++, query.now);
  for (int64_t id : query.exclude) stmt->Bind(arg++, id);
  stmt->Bind(arg, query.limit);
  auto items = store::ReadItems(*stmt);
  if (!items) return items;
  stmt->Reset();
  for (Item& it : *items) store::FillDups(**conn, it);
  return items;
}

Result<std::map<std::string, int64_t>> Store::Counts(int64_t largeBytes, bool includeCode,
                                                     int64_t now) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  noticeOutsideCommits(**conn);
  auto agg = aggregate(**conn, largeBytes, now, true);
  if (!agg) return tl::unexpected(agg.error());
  return agg->counts[includeCode ? 1 : 0];
}

// One pass over the items gives every deck count (with and without code), the pending and Bin
// figures, and the earliest snooze end that would change the counts. Each deck's in-memory
// condition compares the row values as its SQL condition does (texts byte for byte); the numeric
// comparisons are left to SQL so their typing rules stay the database's.
Result<Store::StatusAggregate> Store::aggregate(sql::Conn& conn, std::optional<int64_t> largeBytes,
                                                int64_t now, bool forCounts) {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  int64_t bound = 0;
  {
    std::lock_guard lock(cache_->mu);
    if (const auto& a = cache_->aggregate; a && a->generation == generation) {
      const bool countsValid = (!largeBytes || a->largeBytes == *largeBytes) &&
                               now >= a->computedAt && now < a->validUntil;
      if (countsValid || !forCounts) return *a;
    }
    if (largeBytes) cache_->lastLargeBytes = *largeBytes;
    bound = cache_->lastLargeBytes;
  }
  StatusAggregate a;
  a.generation = generation;
  a.largeBytes = bound;
  a.computedAt = now;
  a.validUntil = INT64_MAX;

  auto stmt = conn.Prepare(aggregateSelect());
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->BindAll(now, a.largeBytes);

  const std::span<const Deck> decks = Decks();
  const Deck& codeDeck = CodeDeck();
  std::vector<int64_t> deck[2] = {std::vector<int64_t>(decks.size()),
                                  std::vector<int64_t>(decks.size())};
  for (;;) {
    auto row = stmt->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    const std::optional<Status> status = ParseStatus(stmt->TextView(0));
    if (status == Status::Binned) {
      ++a.binCount;
      a.binBytes += stmt->Int(7);
      continue;
    }
    if (status != Status::Pending) continue;
    const int64_t size = stmt->Int(7);
    const bool isNew = stmt->Int(3) != 0;
    ++a.pending;
    a.pendingBytes += size;
    if (isNew) ++a.newPending;
    if (stmt->Int(5) == 0) {
      const int64_t until = stmt->Int(6);
      if (until > now && until < a.validUntil) a.validUntil = until;
      continue;
    }
    const DeckFacts facts{
        .isNew = isNew,
        .kind = ParseKind(stmt->TextView(1)),
        .root = stmt->TextView(2),
        .large = stmt->Int(4) != 0,
        .duplicate = stmt->Int(8) != 0,
    };
    const bool code = codeDeck.holds(facts);
    for (size_t d = 0; d < decks.size(); ++d) {
      const bool in = decks[d].holds(facts);
      deck[1][d] += in;
      deck[0][d] += in && !code;
    }
  }
  for (size_t d = 0; d < decks.size(); ++d) {
    const std::string name(decks[d].name);
    a.counts[0][name] = deck[0][d];
    a.counts[1][name] = deck[1][d];
  }
  std::lock_guard lock(cache_->mu);
  cache_->aggregate = a;
  return a;
}

Result<Item> Store::Get(int64_t id) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(std::string(store::kItemSelect) + " WHERE id=?");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(store::NotFound());
  Item item = store::ReadItem(*stmt);
  stmt->Reset();
  store::FillDups(**conn, item);
  return item;
}

Result<Item> Store::PendingAt(const std::string& path) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt =
      (*conn)->Prepare(std::string(store::kItemSelect) + " WHERE path=? AND status='pending'");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, path);
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(store::NotFound());
  Item item = store::ReadItem(*stmt);
  stmt->Reset();
  store::FillDups(**conn, item);
  return item;
}

Result<std::vector<Item>> Store::DupSiblings(int64_t id) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(std::string(store::kItemSelect) +
                               " WHERE hash=(SELECT hash FROM items WHERE id=?) AND id<>? AND "
                               "hash IS NOT NULL AND status<>'binned' ORDER BY mtime");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->BindAll(id, id);
  return store::ReadItems(*stmt);
}

}  // namespace brevanto
