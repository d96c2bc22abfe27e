#pragma once
#include <string>

namespace orvik::test {

// The temporary root of this test process (holds the data and XDG folders).
const std::string& TempRoot();
// A fresh folder under the temporary root.
std::string MakeTempDir(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Runs a shell command line (tests only, fixed texts) and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace orvik::test
