// --help and --version of the host programs as a user runs them: the
// launchers print their own options first and then the entry's usage text as
// the module holds it; -h of the entries stays the entry's; and every option
// a program's help lists is described in its manual page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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
                                              "--list-tests", "--help",    "--version"};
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


// The builds whose programs are at hand: the big-endian one when given.
std::vector<const Build *> builds() {
    std::vector<const Build *> all = {&kNative};
    if (!std::string(RATEBENCH_PPC_BIN_DIR).empty()) all.push_back(&kPowerPC);
    return all;
}

// A number that does not parse, or a port outside what its option takes, is
// refused before anything is opened: one line that names the option, status
// 1. Good values at the edges pass the scan (the -h after them then prints
// the usage text alone), and a misspelt long option of a launcher names
// itself before the usage text.
TEST(Usage, NumbersThatDoNotParseAreRefusedNamingTheOption) {
    const std::string usage = ratebench_usage;
    const std::string server_usage = ratebenchd_usage;
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {"ratebench", {"-l", "abc"}, "ratebench: -l needs a number, not \"abc\"\n", ""},
        {"ratebench", {"-p", "99999"},
         "ratebench: -p needs a number from 1 to 65535, not \"99999\"\n", ""},
        {"ratebench", {"-p", "abc"}, "ratebench: -p needs a number, not \"abc\"\n", ""},
        {"ratebench", {"-p", "0"}, "ratebench: -p needs a number from 1 to 65535, not \"0\"\n", ""},
        {"ratebench", {"-a", "16,y"}, "ratebench: -a needs a number, not \"y\"\n", ""},
        {"ratebench", {"-i", ",z"}, "ratebench: -i needs a number, not \"z\"\n", ""},
        {"ratebench", {"-I", "99,abc"}, "ratebench: -I needs a number, not \"abc\"\n", ""},
        {"ratebench", {"-W", "5G"},
         "ratebench: -W needs a number from -2147483648 to 2147483647, not \"5G\"\n", ""},
        {"ratebench", {"-n", "2x"}, "ratebench: -n needs a number, not \"2x\"\n", ""},
        {"ratebench", {"-c", "5x"}, "ratebench: -c needs a rate, such as 23.5, not \"5x\"\n", ""},
        {"ratebench", {"--", "-m", "abc"},
         "ratebench: test option -m needs a number, not \"abc\"\n", ""},
        {"ratebench", {"-t", "TCP_CRR", "--", "-p", "6000,70000"},
         "ratebench: test option -p needs a number from 1 to 65535, not \"70000\"\n", ""},
        {"ratebench", {"-t", "UDP_RR", "--", "-r", ",1k2"},
         "ratebench: test option -r needs a number, not \"1k2\"\n", ""},
        {"ratebenchd", {"-p", "abc"}, "ratebenchd: -p needs a number, not \"abc\"\n", ""},
        {"ratebenchd", {"-p", "99999"},
         "ratebenchd: -p needs a number from 0 to 65535, not \"99999\"\n", ""},
        {"ratebenchd", {"-n", "four"}, "ratebenchd: -n needs a number, not \"four\"\n", ""},
        {"ratebench", {"--foo"}, "ratebench: unknown option --foo\n" + usage, ""},
        {"ratebench", {"--zbuf", "--jsn", "f"}, "ratebench: unknown option --jsn\n" + usage, ""},
        {"ratebench", {"-l", "1", "--time", "2"}, "ratebench: unknown option --time\n" + usage, ""},
        {"ratebenchd", {"--foo"}, "ratebenchd: unknown option --foo\n" + server_usage, ""},
        // Accepted at the edges.
        {"ratebench",
         {"-l", "-100", "-l", "0", "-p", "65535", "-p", "1", "-i", ",3", "-I", ",10", "-a", "1K,",
          "-c", "2.5", "-n", "-1", "-h"},
         usage, ""},
        {"ratebench", {"-t", "TCP_CRR", "--", "-p", "1,65535", "-r", "1K,", "-s", ",0", "-h"}, "",
         sockets_usage},
        {"ratebenchd", {"-p", "0", "-p", "65535", "-n", "32", "-h"}, server_usage, ""},
    };
    for (const Build *build : builds()) {
        for (const auto &c : cases) {
            std::string words = build->name + " " + c.program;
            for (const std::string &w : c.args) words += " " + w;
            SCOPED_TRACE(words);
            Process p(cmd(*build, c.program, c.args));
            EXPECT_EQ(p.wait(30000), 1);
            EXPECT_EQ(p.err(), c.err);
            EXPECT_EQ(p.out(), c.out);
        }
    }
}

// The number in the parentheses that end a help line that starts with
// option; its nth of the two when the parentheses hold two.
int stated_default(const std::string &help, const std::string &line_start, int nth = 0) {
    for (const std::string &line : lines_of(help)) {
        if (line.compare(0, line_start.size(), line_start) != 0) continue;
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\\((\\d+)(?:,(\\d+))?\\) *$")))
            return std::stoi(m[1 + nth]);
    }
    ADD_FAILURE() << "no default on the line " << line_start;
    return -1;
}

// The defaults that the client's help states are those that a run takes: the
// repetitions a run without -i makes (its record), the confidence level, and
// the interval whose half the banner shows as "+/-" once a run repeats.
TEST(Usage, DefaultsTheHelpStatesAreThoseOfARun) {
    Process help(cmd("ratebench", {"--help"}));
    ASSERT_EQ(help.wait(20000), 0);
    int max = stated_default(help.out(), "    -i max,min ");
    int min = stated_default(help.out(), "    -i max,min ", 1);
    int level = stated_default(help.out(), "    -I lvl[,intvl] ");
    int interval = stated_default(help.out(), "                      and confidence interval");

    Server server;
    ASSERT_TRUE(server.started());
    std::string record = std::string(testing::TempDir()) + "/usage-defaults.jsonl";
    unlink(record.c_str());
    std::vector<std::string> run = {"--json", record, "-H", "127.0.0.1", "-p", server.port_text(),
                                    "-t", "TCP_RR", "-l", "-1"};
    Process plain(cmd("ratebench", run));
    ASSERT_EQ(plain.wait(60000), 0) << plain.err();
    std::string text;
    if (FILE *f = fopen(record.c_str(), "r")) {
        for (int ch; (ch = fgetc(f)) != EOF;) text += static_cast<char>(ch);
        fclose(f);
    }
    // The last field of that name: the launcher's own --interval comes
    // before the run's options.
    auto field = [&](const std::string &name) {
        std::regex pattern("\"" + name + "\":([0-9.]+)");
        double value = -1.0;
        for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
            value = std::stod((*m)[1]);
        EXPECT_GE(value, 0.0) << name << " is not in the record";
        return value;
    };
    EXPECT_EQ(field("iteration_max"), max) << text;
    EXPECT_EQ(field("iteration_min"), min);
    EXPECT_EQ(field("iterations"), std::max(1, min)) << "the runs made";
    EXPECT_EQ(field("confidence_level"), level);
    EXPECT_DOUBLE_EQ(field("interval") * 100.0, interval);

    run.insert(run.end() - 4, {"-i", "2"});
    Process repeated(cmd("ratebench", run));
    ASSERT_EQ(repeated.wait(60000), 0) << repeated.err();
    char banner[64];
    snprintf(banner, sizeof banner, " : +/-%3.1f%% @ %2d%% conf.", interval / 2.0, level);
    EXPECT_THAT(repeated.out(), testing::HasSubstr(banner));
    unlink(record.c_str());
}

// Every option that the test options' help lists is one that the scan takes:
// the run goes on to its connection (to a port where nothing listens), where
// a refused option would have printed the test usage text.
TEST(Usage, EveryTestOptionTheHelpListsIsTaken) {
    std::set<std::string> options = listed_options(sockets_usage);
    EXPECT_GE(options.size(), 6u);
    std::string port = std::to_string(free_port());
    for (const std::string &option : options) {
        if (option == "-h") continue;
        SCOPED_TRACE(option);
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", port, "-t", "TCP_RR", "--",
                                         option};
        // An option whose line shows an argument is given one.
        for (const std::string &line : lines_of(sockets_usage))
            if (line.compare(0, 4 + option.size() + 1, "    " + option + " ") == 0)
                args.push_back("1");
        Process p(cmd("ratebench", args));
        EXPECT_EQ(p.wait(30000), 1);
        EXPECT_THAT(p.out(), testing::Not(testing::HasSubstr("Test Options:")));
        EXPECT_THAT(p.err(), testing::HasSubstr("connect failed")) << p.out();
    }
}

}  // namespace
