// What File does the same way on every system; the rest is in fileio_<system>.cc.
#include <utility>

#include "lib/fileio/fileio.h"

namespace tp::fileio {

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

File::~File() { (void)Close(); }

}  // namespace tp::fileio
