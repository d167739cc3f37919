/*
 * Checks the codec on the corpus reports, on random noise, on damaged rows and from several
 * threads at once. Bodies go through Encode and back through Decode, and value_or turns a failed
 * decode into a string that should not equal the body. The Decode calls here pass no digest, so
 * the errors they expect come from the size checks, the dictionary look-up and zstd alone.
 */
#include "internal/ingest/store/report_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace vek::ingest {
namespace {

std::vector<std::string> CorpusReports() {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(VEK_SOURCE_DIR) + "/tests/corpus/reports")) {
    const std::string name = e.path().filename().string();
    // A name ending in .findings.json also ends in .json, so it needs its own test to be left out.
    if (!name.ends_with(".json") || name.ends_with(".findings.json")) continue;
    // Binary mode keeps line ends as they are on disk, on Windows too.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

TEST(ReportCodec, EveryCorpusReportComesBackByteForByteWithAndWithoutTheDictionary) {
  ReportCodec plain, primed;
  ASSERT_FALSE(primed.AddDictionary(7, BuiltinReportDictionary(), true).has_value());
  const auto reports = CorpusReports();
  // Without this an empty corpus directory would let the loop below pass with nothing checked.
  ASSERT_GE(reports.size(), 10u);
  size_t raw = 0, with_plain = 0, with_dict = 0;
  for (const std::string& indented : reports) {
    // As saved by the agent (indented) and as it uploads them (compact).
    for (const std::string& body : {indented, nlohmann::json::parse(indented).dump()}) {
      auto a = plain.Encode(body);
      auto b = primed.Encode(body);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->codec, Codec::kZstd);
      EXPECT_EQ(a->dictionary, 0);
      // The id given to AddDictionary must come back with the body, since a row is decoded by it.
      EXPECT_EQ(b->dictionary, 7);
      EXPECT_EQ(plain.Decode(a->codec, a->dictionary, a->bytes, body.size()).value_or(""), body);
      EXPECT_EQ(primed.Decode(b->codec, b->dictionary, b->bytes, body.size()).value_or(""), body);
      raw += body.size();
      with_plain += a->bytes.size();
      with_dict += b->bytes.size();
    }
  }
  // The dictionary holds what every report repeats; it must pay for itself on real reports.
  EXPECT_LT(with_dict, with_plain);
}

TEST(ReportCodec, NothingToGainIsKeptAsItIs) {
  ReportCodec codec;
  std::mt19937 gen(1);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  // The fixed seed gives the same noise on each run. The other two bodies are shorter than a zstd
  // frame's 4-byte magic number, so no frame can be smaller.
  for (const std::string& body : {noise, std::string(), std::string("{}")}) {
    auto e = codec.Encode(body);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->codec, Codec::kIdentity);
    EXPECT_EQ(e->dictionary, 0);
    EXPECT_EQ(e->bytes, body);
    // The fallback is "x" because one body is empty: with an empty fallback, a failed decode of it
    // would pass.
    EXPECT_EQ(codec.Decode(e->codec, 0, e->bytes, body.size()).value_or("x"), body);
  }
}

TEST(ReportCodec, ADamagedOrMismatchedRowIsAnErrorNeverAWrongReport) {
  ReportCodec codec;
  ASSERT_FALSE(codec.AddDictionary(3, BuiltinReportDictionary(), true).has_value());
  // The directory is read in no fixed order, so this may be any of the corpus reports.
  const std::string body = CorpusReports().front();
  auto e = codec.Encode(body);
  ASSERT_TRUE(e.has_value());
  std::string flipped = e->bytes;
  flipped[flipped.size() / 2] ^= 0x55;
  // The cases stop at different checks. Sizes one off disagree with the frame's own length,
  // dictionary 4 is not in the map, and the size beyond kMaxBodySize is refused before the frame
  // is read. A raw-content dictionary has no id for the frame to record, so with dictionary 0 the
  // mismatch must show during decompression. The text that is not a frame is 7 bytes long, so its
  // size is not what fails it.
  const struct {
    const char* name;
    Codec codec;
    int64_t dictionary;
    std::string bytes;
    int64_t size;
  } cases[] = {
      {"size one more", Codec::kZstd, 3, e->bytes, static_cast<int64_t>(body.size()) + 1},
      {"size one less", Codec::kZstd, 3, e->bytes, static_cast<int64_t>(body.size()) - 1},
      {"cut frame", Codec::kZstd, 3, e->bytes.substr(0, e->bytes.size() - 4),
       static_cast<int64_t>(body.size())},
      {"flipped byte", Codec::kZstd, 3, flipped, static_cast<int64_t>(body.size())},
      {"unknown dictionary", Codec::kZstd, 4, e->bytes, static_cast<int64_t>(body.size())},
      {"no dictionary", Codec::kZstd, 0, e->bytes, static_cast<int64_t>(body.size())},
      {"unknown codec", static_cast<Codec>(9), 3, e->bytes, static_cast<int64_t>(body.size())},
      {"identity of another size", Codec::kIdentity, 0, body,
       static_cast<int64_t>(body.size()) + 1},
      {"not a frame", Codec::kZstd, 0, "{\"a\":1}", 7},
      {"a size beyond any upload", Codec::kZstd, 3, e->bytes, kMaxBodySize + 1},
      {"a negative size", Codec::kIdentity, 0, "", -1},
  };
  for (const auto& c : cases) {
    auto got = codec.Decode(c.codec, c.dictionary, c.bytes, c.size);
    EXPECT_FALSE(got.has_value() && *got == body) << c.name;
    EXPECT_FALSE(got.has_value()) << c.name;
  }
}

TEST(ReportCodec, TheBuiltinDictionaryIsTheAgentsFormAndStable) {
  const std::string dict = BuiltinReportDictionary();
  // The report is built anew on each call; differing bytes would have another digest and count as
  // another dictionary.
  EXPECT_EQ(dict, BuiltinReportDictionary());
  EXPECT_EQ(DictionaryDigest(dict).size(), 64u);
  EXPECT_EQ(DictionaryDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Member names and the probes' own titles, which every report repeats.
  for (const char* piece : {"\"schema_version\":\"diagnostics.report.v1\"", "\"endpoint_checks\"",
                            "Windows: ipconfig /all", "tracert.exe"}) {
    EXPECT_NE(dict.find(piece), std::string::npos) << piece;
  }
}

TEST(ReportCodec, ManyThreadsShareOneCodec) {
  ReportCodec codec;
  ASSERT_FALSE(codec.AddDictionary(1, BuiltinReportDictionary(), true).has_value());
  const auto reports = CorpusReports();
  std::atomic<int> wrong{0};
  {
    // The jthreads join at the end of this block, so wrong is read only after the last of them is
    // done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Starting at t makes the threads work on different reports at the same moment: thread 3
          // begins with the fourth.
          const std::string& body = reports[(t + i) % reports.size()];
          auto e = codec.Encode(body);
          if (!e ||
              codec.Decode(e->codec, e->dictionary, e->bytes, body.size()).value_or("") != body) {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vek::ingest
