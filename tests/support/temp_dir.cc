/*
 * Creates a uniquely named folder under the system temp directory and deletes it with everything
 * inside on destruction; Write creates or truncates files in that folder.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tp::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tallyport-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

}  // namespace tp::testing
