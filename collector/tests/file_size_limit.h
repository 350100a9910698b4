// Runs a piece of a test in a child process whose files may not grow past a limit:
// the limit stands in for a full disk, and since it is process-wide, the test's own
// process must not meet it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <doctest/doctest.h>

// The body's text comes back to the caller; a body that returns nothing fails the test.
inline std::string RunWithFileSizeLimit(std::size_t bytes,
                                        const std::function<std::optional<std::string>()>& body) {
  int pipe_ends[2];
  REQUIRE(pipe(pipe_ends) == 0);
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    close(pipe_ends[0]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::optional<std::string> text = body();
    if (!text) _exit(3);
    if (write(pipe_ends[1], text->data(), text->size()) != static_cast<ssize_t>(text->size())) _exit(4);
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int child_status = 0;
  REQUIRE(waitpid(child, &child_status, 0) == child);
  REQUIRE(WIFEXITED(child_status));
  REQUIRE(WEXITSTATUS(child_status) == 0);
  return text;
}
