/*
 * Checks the login item by its effect on disk: a LoginItemService registers, reports and
 * unregisters an autostart entry in a temporary config home. The entry is read back through
 * AutostartEntry, and its Exec value through the separate parser, so writer and reader do not
 * vouch for each other. Further tests cover an entry that belongs to another program path, a
 * missing program, file system failures and identifiers that must be refused.
 */
#include "sysext/LoginItemService.h"

#include "SysextTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace orvello::sysext {
namespace {

using Status = LoginItemService::Status;
using testing::TemporaryDirectory;

// An installation whose path needs quoting, and a config home of its own.
class LoginItemServiceTest : public ::testing::Test {
protected:
    // The member initializers have run by now, so the executable's path is already set.
    LoginItemServiceTest() { testing::copyStandIn(executable); }

    // An entry that cannot be read gives an empty map. at() then throws, which fails the test
    // without touching an empty optional.
    std::map<std::string, std::string, std::less<>> entryKeys() const
    {
        return AutostartEntry(configHome, "io.orvello.MiranoApp")
            .read()
            .value_or(std::map<std::string, std::string, std::less<>>{});
    }

    // The members below build on one another in this order, and the directory, declared first, is
    // destroyed last.
    TemporaryDirectory directory;
    // The spaces, the dollar sign and the percent sign each need treatment of their own in an Exec
    // value.
    std::filesystem::path executable = directory.path() / "Orvello $HOME 100%" / "bin" / "orvello";
    std::filesystem::path configHome = directory.path() / "config";
    LoginItemService service{"io.orvello.MiranoApp", executable, configHome};
};

TEST_F(LoginItemServiceTest, RegistersStartsThisInstallationAndUnregisters)
{
    EXPECT_EQ(service.status(), Status::notRegistered);
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), Status::enabled);
    EXPECT_EQ(service.entryPath(), configHome / "autostart" / "io.orvello.MiranoApp.desktop");

    const auto keys = entryKeys();
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), "Orvello");
    // The whole path must come back as one word, with "$HOME" and "100%" as literal text.
    EXPECT_EQ(testing::parseDesktopExec(keys.at("Exec")),
              std::vector<std::string>{executable.string()});
    // Desktops skip the entry once the program is removed.
    EXPECT_EQ(keys.at("TryExec"), executable.string());

    // Registering twice is harmless; unregistering twice too.
    ASSERT_TRUE(service.registerService(&error)) << error;
    ASSERT_TRUE(service.unregisterService(&error)) << error;
    EXPECT_EQ(service.status(), Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(service.entryPath()));
    EXPECT_TRUE(service.unregisterService(&error)) << error;
}

TEST_F(LoginItemServiceTest, AnEntrySwitchedOffOrForAnotherInstallationIsNotThisItem)
{
    std::string error;
    // Same identifier and config home, so both services share one entry file and differ only in
    // the program they expect in it.
    LoginItemService other("io.orvello.MiranoApp", directory.path() / "other" / "orvello",
                           configHome);
    testing::copyStandIn(directory.path() / "other" / "orvello");
    ASSERT_TRUE(other.registerService(&error)) << error;
    EXPECT_EQ(other.status(), Status::enabled);
    EXPECT_EQ(service.status(), Status::notRegistered);

    // Registering takes the entry over for this installation.
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), Status::enabled);

    // The desktop's own switch (Hidden=true) turns it off.
    {
        // The inner block closes the stream, so the added line is on disk before status() reads
        // the file.
        std::ofstream entry(service.entryPath(), std::ios::app);
        entry << "Hidden=true\n";
    }
    EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST_F(LoginItemServiceTest, AMissingProgramIsNotFoundAndCannotBeRegistered)
{
    LoginItemService missing("io.orvello.MiranoApp", directory.path() / "nowhere" / "orvello",
                             configHome);
    EXPECT_EQ(missing.status(), Status::notFound);
    std::string error;
    EXPECT_FALSE(missing.registerService(&error));
    // The message must name the path that is missing, so the user can tell which program was
    // meant.
    EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(missing.entryPath()));
}

TEST_F(LoginItemServiceTest, FailuresComeBackAsMessagesForTheUser)
{
    // The config home is a file, so its autostart folder cannot exist.
    const auto blocked = directory.path() / "blocked";
    // The temporary stream is closed at the end of the statement, which leaves an ordinary file
    // where a folder is needed.
    std::ofstream(blocked) << "not a folder";
    LoginItemService unwritable("io.orvello.MiranoApp", executable, blocked);
    std::string error;
    EXPECT_FALSE(unwritable.registerService(&error));
    EXPECT_NE(error.find("Orvello cannot be added to the login items"), std::string::npos) << error;
    EXPECT_EQ(unwritable.status(), Status::notRegistered);

    // Something that cannot be removed where the entry should be.
    std::filesystem::create_directories(service.entryPath() / "inside");
    // Drops the message from the failed registration, so the check below can only match a new one.
    // The entry path is now a folder with something in it, which a plain remove refuses.
    error.clear();
    EXPECT_FALSE(service.unregisterService(&error));
    EXPECT_NE(error.find("Orvello cannot be removed from the login items"), std::string::npos)
        << error;
}

TEST(AutostartEntryTest, RefusesIdentifiersThatAreNotFileNames)
{
    // Empty, hidden, with a separator, climbing out of the folder, with a space, and with a line
    // break.
    for (const char* identifier : {"", ".hidden", "a/b", "../escape", "with space", "x\n"}) {
        AutostartEntry entry("/tmp", identifier);
        EXPECT_FALSE(entry.isValid()) << identifier;
        std::string error;
        // Writing and reading must refuse by themselves, even when a caller has not asked
        // isValid() first.
        EXPECT_FALSE(entry.write({"Name", "", {"/bin/true"}, true, {}}, &error)) << identifier;
        EXPECT_FALSE(entry.read());
    }
    // The config home has to be absolute, however good the identifier is.
    EXPECT_FALSE(AutostartEntry("relative/config", "io.orvello.MiranoApp").isValid());
    EXPECT_TRUE(AutostartEntry("/tmp", "io.orvello.MiranoApp.Extension").isValid());
}

} // namespace
} // namespace orvello::sysext
