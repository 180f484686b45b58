// The decks: the fixed views of the pending items that the phone deals as cards. One row of the
// table holds everything said about a deck anywhere in the program (its name, the label people
// read on its chip, its SQL condition, the same condition for a row already in memory, and the
// index a page of it is read through), so the queue, the counts, the status answer and the chips
// of both pages cannot come to disagree. The table is fixed at compile time and read from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/kinds.h"

namespace brevanto {

// What the one pass that counts every deck knows of a pending row. `large` and `duplicate` are the
// values SQL gives the conditions of those two decks, so their typing rules stay the database's.
struct DeckFacts {
  bool isNew = false;
  std::optional<Kind> kind;  // empty for a kind this program does not know: in no deck on kinds
  std::string_view root;     // compared byte for byte, as SQL compares texts
  bool large = false;
  bool duplicate = false;
};

// How a page of a deck is read while the deck holds only a small share of the pending items; a
// deck holding a fair share walks the index of the sort's order instead (see Store::Queue).
enum class DeckIndex : uint8_t {
  Planner,  // the planner's choice, which for a deck on kinds is the (status, kind) index
  Pending,  // the index of all pending items in the sort's order
  New,      // the indexes of the new items in the sort's order, whatever the deck's share
  Table,    // one plain pass over the table
  Size,     // the pending items' size index when sorted largest first, else one plain pass
};

struct Deck {
  std::string_view name;
  std::string_view label;           // the text of its chip on the phone
  std::string_view condition;       // SQL on items; ":large" stands for the large-file bound
  bool (*holds)(const DeckFacts&);  // the condition, for a pending row in memory
  DeckIndex index;
  std::string_view wideLabel = {};  // the dashboard's chip where it has room for more; else label

  std::string_view DeskLabel() const { return wideLabel.empty() ? label : wideLabel; }

  // The condition with every ":large" replaced by `large` (a decimal bound or a parameter).
  std::string Where(std::string_view large) const;
};

// Every deck, in display order: the order of the status's "decks" and of the chips.
std::span<const Deck> Decks();

// The deck of that name (compared exactly); null when there is none.
const Deck* FindDeck(std::string_view name);

// The deck of code projects and code files: with the include_code setting off, its items are left
// out of every deck.
const Deck& CodeDeck();

// The two decks whose condition SQL evaluates in the counting pass (DeckFacts::large and
// DeckFacts::duplicate).
const Deck& LargeDeck();
const Deck& DuplicatesDeck();

}  // namespace brevanto
