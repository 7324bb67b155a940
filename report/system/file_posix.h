/// The POSIX side of the file face (file_system.h), shared by its two parts: a file open as a
/// descriptor (file_posix.cpp), and the system's watch of such files (watch_linux.cpp where the
/// system has one the follower can use, watch_other.cpp elsewhere).
#pragma once

#include <memory>

#include "io_base.h"
#include "file_system.h"

namespace udprtt::report {

class PosixFile final : public File {
 public:
  /// `owned`: closed with the file; standard input is not.
  PosixFile(int fd, bool owned) : fd_(fd), owned_(owned ? fd : -1) {}

  int descriptor() const { return fd_; }

  std::optional<FileIdentity> identity() const override;
  std::optional<std::uint64_t> size() const override;
  Expected<std::size_t> read(char* buffer, std::size_t size) override;
  Expected<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) override;
  Expected<void> rewind() override;

 private:
  int fd_;
  io::Descriptor owned_;
};

/// A watch of PosixFiles; one that tells nothing where the system cannot.
std::unique_ptr<Watch> system_watch();

}  // namespace udprtt::report
