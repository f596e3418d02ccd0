// Debian's git as the reference for the tests of lib/git: a throw-away
// repository in a temporary folder and a way to run git in it with fixed
// identities and dates, its standard input given and its output returned.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace gittest {

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A temporary bare-or-not repository, removed with its folder at the end.
class GitRepo {
 public:
  explicit GitRepo(bool init = true) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-git-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    if (init) run("init -q -b main .");
  }
  ~GitRepo() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Runs `git ARGS` (a shell fragment) in the repository with `input` on
  // its standard input; returns its standard output. A non-zero exit is a
  // test failure (and `ok` false) unless `mayFail`.
  std::string run(const std::string& args, std::string_view input = {}, bool mayFail = false, bool* ok = nullptr) {
    const auto in = dir_ / ".cli-in";
    const auto out = dir_ / ".cli-out";
    const auto err = dir_ / ".cli-err";
    writeFile(in, input);
    const std::string cmd =
        "cd " + shellQuote(dir_.string()) +
        " && env -u GIT_DIR -u GIT_WORK_TREE HOME=" + shellQuote(dir_.string()) +
        " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com"
        " GIT_COMMITTER_NAME='C O Mitter' GIT_COMMITTER_EMAIL=committer@example.com"
        " GIT_AUTHOR_DATE='1700000000 +0100' GIT_COMMITTER_DATE='1700000100 -0530'"
        " git -c core.autocrlf=false -c gc.auto=0 " +
        args + " <" + shellQuote(in.string()) + " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string());
    const int status = std::system(cmd.c_str());
    const bool good = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) *ok = good;
    if (!good && !mayFail) ADD_FAILURE() << "git " << args << " failed: " << readFile(err);
    std::string result = readFile(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
  }

  // The output without its final newline.
  std::string line(const std::string& args, std::string_view input = {}) {
    std::string s = run(args, input);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  void write(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories((dir_ / path).parent_path());
    writeFile(dir_ / path, bytes);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace gittest
