// Duplicate fingerprints: the value of sampleHash against a digest computed here from the bytes it
// is defined on, and a pass over several batches fingerprinted on several threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "store/store_testing.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;

std::string bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// SHA-256 of the stored size in decimal followed by the sampled bytes, first 16 bytes in hex.
std::string expected(int64_t storedSize, const std::string& sampled) {
  const std::string input = std::to_string(storedSize) + sampled;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

constexpr size_t k64 = 65536;

TEST(Fingerprint, SampleHashDigestsTheSizeTheFirstAndTheLastSixtyFourKibibytes) {
  TempDir tmp;
  struct Case {
    size_t length;      // bytes on disk
    int64_t stored;     // the size the store holds
    std::string parts;  // what is digested after the stored size: "head" or "head+tail"
  };
  const Case cases[] = {
      {4096, 4096, "head"},
      {k64, k64, "head"},
      {k64 + 1, k64 + 1, "head"},
      {2 * k64, 2 * k64, "head"},
      {2 * k64 + 1, 2 * k64 + 1, "head+tail"},
      {1'000'000, 1'000'000, "head+tail"},
      // The file grew since the scan: the stored size is digested, and the tail is read before
      // the file's end as it is now.
      {400'000, 300'000, "head+tail"},
      // Stored as small: no tail, whatever the file holds now.
      {400'000, 100'000, "head"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes stored as " + std::to_string(c.stored));
    const std::string content = bytes(c.length, static_cast<uint32_t>(c.length));
    const fs::path p = tmp.AddFile("f" + std::to_string(n++), content);
    std::string sampled = content.substr(0, k64);
    if (c.parts == "head+tail") sampled += content.substr(c.length - k64);
    const auto got = sampleHash(p.string(), c.stored);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected(c.stored, sampled));
  }
  // Stored as large, but shorter than 64 KiB now: there is no last 64 KiB to read.
  const fs::path shrunk = tmp.AddFile("shrunk", bytes(1000, 1));
  EXPECT_FALSE(sampleHash(shrunk.string(), 500'000));
  EXPECT_FALSE(sampleHash((tmp / "missing").string(), 5000));
  EXPECT_FALSE(sampleHash(tmp.Path().string(), 5000));  // a folder has no bytes to read
}

class FingerprintPass : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.AddDir("home");
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;

  void SetUp() override {
    tmp.AddDir("home/Downloads");
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    agent = std::move(*Agent::New(cfg, "1.0.0"));
  }

  // path -> (id, hash) of every stored file.
  std::map<std::string, std::pair<int64_t, std::string>> stored() {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    auto conn = StoreTesting::Pool(agent->Db()).Acquire();
    auto rows = (*conn)->Prepare("SELECT path, id, hash FROM items");
    while (*rows->Step()) out[rows->Text(0)] = {rows->Int(1), rows->OptText(2).value_or("")};
    return out;
  }
};

TEST_F(FingerprintPass, EveryCandidateOfSeveralBatchesGetsItsOwnFingerprint) {
  // 530 files in groups of two of a size: more than two batches of 200 candidates. Every third
  // group is two copies; one file disappears after the scan.
  for (int g = 0; g < 265; ++g) {
    const size_t size = 4096 + static_cast<size_t>(g) * 997;
    const std::string a = bytes(size, static_cast<uint32_t>(g));
    tmp.AddFile("home/Downloads/g" + std::to_string(g) + "a.bin", a);
    tmp.AddFile("home/Downloads/g" + std::to_string(g) + "b.bin",
                g % 3 == 0 ? a : bytes(size, static_cast<uint32_t>(g + 1000)));
  }
  tmp.AddFile("home/Downloads/lonely.bin", bytes(9999, 5));  // a size of its own
  agent->Scan();
  // The scan fingerprinted everything; clear it and run the pass alone.
  {
    auto conn = StoreTesting::Pool(agent->Db()).Acquire();
    ASSERT_TRUE((*conn)->Exec("UPDATE items SET hash=NULL, hash_mtime=NULL"));
  }
  const fs::path gone = home / "Downloads" / "g7b.bin";
  fs::remove(gone);
  EXPECT_EQ(agent->hashDuplicates(60s), 530);

  int copies = 0;
  const auto all = stored();
  for (const auto& [path, row] : all) {
    SCOPED_TRACE(path);
    const auto& [id, hash] = row;
    if (path.ends_with("lonely.bin")) {
      EXPECT_EQ(hash, "");
    } else if (path == gone.string()) {
      EXPECT_EQ(hash, "err:" + std::to_string(id));
    } else {
      EXPECT_EQ(hash, *sampleHash(path, static_cast<int64_t>(fs::file_size(path))));
    }
    if (path.ends_with("a.bin")) {
      const std::string twin = path.substr(0, path.size() - 5) + "b.bin";
      if (all.at(twin).second == hash) ++copies;
    }
  }
  EXPECT_EQ(copies, 89);  // the groups 0, 3, …, 264
  // Nothing is left to fingerprint.
  EXPECT_EQ(agent->hashDuplicates(60s), 0);
}

TEST_F(FingerprintPass, AStopRequestedBeforeThePassStoresNothing) {
  const std::string a = bytes(5000, 1);
  tmp.AddFile("home/Downloads/a.bin", a);
  tmp.AddFile("home/Downloads/b.bin", a);
  std::stop_source stop;
  stop.request_stop();
  agent->Scan();
  auto conn = StoreTesting::Pool(agent->Db()).Acquire();
  ASSERT_TRUE((*conn)->Exec("UPDATE items SET hash=NULL, hash_mtime=NULL"));
  EXPECT_EQ(agent->hashDuplicates(60s, stop.get_token()), 0);
  for (const auto& [path, row] : stored()) EXPECT_EQ(row.second, "") << path;
}

TEST_F(FingerprintPass, TheProgressNamesEachStepAndCountsTheDuplicatePass) {
  // 300 candidates: a batch of 200 and one of 100. The fingerprint of the 251st file waits until
  // the test has looked, so the pass is seen in the middle of its second batch.
  for (int g = 0; g < 150; ++g) {
    const size_t size = 4096 + static_cast<size_t>(g) * 331;
    tmp.AddFile("home/Downloads/g" + std::to_string(g) + "a.bin", bytes(size, g));
    tmp.AddFile("home/Downloads/g" + std::to_string(g) + "b.bin", bytes(size, g + 500));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  auto fingerprint = [&](const std::string& path, int64_t size) {
    if (calls.fetch_add(1) >= 250) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return released; });
    }
    return sampleHash(path, size);
  };
  // Each reading of the clock notes the step the scan is at: a scan reads it as it starts and
  // once the duplicate pass is over.
  std::vector<std::pair<std::string, int64_t>> readings;  // phase, files fingerprinted
  testkit::FakeClock fake{FromUnixSeconds(1'741'500'000)};
  auto clock = [&] {
    const Progress& p = agent->ScanProgress();
    std::lock_guard lock(mu);
    readings.emplace_back(PhaseName(p.phase), p.hashed.load());
    return fake.Now();
  };
  agent.reset();
  agent = std::move(*Agent::New(cfg, "1.0.0", {.clock = clock}));
  AgentTesting::SetFingerprint(*agent, fingerprint);
  {
    std::lock_guard lock(mu);
    readings.clear();
  }
  const Progress& p = agent->ScanProgress();
  EXPECT_EQ(PhaseName(p.phase), "idle");

  std::jthread scan([&] { agent->Scan(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p.hashed < 250 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(p.running);
  EXPECT_EQ(PhaseName(p.phase), "duplicates");
  EXPECT_EQ(p.hashed, 250);
  EXPECT_EQ(p.hashTotal, 300);
  EXPECT_EQ(p.files, 300);  // the walk's count stays as it was
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  scan.join();

  EXPECT_FALSE(p.running);
  EXPECT_EQ(PhaseName(p.phase), "idle");
  EXPECT_EQ(p.hashed, 300);
  EXPECT_EQ(p.hashTotal, 300);
  std::lock_guard lock(mu);
  ASSERT_GE(readings.size(), 2u);
  EXPECT_EQ(readings.front(), (std::pair<std::string, int64_t>{"starting", 0}));
  EXPECT_EQ(readings.back(), (std::pair<std::string, int64_t>{"duplicates", 300}));
}

TEST(ScanProgress, AScanStartsWithoutARootUntilTheWalkNamesOne) {
  // The name of the last scan's root stays while the next one starts; the phase tells them apart.
  Progress p;
  p.SetRoot("Downloads");
  EXPECT_EQ(p.phase, ScanPhase::Idle);  // outside a scan, naming a root starts nothing
  p.phase = ScanPhase::Starting;
  EXPECT_EQ(p.Root(), "Downloads");
  p.SetRoot("Desktop");
  EXPECT_EQ(p.phase, ScanPhase::Walking);
  p.phase = ScanPhase::Duplicates;
  p.SetRoot("Pictures");
  EXPECT_EQ(p.phase, ScanPhase::Duplicates);
}

}  // namespace
}  // namespace brevanto
