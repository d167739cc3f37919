/*
 * Checks that KeyDecoder turns terminal bytes into the right key names however the reads divide
 * them. Most tests go through Decode, which feeds chunks to a fresh decoder, flushes once at the
 * end and joins both results. The waiting tests drive Feed, Pending and Flush directly, because
 * there the state between calls matters. Bytes that name no key must vanish without swallowing the
 * key typed after them, which is why many rows end in an ordinary letter.
 */
#include "internal/platform/tui/keys.h"

#include <gtest/gtest.h>

namespace vek::platform::tui {
namespace {

using Keys = std::vector<std::string>;

// Feeds each chunk in turn, then flushes as the reader does when the input goes quiet.
Keys Decode(const std::vector<std::string>& chunks) {
  // A new decoder for each call, so no buffered bytes or overlong state leak from one case into
  // the next.
  KeyDecoder d;
  Keys keys;
  for (const std::string& c : chunks) {
    Keys got = d.Feed(c);
    keys.insert(keys.end(), got.begin(), got.end());
  }
  // Without this a lone ESC or ESC [ would stay in the buffer and its key would be missing from
  // the result.
  Keys rest = d.Flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

// Modifier numbers are one more than a bit mask: in ESC [1;8D, 8 - 1 = 7 sets ctrl, alt and shift,
// giving ctrl+alt+shift+left. In the intermediate byte row q is the sequence's final byte, so no
// key comes out, while a control character inside a sequence ends it and is still read as a key.
TEST(KeyDecoderTest, DecodesBytesIntoKeys) {
  const struct {
    const char* name;
    // A std::string with an explicit length can carry the NUL byte that stands for ctrl+@.
    std::string bytes;
    Keys want;
  } cases[] = {
      {"letters", "qQ1", {"q", "Q", "1"}},
      {"space", " ", {"space"}},
      {"cyrillic", "при", {"п", "р", "и"}},
      {"wide and emoji", "日😀", {"日", "😀"}},
      {"enter cr", "\r", {"enter"}},
      {"enter lf", "\n", {"enter"}},
      {"tab", "\t", {"tab"}},
      {"backspace del", "\x7f", {"backspace"}},
      {"backspace bs", "\x08", {"backspace"}},
      {"ctrl letters", std::string("\x01\x03\x1a", 3), {"ctrl+a", "ctrl+c", "ctrl+z"}},
      {"ctrl other", std::string("\x00\x1c\x1d\x1f", 4), {"ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+_"}},
      {"lone esc", "\x1b", {"esc"}},
      {"esc twice", "\x1b\x1b", {"esc", "esc"}},
      {"alt letter", "\x1bq", {"alt+q"}},
      {"alt upper", "\x1bQ", {"alt+Q"}},
      {"alt cyrillic", "\x1bя", {"alt+я"}},
      {"alt enter", "\x1b\r", {"alt+enter"}},
      {"alt backspace", "\x1b\x7f", {"alt+backspace"}},
      {"alt ctrl", "\x1b\x03", {"alt+ctrl+c"}},
      {"alt bracket alone", "\x1b[", {"alt+["}},
      {"csi arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"ss3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
      {"home end csi", "\x1b[H\x1b[F", {"home", "end"}},
      {"home end ss3", "\x1bOH\x1bOF", {"home", "end"}},
      {"home end tilde", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end"}},
      {"insert delete", "\x1b[2~\x1b[3~", {"insert", "delete"}},
      {"pages", "\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"f1-f4 ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
      {"f1-f4 csi", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {"f1", "f2", "f3", "f4"}},
      {"f5-f12",
       "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {"f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
      {"linux console f1-f5", "\x1b[[A\x1b[[E", {"f1", "f5"}},
      {"modified arrows",
       "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;8D",
       {"ctrl+up", "shift+down", "alt+right", "ctrl+alt+shift+left"}},
      {"modified tilde", "\x1b[3;5~\x1b[5;2~", {"ctrl+delete", "shift+pgup"}},
      {"modified f1", "\x1b[1;2P", {"shift+f1"}},
      {"shift tab", "\x1b[Z", {"shift+tab"}},
      {"keypad enter", "\x1bOM", {"enter"}},
      {"unknown tilde", "\x1b[99~q", {"q"}},
      {"bracketed paste marker", "\x1b[200~x", {"x"}},
      {"private csi", "\x1b[?1;2cq", {"q"}},
      {"focus event", "\x1b[Iq", {"q"}},
      {"sgr mouse", "\x1b[<0;12;5Mq", {"q"}},
      {"unknown ss3", "\x1bOzq", {"q"}},
      {"unknown linux console", "\x1b[[Zq", {"q"}},
      {"intermediate byte", "\x1b[1 q", {}},
      {"sequence broken by a control", "\x1b[1\x03", {"ctrl+c"}},
      {"invalid utf-8", "\xff\xc3q\x80", {"q"}},
      {"overlong utf-8", "\xc0\xafq", {"q"}},
      {"c1 control as utf-8", "\xc2\x9bq", {"q"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode({c.bytes}), c.want) << c.name;
    // However the reads cut the bytes, the keys are the same: here one byte per read.
    std::vector<std::string> bytewise;
    // The count-and-char constructor makes a one-byte string, even for NUL.
    for (char b : c.bytes) bytewise.emplace_back(1, b);
    EXPECT_EQ(Decode(bytewise), c.want) << c.name << " byte by byte";
  }
}

// No flush happens between chunks, so unfinished bytes stay buffered and are parsed again from
// their ESC on the next read. ESC [ then 2 then 4~ gives nothing twice, then ESC [24~ as a whole,
// which is f12.
TEST(KeyDecoderTest, JoinsSequencesSplitAcrossReads) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    Keys want;
  } cases[] = {
      {"esc then [A", {"\x1b", "[A"}, {"up"}},
      {"esc[ then A", {"\x1b[", "A"}, {"up"}},
      {"tilde in three", {"\x1b[", "2", "4~"}, {"f12"}},
      {"modifier split", {"\x1b[1;", "5C"}, {"ctrl+right"}},
      {"ss3 split", {"\x1bO", "P"}, {"f1"}},
      {"utf-8 split", {"\xd0", "\xbf"}, {"п"}},
      {"utf-8 four split", {"\xf0\x9f", "\x98", "\x80"}, {"😀"}},
      {"alt utf-8 split", {"\x1b\xd1", "\x8f"}, {"alt+я"}},
      {"linux console split", {"\x1b[", "[", "B"}, {"f2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.chunks), c.want) << c.name;
}

// Runs one decoder through several open and closed sequences, so each step relies on the previous
// one having left the buffer empty.
TEST(KeyDecoderTest, WaitsForMoreOnlyWhileASequenceIsOpen) {
  KeyDecoder d;
  EXPECT_EQ(d.Feed("\x1b"), Keys{});
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(d.Feed("[1;"), Keys{});
  EXPECT_TRUE(d.Pending());
  // The three reads add up to ESC [1;5A; 5 - 1 = 4 is the ctrl bit.
  EXPECT_EQ(d.Feed("5A"), Keys{"ctrl+up"});
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(d.Feed("ab"), (Keys{"a", "b"}));
  EXPECT_FALSE(d.Pending());
  // Quiet after a cut-off sequence: it is dropped, never taken for keys.
  EXPECT_EQ(d.Feed("\x1b[1;5"), Keys{});
  EXPECT_EQ(d.Flush(), Keys{});
  EXPECT_FALSE(d.Pending());
  // Two bytes of a three-byte character: Feed waits for the third, and Flush discards them instead
  // of reporting a key.
  EXPECT_EQ(d.Feed("\xe6\x97"), Keys{});
  EXPECT_EQ(d.Flush(), Keys{});
  // A lone ESC becomes the key only when the input goes quiet.
  EXPECT_EQ(d.Feed("\x1b"), Keys{});
  EXPECT_EQ(d.Flush(), Keys{"esc"});
  EXPECT_FALSE(d.Pending());
}

// The first sequence has 72 bytes before its 0*. The decoder drops 64, then skips the other eight
// digits, the 0 and the *, all still sequence bytes, and reads x as a plain key. The second drops
// 64 of its 82 bytes, skips 18 and reads A as a letter, not as an up arrow.
TEST(KeyDecoderTest, DropsAnOverlongSequenceTheSameHoweverTheReadsCutIt) {
  // Longer than any key, so noise; the letter after its parameters is read afresh. Found by
  // keys_fuzz: in one read the letter ended the sequence, byte by byte the parameters past
  // the length limit came out as digits.
  const std::string bytes =
      "\x1b[" + std::string(70, '2') + "0*x" + "\x1bO" + std::string(80, '5') + "A";
  std::vector<std::string> bytewise;
  for (char b : bytes) bytewise.emplace_back(1, b);
  // The cut at 40 falls below the 64-byte limit, so the first read has to wait and the limit is
  // reached in the second.
  const std::vector<std::string> halves = {bytes.substr(0, 40), bytes.substr(40)};
  for (const auto& chunks : {std::vector<std::string>{bytes}, bytewise, halves}) {
    EXPECT_EQ(Decode(chunks), (Keys{"x", "A"})) << chunks.size() << " reads";
  }
}

TEST(KeyDecoderTest, DropsAnEndlessSequence) {
  KeyDecoder d;
  // 64 of the 202 bytes are dropped at once and the other 138 skipped, leaving the buffer empty
  // but the decoder still inside the sequence.
  EXPECT_EQ(d.Feed("\x1b[" + std::string(200, '1')), Keys{});
  EXPECT_EQ(d.Feed("q"), Keys{"q"});
  // The q ended the skipping, so the reader has nothing left to wait for.
  EXPECT_FALSE(d.Pending());
}

}  // namespace
}  // namespace vek::platform::tui
