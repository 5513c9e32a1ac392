#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace yarvo::test {

// A fresh folder removed with everything in it at the end of the test.
struct tmpDir {
  std::string path;
  tmpDir() {
    std::string t = (std::filesystem::temp_directory_path() / "yarvo-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline unsigned modeOf(const std::string& file) {
  struct stat st{};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace yarvo::test
