#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// The temporary folder of the running test (holds its data, XDG and home folders); each test, and each
// round of one under --gtest_repeat, gets a new one (the shared test main asks for it).
const std::string& TempRoot();
// Makes the next test's folders and points the data, XDG and home variables at them.
void FreshTestFolders();
// A fresh folder under the temporary root.
std::string MakeTempDir(const std::string& name);
// A folder of the build tree that outlives the test processes, for what is made once per test build
// and shared by them (the OPC UA test client's certificates).
std::string BuildSharedDir(const std::string& name);
// A path in the build tree or the source tree of the running program, found at run time (the build
// passes test programs only paths relative to them): no compiled text carries the clone's folder, so
// a second clone of the same commit hits the compiler cache.
std::string BuildTreeFile(const std::string& relative);
std::string SourceTreeFile(const std::string& relative);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// The names of this process's threads as the system gives them (/proc/self/task/*/comm), the
// ones crash reports show; a thread nobody named carries the name of the thread that made it.
std::vector<std::string> ThreadNames();
// Runs a shell command line (tests only, fixed texts) and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);

// An environment variable put back as it was (set or unset) at Restore or at the end of the scope,
// so tests that change it leave the process as they found it.
class TSavedEnv {
public:
    explicit TSavedEnv(std::string name);
    // Saves it, then sets it to the value (unsets it without one).
    TSavedEnv(std::string name, const std::optional<std::string>& value);
    ~TSavedEnv() { Restore(); }
    TSavedEnv(const TSavedEnv&) = delete;
    TSavedEnv& operator=(const TSavedEnv&) = delete;
    void Restore();

private:
    std::string FName;
    std::optional<std::string> FValue;
};

}  // namespace orvik::test
