// The three front-end trees built into the executable (phone app, desktop dashboard, shared
// fonts and images), served from memory. Names are plain file names: a tree has no folders, so a
// name with a "/" or ".." in it is simply not in the tree.
#pragma once

#include <optional>
#include <string_view>

#include "web/http.h"

namespace brevanto::web {

enum class Tree { Phone, Shared, Desktop };

struct EmbeddedAsset {
  std::string_view bytes;
  std::string_view etag;  // strong and quoted: "\"<hash of the bytes>\""
};

// A file of a tree, or nothing when the tree has no file of that name.
std::optional<EmbeddedAsset> FindEmbedded(Tree tree, std::string_view name);

// The bytes of a file of a tree, or nothing when the tree has no file of that name.
std::optional<std::string_view> EmbeddedFile(Tree tree, std::string_view name);

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view ContentType(std::string_view name);

// A GET handler for a mount: removes prefix from the path and serves the rest from the tree with
// its content type, or 404 "404 page not found". Every file carries its ETag and "Cache-Control:
// no-cache", so browsers keep a copy but ask each time; a request whose If-None-Match names the
// tag gets 304 without a body.
Handler ServeTree(Tree tree, std::string_view prefix);

// One top page of a front end: "text/html; charset=utf-8", never cached; 404 when missing.
Response serveFile(Tree tree, std::string_view name);

}  // namespace brevanto::web
