/*
 * Exercises the pipe with a second thread at one end, since a write blocks until its bytes are
 * read. The cases cover when a write returns, the earliest time of a read, the borders between
 * writes, the mark, and closing. Buffers smaller than the data force partial reads where the state
 * in between matters.
 */
#include "internal/common/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(PipeTest, WriteReturnsWhenReaderTookEverything) {
  Pipe pipe;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(pipe.Write("hello world"));
    written = true;
  });
  char buffer[5];
  std::string got;
  // The 11 bytes leave in reads of 5, 5 and 1, so after both rounds here the writer must still be
  // blocked; the sleep gives a write that returned too early time to set the flag.
  for (int i = 0; i < 2; ++i) {
    auto n = pipe.Read(buffer);
    ASSERT_TRUE(n);
    got.append(buffer, *n);
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(written) << "the write is not finished before all bytes are read";
  }
  auto n = pipe.Read(buffer);
  ASSERT_TRUE(n);
  got.append(buffer, *n);
  writer.join();
  EXPECT_EQ(got, "hello world");
}

// The chunk pump's pace: a write that waits is taken no sooner than the
// read was told.
TEST(PipeTest, AReadTakesAWaitingWriteNoSoonerThanItWasTold) {
  Pipe pipe;
  std::thread writer([&] { EXPECT_TRUE(pipe.Write("early")); });
  char buffer[16];
  const auto not_before = std::chrono::steady_clock::now() + milliseconds(30);
  auto n = pipe.Read(buffer, nullptr, not_before);
  ASSERT_TRUE(n);
  EXPECT_GE(std::chrono::steady_clock::now(), not_before);
  EXPECT_EQ(std::string(buffer, *n), "early");
  writer.join();
}

TEST(PipeTest, OneReadNeverMixesTwoWrites) {
  Pipe pipe;
  std::thread writer([&] {
    EXPECT_TRUE(pipe.Write("ab"));
    EXPECT_TRUE(pipe.Write("cd"));
  });
  // The buffer could hold both writes, so getting two bytes at a time shows that a read stops at
  // the end of a write.
  char buffer[16];
  EXPECT_EQ(std::string(buffer, *pipe.Read(buffer)), "ab");
  EXPECT_EQ(std::string(buffer, *pipe.Read(buffer)), "cd");
  writer.join();
}

// A write's mark comes with the read that takes its last byte only.
TEST(PipeTest, TheMarkComesWithTheLastByteOfItsWrite) {
  Pipe pipe;
  std::thread writer([&] {
    EXPECT_TRUE(pipe.Write("abc", 7));
    EXPECT_TRUE(pipe.Write("d"));
  });
  char buffer[2];
  // Starts at a value that no write uses, so the 0 expected after the first read proves that the
  // read stored it.
  uint64_t mark = 99;
  EXPECT_EQ(std::string(buffer, *pipe.Read(buffer, &mark)), "ab");
  EXPECT_EQ(mark, 0u);
  EXPECT_EQ(std::string(buffer, *pipe.Read(buffer, &mark)), "c");
  EXPECT_EQ(mark, 7u);
  EXPECT_EQ(std::string(buffer, *pipe.Read(buffer, &mark)), "d");
  EXPECT_EQ(mark, 0u);
  writer.join();
}

TEST(PipeTest, ClosingWakesBothSidesAndFailsLaterCalls) {
  Pipe pipe;
  std::thread writer([&] {
    auto written = pipe.Write("never read");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "write on closed pipe");
  });
  // Gives the writer time to block, so that the close has to wake it. Should the writer start
  // later, its write fails with the same message.
  std::this_thread::sleep_for(milliseconds(20));
  pipe.CloseRead();
  writer.join();

  Pipe other;
  std::thread reader([&] {
    char buffer[4];
    EXPECT_FALSE(other.Read(buffer));
  });
  std::this_thread::sleep_for(milliseconds(20));
  other.CloseRead();
  other.CloseWrite();
  reader.join();
  char buffer[4];
  EXPECT_FALSE(other.Read(buffer));
  EXPECT_FALSE(other.Write("x"));
}

}  // namespace
}  // namespace common
