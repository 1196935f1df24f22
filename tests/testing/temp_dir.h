#pragma once
// Scratch directories for tests: a fresh directory under the system's temporary directory, removed when done.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sv::testing {

// A fresh directory, removed when the object goes.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes content to name inside the directory and returns its path.
    std::string Put(const std::string& name, const std::string& content) const {
        const std::string p = File(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

// A test fixture with a scratch directory of its own: dir_ is made before SetUp and removed after TearDown.
class ScratchDirTest : public ::testing::Test {
protected:
    TempDir scratch_;
    const std::string dir_ = scratch_.Path().string();
};

}  // namespace sv::testing
