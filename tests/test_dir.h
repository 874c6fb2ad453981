// A temporary directory owned by one test and removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velkor {

struct TestDir {
    std::string path;
    TestDir() {
        char tmpl[] = "/tmp/velkor-test-XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
};

}  // namespace velkor
