/*
 * Checks ProgramWords, a word list whose copies share one block of words. A copy shares its
 * source's block and data() pointer, while two lists built separately from the same words are
 * distinct blocks that still compare equal. Equality compares words, also against a std::vector.
 * The tests also cover empty, moved-from, reassigned and self-assigned lists, indexing and
 * printing, and copies made and dropped concurrently on several threads.
 */
#include "ovu/lowering/program_words.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>


namespace ovu {
namespace {

TEST(ProgramWords, CopiesShareOneBlockAndCompareByWords) {
  const std::vector<std::uint32_t> words = {0x41800003, 0x40A00001, 0x43A00000};
  const ProgramWords row(words);
  // A copy points at the same data as its source, so copying a row never duplicates its words.
  const ProgramWords copy = row;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.shares_words_with(row));
  EXPECT_EQ(copy.data(), row.data());

  // Building again from the same vector gives a separate block, yet equality still holds because
  // it compares contents.
  const ProgramWords rebuilt(words);
  EXPECT_FALSE(rebuilt.shares_words_with(row));
  EXPECT_EQ(rebuilt, row);
  EXPECT_EQ(row, words);
  EXPECT_EQ(row.to_vector(), words);
  // A shorter list and a list that differs only in its last word must both compare unequal.
  EXPECT_NE(row, ProgramWords({0x41800003, 0x40A00001}));
  EXPECT_NE(row, ProgramWords({0x41800003, 0x40A00001, 0x43A00001}));

  ASSERT_EQ(row.size(), 3U);
  EXPECT_EQ(row.front(), 0x41800003U);
  EXPECT_EQ(row[1], 0x40A00001U);
  EXPECT_EQ(row.back(), 0x43A00000U);
  std::ostringstream text;
  text << row;
  // The printed form is bracketed, comma-separated, upper-case hexadecimal with a 0x prefix.
  EXPECT_EQ(text.str(), "[0x41800003, 0x40A00001, 0x43A00000]");
}

TEST(ProgramWords, EmptyMovedFromAndReassignedListsStayUsable) {
  const ProgramWords none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, std::vector<std::uint32_t>{});
  // A default list and a list built from an empty vector are equal.
  EXPECT_EQ(none, ProgramWords(std::vector<std::uint32_t>{}));

  ProgramWords row{1, 2, 3};
  ProgramWords moved = std::move(row);
  EXPECT_TRUE(row.empty());  // NOLINT(bugprone-use-after-move): a moved-from list holds no words
  EXPECT_EQ(moved, (std::vector<std::uint32_t>{1, 2, 3}));

  ProgramWords other{4};
  other = moved;
  moved = ProgramWords{5, 6};
  EXPECT_EQ(other, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(moved, (std::vector<std::uint32_t>{5, 6}));
  // Self-assignment must keep the words, so releasing the old block must not destroy the words
  // being assigned.
  other = other;  // NOLINT(clang-diagnostic-self-assign-overloaded)
  EXPECT_EQ(other, (std::vector<std::uint32_t>{1, 2, 3}));
}

// Tile programs are built on worker threads, each copying and dropping the epochs' rows.
TEST(ProgramWords, CopiesMadeAndDroppedOnSeveralThreadsKeepTheBlock) {
  const ProgramWords row{7, 8, 9};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Each worker copies the shared row, copies the copy, and resets one copy, all from four
    // threads at once; afterwards the original must still hold its words.
    workers.emplace_back([&row] {
      for (int i = 0; i < 10000; ++i) {
        ProgramWords copy = row;
        ProgramWords again = copy;
        copy = ProgramWords{};
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(row, (std::vector<std::uint32_t>{7, 8, 9}));
}

}  // namespace
}  // namespace ovu
