// Rule-based suggestions: keep, bin or file, with a one-sentence reason, from the item alone.
//
// A pure function of its inputs apart from one file-system query (whether an archive's unpacked
// folder exists); safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "model/records.h"

namespace brevanto {

// duplicates: the other copies of the item that are not in the Bin, oldest modification first,
// with mtime, status, name and folder filled in. Always returns a suggestion with source "rules".
Suggestion Suggest(const std::vector<Item>& duplicates, const std::string& home, TimePoint now,
                   const Item& item);

}  // namespace brevanto
