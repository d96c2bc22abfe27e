/*
 * Registers pictures of the certificates window and of three protocol utility windows. The utility
 * windows are shown just as their constructors leave them. The certificates window is given a
 * store in the temporary folder, which is filled with sample files each time the builder runs.
 */
#include "tools/screens/main/MainCommandsScreens.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "tools/screens/Screens.h"
#include "ui/forms/common/ProtocolUtilsForms.h"
#include "ui/main/dialogs/CertificatesFormUnit.h"

namespace orvik {

namespace {
// A store of its own with a few files, so the picture shows rows and touches no real store.
TCertificateStore MainCommandsScreensStore() {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "orvik-certificates-screen";
    const std::filesystem::path trusted = root / "trusted", untrusted = root / "untrusted";
    // With an error code passed, create_directories reports a failure here and does not throw.
    // Folders that already exist are not an error, so the function can run again.
    std::error_code error;
    std::filesystem::create_directories(trusted, error);
    std::filesystem::create_directories(untrusted, error);
    // Two files go into the trusted folder and one into the untrusted one. They contain the word
    // "sample" and no certificate data, so only their names and places are meaningful.
    for (const std::filesystem::path& file :
         {trusted / "scada-client.der", trusted / "historian.pem", untrusted / "unknown-client.der"})
        std::ofstream(file, std::ios::binary) << "sample";
    return TCertificateStore(trusted.string(), untrusted.string());
}
}  // namespace

void RegisterMainCommandsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("certificates", [] {
            // The store is made inside the lambda, so registering the screen writes nothing to
            // disk; the files appear when the picture is built.
            return std::make_unique<TCeritificateForm>(nullptr, MainCommandsScreensStore());
        });
        RegisterScreen("owen-utils", [] { return std::make_unique<TOwenUtilsForm>(); });
        RegisterScreen("cryo-utils", [] { return std::make_unique<TCryoUtilsForm>(); });
        RegisterScreen("iec-utils", [] { return std::make_unique<TIEC61107UtilsForm>(); });
    });
}

}  // namespace orvik
