// The configuration file and the start options read from it and from the
// command line: the lines' form, where the file is looked for, the file's
// options before the command line's, a wrong line told by file and line
// with status 2, and the rules read again for a reload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/ConfigFile.h"
#include "app/StartOptions.h"

namespace {

// Tests the reader of option lines and the start options built on it. The plain tests give text or
// paths to CConfigFile and compare its entries or its error, flattened to one string, with a
// literal. The fixture tests get a new folder each, point XDG_CONFIG_HOME at it before any option
// is parsed, write files there and call Parse, whose status is -1 when the options were taken, 0
// after help and 2 on an error. The reload tests parse first, then change the file and call
// ReloadRules on the same options object, which still holds the command line's rules.
struct LinesCase {
    const char* text;
    const char* read; // "name=value@line;..." or the error
};

// Keeps the stored order and adds line numbers, so one comparison checks names, trimming, order
// and line counting together. No entries give an empty string.
std::string Entries(const CConfigFile& file)
{
    std::string text;
    for (const CConfigFile::CEntry& entry : file.m_entries)
        text += entry.m_strName.str() + "=" + entry.m_strValue.str() + "@" + std::to_string(entry.m_nLine) + ";";
    return text;
}

TEST(ConfigFile, ReadsOptionLines)
{
    const LinesCase cases[] = {
        {"", ""},
        {"port = 2323\n", "port=2323@1;"},
        {"port=2323", "port=2323@1;"},
        {"  allow-client =\t10.0.0.0/8  \r\n", "allow-client=10.0.0.0/8@1;"},
        {"# a comment\n\n   \nport = 23 # the usual\n#port = 24\n", "port=23@4;"},
        {"deny-client = all\nallow-client = 10.0.0.0/8\n", "deny-client=all@1;allow-client=10.0.0.0/8@2;"},
        {"address =\n", "address=@1;"},
        {"allow-destination = [2001:db8::/32]:22", "allow-destination=[2001:db8::/32]:22@1;"},
        {"port = 23\nport 24\n", "t.conf:2: 'port 24' is not 'option = value'"},
        {"\n\n--port = 23\n", "t.conf:3: '--port' is not an option name"},
        {"= 23\n", "t.conf:1: '' is not an option name"},
        {"Port = 23\n", "t.conf:1: 'Port' is not an option name"},
        {"my port = 23\n", "t.conf:1: 'my port' is not an option name"},
    };
    for (const LinesCase& c : cases) {
        CConfigFile file;
        CString strError;
        const BOOL bRead = file.ReadText("t.conf", c.text, strError);
        // The result picks the text compared, so a wrong line that is read after all shows its
        // entries against the expected error.
        EXPECT_EQ(bRead ? Entries(file) : strError.str(), c.read) << c.text;
    }
    CConfigFile file;
    CString strError;
    // The length 11 is needed because a plain C string would end at the zero, after 8 bytes. The
    // literal is in two pieces because \0 followed by 3 would be read as one octal escape.
    EXPECT_FALSE(file.ReadText("t.conf", CString(std::string("port = 2\0" "3\n", 11)), strError));
    EXPECT_EQ("t.conf:1: a zero byte", strError.str());
}

TEST(ConfigFile, IsLookedForInTheUsersThenTheSystemsFolder)
{
    // A null pointer stands for a variable that is not set. The paths are joined in the order they
    // are searched.
    const auto paths = [](const char* xdg, const char* home) {
        std::string text;
        for (const CString& path : CConfigFile::DefaultPaths(xdg, home)) text += path.str() + ";";
        return text;
    };
    EXPECT_EQ("/x/quorvane/quorvane.conf;/etc/quorvane/quorvane.conf;", paths("/x", "/home/u"));
    EXPECT_EQ("/home/u/.config/quorvane/quorvane.conf;/etc/quorvane/quorvane.conf;", paths(nullptr, "/home/u"));
    EXPECT_EQ("/home/u/.config/quorvane/quorvane.conf;/etc/quorvane/quorvane.conf;", paths("", "/home/u"));
    // A relative folder counts as not set, just as an empty one does, and the home folder is used.
    EXPECT_EQ("/home/u/.config/quorvane/quorvane.conf;/etc/quorvane/quorvane.conf;", paths("relative", "/home/u"));
    EXPECT_EQ("/etc/quorvane/quorvane.conf;", paths(nullptr, nullptr));
}

TEST(ConfigFile, SaysWhyAFileCannotBeRead)
{
    CConfigFile file;
    CString strError;
    EXPECT_FALSE(file.Read("/nonexistent/quorvane.conf", strError));
    EXPECT_EQ("cannot read '/nonexistent/quorvane.conf': No such file or directory", strError.str());
}

// A folder of its own for each test, with XDG_CONFIG_HOME pointing into it.
class StartOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the real name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorvane-options-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        // Kept apart from the value, because a variable set to nothing and one not set are
        // restored differently.
        m_hadXdg = xdg != nullptr;
        // Copied before setenv below, which may make the pointer from getenv invalid.
        if (xdg) m_oldXdg = xdg;
        setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadXdg)
            setenv("XDG_CONFIG_HOME", m_oldXdg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Makes missing folders and replaces what the file held; the reload tests count on that when
    // they write the same name twice.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = m_dir + "/" + name;
        std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    std::string DefaultFile() const { return m_dir + "/quorvane/quorvane.conf"; }

    // Parse's status, with what it wrote to standard error.
    int Parse(CStartOptions& options, std::vector<std::string> args, std::string* pStderr = nullptr)
    {
        // Inserted before the pointers are taken, since an insertion moves the strings. From the
        // next loop on, args must stay unchanged until Parse returns.
        args.insert(args.begin(), "quorvane");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int nStatus = options.Parse(static_cast<int>(argv.size()), argv.data());
        // Both captures end here, before any check: gtest allows one capture per stream at a time,
        // and the next Parse starts them again.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        if (pStderr) *pStderr = err;
        return nStatus;
    }

    // A text that is not a numeric address fails the test but still returns, with the address as
    // it was left.
    static platform::SocketAddress Address(const char* text)
    {
        platform::SocketAddress address;
        EXPECT_TRUE(platform::ParseNumericAddress(text, 0, address));
        return address;
    }

    std::string m_dir;
    std::string m_oldXdg;
    bool m_hadXdg = false;
};

TEST_F(StartOptionsTest, TakesTheFilesOptionsThenTheCommandLines)
{
    const std::string path = Write("a.conf",
                                   "port = 2323\n"
                                   "address = 10.7.7.7\n"
                                   "max-sessions = 500\n"
                                   "deny-client = 10.0.0.5\n"
                                   "allow-destination = gateway:23\n"
                                   "proxy-from = 192.0.2.10\n");
    CStartOptions options;
    ASSERT_EQ(-1, Parse(options, {"--config", path, "--port=2424", "--allow-client", "10.0.0.0/8", "--deny-client", "all"}));
    EXPECT_EQ(2424u, options.m_nPort);
    EXPECT_EQ("10.7.7.7", options.m_strAddress.str());
    EXPECT_EQ(500, options.m_nMaxSessions);
    EXPECT_EQ(path, options.m_strConfigFile.str());
    // The file's deny comes before the command line's allow.
    EXPECT_FALSE(options.m_rules.ClientAllowed(Address("10.0.0.5")));
    EXPECT_TRUE(options.m_rules.ClientAllowed(Address("10.0.0.6")));
    EXPECT_FALSE(options.m_rules.ClientAllowed(Address("192.0.2.99")));
    EXPECT_TRUE(options.m_rules.IsTrustedProxy(Address("192.0.2.10")));
    // One deny from the file and two rules from the command line make 3; the proxy-from line is
    // not counted.
    EXPECT_EQ("3 client rules, 1 destination rule", options.m_rules.GetSummary().str());
}

TEST_F(StartOptionsTest, KeepsTheDefaultsWithoutAFile)
{
    CStartOptions options;
    ASSERT_EQ(-1, Parse(options, {}));
    // No given port can be 0, as the accepted range starts at 1, so 0 tells that nobody chose one.
    EXPECT_EQ(0u, options.m_nPort);
    EXPECT_EQ(100, options.m_nMaxSessions);
    if (options.m_strConfigFile.IsEmpty()) {
        EXPECT_EQ("0 client rules, 0 destination rules", options.m_rules.GetSummary().str());
    } else {
        // This machine has a file of its own in /etc.
        EXPECT_EQ("/etc/quorvane/quorvane.conf", options.m_strConfigFile.str());
    }
}

TEST_F(StartOptionsTest, FindsTheUsersFile)
{
    Write("quorvane/quorvane.conf", "port = 2525\n");
    CStartOptions options;
    ASSERT_EQ(-1, Parse(options, {}));
    EXPECT_EQ(2525u, options.m_nPort);
    EXPECT_EQ(DefaultFile(), options.m_strConfigFile.str());
}

// The path is left out of the expected text because the folder's name differs from test to test.
struct BadFileCase {
    const char* text;
    const char* error; // after "FILE:"
};

TEST_F(StartOptionsTest, StopsAtAWrongLineWithItsFileAndLine)
{
    const BadFileCase cases[] = {
        {"port = 2323\n\n# three\nport = 0\n", "4: '0' is not a port (1 to 65535)"},
        {"max-sessions = 100001\n", "1: '100001' is not a number of sessions (1 to 100000)"},
        {"max-sessions = 0\n", "1: '0' is not a number of sessions (1 to 100000)"},
        {"relay-loops = 9\n", "1: '9' is not a number of relay loops (1 to 8)"},
        {"address = a_b\n", "1: 'a_b' is not an address or a host name"},
        {"allow-client = 10.0.0.1/8\n",
         "1: '10.0.0.1/8' is not a network (an address, ADDRESS/PREFIX or all): bits are set past the prefix (10.0.0.0/8 is that network)"},
        {"deny-destination = 2001:db8::/32:22\n",
         "1: '2001:db8::/32:22' is not a destination: the prefix of an IPv6 network is 0 to 128; an IPv6 network with ports goes in "
         "brackets, as [2001:db8::/32]:22"},
        {"proxy-from = haproxy.lan\n", "1: 'haproxy.lan' is not a network (an address, ADDRESS/PREFIX or all): not an address"},
        {"frobnicate = 1\n", "1: unknown option 'frobnicate'"},
        {"no-window = yes\n", "1: 'no-window' is for the command line only"},
        {"config = /etc/other.conf\n", "1: 'config' is for the command line only"},
        {"port 23\n", "1: 'port 23' is not 'option = value'"},
    };
    for (const BadFileCase& c : cases) {
        const std::string path = Write("bad.conf", c.text);
        CStartOptions options;
        std::string err;
        EXPECT_EQ(2, Parse(options, {"--config", path}, &err)) << c.text;
        // Compares all of standard error, so a second message or a "quorvane: " before the path
        // would fail too.
        EXPECT_EQ(path + ":" + c.error + "\n", err) << c.text;
    }
}

TEST_F(StartOptionsTest, NeedsTheFileItWasGiven)
{
    CStartOptions options;
    std::string err;
    // A file named by --config must exist, while a missing default file is no error. With no line
    // to blame, the message starts with the program's name.
    EXPECT_EQ(2, Parse(options, {"--config=" + m_dir + "/missing.conf"}, &err));
    EXPECT_EQ("quorvane: cannot read '" + m_dir + "/missing.conf': No such file or directory\n", err);
}

TEST_F(StartOptionsTest, ChecksTheCommandLineFirstAndHelpsWithoutTheFile)
{
    const std::string bad = Write("bad.conf", "port = 0\n");
    CStartOptions helped;
    EXPECT_EQ(0, Parse(helped, {"--config", bad, "--help"}));
    CStartOptions wrong;
    std::string err;
    // Both sources are wrong here, and only the command line's error is told.
    EXPECT_EQ(2, Parse(wrong, {"--config", bad, "--max-sessions", "x"}, &err));
    EXPECT_EQ("quorvane: 'x' is not a number of sessions (1 to 100000); try 'quorvane --help'\n", err);
    CStartOptions most;
    ASSERT_EQ(-1, Parse(most, {"--max-sessions=100000", "--proxy-from", "[2001:db8::/64]"}));
    EXPECT_EQ(100000, most.m_nMaxSessions);
    EXPECT_EQ(1, most.m_rules.GetProxyFromCount());
}

TEST_F(StartOptionsTest, ReloadsTheRulesOnly)
{
    const std::string path = Write("r.conf", "port = 2323\nallow-client = 10.0.0.0/8\n");
    CStartOptions options;
    ASSERT_EQ(-1, Parse(options, {"--config", path, "--deny-client", "all", "--port", "2424"}));
    EXPECT_EQ("2 client rules, 0 destination rules", options.m_rules.GetSummary().str());

    // The port changes too, to show below that a reload leaves it at 2424.
    Write("r.conf", "port = 9999\nallow-destination = gateway:23\ndeny-destination = all\nproxy-from = 192.0.2.10\n");
    std::shared_ptr<const CAccessRules> pRules;
    CString strText;
    ASSERT_TRUE(options.ReloadRules(pRules, strText)) << strText.str();
    // On success the text is the summary, on failure the error. The one client rule is the command
    // line's deny.
    EXPECT_EQ("1 client rule, 2 destination rules", strText.str());
    ASSERT_TRUE(pRules);
    // The command line's deny is still there; the file's allow is gone.
    EXPECT_FALSE(pRules->ClientAllowed(Address("10.0.0.1")));
    EXPECT_TRUE(pRules->IsTrustedProxy(Address("192.0.2.10")));
    // The allow for gateway:23 stands before the file's "deny-destination = all", so it decides.
    EXPECT_EQ(CAccessRules::kAllowed, pRules->NameVerdict("gateway", 23));
    EXPECT_EQ(2424u, options.m_nPort);

    // The first line is good and the second is wrong: none of the file may be applied.
    Write("r.conf", "allow-client = 10.0.0.0/8\nallow-client = nowhere\n");
    // This second reference keeps the old rules alive, so equal pointers below prove that the
    // failed reload replaced nothing.
    std::shared_ptr<const CAccessRules> pKept = pRules;
    EXPECT_FALSE(options.ReloadRules(pRules, strText));
    EXPECT_EQ(path + ":2: 'nowhere' is not a network (an address, ADDRESS/PREFIX or all): not an address", strText.str());
    EXPECT_EQ(pKept, pRules);

    // A file used at the start and gone since is an error, not an empty set of rules.
    std::remove(path.c_str());
    EXPECT_FALSE(options.ReloadRules(pRules, strText));
    EXPECT_EQ("cannot read '" + path + "': No such file or directory", strText.str());
}

TEST_F(StartOptionsTest, ReloadFindsAFileMadeSinceTheStart)
{
    CStartOptions options;
    ASSERT_EQ(-1, Parse(options, {"--allow-client", "::1"}));
    // A file in /etc would have been taken at the start, and then this test's case, a start
    // without a file, does not arise.
    if (!options.m_strConfigFile.IsEmpty()) GTEST_SKIP() << "this machine has " << options.m_strConfigFile.str();
    Write("quorvane/quorvane.conf", "deny-client = all\n");
    std::shared_ptr<const CAccessRules> pRules;
    CString strText;
    ASSERT_TRUE(options.ReloadRules(pRules, strText)) << strText.str();
    EXPECT_EQ("2 client rules, 0 destination rules", strText.str());
    // The file's rule first, so "all" is denied before ::1 is allowed.
    EXPECT_FALSE(pRules->ClientAllowed(Address("::1")));
}

} // namespace
