#include "web/assets.h"

#include <string>

#include "base/ascii.h"
#include "web/embedded.h"
#include "web/file_response.h"

namespace brevanto::web {

std::optional<EmbeddedAsset> FindEmbedded(Tree tree, std::string_view name) {
  const embedded::File* files = tree == Tree::Phone    ? embedded::k_phone
                                : tree == Tree::Shared ? embedded::k_shared
                                                       : embedded::k_desktop;
  for (const embedded::File* f = files; f->name != nullptr; ++f) {
    if (name == f->name) {
      return EmbeddedAsset{std::string_view(reinterpret_cast<const char*>(f->data), f->size),
                           f->etag};
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> EmbeddedFile(Tree tree, std::string_view name) {
  const auto asset = FindEmbedded(tree, name);
  if (!asset) return std::nullopt;
  return asset->bytes;
}

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = AsciiLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

Handler ServeTree(Tree tree, std::string_view prefix) {
  return [tree, prefix = std::string(prefix)](const Request& req) {
    if (!req.path.starts_with(prefix)) return NotFound();
    const std::string name = req.path.substr(prefix.size());
    const auto asset = FindEmbedded(tree, name);
    if (!asset) return NotFound();
    Response r;
    r.headers.Set("ETag", std::string(asset->etag));
    r.headers.Set("Cache-Control", "no-cache");
    if (NoneMatch(req.headers.Get("If-None-Match"), asset->etag)) {
      r.status = 304;
      return r;
    }
    r.headers.Set("Content-Type", std::string(ContentType(name)));
    r.body = std::string(asset->bytes);
    return r;
  };
}

Response serveFile(Tree tree, std::string_view name) {
  const auto data = EmbeddedFile(tree, name);
  if (!data) return NotFound();
  Response r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::string(*data);
  return r;
}

}  // namespace brevanto::web
