/*
 * Checks the writers and readers of service files: command lines for desktop entries and systemd
 * units, percent encoding, key file groups, and atomic writing and removal. Command lines are
 * written by the code under test and read back by the parsers of the test support, and a table of
 * exact strings pins the written form as well. The file tests work in a temporary directory owned
 * by their fixture.
 */
#include "sysext/ServiceFileFormat.h"

#include "SysextTestSupport.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

namespace orvello::sysext {
namespace {

using testing::parseDesktopExec;
using testing::parseSystemdExec;
using testing::TemporaryDirectory;

struct PathCase {
    // Becomes part of the test name, so it may hold only letters and digits; the path itself could
    // not serve.
    const char* name;
    std::string path;
};

// Test names in CTest show the case, not its bytes.
void PrintTo(const PathCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ExecQuotingTest : public ::testing::TestWithParam<PathCase> {};

// Whatever the path holds, the program a session or systemd starts from the
// written line is that path, and the arguments arrive as they were given.
TEST_P(ExecQuotingTest, TheLineStartsExactlyThePathAndArguments)
{
    // The path stands first and last, so it is tried both as the program and as a plain argument.
    // The empty string must come back as an argument of its own and not vanish between its
    // neighbours.
    const std::vector<std::string> command{GetParam().path,
                                           "--identifier",
                                           "io.orvello.MiranoApp.Extension",
                                           "an argument with spaces",
                                           "",
                                           GetParam().path};

    const auto desktop = desktopEntryExecValue(command);
    ASSERT_TRUE(desktop);
    EXPECT_EQ(parseDesktopExec(*desktop), command) << *desktop;

    const auto systemd = systemdExecValue(command);
    ASSERT_TRUE(systemd);
    EXPECT_EQ(parseSystemdExec(*systemd), command) << *systemd;
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardPaths, ExecQuotingTest,
    ::testing::Values(PathCase{"Plain", "/usr/libexec/orvello/orvello-camera-extension"},
                      PathCase{"Spaces", "/home/ana/My Builds/Orvello 2/orvello-camera-extension"},
                      PathCase{"Quotes", "/tmp/it's \"quoted\"/ext"},
                      PathCase{"Backslashes", "/tmp/back\\slash\\\\double/ext"},
                      PathCase{"Percent", "/tmp/100%/%u %f %%/ext"},
                      PathCase{"Dollar", "/tmp/$HOME/${USER}/$$/ext"},
                      PathCase{"ShellCharacters", "/tmp/a;b|c&d>e<f*g?h#i(j)k~l`m`/ext"},
                      PathCase{"Everything", "/tmp/ %$\\\"'`;/ext"},
                      PathCase{"Unicode", "/home/jürgen/Kamera – 1/ext"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Shares its suite name with the parameterized test without a clash, because that one is
// registered under the AwkwardPaths prefix.
TEST(ExecQuotingTest, WritesTheFormsTheFormatsPrescribe)
{
    struct Case {
        std::string path;
        std::string desktop;
        std::string systemd;
    };
    // A desktop entry value is escaped twice, once for the quoted argument and once for the key
    // file string: one backslash becomes two, then four, and $ becomes \$ and then \\$. systemd
    // undoes only one layer, so a backslash is doubled once, and $ is doubled to keep it from
    // starting a variable.
    const Case cases[] = {
        {"/a b/c", R"("/a b/c")", R"("/a b/c")"},
        // A literal backslash inside a quoted Exec argument takes four.
        {"/x\\y", R"("/x\\\\y")", R"("/x\\y")"},
        {"/p%", R"("/p%%")", R"("/p%%")"},
        {"/d$", R"("/d\\$")", R"("/d$$")"},
        {"/q\"", R"("/q\\"")", R"("/q\"")"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(desktopEntryExecValue({each.path}), each.desktop) << each.path;
        EXPECT_EQ(systemdExecValue({each.path}), each.systemd) << each.path;
    }
    // Arguments without reserved characters stay bare in a desktop entry.
    EXPECT_EQ(desktopEntryExecValue({"/bin/x", "--flag", "50%"}), R"("/bin/x" --flag 50%%)");
}

TEST(ExecQuotingTest, RefusesWhatCannotBeWrittenSafely)
{
    // The cases are a missing program, an empty program, control characters and broken UTF-8; the
    // bytes c0 af are an overlong form of the slash. An empty string is refused only as the
    // program, since the round trip above accepts it as an argument.
    const std::vector<std::vector<std::string>> unwritable{
        {},
        {""},
        {"/tmp/new\nline/ext"},
        {"/tmp/tab\there"},
        {"/tmp/bell\x07"},
        {"/tmp/invalid-\xff-utf8"},
        {"/tmp/overlong-\xc0\xaf"},
        {"/bin/ok", "argument\rwith carriage return"},
    };
    for (const auto& command : unwritable) {
        // front() on an empty vector is undefined, so the empty command prints as an empty string.
        EXPECT_FALSE(desktopEntryExecValue(command)) << (command.empty() ? "" : command.front());
        EXPECT_FALSE(systemdExecValue(command)) << (command.empty() ? "" : command.front());
    }
    // The Exec program may not contain '='; ExecStart wants an absolute path.
    EXPECT_FALSE(desktopEntryExecValue({"/opt/a=b/ext"}));
    // Each restriction belongs to one format only, so the other writer has to accept the same
    // path.
    EXPECT_TRUE(systemdExecValue({"/opt/a=b/ext"}));
    EXPECT_FALSE(systemdExecValue({"relative/ext"}));
    EXPECT_TRUE(desktopEntryExecValue({"relative/ext"}));
}

TEST(PercentEncodingTest, RoundTripsAnyBytesAndRejectsBrokenEscapes)
{
    // The explicit length and the appended character put zero bytes inside the text, where a
    // conversion from a plain C string would cut it off.
    const std::string text =
        std::string("/a b/%/\xff/\\/\"/=/x", 17) + std::string(1, '\0') + "/end";
    const std::string encoded = percentEncoded(text);
    for (char c : encoded) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-~%", c))
            << encoded;
    }
    EXPECT_EQ(percentDecoded(encoded), text);
    EXPECT_EQ(percentEncoded("/usr/libexec/orvello-camera-extension"),
              "/usr/libexec/orvello-camera-extension");
    // An escape needs two hexadecimal digits: here none follow, then one, then two characters that
    // are not digits.
    EXPECT_FALSE(percentDecoded("%"));
    EXPECT_FALSE(percentDecoded("%4"));
    EXPECT_FALSE(percentDecoded("%zz"));
}

class KeyFileTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the file is complete on
    // return. Each call overwrites the same file.
    std::filesystem::path write(const std::string& text)
    {
        const auto path = directory.path() / "file.desktop";
        std::ofstream(path) << text;
        return path;
    }
    TemporaryDirectory directory;
};

TEST_F(KeyFileTest, ReadsOneGroupSkippingCommentsAndOtherGroups)
{
    const auto path = write("# comment\n"
                            "[Other]\nName=wrong\n"
                            "[Desktop Entry]\r\n"
                            "Name = Orvello\n"
                            "; another comment\n"
                            "Exec=\"/a b\" x=y\n"
                            "Name=second\n"
                            "garbage line\n"
                            "[Later]\nExec=wrong\n");
    const auto keys = readKeyFileGroup(path, "Desktop Entry");
    ASSERT_TRUE(keys);
    // Only Name and Exec remain. The first Name wins over the second, Exec is split at its first
    // equals sign only, and the line without one is skipped.
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_EQ(keys->at("Name"), "Orvello");
    EXPECT_EQ(keys->at("Exec"), "\"/a b\" x=y");
    // A readable file without the group gives an empty map, while an absent or oversized file
    // gives no value at all. Callers can tell the two apart.
    EXPECT_TRUE(readKeyFileGroup(path, "Missing")->empty());
    EXPECT_FALSE(readKeyFileGroup(directory.path() / "absent", "Desktop Entry"));
    EXPECT_FALSE(readKeyFileGroup(write(std::string(70 * 1024, 'x')), "Desktop Entry"));
}

TEST_F(KeyFileTest, WritesAtomicallyWithAReadableModeAndSaysWhyItCannot)
{
    const auto path = directory.path() / "deep" / "er" / "unit.service";
    // The umask belongs to the whole process, so it is put back before the assertion, which could
    // leave the test early.
    const mode_t previous = ::umask(077);
    std::string error;
    const bool isWritten = writeFileAtomically(path, "first", &error);
    ::umask(previous);
    ASSERT_TRUE(isWritten) << error;
    ASSERT_TRUE(writeFileAtomically(path, "second", &error)) << error;
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "second");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

    // A file where the folder should be.
    std::ofstream(directory.path() / "blocker") << "x";
    // A regular file in the place of a parent folder makes the write fail, and the message has to
    // name the path concerned.
    EXPECT_FALSE(writeFileAtomically(directory.path() / "blocker" / "unit.service", "x", &error));
    EXPECT_NE(error.find("blocker"), std::string::npos) << error;

    EXPECT_TRUE(removeFileIfPresent(path, &error));
    // The file is already gone, and that counts as success.
    EXPECT_TRUE(removeFileIfPresent(path, &error));
    // A folder with something in it cannot be removed as a file, which gives a failure other than
    // absence.
    std::filesystem::create_directories(directory.path() / "full" / "x");
    EXPECT_FALSE(removeFileIfPresent(directory.path() / "full", &error));
    EXPECT_NE(error.find("full"), std::string::npos) << error;
}

} // namespace
} // namespace orvello::sysext
