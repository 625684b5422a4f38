// A directory of its own under the system's temporary directory, removed with its contents when
// the object goes.
#pragma once

#include <string>

namespace test_support {

class TempDir {
  public:
    // `prefix` names the directory, so that a stray one shows which rig left it.
    explicit TempDir(const std::string& prefix = "ostrel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace test_support
