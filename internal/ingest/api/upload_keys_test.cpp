/*
 * Pins down the text format of a keys file and the rules for joining it with the single key. The
 * parser is fed strings directly, so the file name in its messages is whatever the caller passes.
 * The loader runs on real files in a temporary directory, because it also judges permission bits
 * and reports read errors. Refusals are compared as whole strings, so rewording a message means
 * editing the tables here.
 */
#include "internal/ingest/api/upload_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "testutil/testutil.h"

namespace vek::ingest {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in UploadKey's own
// namespace, outside the unnamed one below.
void PrintTo(const UploadKey& k, std::ostream* os) { *os << k.label << "=" << k.key; }

namespace {

// 20 bytes each, above the minimum of 16, so a case that wants a short key has to spell out its
// own.
constexpr char kOld[] = "old-0123456789abcdef";
constexpr char kNew[] = "new-0123456789ABCDEF";

TEST(ParseUploadKeys, LabelledKeysWithCommentsAndBlankLines) {
  // Indentation, a tab as the separator, blanks before a CRLF and an indented comment must all
  // stay out of labels and keys. The last key is exactly 16 bytes and contains a #, which starts a
  // comment only at the beginning of a line.
  auto keys = ParseUploadKeys(std::string("# rotated in May\n\n  old\t") + kOld +
                                  "  \r\n   # the new agents\nnew " + kNew + "\nA.b_c-9 " +
                                  "!\"#$%&'()*+,-./~\n",
                              "keys");
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  EXPECT_EQ(*keys, (std::vector<UploadKey>{
                       {"old", kOld}, {"new", kNew}, {"A.b_c-9", "!\"#$%&'()*+,-./~"}}));
  EXPECT_EQ(UploadKeyLabels(*keys), (std::vector<std::string>{"old", "new", "A.b_c-9"}));
  // Holding no key is not an error to the parser; LoadUploadKeys is what refuses it, and only when
  // there is no single key either.
  keys = ParseUploadKeys("# nothing yet\n\n", "keys");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
}

// Each refusal names the file and the line, and never shows a key.
TEST(ParseUploadKeys, RefusalsNameTheLine) {
  // Exactly the longest label: accepted alone at the end of the test, refused in the table with
  // one more letter.
  const std::string k32(32, 'l');
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"old\n", "keys:1: want \"label key\""},
      {"# one\n\nold " + std::string(kOld) + "\nnew\n", "keys:4: want \"label key\""},
      {k32 + "x " + kOld + "\n",
       "keys:1: a label is 1 to 32 of the letters A-Z a-z, digits and . _ -"},
      {"ключ " + std::string(kOld) + "\n",
       "keys:1: a label is 1 to 32 of the letters A-Z a-z, digits and . _ -"},
      {"old/2 " + std::string(kOld) + "\n",
       "keys:1: a label is 1 to 32 of the letters A-Z a-z, digits and . _ -"},
      {"old 0123456789abcde\n",
       "keys:1: the key of old is not at least 16 visible ASCII characters without spaces"},
      {"old 0123456789 abcdef\n",
       "keys:1: the key of old is not at least 16 visible ASCII characters without spaces"},
      {"old 0123456789abcdéf\n",
       "keys:1: the key of old is not at least 16 visible ASCII characters without spaces"},
      {"old " + std::string(kOld) + "\nold " + kNew + "\n",
       "keys:2: label old is already on line 1"},
      {"old " + std::string(kOld) + "\n\nnew " + kOld + "\n",
       "keys:3: the key of new is already on line 1"},
  };
  for (const auto& c : cases) {
    auto keys = ParseUploadKeys(c.text, "keys");
    ASSERT_FALSE(keys.has_value()) << c.message;
    EXPECT_EQ(keys.error().Message(), c.message);
    // States the secrecy rule apart from the wording, so it still fails if an expected message is
    // edited to include this key.
    EXPECT_EQ(keys.error().Message().find(kOld), std::string::npos);
  }
  // The longest label.
  EXPECT_TRUE(ParseUploadKeys(k32 + " " + kOld, "keys").has_value());
}

class LoadUploadKeysTest : public ::testing::Test {
 protected:
  // A keys file of its own for each name.
  std::string Keys(const std::string& text,
                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write,
                   const std::string& name = "upload-keys") {
    const auto path = dir_.path() / name;
    testutil::WriteFile(path, text);
    // Replaces the mode outright, so the umask of the test run has no influence on what the loader
    // sees.
    std::filesystem::permissions(path, mode);
    return path.string();
  }
  testutil::TempDir dir_;
};

TEST_F(LoadUploadKeysTest, TheSingleKeyIsLabelledDefaultBeforeTheFilesKeys) {
  const std::string two = std::string("old ") + kOld + "\nnew " + kNew + "\n";
  using std::filesystem::perms;
  // The files are written while the table is built, before the loop runs, so each needs its own
  // name; under a shared one, cases would read the text written last. Single keys as short as "s"
  // pass, so the 16-byte minimum binds only keys from a file. Group read access is accepted too.
  const struct {
    std::string file;  // empty: none
    std::string single;
    std::vector<UploadKey> keys;
  } cases[] = {
      {"", "single-key", {{"default", "single-key"}}},
      {Keys(two, perms::owner_read, "two"), "", {{"old", kOld}, {"new", kNew}}},
      {Keys(two, perms::owner_read | perms::group_read, "group"),
       "s",
       {{"default", "s"}, {"old", kOld}, {"new", kNew}}},
      {Keys("# none yet\n", perms::owner_read, "none"), "s", {{"default", "s"}}},
      // Without the single key, a file may use the label itself.
      {Keys(std::string("default ") + kOld, perms::owner_read, "default"), "", {{"default", kOld}}},
  };
  for (const auto& c : cases) {
    auto keys = LoadUploadKeys(c.file, c.single);
    ASSERT_TRUE(keys.has_value()) << c.file << ": " << keys.error().Message();
    EXPECT_EQ(*keys, c.keys) << c.file;
  }
}

TEST_F(LoadUploadKeysTest, RefusesFilesOthersMayReadAndClashesWithTheSingleKey) {
  using std::filesystem::perms;
  // Has to match the default name in Keys, since the expected messages are built before any file
  // is written.
  const std::string path = (dir_.path() / "upload-keys").string();
  const std::string missing = (dir_.path() / "missing").string();
  const std::string one = std::string("old ") + kOld + "\n";
  // Any permission bit for others is enough to refuse, even execute alone: 0700 for the owner plus
  // 01 gives the 0701 in the message. Clashes with the single key name the file but no line,
  // unlike parse errors.
  const struct {
    std::string text;
    perms mode;
    std::string single;
    std::string message;
  } cases[] = {
      {one, perms::owner_read | perms::others_read, "",
       path + ": holds upload keys, so others must not be able to read it (mode 0404): chmod o= " +
           path},
      {one, perms::owner_all | perms::others_exec, "",
       path + ": holds upload keys, so others must not be able to read it (mode 0701): chmod o= " +
           path},
      {"old 123\n", perms::owner_read, "",
       path + ":1: the key of old is not at least 16 visible "
              "ASCII characters without spaces"},
      {std::string("default ") + kOld, perms::owner_read, "s",
       path + ": the label default is the single upload key's (-upload-key-file, upload-key or "
              "$VEK_INGEST_UPLOAD_KEY)"},
      {one, perms::owner_read, kOld, path + ": the key of old is the single upload key's as well"},
      {"\n# nothing\n", perms::owner_read, "", path + ": holds no upload key"},
  };
  for (const auto& c : cases) {
    auto keys = LoadUploadKeys(Keys(c.text, c.mode), c.single);
    ASSERT_FALSE(keys.has_value()) << c.message;
    EXPECT_EQ(keys.error().Message(), c.message);
  }
  // The single key would do on its own, but a file that is named must be readable; only an empty
  // name means there is none.
  auto keys = LoadUploadKeys(missing, "s");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().Message(), "read " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace vek::ingest
