// stowel -c's read-ahead pool on its own: what a job finds for each kind of
// object, the limits it keeps, and jobs taken back by the writer.
#include "read_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::temp_dir;

constexpr std::size_t budget = 1 << 20;
constexpr std::size_t file_limit = 4096;

std::unique_ptr<read_ahead_job> status_job(std::shared_ptr<walk_dir> dir,
                                           const std::string& name) {
  auto job = std::make_unique<read_ahead_job>();
  job->source = {std::move(dir), name};
  job->status_first = true;
  return job;
}

class ReadAheadPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::write_file(dir_.file("small"), "abc"));
    ASSERT_TRUE(test_support::write_file(dir_.file("big"),
                                         std::string(file_limit + 1, 'b')));
    ASSERT_TRUE(test_support::write_file(dir_.file("linked"), "l"));
    ASSERT_EQ(link(dir_.file("linked").c_str(), dir_.file("link2").c_str()), 0);
    ASSERT_TRUE(test_support::write_file(dir_.file("empty"), ""));
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("small", dir_.file("sym").c_str()), 0);
    // Names are looked up relative to the directory held, not the current
    // one.
    const test_support::in_directory inside(dir_.path());
    walk_ = walk_dir::open_current();
    ASSERT_NE(walk_, nullptr);
  }

  // Runs the jobs through a pool of `threads` workers and waits for all.
  void run(std::vector<read_ahead_job*> jobs, int threads = 3,
           std::size_t pool_budget = budget) {
    auto pool = read_ahead_pool::start(threads, pool_budget, file_limit);
    ASSERT_NE(pool, nullptr);
    for (read_ahead_job* job : jobs) pool->submit(job);
    for (read_ahead_job* job : jobs) {
      pool->wait(*job);
      EXPECT_TRUE(read_ahead_pool::is_done(*job));
    }
  }

  temp_dir dir_;
  std::shared_ptr<walk_dir> walk_;
};

TEST_F(ReadAheadPool, StatusFirstJobsReadOnlySmallRegularFilesOfOneLink) {
  struct expectation {
    const char* name;
    int status_error;
    bool read;  // data read ahead; else left to the writer
    mode_t type;
  };
  const expectation cases[] = {
      {"small", 0, true, S_IFREG},   {"big", 0, false, S_IFREG},
      {"linked", 0, false, S_IFREG}, {"empty", 0, false, S_IFREG},
      {"fifo", 0, false, S_IFIFO},   {"sym", 0, false, S_IFLNK},
      {"gone", ENOENT, false, 0},
  };
  std::vector<std::unique_ptr<read_ahead_job>> jobs;
  std::vector<read_ahead_job*> raw;
  for (const expectation& c : cases) {
    jobs.push_back(status_job(walk_, c.name));
    raw.push_back(jobs.back().get());
  }
  run(raw);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const expectation& c = cases[i];
    const read_ahead_job& job = *jobs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(job.status_error, c.status_error);
    if (c.status_error == 0) {
      EXPECT_EQ(job.status.st_mode & S_IFMT, c.type);
    }
    EXPECT_EQ(job.open_error, 0);
    EXPECT_FALSE(job.replaced);
    if (c.read) {
      ASSERT_NE(job.data, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(job.data.get()),
                            job.length),
                "abc");
      EXPECT_EQ(job.size, 3);
      EXPECT_EQ(job.read_error, 0);
    } else {
      EXPECT_EQ(job.data, nullptr);
      EXPECT_EQ(job.left_to_writer, c.status_error == 0);
    }
  }
}

// A job given the walk's identity of a file notices another object in its
// place, opens a FIFO without waiting for a writer, reads no more than its
// limit (one byte past the size shows a file that grew) and stays within
// the budget.
TEST_F(ReadAheadPool, IdentityLimitAndBudget) {
  struct stat small;
  ASSERT_EQ(stat(dir_.file("small").c_str(), &small), 0);
  const auto job_for = [&](const char* name, std::uint64_t ino,
                           std::size_t limit) {
    auto job = std::make_unique<read_ahead_job>();
    job->source = {walk_, name};
    job->dev = small.st_dev;
    job->ino = ino;
    job->limit = limit;
    return job;
  };
  auto same = job_for("small", small.st_ino, 4);
  auto other = job_for("big", small.st_ino, 4);
  auto fifo = job_for("fifo", 0, 4);
  auto grew = job_for("big", 0, 10);
  auto missing = job_for("gone", 0, 4);
  run({same.get(), other.get(), fifo.get(), grew.get(), missing.get()});
  EXPECT_EQ(same->length, 3u);
  EXPECT_FALSE(same->replaced);
  EXPECT_TRUE(other->replaced);
  EXPECT_EQ(other->data, nullptr);
  EXPECT_TRUE(fifo->replaced);
  EXPECT_EQ(grew->length, 10u);
  EXPECT_EQ(grew->size, static_cast<std::int64_t>(file_limit + 1));
  EXPECT_EQ(missing->open_error, ENOENT);

  // Two files of 3000 bytes (limit 3001) and a budget of 4000: one is read,
  // the other left to the writer; released, the budget serves again.
  ASSERT_TRUE(
      test_support::write_file(dir_.file("m1"), std::string(3000, 'x')));
  ASSERT_TRUE(
      test_support::write_file(dir_.file("m2"), std::string(3000, 'y')));
  auto pool = read_ahead_pool::start(1, 4000, file_limit);
  ASSERT_NE(pool, nullptr);
  auto first = status_job(walk_, "m1");
  auto second = status_job(walk_, "m2");
  pool->submit(first.get());
  pool->submit(second.get());
  pool->wait(*first);
  pool->wait(*second);
  EXPECT_NE(first->data, nullptr);
  EXPECT_TRUE(second->left_to_writer);
  pool->release(*first);
  EXPECT_EQ(first->data, nullptr);
  auto third = status_job(walk_, "m2");
  pool->submit(third.get());
  pool->wait(*third);
  EXPECT_NE(third->data, nullptr);
  pool->release(*third);
}

// Many jobs, waited for in order while workers run: each is done when wait
// returns, whether a worker or the waiting thread read it.
TEST_F(ReadAheadPool, EveryJobIsDoneOnceWaitedFor) {
  std::vector<std::unique_ptr<read_ahead_job>> jobs;
  std::vector<read_ahead_job*> raw;
  for (int i = 0; i < 500; ++i) {
    jobs.push_back(status_job(walk_, i % 2 == 0 ? "small" : "big"));
    raw.push_back(jobs.back().get());
  }
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    for (auto& job : jobs) job = status_job(walk_, job->source.name);
    for (size_t i = 0; i < jobs.size(); ++i) raw[i] = jobs[i].get();
    run(raw, threads);
    for (size_t i = 0; i < jobs.size(); i += 2)
      ASSERT_EQ(jobs[i]->length, 3u) << i;
  }
}

}  // namespace
