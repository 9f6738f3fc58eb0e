// The manual pages and the install: every page is clean for the manual
// checker and renders; an install into a scratch DESTDIR under a prefix of
// its own gives programs that run and pages that man finds by name, and the
// uninstall takes every installed file away again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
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

// A scratch DESTDIR, and the build's install manifest as it was before: the
// test's install rewrites it, and an uninstall of a real install from this
// build must find it again afterwards.
class ScratchInstall {
public:
    ScratchInstall() {
        char path[] = "/tmp/ratebench-install.XXXXXX";
        if (mkdtemp(path) == nullptr) abort();
        destdir_ = path;
        setenv("DESTDIR", path, 1);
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

TEST(Install, InstalledProgramsRunAndUninstallRemovesEveryFile) {
    ScratchInstall scratch;
    const std::string prefix = "/opt/ratebench";
    Outcome install = run({CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    // Exactly the programs and the pages, under the prefix in DESTDIR.
    const std::string under = prefix.substr(1) + "/";
    std::set<std::string> expected;
    for (const char *program : {"ratebench", "ratebenchd", "rbshell", "macset"})
        expected.insert(under + "bin/" + program);
    for (const Page &page : kPages)
        expected.insert(under + "share/man/man" + page.section + "/" + page_file(page));
    EXPECT_EQ(files_under(scratch.destdir()), expected);
    const fs::path root = scratch.destdir() / prefix.substr(1);

    for (const char *program : {"ratebench", "ratebenchd", "rbshell"}) {
        SCOPED_TRACE(program);
        Outcome version = run({(root / "bin" / program).string(), "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(program) + " " + kVersion + "\n");
    }
    Outcome help = run({(root / "bin/macset").string(), "-?"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith("Use this program to remotely set MAC stack"));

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

}  // namespace
