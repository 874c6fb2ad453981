// Small helpers of the network tests: files and fake programs in a test's directory, and the
// search path pointed at them for the length of a test.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "no_system_bus.h"

namespace velkor {

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An executable shell script at `path`.
inline void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// PATH set to `dir` until the end of the scope.
struct searchPath {
    std::string old;
    explicit searchPath(const std::string& dir) {
        old = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", dir.c_str(), 1);
    }
    ~searchPath() { setenv("PATH", old.c_str(), 1); }
};

// Polls `done` every 20 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace velkor
