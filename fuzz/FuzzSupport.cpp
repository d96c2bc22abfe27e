/*
 * Builds a private folder tree under /tmp on the first FuzzRoot call and points the environment at
 * it, so that call has to come before the code under test looks up its folders. Later calls return
 * the same string.
 */
#include "fuzz/FuzzSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/OSUnit.h"

namespace orvik::fuzz {

namespace {
std::string MakeRoot() {
    char pattern[] = "/tmp/orvik-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    const std::string root = pattern;
    const std::string data = root + "/data", cfg = root + "/config", home = root + "/home";
    mkdir(data.c_str(), 0700);
    mkdir(cfg.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    setenv("ALLUSERSPROFILE", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    // Comes after the three setenv calls, so that paths looked up from here on follow the new
    // variables.
    ResetPathCache();
    std::atexit([] {
        // The error code form keeps a failed removal from throwing out of the exit handler, which
        // would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(FuzzRoot(), ec);
    });
    return root;
}
}  // namespace

const std::string& FuzzRoot() {
    // Never destroyed: the removal at exit still reads it.
    static const std::string* root = new std::string(MakeRoot());
    return *root;
}

void WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace orvik::fuzz
