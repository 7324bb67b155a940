/*
 * Tests how one log is followed in its file, over files held in memory. A recorder takes the place
 * of the reader and turns the calls it gets into one text, so that a single comparison checks the
 * bytes, their order and where the tail settled, finished or gave up. The tests cover which files
 * open, what polls hand on after the file or its name has changed, and how much one read takes. A
 * tail must be open before it is read or polled.
 */
#include "follow_tail.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "test_file_system.h"

namespace udprtt::report {
namespace {

// What a tail handed on, in one text: the bytes read, "|" where it settled, "#" where the file
// ended for good, "!reason: text" where it let the file go.
struct Recorder final : Tail::Reader {
  std::string seen;
  void feed(std::string_view bytes) override { seen += bytes; }
  void settle() override { seen += "|"; }
  void finish() override { seen += "#"; }
  void let_go(Skip reason, const std::string& text) override {
    // The name is looked up by the enumerator's position, so this relies on kSkipReasons keeping
    // the order of Skip.
    seen += "!" + std::string(kSkipReasons[static_cast<std::size_t>(reason)]) + ": " + text;
  }
};

struct Following {
  // The default block is larger than any log in the tables below, so a short read ends each of
  // them and it settles once.
  explicit Following(std::size_t block = 1024) : block_(block) {}
  MemoryFiles files;
  Recorder recorder;
  std::string name = "ping.log";
  std::vector<char> block_;
  // Declared last because it keeps references to the members above and a span over `block_`, which
  // must already have its size. For the same reason a Following must not be moved.
  Tail tail{files, name, recorder, block_};

  // Empties the record as it returns it, so that each check sees only what was handed on since the
  // one before.
  std::string taken() { return std::exchange(recorder.seen, ""); }
};

TEST(Tail, OpensOnlyWhatItCanReadByItsSize) {
  struct Case {
    const char* name;
    std::function<void(MemoryFiles&)> make;
    std::optional<OpenRefusal> refusal;  // none: opened
  };
  // Size 0 alone refuses nothing: open() then tries to read one byte, and only a file that yields
  // it is a pseudo-file. An empty pseudo-file cannot be told from an empty log, so it opens.
  const Case cases[] = {
      {"absent", [](MemoryFiles&) {}, OpenRefusal::absent},
      {"an empty log", [](MemoryFiles& f) { f.write("ping.log", ""); }, std::nullopt},
      {"a link to a log",
       [](MemoryFiles& f) {
         f.write("t.txt", "a\n");
         f.link("ping.log", "t.txt");
       },
       std::nullopt},
      {"a link loop",
       [](MemoryFiles& f) {
         f.link("ping.log", "other.log");
         f.link("other.log", "ping.log");
       },
       OpenRefusal::link_loop},
      {"a dangling link", [](MemoryFiles& f) { f.link("ping.log", "gone.log"); },
       OpenRefusal::absent},
      {"a pipe", [](MemoryFiles& f) { f.make("ping.log", MemoryFiles::Kind::pipe); },
       OpenRefusal::not_a_file},
      {"a folder", [](MemoryFiles& f) { f.make("ping.log", MemoryFiles::Kind::folder); },
       OpenRefusal::not_a_file},
      {"a pseudo-file", [](MemoryFiles& f) { f.pseudo("ping.log", "Name: x\n"); },
       OpenRefusal::size_unknown},
      {"an empty pseudo-file", [](MemoryFiles& f) { f.pseudo("ping.log", ""); }, std::nullopt},
  };
  for (const Case& c : cases) {
    Following f;
    c.make(f.files);
    const auto opened = f.tail.open();
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error().reason), c.refusal) << c.name;
    // A refused file is never taken over by the tail, which stays closed.
    EXPECT_EQ(f.tail.is_open(), !c.refusal) << c.name;
  }
}

// Each case starts on a log whose first content has been read, changes the files, then polls.
TEST(Tail, ReadsWhatIsNewAndWhatReplacedTheLogFromItsStart) {
  // The check falls on the fifth idle poll, so kCheck - 1 polls must still show nothing of a
  // rewrite that kept the length.
  constexpr int kCheck = Tail::kIdlePollsPerCheck;
  struct Case {
    const char* name;
    const char* first;
    std::function<void(MemoryFiles&)> change;
    int polls;
    std::string seen;  // see Recorder
  };
  // A "#" with no "|" after it means that the new content was empty: a read that finds nothing at
  // all does not settle.
  const Case cases[] = {
      {"grown", "a\n", [](MemoryFiles& f) { f.write("ping.log", "b\n"); }, 1, "b\n|"},
      {"idle", "a\n", [](MemoryFiles&) {}, 2 * kCheck, ""},
      {"a first line still being written", "Star",
       [](MemoryFiles& f) { f.write("ping.log", "ting\n"); }, 1, "ting\n|"},
      {"cut short", "a\nb\n", [](MemoryFiles& f) { f.rewrite("ping.log", "c\n"); }, 1, "#c\n|"},
      {"cut short to nothing", "a\n", [](MemoryFiles& f) { f.rewrite("ping.log", ""); }, 1, "#"},
      {"written anew, longer", "a\n", [](MemoryFiles& f) { f.rewrite("ping.log", "cc\nd\n"); }, 1,
       "#cc\nd\n|"},
      {"written anew, as long: not seen before the check", "a\n",
       [](MemoryFiles& f) { f.rewrite("ping.log", "c\n"); }, kCheck - 1, ""},
      {"written anew, as long", "a\n", [](MemoryFiles& f) { f.rewrite("ping.log", "c\n"); }, kCheck,
       "#c\n|"},
      {"renamed and made anew: the old file's last lines first", "a\n",
       [](MemoryFiles& f) {
         // The open file follows the rename and now holds "a\nb\nc\n". The first poll sees it
         // grown and reads "b\nc\n"; the next kCheck polls are idle, and the last of them finds
         // another file at the name, finishes the old one and reads "d\n".
         f.write("ping.log", "b\n");
         f.rename("ping.log", "ping.log.1");
         f.write("ping.log.1", "c\n");
         f.write("ping.log", "d\n");
       },
       1 + kCheck, "b\nc\n|#d\n|"},
      {"removed and made anew", "a\n",
       [](MemoryFiles& f) {
         f.remove("ping.log");
         f.write("ping.log", "d\n");
       },
       kCheck, "#d\n|"},
      {"removed, nothing in its place yet", "a\n", [](MemoryFiles& f) { f.remove("ping.log"); },
       2 * kCheck, ""},
      {"its name refused to us now: the old file kept", "a\n",
       [](MemoryFiles& f) {
         f.remove("ping.log");
         f.write("ping.log", "d\n");
         // Unlike a pipe or a pseudo-file at the name, this refusal does not close the tail: the
         // old file stays open, unfinished, and the name is looked at again at a later check.
         f.refuse("ping.log", OpenFailure{OpenRefusal::unreadable, "permission denied"});
       },
       kCheck, ""},
      {"a link led elsewhere", "a\n",
       [](MemoryFiles& f) {
         // The name's identity is that of the file its link leads to, so a link put there counts
         // as a rotation.
         f.write("t2.txt", "e\n");
         f.link("ping.log", "t2.txt");
       },
       kCheck, "#e\n|"},
      {"replaced by a pipe", "a\n",
       [](MemoryFiles& f) { f.make("ping.log", MemoryFiles::Kind::pipe); }, kCheck,
       "#!not_a_file: not a regular file"},
      {"replaced by a pseudo-file", "a\n",
       [](MemoryFiles& f) {
         f.link("ping.log", "/proc/x");
         f.pseudo("/proc/x", "Name: x\n");
       },
       kCheck, "#!size_unknown: its size reads 0 while it holds data (a pseudo-file)"},
      {"unreadable", "a\n",
       [](MemoryFiles& f) {
         f.write("ping.log", "b\n");
         // The failure shows when the first bytes are compared, before anything new is read, so
         // "b\n" is never handed on.
         f.fail_reads("ping.log");
       },
       1, "#!read_error: reading: input/output error"},
      {"unreadable while idle", "a\n", [](MemoryFiles& f) { f.fail_reads("ping.log"); }, kCheck,
       "#!read_error: reading: input/output error"},
  };
  for (const Case& c : cases) {
    Following f;
    f.files.write("ping.log", c.first);
    ASSERT_TRUE(f.tail.open()) << c.name;
    f.tail.read(true);
    EXPECT_EQ(f.taken(), std::string(c.first) + "|") << c.name;
    c.change(f.files);
    // Stops once the tail has let its file go, as poll() needs an open file.
    for (int i = 0; i < c.polls && f.tail.is_open(); ++i) f.tail.poll();
    EXPECT_EQ(f.taken(), c.seen) << c.name;
    EXPECT_EQ(f.tail.is_open(), c.seen.find('!') == std::string::npos) << c.name;
  }
}

TEST(Tail, ALongLogIsReadSomeBlocksAtATime) {
  Following f(4);
  // With blocks of 4 bytes this is 66 bytes: 16 full blocks, the most one read takes, and 2 bytes
  // over.
  const std::string log(4 * Tail::kBlocksPerPoll + 2, 'x');
  f.files.write("ping.log", log);
  ASSERT_TRUE(f.tail.open());
  EXPECT_TRUE(f.tail.read(true));  // more to come, read at the next poll
  // No "|" yet: stopping at the limit is not reaching the end, so the reader is not told to
  // settle.
  EXPECT_EQ(f.taken(), log.substr(0, 4 * Tail::kBlocksPerPoll));
  EXPECT_FALSE(f.tail.poll());
  EXPECT_EQ(f.taken(), "xx|");
  // All of it at once, where a log is read for the last time.
  f.files.write("ping.log", log);
  // The file has grown by another 66 bytes. Without the limit the 16 full blocks and the short one
  // are taken in one call, which settles once at the end.
  EXPECT_FALSE(f.tail.read(false));
  EXPECT_EQ(f.taken(), log + "|");
}

}  // namespace
}  // namespace udprtt::report
