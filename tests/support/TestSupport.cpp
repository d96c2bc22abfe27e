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

#include "foundation/OSUnit.h"

namespace orvik::test {

namespace {
// The process's temporary folder, and the current test's (the process's own before the first test).
std::string gProcessRoot;
std::string gRoot;
int gTests = 0;
}  // namespace

void InitTempRoot() {
    char pattern[] = "/tmp/orvik-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    gRoot = pattern;
    gProcessRoot = gRoot;
    // Passable, not readable: a test that opens its own folder to another user (0711) is reached
    // through this one; each test's folder stays its own (0700).
    chmod(gProcessRoot.c_str(), 0711);
    FreshTestFolders();
}

void FreshTestFolders() {
    // Before the first test (a suite's set-up) the process's own folder; then one for each test.
    if (gTests++ > 0) {
        gRoot = gProcessRoot + "/test-" + std::to_string(gTests - 1);
        mkdir(gRoot.c_str(), 0700);
    }
    const std::string data = gRoot + "/data", cfg = gRoot + "/config", home = gRoot + "/home";
    mkdir(data.c_str(), 0700);
    mkdir(cfg.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    setenv("ALLUSERSPROFILE", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    // The program's folders follow: an earlier test's data folder (its logs) is no later test's.
    ResetPathCache();
}

void RemoveTempRoot() {
    if (gProcessRoot.empty() || std::getenv("ORVIK_KEEP_TEST_DIR")) return;
    std::error_code ec;
    std::filesystem::remove_all(gProcessRoot, ec);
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

namespace {
// The build tree the running program belongs to: the nearest folder above it that holds CMake's
// cache. Found at run time, so that no compiled text carries the clone's folder (a second clone then
// hits the compiler cache) and every program that links this file (tests, benchmarks) finds it.
std::string TestSupportBuildDir() {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    for (std::filesystem::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir.string();
        if (dir == dir.root_path()) break;
    }
    throw std::runtime_error("no build tree (CMakeCache.txt) above " + program.string());
}
}  // namespace

std::string BuildSharedDir(const std::string& name) {
    const std::string path = BuildTreeFile("test-shared/" + name);
    std::filesystem::create_directories(path);
    return path;
}

std::string BuildTreeFile(const std::string& relative) {
    static const std::string build = TestSupportBuildDir();
    return build + "/" + relative;
}

std::string SourceTreeFile(const std::string& relative) {
    // The source folder the build tree was configured from, as CMake's cache records it.
    static const std::string source = [] {
        const std::string cache = BuildTreeFile("CMakeCache.txt");
        std::istringstream lines(ReadFile(cache));
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        throw std::runtime_error("no source folder in " + cache);
    }();
    return source + "/" + relative;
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
