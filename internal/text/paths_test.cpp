/*
 * Runs the path helpers over tables of input and expected text. The tables concentrate on the
 * borders: empty input, the root, repeated and trailing slashes, and ".." that climbs above the
 * start.
 */
#include "internal/text/paths.hpp"

#include <gtest/gtest.h>

namespace vyr::text {
namespace {

struct PathCase {
  std::string in, want;
};

TEST(CleanPath, LexicalRules) {
  // The hardest sample is "abc/def/../../../ghi/jkl/../../../mno": the first two ".." cancel abc
  // and def, the third is kept, the next two cancel jkl and ghi, and the last finds only the kept
  // ".." and is added, giving "../../mno". Names such as "..a" and "b." show that dots count only
  // when they form the whole element.
  const PathCase cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
      {"..a/b", "..a/b"},
      {".a/./b.", ".a/b."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;  // clean text stays as it is
  }
}

TEST(JoinPath, SkipsEmptyElements) {
  // With nothing to join the result is "", not the "." that cleaning an empty path gives.
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({""}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a"}), "a");
  EXPECT_EQ(JoinPath({"a", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", ""}), "a");
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  // The join produces "//a" first, and cleaning folds the doubled slash.
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"/", ""}), "/");
  EXPECT_EQ(JoinPath({"a/", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a/", ""}), "a");
  // A later element can climb out of an earlier one: "/data/../etc/x" becomes "/etc/x".
  EXPECT_EQ(JoinPath({"/data", "../etc", "x"}), "/etc/x");
}

TEST(DirPath, LastElementRemoved) {
  // "x/" gives "x" because the cut comes after the last slash, so a trailing slash makes the whole
  // name the directory.
  const PathCase cases[] = {
      {"", "."},         {".", "."},        {"/.", "/"},        {"/", "/"},         {"////", "/"},
      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},       {"abc/def", "abc"}, {"abc////def", "abc"},
      {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirPath(c.in), c.want) << c.in;
}

TEST(BasePath, LastElement) {
  // Trailing slashes are removed first here, so "x/" gives "x" as well. "/." stays "." since the
  // name is not cleaned.
  const PathCase cases[] = {
      {"", "."},      {".", "."},         {"/.", "."},      {"/", "/"},       {"////", "/"},      {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"a/b/", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BasePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyr::text
