#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvik::test {

namespace {
std::string gRoot;
}

void InitTempRoot() {
    char pattern[] = "/tmp/orvik-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    gRoot = pattern;
    const std::string data = gRoot + "/data", cfg = gRoot + "/config", home = gRoot + "/home";
    mkdir(data.c_str(), 0700);
    mkdir(cfg.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    setenv("ALLUSERSPROFILE", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
}

void RemoveTempRoot() {
    if (gRoot.empty() || std::getenv("ORVIK_KEEP_TEST_DIR")) return;
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

const std::string& TempRoot() {
    return gRoot;
}

TSavedEnv::TSavedEnv(std::string name) : FName(std::move(name)) {
    if (const char* value = std::getenv(FName.c_str())) FValue = value;
}

TSavedEnv::TSavedEnv(std::string name, const std::optional<std::string>& value) : TSavedEnv(std::move(name)) {
    if (value)
        setenv(FName.c_str(), value->c_str(), 1);
    else
        unsetenv(FName.c_str());
}

void TSavedEnv::Restore() {
    if (FValue)
        setenv(FName.c_str(), FValue->c_str(), 1);
    else
        unsetenv(FName.c_str());
}

std::string MakeTempDir(const std::string& name) {
    const std::string path = gRoot + "/" + name;
    std::filesystem::create_directories(path);
    return path;
}

std::string BuildSharedDir(const std::string& name) {
    const std::string path = std::string(ORVIK_TEST_BUILD_DIR) + "/test-shared/" + name;
    std::filesystem::create_directories(path);
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name = ReadFile((task.path() / "comm").string());
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(std::move(name));  // a thread that ended meanwhile reads as empty
    }
    return names;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string RunCommand(const std::string& command, int* status) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace orvik::test
