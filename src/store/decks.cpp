#include "store/decks.h"

#include "store/store.h"

namespace brevanto {
namespace {

using F = const DeckFacts&;

// The order of this table is the display order of the decks.
constexpr Deck kDecks[] = {
    {"new", "New", "is_new=1", [](F f) { return f.isNew; }, DeckIndex::New},
    {"all", "Everything", "1=1", [](F) { return true; }, DeckIndex::Pending},
    {"screenshots", "Screenshots", "kind='screenshot'",
     [](F f) { return f.kind == Kind::Screenshot; }, DeckIndex::Planner},
    {"photos", "Photos", "kind='photo'", [](F f) { return f.kind == Kind::Photo; },
     DeckIndex::Planner},
    {"documents", "Documents", "kind='document'", [](F f) { return f.kind == Kind::Document; },
     DeckIndex::Planner},
    {"downloads", "Downloads", "root='Downloads'", [](F f) { return f.root == "Downloads"; },
     DeckIndex::Table},
    {"desktop", "Desktop", "root='Desktop'", [](F f) { return f.root == "Desktop"; },
     DeckIndex::Table},
    {"folders", "Folders", "kind='folder'", [](F f) { return f.kind == Kind::Folder; },
     DeckIndex::Planner},
    {"installers", "Installers & zips", "kind IN ('installer','archive')",
     [](F f) { return f.kind == Kind::Installer || f.kind == Kind::Archive; }, DeckIndex::Planner},
    {"media", "Videos & audio", "kind IN ('video','audio')",
     [](F f) { return f.kind == Kind::Video || f.kind == Kind::Audio; }, DeckIndex::Planner},
    {"code", "Code", "kind IN ('project','code')",
     [](F f) { return f.kind == Kind::Project || f.kind == Kind::Code; }, DeckIndex::Planner,
     "Code projects"},
    {"large", "Large files", "size >= :large", [](F f) { return f.large; }, DeckIndex::Size},
    {"duplicates", "Duplicates",
     "hash IS NOT NULL AND hash IN (SELECT hash FROM items WHERE hash IS NOT NULL AND "
     "status<>'binned' GROUP BY hash HAVING COUNT(*)>1)",
     [](F f) { return f.duplicate; }, DeckIndex::Table},
};

}  // namespace

std::string Deck::Where(std::string_view large) const {
  std::string cond(condition);
  constexpr std::string_view kToken = ":large";
  for (size_t pos = 0; (pos = cond.find(kToken, pos)) != std::string::npos; pos += large.size()) {
    cond.replace(pos, kToken.size(), large);
  }
  return cond;
}

std::span<const Deck> Decks() { return kDecks; }

const Deck* FindDeck(std::string_view name) {
  for (const Deck& d : kDecks) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Only ever asked for the names of the table above.
const Deck& CodeDeck() { return *FindDeck("code"); }
const Deck& LargeDeck() { return *FindDeck("large"); }
const Deck& DuplicatesDeck() { return *FindDeck("duplicates"); }

const std::vector<std::string>& DeckNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Deck& d : kDecks) v.emplace_back(d.name);
    return v;
  }();
  return names;
}

}  // namespace brevanto
