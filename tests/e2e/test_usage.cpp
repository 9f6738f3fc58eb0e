// --help and --version of the host programs as a user runs them: the
// launchers print their own options first and then the entry's usage text as
// the module holds it; -h of the entries stays the entry's; and every option
// a program's help lists is described in its manual page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launchers.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "ratebenchd.h"

namespace {

using testing::StartsWith;

const std::string kVersion = RATEBENCH_EXPECTED_VERSION;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The files the boards of this test process left in their claim directory.
std::set<std::string> claims() {
    std::set<std::string> names;
    if (DIR *dir = opendir(test_lock_dir.path().c_str())) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

TEST(Usage, LauncherHelpIsItsOptionsThenTheEntrysOwnText) {
    const std::vector<std::string> client = {"--zbuf",    "--fastudp N",  "--cpu N",
                                              "--json FILE", "--latency",   "--interval S",
                                              "--help",    "--version"};
    const std::vector<std::string> server = {"--zbuf", "--fastudp N", "--cpu N", "--bind ADDR",
                                              "--help", "--version"};
    const struct {
        const char *program;
        const char *entry_usage;
        const std::vector<std::string> &options;
    } cases[] = {
        {"ratebench", ratebench_usage, client},
        {"ratebenchd", ratebenchd_usage, server},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        Process p(cmd(c.program, {"--help"}));
        ASSERT_EQ(p.wait(20000), 0) << p.err();
        EXPECT_EQ(p.err(), "");
        const std::string usage = c.entry_usage;
        ASSERT_GE(p.out().size(), usage.size());
        // The entry's text, byte for byte, is all that follows the
        // launcher's options.
        size_t own = p.out().size() - usage.size();
        EXPECT_EQ(p.out().substr(own), usage);
        std::vector<std::string> lines = lines_of(p.out().substr(0, own));
        ASSERT_EQ(lines.size(), 1 + c.options.size()) << p.out();
        EXPECT_EQ(lines[0], "Launcher options, before the entry's own:");
        for (size_t i = 0; i < c.options.size(); i++)
            EXPECT_THAT(lines[i + 1], testing::MatchesRegex("    " + c.options[i] + " +[A-Z].*"));
    }
    // Printing the help starts no board: no processor was claimed.
    EXPECT_TRUE(claims().empty());
}

TEST(Usage, ShellHelpNamesItsInputsAndOptions) {
    Process p(cmd("rbshell", {"--help"}));
    ASSERT_EQ(p.wait(20000), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_THAT(p.out(), StartsWith("Usage: rbshell [--cpu N] [COMMAND...]\n"
                                    "       rbshell [--cpu N] --file FILE\n"));
    for (const char *text : {"standard input", "    --cpu N ", "    --file FILE ", "    --help ",
                             "    --version ", "Exit status"})
        EXPECT_THAT(p.out(), testing::HasSubstr(text));
    EXPECT_TRUE(claims().empty());
}

TEST(Usage, VersionIsTheProjectsVersion) {
    for (const char *program : {"ratebench", "ratebenchd", "rbshell"}) {
        SCOPED_TRACE(program);
        Process p(cmd(program, {"--version"}));
        EXPECT_EQ(p.wait(20000), 0);
        EXPECT_EQ(p.out(), std::string(program) + " " + kVersion + "\n");
        EXPECT_EQ(p.err(), "");
    }
    EXPECT_TRUE(claims().empty());
}

// --help and --version count only as the first word; elsewhere they go to
// the entry or the shell like any other word, and -h is the entry's own.
TEST(Usage, HelpAndVersionOnlyAsTheFirstWord) {
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err_end;
    } cases[] = {
        {cmd("ratebench", {"-h"}), 1, "", ratebench_usage},
        {cmd("ratebenchd", {"-h"}), 1, "", ratebenchd_usage},
        {cmd("ratebench", {"--zbuf", "--help"}), 1, "", ratebench_usage},
        {cmd("ratebenchd", {"--zbuf", "--version"}), 1, "", ratebenchd_usage},
        {cmd("rbshell", {"--cpu", "0", "--help"}), 2, "",
         "usage: rbshell [--cpu N] [--file FILE | COMMAND...]\n"},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &w : c.argv) words += " " + w;
        SCOPED_TRACE(words);
        Process p(c.argv);
        EXPECT_EQ(p.wait(30000), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_THAT(p.err(), testing::EndsWith(c.err_end));
    }
}

// The option words that a help text lists at the start of its lines.
std::set<std::string> listed_options(const std::string &help) {
    std::set<std::string> options;
    static const std::regex option_line("^\\s+(--?[A-Za-z?][A-Za-z-]*)");
    for (const std::string &line : lines_of(help)) {
        std::smatch m;
        if (std::regex_search(line, m, option_line)) options.insert(m[1]);
    }
    return options;
}

TEST(Usage, ManualPageDescribesEveryOptionTheHelpLists) {
    const struct {
        std::vector<std::string> help_argv;
        std::string also_listed;  // options the program lists elsewhere
        std::string page;
    } cases[] = {
        {cmd("ratebench", {"--help"}), sockets_usage, "ratebench.1"},
        {cmd("ratebenchd", {"--help"}), "", "ratebenchd.8"},
        {cmd("rbshell", {"--help"}), "", "rbshell.1"},
        {cmd("macset", {"-?"}), "", "macset.8"},
    };
    setenv("MANWIDTH", "80", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        Process help(c.help_argv);
        ASSERT_EQ(help.wait(20000), 0) << help.err();
        std::set<std::string> options = listed_options(help.out() + c.also_listed);
        EXPECT_GE(options.size(), 4u) << help.out();

        Process man({"man", "-l", std::string(RATEBENCH_SOURCE_DIR) + "/man/" + c.page});
        ASSERT_EQ(man.wait(20000), 0) << man.err();
        // Each option heads a line of the page: its entry in a list of
        // options.
        std::vector<std::string> page = lines_of(man.out());
        for (const std::string &option : options) {
            bool described = false;
            for (const std::string &line : page) {
                size_t at = line.find_first_not_of(' ');
                described |= at != std::string::npos && line.compare(at, option.size(), option) == 0 &&
                             (line.size() == at + option.size() || line[at + option.size()] == ' ');
            }
            EXPECT_TRUE(described) << option << " is not described in " << c.page;
        }
    }
}

}  // namespace
