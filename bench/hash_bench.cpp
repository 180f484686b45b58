// brevanto-bench hash DIR [--home] [--rounds R]: duplicate fingerprinting of every same-size
// candidate under DIR through the real store, against a bare hashing pass over the same files.
//
// DIR is scanned (as the only root, or with --home as a home folder with its default roots) and
// synchronised into a fresh database in a temporary data folder. Then, in each of R rounds
// (default 3), with the page cache warm:
//   bare   the candidates read and fingerprinted in plain code (open, read, pread, OpenSSL
//          SHA-256), no store: the floor;
//   split  the loop of Agent::hashDuplicates written out here on one thread, timing its parts:
//          the candidate queries (Store::HashCandidates(200) after the last id), sampleHash and
//          Store::SetHashes;
//   agent  Agent::hashDuplicates itself, end to end (fingerprinting on its threads).
// query_share_of_pass is the split pass's query time against the agent's pass.
// Fingerprints are cleared with SQL before each store pass. The best time of each over the
// rounds counts, and the worst is printed beside it. bytes_read is what the fingerprint reads:
// the first 64 KiB and, above 128 KiB, the last 64 KiB.
//
// brevanto-bench dupset DIR [N]: makes a deterministic set of N files (default 20,000) of real
// bytes for it: log-uniform sizes from 4 KiB to 10 MiB, mostly in groups of two to four files of
// the same size (half of the groups identical copies), the rest of a size of their own. Files
// over 128 KiB are sparse in the middle, so only the parts the fingerprint reads take disk space.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "bench/bench.h"
#include "config/config.h"
#include "discovery/scanner.h"
#include "store/store_testing.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBatch = 200;  // as Agent::hashDuplicates
constexpr int64_t kSample = 65536;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t bytesRead(int64_t size) {
  return std::min(size, kSample) + (size > 2 * kSample ? kSample : 0);
}

// The fingerprint in plain code: the same bytes hashed the same way, with no store around it.
bool bareFingerprint(const std::string& path, int64_t size, EVP_MD_CTX* ctx, char* buf,
                     unsigned char* digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const std::string sizeText = std::to_string(size);
  EVP_DigestUpdate(ctx, sizeText.data(), sizeText.size());
  bool ok = true;
  const ssize_t first = ::read(fd, buf, kSample);
  if (first < 0) ok = false;
  if (ok) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(first));
  if (ok && size > 2 * kSample) {
    const ssize_t last = ::pread(fd, buf, kSample, size - kSample);
    if (last < 0) ok = false;
    if (ok) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(last));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  ::close(fd);
  return ok;
}

double barePass(const std::vector<Item>& items) {
  std::vector<char> buf(kSample);
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto start = Clock::now();
  for (const Item& item : items)
    (void)bareFingerprint(item.path, item.size, ctx, buf.data(), digest);
  const double s = since(start);
  EVP_MD_CTX_free(ctx);
  return s;
}

bool clearHashes(Store& store) {
  auto conn = StoreTesting::Pool(store).Acquire();
  return conn && (*conn)->Exec("UPDATE items SET hash=NULL, hash_mtime=NULL");
}

struct Split {
  double seconds = 0, query = 0, hash = 0, write = 0;
  int64_t calls = 0, files = 0;
};

// Agent::hashDuplicates written out on one thread, with its parts timed: the candidate pages
// (Store::HashCandidates(200) after the last id), sampleHash and the batched Store::SetHashes.
Split splitPass(Store& store) {
  Split s;
  const auto start = Clock::now();
  for (int64_t after = 0;;) {
    auto t = Clock::now();
    auto batch = store.HashCandidates(kBatch, after);
    s.query += since(t);
    ++s.calls;
    if (!batch || batch->empty()) break;
    after = batch->back().id;
    std::vector<Store::HashUpdate> updates;
    for (const Item& item : *batch) {
      t = Clock::now();
      auto fingerprint = sampleHash(item.path, item.size);
      updates.push_back(
          {item.id, fingerprint ? *fingerprint : "err:" + std::to_string(item.id), item.mtime});
      s.hash += since(t);
      ++s.files;
    }
    t = Clock::now();
    (void)store.SetHashes(updates);
    s.write += since(t);
  }
  s.seconds = since(start);
  return s;
}

// The same candidates as Store::HashCandidates, walked the way a changed store could: the sizes
// shared by two files computed once into a temporary table, then pages of 200 in id order after
// the last id seen. Returns the seconds spent in queries for the whole walk, or a negative number
// when a statement fails; pages gets the number of queries.
double keysetWalk(Store& store, int64_t& rows, int64_t& pages) {
  auto conn = StoreTesting::Pool(store).Acquire();
  if (!conn) return -1;
  const auto start = Clock::now();
  if (!(*conn)->Exec("DROP TABLE IF EXISTS temp.bench_dup_sizes;"
                     "CREATE TEMP TABLE bench_dup_sizes(size INTEGER PRIMARY KEY);"
                     "INSERT INTO bench_dup_sizes SELECT size FROM items WHERE kind NOT IN "
                     "('project','folder') AND size>=4096 GROUP BY size HAVING COUNT(*)>1")) {
    return -1;
  }
  rows = 0;
  pages = 0;
  for (int64_t after = 0;;) {
    auto stmt = (*conn)->Prepare(
        "SELECT id, path, size, mtime FROM items WHERE id>? AND kind NOT IN ('project','folder') "
        "AND cloud=0 AND size>=4096 AND (hash IS NULL OR hash_mtime<>mtime) AND size IN "
        "(SELECT size FROM temp.bench_dup_sizes) ORDER BY id LIMIT ?");
    if (!stmt) return -1;
    stmt->BindAll(after, kBatch);
    int64_t n = 0;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return -1;
      if (!*row) break;
      after = stmt->Int(0);
      ++n;
    }
    ++pages;
    rows += n;
    if (n < kBatch) break;
  }
  const double seconds = since(start);
  (void)(*conn)->Exec("DROP TABLE IF EXISTS temp.bench_dup_sizes");
  return seconds;
}

// The same walk with no table: each row's size checked against another row through an index on
// the sizes (made by the caller), pages of 200 in id order after the last id seen.
double existsWalk(Store& store, int64_t& rows, int64_t& pages) {
  auto conn = StoreTesting::Pool(store).Acquire();
  if (!conn) return -1;
  const auto start = Clock::now();
  rows = 0;
  pages = 0;
  for (int64_t after = 0;;) {
    auto stmt = (*conn)->Prepare(
        "SELECT id, path, size, mtime FROM items AS i WHERE id>? AND kind NOT IN "
        "('project','folder') AND cloud=0 AND size>=4096 AND (hash IS NULL OR "
        "hash_mtime<>mtime) AND EXISTS (SELECT 1 FROM items AS o WHERE o.size=i.size AND "
        "o.id<>i.id AND o.kind NOT IN ('project','folder') AND o.size>=4096) ORDER BY id LIMIT ?");
    if (!stmt) return -1;
    stmt->BindAll(after, kBatch);
    int64_t n = 0;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return -1;
      if (!*row) break;
      after = stmt->Int(0);
      ++n;
    }
    ++pages;
    rows += n;
    if (n < kBatch) break;
  }
  return since(start);
}

// The fingerprints of all candidates written in one transaction per batch of 200 instead of one
// per file; seconds, or a negative number when a statement fails.
double batchedWrites(Store& store, const std::vector<Item>& items) {
  auto conn = StoreTesting::Pool(store).Acquire();
  if (!conn) return -1;
  const auto start = Clock::now();
  for (size_t i = 0; i < items.size(); i += kBatch) {
    if (!(*conn)->Exec("BEGIN IMMEDIATE")) return -1;
    for (size_t k = i; k < std::min(items.size(), i + kBatch); ++k) {
      auto stmt = (*conn)->Prepare("UPDATE items SET hash=?, hash_mtime=? WHERE id=?");
      if (!stmt || !stmt->BindAll(std::string("bench"), items[k].mtime, items[k].id).Exec()) {
        (void)(*conn)->Exec("ROLLBACK");
        return -1;
      }
    }
    if (!(*conn)->Exec("COMMIT")) return -1;
  }
  return since(start);
}

struct Range {
  double best = 1e300, worst = 0;
  void Add(double v) {
    best = std::min(best, v);
    worst = std::max(worst, v);
  }
};

int runHash(const std::vector<std::string>& args) {
  std::string dirArg;
  bool asHome = false;
  int rounds = 3;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home") {
      asHome = true;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::atoi(args[++i].c_str());
    } else if (dirArg.empty() && !args[i].empty() && args[i][0] != '-') {
      dirArg = args[i];
    } else {
      dirArg.clear();
      break;
    }
  }
  if (dirArg.empty() || rounds < 1 || rounds > 20) {
    std::fprintf(stderr, "usage: brevanto-bench hash DIR [--home] [--rounds R]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  std::error_code ec;
  const fs::path dir = fs::canonical(dirArg, ec);
  if (ec || !fs::is_directory(dir)) {
    std::fprintf(stderr, "hash: %s is not a folder\n", dirArg.c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "brevanto-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "hash: cannot make a temporary folder\n");
    return 1;
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{tmpl};

  fs::create_directories(cleanup.dir / "data", ec);
  auto loaded = LoadConfig(cleanup.dir / "data", dir);
  if (!loaded) {
    std::fprintf(stderr, "hash: %s\n", loaded.error().text.c_str());
    return 1;
  }
  std::shared_ptr<Config> cfg = *loaded;
  if (!asHome) {
    if (auto r = cfg->Update([&](ConfigData& d) { d.settings.roots = {dir.string()}; }); !r) {
      std::fprintf(stderr, "hash: %s\n", r.error().text.c_str());
      return 1;
    }
  }
  auto built = Agent::New(cfg, "bench");
  if (!built) {
    std::fprintf(stderr, "hash: %s\n", built.error().text.c_str());
    return 1;
  }
  std::unique_ptr<Agent> agent = std::move(*built);
  Store& store = agent->Db();

  // The first half of a scan cycle, as Agent::Scan does it.
  const ConfigData snap = cfg->Snapshot();
  auto t = Clock::now();
  Scanner scanner;
  scanner.roots = snap.settings.roots;
  scanner.bin = snap.BinDir().string();
  const std::vector<Found> found = scanner.Scan();
  const double scanSeconds = since(t);
  t = Clock::now();
  const SyncResult synced = store.Sync(found, static_cast<int64_t>(::time(nullptr)), false);
  const double syncSeconds = since(t);
  if (!synced) {
    std::fprintf(stderr, "hash: sync: %s\n", synced.error->text.c_str());
    return 1;
  }

  // Every candidate in one query: the set all passes work through.
  t = Clock::now();
  auto all = store.HashCandidates(INT_MAX);
  const double oneQuerySeconds = since(t);
  if (!all) {
    std::fprintf(stderr, "hash: %s\n", all.error().text.c_str());
    return 1;
  }
  const std::vector<Item>& candidates = *all;
  int64_t bytes = 0;
  for (const Item& item : candidates) bytes += bytesRead(item.size);
  (void)barePass(candidates);  // warms the page cache

  Range bare, pass, query, splitTotal, hash, write;
  int64_t calls = 0, splitFiles = 0, passFiles = 0;
  for (int round = 0; round < rounds; ++round) {
    bare.Add(barePass(candidates));

    if (!clearHashes(store)) {
      std::fprintf(stderr, "hash: cannot clear the fingerprints\n");
      return 1;
    }
    const Split s = splitPass(store);
    splitTotal.Add(s.seconds);
    query.Add(s.query);
    hash.Add(s.hash);
    write.Add(s.write);
    calls = s.calls;
    splitFiles = s.files;

    if (!clearHashes(store)) return 1;
    t = Clock::now();
    passFiles = agent->hashDuplicates(std::chrono::hours(1));
    pass.Add(since(t));
  }

  // What a changed store would spend: the candidate query as it is and with an index on the
  // sizes (its first call, averaged over five), a keyset walk over a table of shared sizes made
  // once, and the writes batched per transaction. These change only the temporary database.
  if (!clearHashes(store)) return 1;
  t = Clock::now();
  for (int i = 0; i < 5; ++i) (void)store.HashCandidates(kBatch);
  const double queryNowMs = since(t) * 1000 / 5;
  int64_t keysetRows = 0, keysetPages = 0;
  const double keysetSeconds = keysetWalk(store, keysetRows, keysetPages);
  const double batchedSeconds = batchedWrites(store, candidates);
  double indexedMs = -1;
  bool indexed = false;
  {
    auto conn = StoreTesting::Pool(store).Acquire();
    indexed = conn && (*conn)->Exec(
                          "CREATE INDEX bench_items_dup_size ON items(size) WHERE kind NOT IN "
                          "('project','folder') AND size>=4096");
  }
  int64_t existsRows = 0, existsPages = 0;
  double existsSeconds = -1;
  if (indexed && clearHashes(store)) {
    t = Clock::now();
    for (int i = 0; i < 5; ++i) (void)store.HashCandidates(kBatch);
    indexedMs = since(t) * 1000 / 5;
    existsSeconds = existsWalk(store, existsRows, existsPages);
  }

  const double ratio = pass.best / bare.best;
  const double queryShare = query.best / bare.best;
  const double queryShareOfPass = query.best / pass.best;
  fmt::print(
      "{{\"bench\":\"hash\",\"dir\":\"{}\",\"items\":{},\"files\":{},\"bytes_read\":{},"
      "\"rounds\":{},\"seconds\":{:.3f},\"seconds_worst\":{:.3f},\"bare_seconds\":{:.3f},"
      "\"bare_seconds_worst\":{:.3f},\"ratio\":{:.2f},\"query_seconds\":{:.3f},"
      "\"query_seconds_worst\":{:.3f},\"query_calls\":{},\"query_ms_per_call\":{:.2f},"
      "\"query_share_of_bare\":{:.3f},\"query_share_of_pass\":{:.3f},\"split_seconds\":{:.3f},"
      "\"split_files\":{},"
      "\"sample_hash_seconds\":{:.3f},\"set_hash_seconds\":{:.3f},"
      "\"one_query_for_all_seconds\":{:.3f},\"query_ms_first_call\":{:.2f},"
      "\"query_ms_first_call_size_index\":{:.2f},\"keyset_walk_seconds\":{:.3f},"
      "\"keyset_walk_rows\":{},\"keyset_walk_queries\":{},\"exists_walk_seconds\":{:.3f},"
      "\"exists_walk_rows\":{},\"set_hash_batched_seconds\":{:.3f},"
      "\"scan_seconds\":{:.2f},\"sync_seconds\":{:.2f},"
      "\"within_1_1x\":{},\"query_under_5pct_of_pass\":{},\"peak_rss_bytes\":{}}}\n",
      dir.string(), found.size(), passFiles, bytes, rounds, pass.best, pass.worst, bare.best,
      bare.worst, ratio, query.best, query.worst, calls,
      calls > 0 ? query.best * 1000 / static_cast<double>(calls) : 0.0, queryShare,
      queryShareOfPass, splitTotal.best, splitFiles, hash.best, write.best, oneQuerySeconds,
      queryNowMs, indexedMs, keysetSeconds, keysetRows, keysetPages, existsSeconds, existsRows,
      batchedSeconds, scanSeconds, syncSeconds, ratio <= 1.1 ? "true" : "false",
      queryShareOfPass < 0.05 ? "true" : "false", PeakRSSBytes());
  (void)agent->Close();
  return 0;
}

// --- dupset -------------------------------------------------------------------------------------

bool writeSampleFile(const fs::path& path, int64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto fill = [&rng](std::vector<char>& buf) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(buf.data() + i, &r, 8);
    }
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (size <= 2 * kSample) {
    std::vector<char> buf(static_cast<size_t>(size) + 8);
    fill(buf);
    ok = ::write(fd, buf.data(), static_cast<size_t>(size)) == size;
  } else {
    std::vector<char> buf(kSample);
    fill(buf);
    ok = ::write(fd, buf.data(), kSample) == kSample;
    fill(buf);
    ok = ok && ::pwrite(fd, buf.data(), kSample, size - kSample) == kSample;
  }
  return ::close(fd) == 0 && ok;
}

int runDupset(const std::vector<std::string>& args) {
  const int n = args.size() == 2 ? std::atoi(args[1].c_str()) : 20000;
  if (args.empty() || args.size() > 2 || n <= 0) {
    std::fprintf(stderr, "usage: brevanto-bench dupset DIR [N]\n");
    return 2;
  }
  const fs::path dir = args[0];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "dupset: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  static const char* const kExts[] = {"pdf", "zip", "jpg", "mp4", "docx", "bin", "tar.gz", "png"};
  std::mt19937_64 rng(20000);
  std::uniform_real_distribution<double> logSize(std::log(4096.0), std::log(10.0 * 1048576));
  std::set<int64_t> used;
  auto freshSize = [&] {
    for (;;) {
      const auto s = static_cast<int64_t>(std::exp(logSize(rng)));
      if (used.insert(s).second) return s;
    }
  };
  int made = 0, groups = 0;
  int64_t diskBytes = 0;
  while (made < n) {
    const int64_t size = freshSize();
    // One file in five has a size of its own; the rest come in groups of 2 to 4.
    const int copies = rng() % 5 == 0 ? 1 : static_cast<int>(2 + rng() % 3);
    const bool identical = rng() % 2 == 0;
    const uint64_t seed = rng();
    if (copies > 1) ++groups;
    for (int c = 0; c < copies && made < n; ++c, ++made) {
      const fs::path file = dir / fmt::format("file-{:06}.{}", made, kExts[rng() % 8]);
      if (!writeSampleFile(file, size, identical ? seed : seed + static_cast<uint64_t>(c))) {
        std::fprintf(stderr, "dupset: cannot write %s\n", file.c_str());
        return 1;
      }
      diskBytes += bytesRead(size);
    }
  }
  fmt::print(
      "{{\"bench\":\"dupset\",\"dir\":\"{}\",\"files\":{},\"groups\":{},\"fingerprint_bytes\":{}}}"
      "\n",
      dir.string(), made, groups, diskBytes);
  return 0;
}

BREVANTO_BENCH_COMMAND("hash", "DIR [--home] [--rounds R]", runHash);
BREVANTO_BENCH_COMMAND("dupset", "DIR [N]", runDupset);

}  // namespace
}  // namespace brevanto::bench
