/*
 * Runs the whole program loop against an in-memory terminal and compares the text of single frames
 * with a table. A test queues input on the fake terminal; Run's reader thread takes it through
 * Read and turns it into messages, and the scripted model records each one in Update and may queue
 * more input or return a command. Frames come back through Write and are kept one entry per call,
 * so a test can count them and look at the one before the farewell. The reader and the loop thread
 * use the fake at the same time, hence its mutex; the model has none, because the loop thread
 * alone calls it and the tests read its records after Run has returned.
 */
#include "internal/platform/tui/tui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/tui/style.h"

namespace vek::platform::tui {
namespace {

using namespace std::chrono_literals;

// An in-memory terminal: input is scripted by the test, output is kept.
class FakeTerminal : public term::Terminal {
 public:
  explicit FakeTerminal(term::Size size = {40, 10}) : size_(size) {}

  // One push is what one Read returns, so a test decides where the input is cut between reads.
  void PushBytes(std::string bytes) {
    term::Event ev;
    ev.kind = term::Event::Kind::kBytes;
    ev.bytes = std::move(bytes);
    Push(std::move(ev));
  }
  // GetSize goes on giving the old size until Read has handed this event out.
  void PushResize(term::Size size) {
    term::Event ev;
    ev.kind = term::Event::Kind::kResize;
    ev.size = size;
    Push(std::move(ev));
  }
  // After the scripted input, reads fail as on a hung-up terminal.
  void EndInput() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Lets n writes through, counted from the terminal's creation, and fails every one after them:
  // failed writes are not kept, so the count stays at n.
  void FailWritesAfter(int n) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
  }

  std::expected<term::Size, Error> GetSize() override {
    std::lock_guard lock(mu_);
    return size_;
  }

  // What is ready is looked at in a fixed order: an interrupt, then queued events, then the end of
  // input. Only a read with a timeout can come back with none of them.
  std::expected<term::Event, Error> Read(Duration timeout) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return interrupted_ || ended_ || !events_.empty(); };
    if (timeout == term::kForever) {
      // Looking again now and then: winpthreads under wine loses a wake-up once in a while.
      while (!cv_.wait_for(lock, 100ms, ready)) {
      }
    } else {
      cv_.wait_for(lock, timeout, ready);
    }
    // The flag stays set until a Read takes it, so an interrupt sent while the reader is busy
    // elsewhere still wakes its next Read. Run sets its stop flag first, and the reader checks
    // that before it looks at the event.
    if (interrupted_) {
      interrupted_ = false;
      return term::Event{};
    }
    // Queued events go out before the end of input is reported, so keys typed before a hang-up are
    // not lost.
    if (!events_.empty()) {
      term::Event ev = std::move(events_.front());
      events_.pop_front();
      if (ev.kind == term::Event::Kind::kResize) size_ = ev.size;
      return ev;
    }
    // Counted so that a test can tell whether the reader tries again after the error.
    if (ended_) {
      ++reads_after_end_;
      return std::unexpected(Error("read terminal: end of input"));
    }
    // The timeout ran out. The reader needs this empty event to turn a held Esc byte into a key.
    return term::Event{};
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

  MaybeError Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fail_after_ >= 0 && static_cast<int>(writes_.size()) >= fail_after_) {
      ++failed_writes_;
      return Error("write terminal: broken pipe");
    }
    writes_.emplace_back(text);
    return std::nullopt;
  }

  void Restore() override {
    std::lock_guard lock(mu_);
    ++restores_;
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Takes no lock itself: writes() locks the mutex, which is not recursive.
  std::string output() const {
    std::string all;
    for (const std::string& w : writes()) all += w;
    return all;
  }
  int restores() const {
    std::lock_guard lock(mu_);
    return restores_;
  }
  int reads_after_end() const {
    std::lock_guard lock(mu_);
    return reads_after_end_;
  }

 private:
  void Push(term::Event ev) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<term::Event> events_;
  term::Size size_;
  bool ended_ = false;
  bool interrupted_ = false;
  // Negative means that writes never fail.
  int fail_after_ = -1;
  int failed_writes_ = 0;
  int restores_ = 0;
  int reads_after_end_ = 0;
  std::vector<std::string> writes_;
};

// An application message the loop has no case for, so it goes straight to Update.
struct Hello {
  std::string text;
};

// A model whose behaviour each test gives; it records what reached Update and on which thread.
class ScriptedModel : public Model {
 public:
  std::function<Cmd()> on_init = [] { return Cmd(); };
  std::function<Cmd(ScriptedModel&, const Msg&)> on_msg = [](ScriptedModel&, const Msg&) {
    return Cmd();
  };

  Cmd Init() override { return on_init(); }
  Cmd Update(const Msg& msg) override {
    threads.insert(std::this_thread::get_id());
    if (const auto* k = As<KeyMsg>(msg)) {
      seen.push_back("key:" + k->key);
    } else if (const auto* s = As<WindowSizeMsg>(msg)) {
      seen.push_back("size:" + std::to_string(s->width) + "x" + std::to_string(s->height));
    } else if (const auto* h = As<Hello>(msg)) {
      seen.push_back("hello:" + h->text);
    } else {
      seen.push_back("other");
    }
    // Counted before on_msg runs, so the handler's count includes the message it is given.
    ++updates;
    return on_msg(*this, msg);
  }
  // Unless a test sets a view, the text changes with every update, so a frame shows how many
  // messages had been handled when it was drawn.
  std::string View() const override {
    return view.empty() ? "updates: " + std::to_string(updates) : view;
  }

  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  int updates = 0;
  std::string view;
};

Cmd QuitOnKey(const Msg& msg, std::string_view key) {
  const auto* k = As<KeyMsg>(msg);
  return k != nullptr && k->key == key ? Quit() : Cmd();
}

// Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(RunTest, RunsInitAndHandsMessagesToUpdateInOrderOnOneThread) {
  FakeTerminal terminal;
  ScriptedModel model;
  model.on_init = [] { return []() -> Msg { return Hello{"from init"}; }; };
  model.on_msg = [&](ScriptedModel& m, const Msg& msg) -> Cmd {
    // Keys are typed only once Init's command has been heard from.
    if (As<Hello>(msg) != nullptr) terminal.PushBytes("ab\x1b[Aя\x03q");
    if (const auto* k = As<KeyMsg>(msg); k != nullptr && k->key == "ctrl+c")
      m.view = "line one\nline two";
    return QuitOnKey(msg, "q");
  };
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);

  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "hello:from init", "key:a", "key:b",
                                                  "key:up", "key:я", "key:ctrl+c", "key:q"}));
  EXPECT_EQ(model.threads, std::set<std::thread::id>{caller});

  const std::vector<std::string> writes = terminal.writes();
  // One write per frame (the first, at most one per message, then the farewell): messages
  // that come together share a frame.
  ASSERT_GE(writes.size(), 3u);
  // At most 10 here: the first frame, one for each of the 8 messages, and the farewell.
  ASSERT_LE(writes.size(), model.seen.size() + 2);
  EXPECT_TRUE(writes.front().starts_with("\x1b[?25l\r")) << writes.front();
  EXPECT_EQ(writes.back(), "\r\n\x1b[?25h");
  EXPECT_GE(terminal.restores(), 1);
  // The last state is drawn: the two-line view of ctrl+c, in place of the one-line frame.
  EXPECT_TRUE(writes[writes.size() - 2].ends_with("\rline one\x1b[K\r\nline two\x1b[K"))
      << writes[writes.size() - 2];

  const std::string all = terminal.output();
  // Neither a whole-screen erase nor a switch to the alternate screen may appear, since both would
  // hide what was on the terminal before the run.
  EXPECT_EQ(all.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(all.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(Count(all, "\x1b[?25l"), 1u);
  EXPECT_LT(all.find("\x1b[?25l"), all.rfind("\x1b[?25h"));
}

TEST(RunTest, ABurstOfMessagesIsDrawnInFewFramesAndEndsOnTheLastState) {
  FakeTerminal terminal;
  ScriptedModel model;
  constexpr int kBurst = 400;
  // A command that yields a batch whose commands each yield one message: a burst like the
  // progress of a plan of thousands of steps that end at once.
  model.on_init = [] {
    std::vector<Cmd> cmds;
    for (int i = 0; i < kBurst; ++i) cmds.push_back([]() -> Msg { return Hello{"x"}; });
    return Batch(std::move(cmds));
  };
  model.on_msg = [](ScriptedModel& m, const Msg&) -> Cmd {
    // Quit comes from the last expected Update. The QuitMsg it yields ends the loop without
    // reaching the model, so the count stops at 401.
    return m.updates == kBurst + 1 ? Quit() : Cmd();  // the size message, then the burst
  };
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);
  EXPECT_EQ(model.updates, kBurst + 1);  // no message lost
  const std::vector<std::string> writes = terminal.writes();
  // The limit is 50 writes; a frame for each message would take 403 with the first frame and the
  // farewell.
  EXPECT_LT(writes.size(), kBurst / 8u) << "a frame per message";
  ASSERT_GE(writes.size(), 2u);
  // The old frame also has one line, so the text starts with a carriage return and no move up.
  EXPECT_EQ(writes[writes.size() - 2], "\rupdates: " + std::to_string(kBurst + 1) + "\x1b[K");
}

TEST(RunTest, BatchRunsItsCommandsAtTheSameTime) {
  FakeTerminal terminal;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each command waits for the other: they meet only if they run at once.
  auto meet = [&]() -> Msg {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The limit turns commands run one after the other into an "alone" result instead of a test
    // that hangs.
    const bool met = cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    return Hello{met ? "met" : "alone"};
  };
  ScriptedModel model;
  // The empty command in the middle must be dropped without holding up the other two.
  model.on_init = [&] { return Batch({meet, Cmd(), meet}); };
  int hellos = 0;
  model.on_msg = [&](ScriptedModel&, const Msg& msg) -> Cmd {
    // Quitting only after both replies also keeps mu, cv and arrived alive for as long as the
    // detached command threads use them.
    if (As<Hello>(msg) != nullptr && ++hellos == 2) return Quit();
    return nullptr;
  };
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "hello:met", "hello:met"}));
}

TEST(RunTest, BatchOfNothingIsNoCommand) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  // With one command left Batch returns it unwrapped, so calling it yields QuitMsg itself and not
  // a BatchMsg.
  Cmd one = Batch({Cmd(), Quit()});
  ASSERT_TRUE(one);
  EXPECT_NE(As<QuitMsg>(one()), nullptr);
}

TEST(RunTest, CancellingTheContextEndsTheLoopAndRestores) {
  FakeTerminal terminal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScriptedModel model;
  model.on_msg = [&, cancel = cancel](ScriptedModel&, const Msg& msg) -> Cmd {
    // Cancels from inside Update, on the loop's own thread. The mailbox checks its cancelled flag
    // before its queue, so waiting messages do not delay the end.
    if (As<KeyMsg>(msg) != nullptr) cancel();
    return nullptr;
  };
  terminal.PushBytes("x");
  MaybeError err = tui::Run(ctx, model, terminal);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrorKind::kCanceled)) << err->Message();
  EXPECT_EQ(terminal.writes().back(), "\r\n\x1b[?25h");
  EXPECT_EQ(terminal.restores(), 1);
}

TEST(RunTest, AContextCancelledBeforehandEndsAtOnce) {
  FakeTerminal terminal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing else in this test ends the loop, so Run returns only if registering OnDone on a
  // context that has already ended still cancels the mailbox.
  cancel();
  ScriptedModel model;
  MaybeError err = tui::Run(ctx, model, terminal);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrorKind::kCanceled));
  EXPECT_EQ(terminal.restores(), 1);
}

TEST(RunTest, EndOfInputEndsTheLoopWithAnErrorWithoutReadingAgain) {
  FakeTerminal terminal;
  terminal.PushBytes("ab");
  terminal.EndInput();
  ScriptedModel model;
  MaybeError err = tui::Run(Context::Background(), model, terminal);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "read terminal: end of input");
  // One failed read and no more: the reader posts the error and returns.
  EXPECT_EQ(terminal.reads_after_end(), 1);
  // The error is queued behind the keys, so the model sees both of them before the loop stops.
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "key:a", "key:b"}));
  EXPECT_EQ(terminal.writes().back(), "\r\n\x1b[?25h");
  EXPECT_EQ(terminal.restores(), 1);
}

TEST(RunTest, AFailingWriteEndsTheLoopAndRestores) {
  FakeTerminal terminal;
  // The first frame goes out; the one after the keys fails.
  terminal.FailWritesAfter(1);
  ScriptedModel model;
  terminal.PushBytes("abc");
  MaybeError err = tui::Run(Context::Background(), model, terminal);
  ASSERT_TRUE(err.has_value());
  // The model never quits, so the failed frame is what ends the run. The farewell fails as well,
  // but its error is ignored and does not replace this one.
  EXPECT_EQ(err->Message(), "write terminal: broken pipe");
  EXPECT_EQ(terminal.restores(), 1);
}

TEST(RunTest, ResizesReachTheModelAndNarrowTheFrame) {
  FakeTerminal terminal({40, 10});
  ScriptedModel model;
  model.view = "0123456789abcdef";
  model.on_msg = [&](ScriptedModel&, const Msg& msg) -> Cmd {
    // The first size message triggers the resize, and the second one, 8x3, quits.
    if (const auto* s = As<WindowSizeMsg>(msg); s != nullptr && s->width == 40) {
      terminal.PushResize({8, 3});
    } else if (As<WindowSizeMsg>(msg) != nullptr) {
      return Quit();
    }
    return nullptr;
  };
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);
  // Run stores the new size before it calls Update, so the final frame is already cut to 8
  // columns.
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "size:8x3"}));
  const std::vector<std::string> writes = terminal.writes();
  ASSERT_GE(writes.size(), 3u);
  // The last frame, at the new width. Filling the width exactly, the line is drawn without an
  // erase that would wipe its end.
  EXPECT_EQ(writes[writes.size() - 2], "\r01234567");
}

TEST(RunTest, TellsALoneEscFromTheStartOfASequence) {
  FakeTerminal terminal;
  ScriptedModel model;
  model.on_msg = [&](ScriptedModel&, const Msg& msg) -> Cmd {
    const auto* k = As<KeyMsg>(msg);
    if (k == nullptr) return nullptr;
    if (k->key == "up") terminal.PushBytes("\x1b");  // alone: Esc, once the input goes quiet
    // Sent only after "esc" has been reported: right behind the Esc byte, q could be read as
    // "alt+q".
    if (k->key == "esc") terminal.PushBytes("q");
    return QuitOnKey(msg, "q");
  };
  // A sequence cut in two reads is still one key.
  terminal.PushBytes("\x1b");
  // Both pieces are queued before the run, so the second arrives well before the decoder's wait
  // for the rest of a sequence is over.
  terminal.PushBytes("[A");
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "key:up", "key:esc", "key:q"}));
}

TEST(RunTest, MessagesOfNoInterestToTheLoopReachTheModel) {
  FakeTerminal terminal;
  ScriptedModel model;
  model.on_init = [] {
    // The first command runs but yields an empty Msg, unlike an empty Cmd, which is never started.
    return Batch({[]() -> Msg { return Msg(); }, []() -> Msg { return Hello{"x"}; }});
  };
  model.on_msg = [](ScriptedModel&, const Msg& msg) -> Cmd {
    return As<Hello>(msg) != nullptr ? Quit() : nullptr;
  };
  EXPECT_EQ(tui::Run(Context::Background(), model, terminal), std::nullopt);
  // The empty message is dropped, the batch itself never shown to the model.
  EXPECT_EQ(model.seen, (std::vector<std::string>{"size:40x10", "hello:x"}));
}

// The cursor is taken to rest on the old frame's last line, so a redraw goes up prev - 1 lines. In
// "shorter clears below" three lines become one: up 2, draw z, step down, erase everything below,
// up 1. In "wide character not split" the text is 6 columns wide and the limit is 5, so two
// characters remain; they fill 4 columns, which leaves room for the erase.
TEST(FrameTextTest, RedrawsInPlaceWithMovesAndErasesOnly) {
  const struct {
    const char* name;
    std::string view;
    int prev;
    int width;
    int height;
    std::string want;
    int lines;
  } cases[] = {
      {"first frame", "a\nbb\nccc", 0, 10, 5, "\ra\x1b[K\r\nbb\x1b[K\r\nccc\x1b[K", 3},
      {"same height", "x\ny", 2, 10, 5, "\x1b[1A\rx\x1b[K\r\ny\x1b[K", 2},
      {"taller", "1\n2\n3", 1, 10, 5, "\r1\x1b[K\r\n2\x1b[K\r\n3\x1b[K", 3},
      {"shorter clears below", "z", 3, 10, 5, "\x1b[2A\rz\x1b[K\r\n\x1b[J\x1b[1A", 1},
      {"line cut to the width", "abcdefgh", 1, 4, 5, "\rabcd", 1},
      {"wide character not split", "日本語", 1, 5, 5, "\r日本\x1b[K", 1},
      {"only the last lines fit", "1\n2\n3\n4", 0, 10, 2, "\r3\x1b[K\r\n4\x1b[K", 2},
      {"crlf in the view", "a\r\nb", 0, 10, 5, "\ra\x1b[K\r\nb\x1b[K", 2},
  };
  for (const auto& c : cases) {
    // No frame has -1 lines, so a count that FrameText failed to set would show.
    int lines = -1;
    EXPECT_EQ(FrameText(c.view, c.prev, c.width, c.height, &lines), c.want) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace vek::platform::tui
