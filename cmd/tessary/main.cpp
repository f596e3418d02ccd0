// The Tessary server: reads its command line, then runs start-up and serves.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "tessary/server.h"

namespace {

void printUsage(const char* program) {
  std::string text = std::string("Usage of ") + program + ":\n  -env string\n    \tEnv file path (default \".env\")\n";
  std::fputs(text.c_str(), stderr);
}

[[noreturn]] void usageError(const char* program, const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  printUsage(program);
  std::exit(2);
}

// Parses "-env PATH", "--env PATH", "-env=PATH" and "--env=PATH"; parsing
// stops at the first argument that is not an option (or after "--").
std::string parseEnvFlag(int argc, char** argv) {
  std::string envPath = ".env";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') usageError(argv[0], "bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      printUsage(argv[0]);
      std::exit(0);
    }
    if (name != "env") usageError(argv[0], "flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= argc) usageError(argv[0], "flag needs an argument: -env");
      value = argv[++i];
    }
    envPath = std::string(value);
  }
  return envPath;
}

// Keeps the heap from holding memory the server no longer uses. The server
// runs a thread per connection, and glibc gives threads arenas of their own
// (up to eight per core) whose freed memory mostly stays resident.
// Measured with soak_bench (32 readers and an upload a second, 40 s runs,
// three alternating rounds): four arenas held the server at 40 MiB
// against 49 MiB, at the same request rate within the machine's noise;
// freed memory goes back to the system every 10 s. In the five-minute soak
// the server stayed at 40 to 42 MiB and fell to 33 MiB a minute after the
// load (before: 48 to 52.5 MiB, and 50 MiB idle). A fixed mapping threshold of 256 KiB
// saved 6 MiB more but cost a quarter of the request rate (page faults),
// so large buffers keep glibc's own threshold.
//
// The arena count is TESSARY_MALLOC_ARENAS (read from the environment at
// start, before any thread; MALLOC_ARENA_MAX in the environment wins over
// it), by default one per core, at least 4 and at most 64.
size_t arenaCount() {
  if (const char* v = std::getenv("TESSARY_MALLOC_ARENAS"); v && *v) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 1024) return static_cast<size_t>(n);
    std::fputs("TESSARY_MALLOC_ARENAS: not a count from 1 to 1024; using the default\n", stderr);
  }
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores, 4, 64);
}

void boundHeap() {
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, static_cast<int>(arenaCount()));
  try {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        malloc_trim(0);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Then freed memory stays with the arenas.
  }
}

}  // namespace

int main(int argc, char** argv) {
  boundHeap();
  // A peer or a log reader that went away makes a write fail with EPIPE
  // instead of ending the process (`tessary | head`, a restarted log
  // collector, a client that closed its socket).
  std::signal(SIGPIPE, SIG_IGN);
  TLOG("Starting Tessary server");
  std::string envPath = parseEnvFlag(argc, argv);
  TLOG("Env file path: " + envPath);
  tessary::StartServer(envPath);
  return 0;
}
