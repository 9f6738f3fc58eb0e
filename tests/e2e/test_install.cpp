// The manual pages and the install: every page is clean for the manual
// checker and renders; an install into a scratch DESTDIR under a prefix of
// its own, stripped as make install does, gives programs without their
// symbols and debugging information (the build's own keep theirs) that run,
// a sweep tool that finds them beside it, the record schema, and pages that
// man finds by name, and the uninstall takes every installed file away again. The installed socket
// units pass systemd's checker, and the service's server serves a client
// whose connection it has on its standard input, as systemd gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launchers.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string kVersion = RATEBENCH_EXPECTED_VERSION;
const std::string kSourceDir = RATEBENCH_SOURCE_DIR;
const std::string kBuildDir = RATEBENCH_BUILD_DIR;

struct Page {
    const char *name;
    const char *section;
    const char *title;  // the first word of the rendered page's header line
};
const Page kPages[] = {
    {"ratebench", "1", "RATEBENCH(1)"},
    {"rbshell", "1", "RBSHELL(1)"},
    {"ratebenchd", "8", "RATEBENCHD(8)"},
    {"macset", "8", "MACSET(8)"},
};

std::string page_file(const Page &page) { return std::string(page.name) + "." + page.section; }

// Runs argv to its end; its status, output and errors.
struct Outcome {
    int status;
    std::string out, err;
};
Outcome run(const std::vector<std::string> &argv, int ms = 60000) {
    Process p(argv);
    int status = p.wait(ms);
    return {status, p.out(), p.err()};
}

// Checks that man renders what it was given as the page: no complaint, the
// page's header first and its NAME section.
void expect_rendered(const Outcome &man, const Page &page) {
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    std::string first = man.out.substr(man.out.find_first_not_of('\n'));
    EXPECT_THAT(first, StartsWith(page.title));
    EXPECT_THAT(man.out, ContainsRegex("\nNAME\n +" + std::string(page.name) + " +- "));
}

TEST(ManualPages, CleanForTheCheckerAndRendered) {
    setenv("MANWIDTH", "80", 1);
    for (const Page &page : kPages) {
        SCOPED_TRACE(page_file(page));
        const std::string path = kSourceDir + "/man/" + page_file(page);
        Outcome lint = run({"mandoc", "-T", "lint", path});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.out + lint.err, "");
        expect_rendered(run({"man", "-l", path}), page);
    }
}

// The regular files under dir, as paths relative to it.
std::set<std::string> files_under(const fs::path &dir) {
    std::set<std::string> files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) files.insert(fs::relative(e.path(), dir).string());
    return files;
}

// A scratch directory, the DESTDIR of the install when staged (else its
// prefix), and the build's install manifest as it was before: the test's
// install rewrites it, and an uninstall of a real install from this build
// must find it again afterwards.
class ScratchInstall {
public:
    explicit ScratchInstall(bool staged = true) {
        char path[] = "/tmp/ratebench-install.XXXXXX";
        if (mkdtemp(path) == nullptr) abort();
        destdir_ = path;
        if (staged) setenv("DESTDIR", path, 1);
        std::ifstream in(manifest());
        had_manifest_ = in.good();
        std::ostringstream text;
        text << in.rdbuf();
        manifest_before_ = text.str();
    }
    ~ScratchInstall() {
        unsetenv("DESTDIR");
        fs::remove_all(destdir_);
        if (had_manifest_) std::ofstream(manifest()) << manifest_before_;
        else fs::remove(manifest());
    }
    const fs::path &destdir() const { return destdir_; }
    static std::string manifest() { return kBuildDir + "/install_manifest.txt"; }

private:
    fs::path destdir_;
    bool had_manifest_ = false;
    std::string manifest_before_;
};

// The command of a unit's ExecStart line, or "".
std::string exec_start(const fs::path &unit) {
    std::ifstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ExecStart=", 0) == 0) return line.substr(10);
    return "";
}

// The whole of a file, or "" when it cannot be read.
std::string contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The section table of an ELF file, as readelf prints it.
std::string sections(const fs::path &program) {
    Outcome readelf = run({READELF, "-S", "-W", program.string()});
    EXPECT_EQ(readelf.status, 0) << readelf.err;
    return readelf.out;
}

const char *const kPrograms[] = {"ratebench", "ratebenchd", "rbshell", "macset"};

TEST(Install, InstalledProgramsRunAndUninstallRemovesEveryFile) {
    ScratchInstall scratch;
    const std::string prefix = "/opt/ratebench";
    Outcome install = run({CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix, "--strip"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    // Exactly the programs, the sweep tool, the schema, the pages and the
    // units, under the prefix in DESTDIR.
    const std::string under = prefix.substr(1) + "/";
    std::set<std::string> expected;
    for (const char *program : kPrograms) expected.insert(under + "bin/" + program);
    expected.insert(under + "bin/rbsweep");
    expected.insert(under + "share/ratebench/ratebench-record.schema.json");
    for (const Page &page : kPages)
        expected.insert(under + "share/man/man" + page.section + "/" + page_file(page));
    for (const char *unit : {"ratebenchd.socket", "ratebenchd@.service"})
        expected.insert(under + "lib/systemd/system/" + unit);
    EXPECT_EQ(files_under(scratch.destdir()), expected);
    const fs::path root = scratch.destdir() / prefix.substr(1);
    // The service names the server where the install put it, without the
    // staging directory.
    EXPECT_EQ(exec_start(root / "lib/systemd/system/ratebenchd@.service"), prefix + "/bin/ratebenchd");
    EXPECT_TRUE(contents(root / "share/ratebench/ratebench-record.schema.json") ==
                contents(kSourceDir + "/schema/ratebench-record.schema.json"))
        << "the schema as the source tree has it";

    for (const char *program : kPrograms) {
        SCOPED_TRACE(program);
        const std::string installed = sections(root / "bin" / program);
        EXPECT_THAT(installed, Not(HasSubstr(" .symtab "))) << "stripped of its symbols";
        EXPECT_THAT(installed, Not(HasSubstr(" .debug_info "))) << "and of its debugging information";
        EXPECT_THAT(sections(kBuildDir + "/bin/" + program), HasSubstr(" .debug_info "))
            << "the build's own keeps it";
    }
    for (const char *program : {"ratebench", "ratebenchd", "rbshell"}) {
        SCOPED_TRACE(program);
        Outcome version = run({(root / "bin" / program).string(), "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(program) + " " + kVersion + "\n");
    }
    Outcome help = run({(root / "bin/macset").string(), "-?"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith("Use this program to remotely set MAC stack"));

    // The installed sweep tool, given no --bin, runs the ratebench beside
    // it against the installed server.
    Server server({}, Build{"Installed", (root / "bin").string(), false});
    ASSERT_TRUE(server.started());
    const fs::path plan = scratch.destdir() / "plan.json";
    std::ofstream(plan) << "{\"server\": {\"host\": \"127.0.0.1\", \"port\": " << server.port()
                        << "}, \"tests\": [\"TCP_RR\"], \"rr_sizes\": [1], \"length\": 1}\n";
    const fs::path sweep = scratch.destdir() / "sweep";
    Outcome swept = run({(root / "bin/rbsweep").string(), plan.string(), sweep.string()});
    EXPECT_EQ(swept.status, 0) << swept.out << swept.err;
    const std::string records = contents(sweep / "records.jsonl");
    EXPECT_THAT(records, HasSubstr("\"command\": [\"" + (root / "bin/ratebench").string() + "\""));
    EXPECT_THAT(records, HasSubstr("\"ok\": true"));
    fs::remove(plan);
    fs::remove_all(sweep);

    setenv("MANWIDTH", "80", 1);
    const std::string mandir = (root / "share/man").string();
    for (const Page &page : kPages) {
        SCOPED_TRACE(page_file(page));
        expect_rendered(run({"man", "-l", mandir + "/man" + page.section + "/" + page_file(page)}), page);
        // Found by section and name in the installed manual tree.
        expect_rendered(run({"man", "-M", mandir, page.section, page.name}), page);
    }

    Outcome uninstall = run({CMAKE_COMMAND, "--build", kBuildDir, "--target", "uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_EQ(files_under(scratch.destdir()), std::set<std::string>{});
}

// A loopback listener on a port the system chooses.
int loopback_listener(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    *port = ntohs(addr.sin_port);
    return s;
}

// What systemd does for a socket unit with Accept=yes: the units it would
// take pass its checker, and for one connection to the listener it runs the
// service's command with the connection as standard input, standard output
// and error going elsewhere (here a pipe, there the journal). The server
// serves that one client and ends.
TEST(SocketActivation, UnitsVerifyAndTheServiceServesTheConnectionOnItsInput) {
    ScratchInstall scratch(false);
    const fs::path root = scratch.destdir();
    Outcome install = run({CMAKE_COMMAND, "--install", kBuildDir, "--prefix", root.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const fs::path units = root / "lib/systemd/system";

    // The checker also looks for the pages the units name.
    setenv("MANPATH", (root / "share/man").c_str(), 1);
    Outcome verify = run({"systemd-analyze", "verify", (units / "ratebenchd.socket").string(),
                          (units / "ratebenchd@.service").string()});
    unsetenv("MANPATH");
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out + verify.err, "");

    const std::string server = exec_start(units / "ratebenchd@.service");
    ASSERT_EQ(server, (root / "bin/ratebenchd").string());
    int port = 0;
    int listener = loopback_listener(&port);
    ASSERT_GE(listener, 0);
    Process client({(root / "bin/ratebench").string(), "-H", "127.0.0.1", "-p", std::to_string(port),
                    "-t", "TCP_RR", "-l", "-100"});
    struct pollfd waiting = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 30000), 1) << "the client connects";
    int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    close(listener);

    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(connection, 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(connection);
        close(output[0]);
        close(output[1]);
        execl(server.c_str(), server.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(connection);
    close(output[1]);

    EXPECT_EQ(client.wait(60000), 0) << client.err();
    EXPECT_THAT(client.out(), StartsWith("TCP REQUEST/RESPONSE TEST to 127.0.0.1\n"));
    // The rate is printed seven wide: blanks before one under 1000.
    EXPECT_THAT(client.out(), ContainsRegex("\t *[0-9]+\\.[0-9]+\t\n"))
        << "its transaction rate";
    // The server ends with its client; what it printed ends with the pipe.
    std::string printed;
    char buf[4096];
    for (long long until = now_ms() + 30000; now_ms() < until;) {
        struct pollfd p = {output[0], POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        ssize_t n = read(output[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<size_t>(n));
    }
    close(output[0]);
    int status = -1;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100 * 1000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the server did not end with its client";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(printed, Not(HasSubstr("Starting ratebenchd"))) << "it listened on a port of its own";

    Outcome uninstall = run({CMAKE_COMMAND, "--build", kBuildDir, "--target", "uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_EQ(files_under(root), std::set<std::string>{});
}

}  // namespace
