// External program filters in both directions: data through plain copies
// and real compressors, children that fail, die or stop reading early, a
// command that cannot be started, and stowel --use-compress-program
// against GNU tar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera.h"

#include "archive_read_private.h"
#include "archive_write_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::decompress_with;
using test_support::have_program;
using test_support::mixed_sample;
using test_support::run_command;
using test_support::temp_dir;

// A shell script in `dir`, executable, for a child with a chosen end.
std::string script(const temp_dir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(
      test_support::write_file(path, "#!/bin/sh\n" + body + "\n", 0755));
  return path;
}

test_support::decompress_result read_through(const std::string& command,
                                             const std::string& stream,
                                             size_t chunk = 0) {
  return test_support::decompress_through(
      [&](archive* a) {
        EXPECT_EQ(archive_read_support_compression_program(a, command.c_str()),
                  STATUS_OK);
      },
      stream, chunk);
}

TEST(ProgramRead, ThroughChildren) {
  temp_dir dir;
  const std::string data = mixed_sample(3000000, 4);  // fills both pipes
  const std::string fail_late = script(dir, "fail-late", "cat; exit 1");
  const std::string killed =
      script(dir, "killed", "head -c 1000; kill -TERM $$");
  const std::string early = script(dir, "early", "head -c 100");
  struct child_case {
    const char* name;
    std::string command;
    int status;
    std::string message;
    std::string expected;  // a prefix of the data, or the data
  };
  const child_case cases[] = {
      {"a plain copy", "cat", STATUS_OK, "", data},
      {"exits 1 after all its output", fail_late, STATUS_FATAL,
       "Child process exited with status 1", data},
      {"killed by a signal", killed, STATUS_FATAL,
       "Child process exited with signal 15", data.substr(0, 1000)},
      // It stops reading after 100 bytes; the rest of the input goes
      // nowhere, and its end is not an error.
      {"stops reading early", early, STATUS_OK, "", data.substr(0, 100)},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const auto r = read_through(c.command, data, chunk);
      ASSERT_EQ(r.open_status, STATUS_OK) << r.message;
      EXPECT_EQ(r.compression, "Program: " + c.command + "/none");
      EXPECT_EQ(r.status, c.status) << r.message;
      if (!c.message.empty()) {
        EXPECT_EQ(r.message, c.message);
      }
      EXPECT_TRUE(r.data == c.expected)
          << r.data.size() << " bytes, expected " << c.expected.size();
    }
  }
}

TEST(ProgramRead, RealDecompressorAndSignatures) {
  if (!have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  temp_dir dir;
  const std::string gunzip = script(dir, "gunzip", "exec gzip -d");
  const std::string data = mixed_sample(500000, 5);
  test_support::command_options o;
  o.input = data;
  const std::string stream = run_command({"gzip", "-c"}, o).out;
  const auto r = read_through(gunzip, stream, 1000);
  EXPECT_EQ(r.status, STATUS_OK) << r.message;
  EXPECT_TRUE(r.data == data);

  // With a signature the program bids only on data that starts with it,
  // and after the built-in kinds it stays a candidate for inner layers.
  for (bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    archive* a = archive_read_new();
    ASSERT_EQ(archive_read_support_compression_program_signature(
                  a, gunzip.c_str(), matches ? "\x1f\x8b" : "XY", 2),
              STATUS_OK);
    test_support::memory_source source(stream);
    ASSERT_EQ(source.open(a), STATUS_OK);
    EXPECT_STREQ(archive_compression_name(a),
                 matches ? ("Program: " + gunzip).c_str() : "none");
    EXPECT_EQ(archive_compression(a), matches ? COMP_PROGRAM : COMP_NONE);
    archive_read_finish(a);
  }
}

TEST(ProgramRead, CommandThatCannotBeStarted) {
  // The text is one program name: "cat -u" is no program.
  for (const char* command : {"cat -u", "/nonexistent/program"}) {
    SCOPED_TRACE(command);
    const auto r = read_through(command, "data");
    EXPECT_EQ(r.open_status, STATUS_FATAL);
    EXPECT_EQ(r.message,
              std::string("Can't initialise filter: the program \"") + command +
                  "\" could not be started (No such file or "
                  "directory); it is run as one program name, "
                  "without a shell");
  }
}

struct program_write_result {
  int open_status = STATUS_OK;
  int write_status = STATUS_OK;
  int close_status = STATUS_OK;
  std::string compression;
  std::string message;
  test_support::capture_sink sink;
};

program_write_result write_through(const std::string& command,
                                   const std::string& data) {
  program_write_result out;
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_compression_program(a, command.c_str()),
            STATUS_OK);
  out.open_status = archive_write_open(
      a, &out.sink, nullptr, test_support::capture_sink::write_cb, nullptr);
  out.compression = archive_compression_name(a);
  if (out.open_status == STATUS_OK) {
    auto* w = static_cast<archive_write*>(a);
    for (size_t done = 0; done < data.size(); done += 10240) {
      out.write_status = __archive_write_output(
          w, data.data() + done, std::min<size_t>(10240, data.size() - done));
      if (out.write_status != STATUS_OK) break;
    }
  }
  out.close_status = archive_write_close(a);
  out.message = archive_error_string(a);
  archive_write_finish(a);
  return out;
}

TEST(ProgramWrite, ThroughChildren) {
  temp_dir dir;
  // Random data: gzip's output is as large as its input, so its output
  // pipe fills long before it has read everything.
  const std::string data = test_support::random_bytes(4000000, 6);
  if (have_program("gzip")) {
    const auto r = write_through("gzip", data);
    ASSERT_EQ(r.open_status, STATUS_OK) << r.message;
    EXPECT_EQ(r.close_status, STATUS_OK) << r.message;
    EXPECT_EQ(r.compression, "Program: gzip");
    test_support::command_options o;
    o.input = r.sink.data;
    const auto decoded = run_command({"gzip", "-dc"}, o);
    EXPECT_EQ(decoded.exit_status, 0);
    EXPECT_TRUE(decoded.out == data);
  }
  {
    const auto r = write_through("cat", "small");
    EXPECT_EQ(r.close_status, STATUS_OK) << r.message;
    // Neither blocked nor padded: the sink gets what the child wrote.
    EXPECT_EQ(r.sink.data, "small");
  }
  {
    const auto r =
        write_through(script(dir, "fails", "cat >/dev/null; exit 3"), data);
    EXPECT_EQ(r.write_status, STATUS_OK);
    EXPECT_EQ(r.close_status, STATUS_FATAL);
    EXPECT_EQ(r.message, "Filter exited with failure.");
  }
  {
    // A child that never reads: our writes meet a closed pipe, and this
    // process must survive the SIGPIPE that would bring.
    const auto r = write_through(script(dir, "deaf", "exit 0"), data);
    EXPECT_EQ(r.write_status, STATUS_FATAL);
    EXPECT_NE(r.message, "");
  }
  {
    const auto r = write_through("gzip -9", data);
    EXPECT_EQ(r.open_status, STATUS_FATAL);
    EXPECT_NE(r.message.find("the program \"gzip -9\" could not be started"),
              std::string::npos)
        << r.message;
  }
}

TEST(ProgramStowel, UseCompressProgramBothWays) {
  if (!have_program("tar") || !have_program("bzip2"))
    GTEST_SKIP() << "GNU tar or bzip2 not installed";
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("f.txt"), "contents\n"));
  const std::string stowel = test_support::stowel_path();
  const auto made =
      run_command({stowel, "-cf", dir.file("a.tbz"), "--use-compress-program",
                   "bzip2", "-C", dir.path(), "f.txt"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const auto listed = run_command({"tar", "-tjf", dir.file("a.tbz")});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out, "f.txt\n");

  const std::string bunzip2 = script(dir, "bunzip2", "exec bzip2 -d");
  const auto ours = run_command(
      {stowel, "-xOf", dir.file("a.tbz"), "--use-compress-program", bunzip2});
  EXPECT_EQ(ours.exit_status, 0) << ours.err;
  EXPECT_EQ(ours.out, "contents\n");

  const auto spaced =
      run_command({stowel, "-cf", dir.file("b.tbz"), "--use-compress-program",
                   "bzip2 -9", "-C", dir.path(), "f.txt"});
  EXPECT_EQ(spaced.exit_status, 1);
  EXPECT_NE(spaced.err.find("the program \"bzip2 -9\" could not be started"),
            std::string::npos)
      << spaced.err;
  const auto spaced_read = run_command(
      {stowel, "-tf", dir.file("a.tbz"), "--use-compress-program", "bzip2 -d"});
  EXPECT_EQ(spaced_read.exit_status, 1);
  EXPECT_NE(spaced_read.err.find("could not be started"), std::string::npos)
      << spaced_read.err;
}

}  // namespace
