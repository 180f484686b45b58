#include "discovery/classify.h"

#include <cstdlib>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/text.h"

namespace brevanto {
namespace {

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::unique_ptr<const re2::RE2> compile(const char* pattern) {
  auto re = std::make_unique<const re2::RE2>(pattern);
  // The patterns are fixed text; one that does not compile is a programming error.
  if (!re->ok()) std::abort();
  return re;
}

struct Tables {
  std::unordered_map<std::string, Kind> kindByExt;
  NameSet junkNames, skipDirs, bundleExts, packageDocExts, depDirs;
  std::unique_ptr<const re2::RE2> screenshotName, genericName, copySuffix, screenshotsFolder;
  std::vector<DocTopic> docTopics;

  Tables() {
    const std::pair<Kind, std::vector<const char*>> kinds[] = {
        {Kind::Photo,
         {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tif",  "tiff", "bmp", "raw",
          "cr2", "cr3",  "nef", "arw", "dng",  "orf",  "rw2",  "avif", "svg",  "psd"}},
        {Kind::Video,
         {"mp4", "mov", "m4v", "avi", "mkv", "webm", "wmv", "flv", "3gp", "mpg", "mpeg"}},
        {Kind::Audio, {"mp3", "m4a", "wav", "aac", "flac", "ogg", "aiff", "aif", "wma", "opus"}},
        {Kind::Document, {"pdf",     "doc",  "docx", "xls", "xlsx", "ppt", "pptx", "key", "pages",
                          "numbers", "odt",  "ods",  "odp", "txt",  "rtf", "rtfd", "md",  "csv",
                          "tsv",     "epub", "mobi", "xml", "log",  "ics", "vcf",  "eml", "msg"}},
        {Kind::Archive, {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "zst", "lz", "cab"}},
        {Kind::Installer,
         {"dmg", "pkg", "mpkg", "exe", "msi", "msix", "appx", "appimage", "deb", "rpm", "iso",
          "app", "apk", "ipa", "crx", "vsix"}},
        {Kind::Code,
         {"py",     "js",   "mjs",   "cjs", "ts",    "tsx",  "jsx", "go",  "rb",    "java",
          "kt",     "kts",  "c",     "h",   "cc",    "cpp",  "hpp", "cs",  "php",   "sh",
          "bash",   "zsh",  "ps1",   "bat", "cmd",   "html", "htm", "css", "scss",  "json",
          "yml",    "yaml", "toml",  "sql", "swift", "rs",   "lua", "r",   "ipynb", "vue",
          "svelte", "dart", "scala", "pl",  "ini",   "conf", "env"}},
    };
    for (const auto& [kind, exts] : kinds) {
      for (const char* e : exts) kindByExt.emplace(e, kind);
    }
    junkNames = {".DS_Store", "desktop.ini", "Thumbs.db", ".localized", "_moved.csv", "Icon\r"};
    skipDirs = {"node_modules",
                "__pycache__",
                "venv",
                "site-packages",
                "Brevanto Bin",
                "$RECYCLE.BIN",
                "System Volume Information",
                "AppData",
                "Library",
                "Applications",
                "Microsoft User Data",
                "My Music",
                "My Pictures",
                "My Videos"};
    bundleExts = {"photoslibrary", "photolibrary", "fcpbundle",
                  "imovielibrary", "tvlibrary",    "musiclibrary",
                  "logicx",        "band",         "bundle",
                  "framework",     "plugin",       "kext",
                  "xcarchive",     "lrdata",       "lrcat-data",
                  "photobooth",    "aplibrary",    "migratedphotolibrary"};
    packageDocExts = {"pages", "numbers", "key", "rtfd"};
    depDirs = {"node_modules",  ".venv",       "venv",    "target",     "build",
               "dist",          ".next",       ".nuxt",   "vendor",     "Pods",
               "DerivedData",   "__pycache__", ".gradle", ".dart_tool", ".tox",
               ".parcel-cache", ".turbo",      "coverage"};

    screenshotName = compile(
        R"re((?i)^(screen ?shot|screenshot|screen recording|capture d.?[ée]cran|bildschirmfoto|captura de pantalla|schermata|skärmavbild|snímek obrazovky|zrzut ekranu|スクリーンショット|屏幕截图|צילום מסך|cleanshot|snip|snagit))re");
    genericName = compile(
        R"re((?i)^(untitled|download|downloads|image|img|file|document|new document|unknown|temp|tmp|copy of)[ _-]?(\(?\d+\)?)?\.)re");
    copySuffix = compile(R"re(\s\(\d+\)\.[A-Za-z0-9]+$|-\d\.[A-Za-z0-9]+$)re");
    screenshotsFolder = compile("(?i)screenshots");

    const std::pair<const char*, const char*> topics[] = {
        {R"re((?i)invoice|receipt|bill|חשבונית|קבלה|factura|rechnung|facture|payment|order[-_ ]?\d)re",
         "Documents/Receipts"},
        {R"re((?i)statement|bank|tax|1099|w-?2|payslip|salary|pension|mortgage|loan|insurance|דוח|מס)re",
         "Documents/Finance"},
        {R"re((?i)ticket|boarding|itinerary|booking|reservation|flight|hotel|visa|passport|e-?ticket)re",
         "Documents/Travel"},
        {R"re((?i)contract|agreement|nda|lease|terms|signed|הסכם|חוזה)re", "Documents/Contracts"},
        {R"re((?i)\bcv\b|resume|résumé|cover.?letter|קורות)re", "Documents/Career"},
        {R"re((?i)manual|guide|datasheet|spec|handbook|instructions)re", "Documents/Manuals"},
        {R"re((?i)medical|lab|prescription|doctor|clinic|health|vaccin|רפואי)re",
         "Documents/Health"},
        {R"re((?i)slides|deck|presentation|pitch)re", "Documents/Presentations"},
    };
    for (const auto& [pattern, dest] : topics)
      docTopics.push_back(DocTopic{compile(pattern), dest});
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isASCII(s)) {
    for (const char c : s) out += AsciiLower(c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUTF8(s.substr(i), r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    EncodeUTF8(platform::LowerRune(r), out);
    i += n;
  }
  return out;
}

std::string Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return ToLower(name.substr(i));
  }
  return {};
}

Kind Classify(std::string_view name, std::string_view folder) {
  const Tables& t = tables();
  const auto it = t.kindByExt.find(Ext(name));
  if (it == t.kindByExt.end()) return Kind::Other;
  const Kind kind = it->second;
  // Only photos and videos can become screenshots: "Screenshot notes.txt" stays a document.
  if (kind == Kind::Photo || kind == Kind::Video) {
    if (re2::RE2::PartialMatch(name, *t.screenshotName)) return Kind::Screenshot;
    const std::string_view last = BaseName(folder);
    // Plain ASCII takes the simple comparison; other names go to the pattern, whose case folding
    // covers Unicode, so that "Screenſhots" with a long s also matches. FullMatch requires the
    // whole folder name, since the pattern has no anchors.
    if (isASCII(last) ? platform::EqualFold(last, "Screenshots")
                      : re2::RE2::FullMatch(last, *t.screenshotsFolder)) {
      return Kind::Screenshot;
    }
  }
  return kind;
}

const std::unordered_map<std::string, Kind>& kindByExt() { return tables().kindByExt; }
const NameSet& junkNames() { return tables().junkNames; }
const NameSet& skipDirs() { return tables().skipDirs; }
const NameSet& bundleExts() { return tables().bundleExts; }
const NameSet& packageDocExts() { return tables().packageDocExts; }
const NameSet& depDirs() { return tables().depDirs; }
const re2::RE2& screenshotName() { return *tables().screenshotName; }
const re2::RE2& genericName() { return *tables().genericName; }
const re2::RE2& copySuffix() { return *tables().copySuffix; }
const std::vector<DocTopic>& docTopics() { return tables().docTopics; }

}  // namespace brevanto
