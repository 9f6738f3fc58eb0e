// ratebench --json FILE: after a run that ended with its report, one JSON
// line appended to FILE. For every kind of test the record validates
// against the schema kept in the repository and holds the figures that the
// same run printed; a run without its report adds nothing, runs append,
// and a file that cannot be opened stops the program before its run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launchers.h"

namespace {

using json = nlohmann::json;
using testing::HasSubstr;

const std::string kSchema = std::string(RATEBENCH_SOURCE_DIR) + "/schema/ratebench-record.schema.json";

// Validates every line of a file of records against the schema; prints one
// line per error and ends with status 1 when there is one.
const char kValidate[] = R"(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
validator_class = jsonschema.Draft202012Validator
validator_class.check_schema(schema)
validator = validator_class(schema, format_checker=validator_class.FORMAT_CHECKER)
bad = 0
for number, line in enumerate(open(sys.argv[2]), 1):
    for error in validator.iter_errors(json.loads(line)):
        print("line %d: /%s: %s" % (number, "/".join(map(str, error.absolute_path)), error.message))
        bad = 1
sys.exit(bad)
)";

// A file of records of its own for each test case, removed afterwards.
class RecordFile {
public:
    RecordFile() {
        char dir[] = "/tmp/ratebench-json.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        dir_ = dir;
        path_ = dir_ + "/runs.jsonl";
    }
    ~RecordFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void write(const std::string &text) const { std::ofstream(path_) << text; }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The schema's verdict on every line: empty when all are valid.
    std::string schema_errors() const {
        Process check({PYTHON3, "-c", kValidate, kSchema, path_});
        int status = check.wait(60000);
        return status == 0 ? "" : "status " + std::to_string(status) + ": " + check.out() + check.err();
    }

private:
    std::string dir_, path_;
};

// The report's lines that hold only numbers, each split into its numbers.
std::vector<std::vector<std::string>> number_lines(const std::string &report) {
    static const std::regex number(R"(-?[0-9]+(\.[0-9]*)?(e[-+][0-9]+)?)");
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> numbers;
        bool all = true;
        for (std::string w; words >> w;) {
            all = all && std::regex_match(w, number);
            numbers.push_back(w);
        }
        if (all && !numbers.empty()) lines.push_back(numbers);
    }
    return lines;
}

// A figure of the report: the number at column of the line-th line of
// numbers, printed with decimals places (or, negative, with that many
// significant digits), and where the record holds it.
struct Column {
    size_t line, column;
    const char *field;
    int decimals;
};

// Texts of the report that the record holds: the groups of pattern, in
// order, are the fields' values.
struct Texts {
    const char *pattern;
    std::vector<const char *> fields;
};

struct RecordCase {
    const char *name;
    std::vector<std::string> launcher;  // the client's launcher options
    std::vector<std::string> server;    // the server's
    std::vector<std::string> options;   // the entry's own
    std::vector<Column> columns;
    std::vector<Texts> texts;
    // Fields that the options of the case decide.
    std::vector<std::pair<const char *, json>> fields;
    int ms;
};

// The columns of the request/response reports' two lines: the sizes, the
// time and the rate, then the CPU figures when cpu.
std::vector<Column> rr_columns(bool cpu) {
    std::vector<Column> columns = {
        {0, 0, "/figures/lss_size", 0},     {0, 1, "/figures/lsr_size", 0},
        {0, 2, "/figures/req_size", 0},     {0, 3, "/figures/rsp_size", 0},
        {0, 4, "/figures/elapsed_time", 2}, {0, 5, "/figures/thruput", 2},
        {1, 0, "/figures/rss_size", 0},     {1, 1, "/figures/rsr_size", 0},
    };
    if (cpu) {
        columns.push_back({0, 6, "/cpu/local/utilization", 2});
        columns.push_back({0, 7, "/cpu/remote/utilization", 2});
        columns.push_back({0, 8, "/cpu/local/service_demand", 3});
        columns.push_back({0, 9, "/cpu/remote/service_demand", 3});
    }
    return columns;
}

std::vector<Column> with(std::vector<Column> columns, const std::vector<Column> &more) {
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

const Texts kStreamUnits = {R"(\s(\S+/sec)\s)", {"/figures/units"}};
const Texts kMethods = {R"(% (\S)\s+% (\S))", {"/cpu/local/method", "/cpu/remote/method"}};

const RecordCase kCases[] = {
    {"TcpStreamVerbose",
     {},
     {},
     {"-t", "TCP_STREAM", "-l", "-100000", "-v", "2", "-f", "K", "--", "-m", "4096"},
     {{0, 0, "/figures/rsr_size", 0},
      {0, 1, "/figures/lss_size", 0},
      {0, 2, "/figures/send_size", 0},
      {0, 3, "/figures/elapsed_time", 2},
      {0, 4, "/figures/thruput", 2},
      {0, 4, "/exports/Global_Ratebench_thruput", 2},
      {0, 5, "/figures/vx_cpu_rate", 0},
      // The verbose block: alignments, offsets, bytes, sends, receives.
      {1, 0, "/options/global/local_send_align", 0},
      {1, 1, "/options/global/remote_recv_align", 0},
      {1, 2, "/options/global/local_send_offset", 0},
      {1, 3, "/options/global/remote_recv_offset", 0},
      {1, 4, "/figures/bytes_sent", -4},
      {1, 6, "/figures/nummessages", 0},
      {1, 8, "/figures/recv_calls", 0},
      {2, 0, "/figures/tcp_mss", 0}},
     {kStreamUnits},
     {{"/test", "TCP_STREAM"},
      {"/zero_copy", false},
      {"/figures/units", "KBytes/sec"},
      {"/figures/send_size", 4096},
      {"/figures/bytes_sent", 102400.0},
      {"/figures/nummessages", 25},
      {"/options/global/test_bytes", 100000},
      {"/options/global/libfmt", "K"},
      {"/options/global/verbosity", 2},
      {"/cpu/local/measured", false},
      {"/cpu/local/utilization", -1.0},
      {"/exports/Global_Ratebench_cpu_util", -1.0},
      {"/confidence/iterations", 1}},
     60000},
    {"ZeroCopyTcpStreamWithCpu",
     {"--zbuf"},
     {"--zbuf"},
     {"-t", "TCP_STREAM", "-l", "-100000", "-c", "-C", "--", "-m", "8192"},
     {{0, 0, "/figures/rsr_size", 0},
      {0, 1, "/figures/lss_size", 0},
      {0, 2, "/figures/send_size", 0},
      {0, 3, "/figures/elapsed_time", 2},
      {0, 4, "/figures/thruput", 2},
      {0, 4, "/exports/Global_Ratebench_thruput", 2},
      {0, 5, "/cpu/local/utilization", 2},
      {0, 5, "/exports/Global_Ratebench_cpu_util", 2},
      {0, 6, "/cpu/remote/utilization", 2},
      {0, 7, "/cpu/local/service_demand", 3},
      {0, 8, "/cpu/remote/service_demand", 3}},
     {kMethods},
     {{"/test", "TCP_STREAM"},
      {"/zero_copy", true},
      {"/launcher/zbuf", true},
      {"/options/global/use_zbuf_sock_lib", 1},
      {"/figures/bytes_sent", 106496.0},
      {"/cpu/local/measured", true},
      {"/cpu/remote/measured", true},
      {"/cpu/service_demand_units", "us/KB"}},
     60000},
    // With the round trips: their block follows the report.
    {"TcpRrWithCpuOverThreeRuns",
     {"--latency"},
     {},
     {"-t", "TCP_RR", "-l", "-200", "-c", "-C", "-i", "3,3", "--", "-r", "7,300"},
     with(rr_columns(true), {{0, 5, "/exports/Global_Ratebench_thruput", 2},
                             {0, 6, "/exports/Global_Ratebench_cpu_util", 2},
                             {2, 0, "/latency/mean_usec", 2},
                             {2, 1, "/latency/median_usec", 2},
                             {2, 2, "/latency/p90_usec", 2},
                             {2, 3, "/latency/p99_usec", 2},
                             {2, 4, "/latency/p99_9_usec", 2},
                             {2, 5, "/latency/max_usec", 2}}),
     {kMethods},
     {{"/test", "TCP_RR"},
      {"/launcher/latency", true},
      {"/latency/transactions", 600},
      {"/figures/req_size", 7},
      {"/figures/rsp_size", 300},
      {"/cpu/service_demand_units", "us/Tr"},
      {"/confidence/iterations", 3},
      {"/options/global/iteration_max", 3},
      {"/options/global/iteration_min", 3}},
     60000},
    // An interval with a fraction, recorded as given.
    {"TcpRrTerse",
     {"--interval", "0.5"},
     {},
     {"-t", "TCP_RR", "-l", "-100", "-v", "0"},
     {{0, 0, "/figures/thruput", 2}, {0, 0, "/exports/Global_Ratebench_thruput", 2}},
     {},
     {{"/test", "TCP_RR"},
      {"/options/global/verbosity", 0},
      {"/cpu/remote/measured", false},
      {"/launcher/interval", 0.5}},
     60000},
    {"UdpStream",
     {},
     {},
     // A small receive buffer at the server: datagrams are lost, and the
     // two sides' figures differ.
     {"-t", "UDP_STREAM", "-l", "1", "--", "-m", "1024", "-S", "4096"},
     {{0, 0, "/figures/lss_size", 0},
      {0, 1, "/figures/send_size", 0},
      {0, 2, "/figures/elapsed_time", 2},
      {0, 3, "/figures/messages_sent", 0},
      {0, 4, "/figures/failed_sends", 0},
      {0, 5, "/figures/local_thruput", 2},
      {0, 5, "/exports/Global_Ratebench_thruput", 2},
      {1, 0, "/figures/rsr_size", 0},
      {1, 1, "/figures/elapsed_time", 2},
      {1, 2, "/figures/messages_recvd", 0},
      {1, 3, "/figures/thruput", 2}},
     {kStreamUnits},
     {{"/test", "UDP_STREAM"}, {"/zero_copy", false}, {"/figures/units", "10^6bits/sec"},
      {"/options/global/test_time", 1}},
     60000},
    {"ZeroCopyUdpStreamWithCpu",
     {"--zbuf"},
     {"--zbuf"},
     {"-t", "UDP_STREAM", "-l", "1", "-c", "-C", "--", "-m", "1024"},
     {{0, 0, "/figures/lss_size", 0},
      {0, 1, "/figures/send_size", 0},
      {0, 2, "/figures/elapsed_time", 2},
      {0, 3, "/figures/messages_sent", 0},
      {0, 4, "/figures/failed_sends", 0},
      {0, 5, "/figures/local_thruput", 1},
      {0, 5, "/exports/Global_Ratebench_thruput", 1},
      {0, 6, "/cpu/local/utilization", 2},
      {0, 6, "/exports/Global_Ratebench_cpu_util", 2},
      {0, 7, "/cpu/local/service_demand", 3},
      {1, 0, "/figures/rsr_size", 0},
      {1, 1, "/figures/elapsed_time", 2},
      {1, 2, "/figures/messages_recvd", 0},
      {1, 3, "/figures/thruput", 1},
      {1, 4, "/cpu/remote/utilization", 2},
      {1, 5, "/cpu/remote/service_demand", 3}},
     // Both letters side by side.
     {{R"(% (\S)(\S) )", {"/cpu/local/method", "/cpu/remote/method"}}},
     {{"/test", "UDP_STREAM"}, {"/zero_copy", true}, {"/cpu/service_demand_units", "us/KB"}},
     60000},
    {"UdpRrOverTwoRuns",
     {},
     {},
     // An interval of 0 that no two runs meet: the warning.
     {"-t", "UDP_RR", "-l", "-200", "-i", "2,2", "-I", "99,0", "--", "-r", "16,64"},
     rr_columns(false),
     {},
     {{"/test", "UDP_RR"},
      {"/figures/req_size", 16},
      {"/figures/rsp_size", 64},
      {"/confidence/iterations", 2},
      {"/confidence/warning", true},
      {"/exports", nullptr}},
     60000},
    {"TcpCrrWithLocalCpu",
     {},
     {},
     {"-t", "TCP_CRR", "-l", "-50", "-c", "--", "-r", "10,20"},
     rr_columns(true),
     {},
     {{"/test", "TCP_CRR"},
      {"/figures/req_size", 10},
      {"/figures/rsp_size", 20},
      {"/cpu/local/measured", true},
      {"/cpu/remote/measured", false},
      {"/confidence", nullptr},
      {"/exports", nullptr}},
     60000},
    {"TcpCc",
     {},
     {},
     {"-t", "TCP_CC", "-l", "-50"},
     rr_columns(false),
     {},
     {{"/test", "TCP_CC"}, {"/options/global/test_trans", 50}, {"/confidence", nullptr}},
     60000},
    {"LocalCpuRate",
     {},
     {},
     {"-t", "LOC_CPU"},
     {{0, 0, "/figures/cpu_rate", -6}},
     {},
     {{"/test", "LOC_CPU"}, {"/cpu", nullptr}, {"/confidence", nullptr}, {"/exports", nullptr}},
     30000},
    // The server's answer comes after a wait of 40 s.
    {"RemoteCpuRate",
     {},
     {},
     {"-t", "REM_CPU"},
     {{0, 0, "/figures/cpu_rate", -6}},
     {},
     {{"/test", "REM_CPU"}, {"/cpu", nullptr}, {"/confidence", nullptr}, {"/exports", nullptr}},
     90000},
};

// A case with the build whose client runs it.
struct RecordRun {
    const RecordCase *c;
    const Build *client;
};

std::string run_name(const testing::TestParamInfo<RecordRun> &info) {
    return info.param.client->name + info.param.c->name;
}
void PrintTo(const RecordRun &run, std::ostream *os) { *os << run.client->name << run.c->name; }

std::vector<RecordRun> runs_of(const Build &client, const std::vector<std::string> &names) {
    std::vector<RecordRun> runs;
    for (const RecordCase &c : kCases)
        if (names.empty() || std::find(names.begin(), names.end(), c.name) != names.end())
            runs.push_back({&c, &client});
    return runs;
}

// The record's number at field; NaN when it is missing or not a number.
double number_at(const json &record, const char *field) {
    json::json_pointer at(field);
    if (!record.contains(at) || !record.at(at).is_number()) return NAN;
    return record.at(at).get<double>();
}

std::string this_host() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

std::string utc_text(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool claimed(int cpu) {
    struct stat st;
    return stat((test_lock_dir.path() + "/ratebench-cpu" + std::to_string(cpu) + ".lock").c_str(),
                &st) == 0;
}

class JsonRecord : public testing::TestWithParam<RecordRun> {};

TEST_P(JsonRecord, ValidatesAndHoldsTheFiguresOfTheReport) {
    const RecordCase &c = *GetParam().c;
    const Build &client_build = *GetParam().client;
    if (client_build.under_qemu) {
        ASSERT_EQ(access(QEMU_PPC, X_OK), 0) << "qemu-ppc is needed";
    }
    Server server(c.server);
    ASSERT_TRUE(server.started()) << server.process().err();
    RecordFile file;
    std::vector<std::string> args = {"--json", file.path()};
    args.insert(args.end(), c.launcher.begin(), c.launcher.end());
    args.insert(args.end(), {"-H", "127.0.0.1", "-p", server.port_text()});
    args.insert(args.end(), c.options.begin(), c.options.end());

    time_t before = time(nullptr);
    Process client(cmd(client_build, "ratebench", args));
    ASSERT_EQ(client.wait(c.ms), 0) << client.out() << client.err();
    time_t after = time(nullptr);
    const std::string report = client.out();

    std::vector<std::string> lines = file.lines();
    ASSERT_EQ(lines.size(), 1u) << file.text();
    EXPECT_EQ(file.schema_errors(), "") << lines[0];
    json record = json::parse(lines[0]);
    // The report is the module's alone: nothing of the record in it.
    EXPECT_EQ(report.find('{'), std::string::npos) << report;

    // What every record holds of the run.
    EXPECT_EQ(record.value(json::json_pointer("/options/global/test_name"), ""),
              record.value("test", "?"));
    EXPECT_EQ(record.value(json::json_pointer("/options/global/host_name"), ""), "127.0.0.1");
    EXPECT_EQ(number_at(record, "/options/global/test_port"), server.port());
    EXPECT_EQ(record.value("hostname", ""), this_host());
    EXPECT_EQ(record.value("version", ""), RATEBENCH_EXPECTED_VERSION);
    std::string start = record.value("start_time", "");
    EXPECT_TRUE(start >= utc_text(before) && start <= utc_text(after))
        << start << " outside " << utc_text(before) << " .. " << utc_text(after);
    int cpu = static_cast<int>(number_at(record, "/board_cpu"));
    EXPECT_TRUE(claimed(cpu)) << "board_cpu " << cpu << " is no processor a board claimed";

    for (const auto &[field, value] : c.fields) {
        json::json_pointer at(field);
        ASSERT_TRUE(record.contains(at)) << field;
        EXPECT_EQ(record.at(at), value) << field;
    }

    std::vector<std::vector<std::string>> numbers = number_lines(report);
    for (const Column &col : c.columns) {
        SCOPED_TRACE(col.field);
        ASSERT_LT(col.line, numbers.size()) << report;
        ASSERT_LT(col.column, numbers[col.line].size()) << report;
        double printed = atof(numbers[col.line][col.column].c_str());
        double held = number_at(record, col.field);
        // Half a unit of the last digit printed, and the float's own
        // rounding.
        double unit = col.decimals >= 0 ? pow(10.0, -col.decimals)
                                        : fabs(printed) * pow(10.0, 1 + col.decimals);
        EXPECT_NEAR(held, printed, unit / 2 + 1e-6 * fabs(printed) + 1e-9)
            << numbers[col.line][col.column] << " in\n" << report;
    }
    for (const Texts &t : c.texts) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, std::regex(t.pattern))) << t.pattern << "\n" << report;
        for (size_t i = 0; i < t.fields.size(); i++)
            EXPECT_EQ(record.value(json::json_pointer(t.fields[i]), ""), m[i + 1].str()) << t.fields[i];
    }

    // Each side of this system checks its CPU figure (the server's checks
    // come in its results), on this host against its account of the idle
    // task; a check that finds the figure wanting is said on standard error.
    for (const char *side : {"local", "remote"}) {
        SCOPED_TRACE(side);
        json::json_pointer at(std::string("/cpu/") + side);
        if (!record.contains(at) || !record.at(at).value("measured", false)) continue;
        const json &check = record.at(at)["check"];
        ASSERT_TRUE(check.is_object()) << record.at(at);
        ASSERT_TRUE(check["host_utilization"].is_number()) << check;
        // The speed is told once the idle task ran long enough in the span.
        double speed = check["loop_speed"].is_number() ? check["loop_speed"].get<double>() : 1.0;
        EXPECT_GT(speed, 0.0) << check;
        bool wanting = check["count_above_calibration"].get<bool>() ||
                       check["calibrated_anew"].get<bool>() || fabs(speed - 1.0) > 0.05;
        bool said = client.err().find(std::string("ratebench: ") + side + " CPU: ") != std::string::npos;
        EXPECT_EQ(said, wanting) << check << "\n" << client.err();
    }

    // The confidence reached: the warning and its widths as printed.
    const json &confidence = record["confidence"];
    if (!confidence.is_null()) {
        bool warned = report.find("!!! WARNING\n") != std::string::npos;
        EXPECT_EQ(confidence.value("warning", !warned), warned);
        std::smatch m;
        if (warned) {
            ASSERT_TRUE(std::regex_search(
                report, m,
                std::regex(R"(Throughput +: +(\S+)%\n.*Local CPU util +: +(\S+)%\n.*Remote CPU util +: +(\S+)%)")))
                << report;
            const char *widths[] = {"/confidence/widths/throughput", "/confidence/widths/local_cpu",
                                    "/confidence/widths/remote_cpu"};
            for (int i = 0; i < 3; i++) {
                double printed = atof(m[i + 1].str().c_str());
                double held = number_at(record, widths[i]);
                // A width that is not a number is printed so and held as null.
                if (std::isnan(printed)) EXPECT_TRUE(std::isnan(held)) << widths[i];
                else EXPECT_NEAR(held, printed, 0.05 + 1e-9) << widths[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTestKind, JsonRecord, testing::ValuesIn(runs_of(kNative, {})), run_name);
// The big-endian client, given its build, writes the same records.
INSTANTIATE_TEST_SUITE_P(BigEndianClient, JsonRecord,
                         testing::ValuesIn(std::string(RATEBENCH_PPC_BIN_DIR).empty()
                                               ? std::vector<RecordRun>{}
                                               : runs_of(kPowerPC, {"TcpStreamVerbose",
                                                                    "TcpRrWithCpuOverThreeRuns",
                                                                    "ZeroCopyUdpStreamWithCpu",
                                                                    "TcpCrrWithLocalCpu",
                                                                    "LocalCpuRate"})),
                         run_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JsonRecord);

// A run that ends without its report adds nothing to the file, and what the
// file held stays.
// ratebench --list-tests: the client's table, one test a line, its name and
// then its fields in their order, the same in both builds; the tests that
// the schema names are those of the table, in its order.
TEST(TestTable, ListedOneALineAlikeInBothBuildsWithTheSchemasNames) {
    const std::regex row(
        "([A-Z_]+) request=(none|[0-9]+) test-options=(yes|no) zero-copy=(yes|no) "
        "data=(tcp|udp|none) report=(tcp_stream|udp_stream|rr|cpu_rate) "
        "service-demand=(none|us/KB|us/Tr) confidence=(yes|no) exports=(yes|no)");
    std::ifstream in(kSchema);
    json schema = json::parse(in);
    std::vector<std::string> schema_names = schema["properties"]["test"]["enum"];
    std::string native_list;
    for (const Build *build : {&kNative, &kPowerPC}) {
        if (build->bin_dir.empty()) continue;
        SCOPED_TRACE(build->name);
        Process p(cmd(*build, "ratebench", {"--list-tests"}));
        ASSERT_EQ(p.wait(30000), 0) << p.err();
        EXPECT_EQ(p.err(), "");
        std::vector<std::string> names;
        std::istringstream lines(p.out());
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, row)) << line;
            names.push_back(m.size() > 1 ? m[1].str() : line);
        }
        EXPECT_EQ(names, schema_names);
        if (build == &kNative) native_list = p.out();
        else EXPECT_EQ(p.out(), native_list);
    }
}

TEST(JsonRecordFile, RunWithoutItsReportAddsNothing) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    const std::string held = "{\"earlier\":1}\n";
    const struct {
        const char *why;
        std::vector<std::string> options;
    } cases[] = {
        {"test unknown to the client", {"-p", server.port_text(), "-t", "tcp_stream"}},
        {"no server on the port", {"-p", std::to_string(free_port()), "-t", "TCP_RR", "-l", "-10"}},
        {"usage refused", {"-p", server.port_text(), "-I", "90"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        RecordFile file;
        file.write(held);
        std::vector<std::string> args = {"--json", file.path(), "-H", "127.0.0.1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process client(cmd("ratebench", args));
        EXPECT_EQ(client.wait(60000), 1) << client.out() << client.err();
        EXPECT_EQ(file.text(), held);
    }
}

// Each run appends its own line: a sweep keeps many runs in one file.
TEST(JsonRecordFile, RunsAppendOneLineEach) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    RecordFile file;
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "TCP_RR", "-l", "-20"},
        {"-t", "TCP_STREAM", "-l", "-8192"},
    };
    for (const auto &options : runs) {
        std::vector<std::string> args = {"--json", file.path(), "-H", "127.0.0.1", "-p", server.port_text()};
        args.insert(args.end(), options.begin(), options.end());
        Process client(cmd("ratebench", args));
        ASSERT_EQ(client.wait(60000), 0) << client.err();
    }
    std::vector<std::string> lines = file.lines();
    ASSERT_EQ(lines.size(), 2u) << file.text();
    EXPECT_EQ(json::parse(lines[0]).value("test", ""), "TCP_RR");
    EXPECT_EQ(json::parse(lines[1]).value("test", ""), "TCP_STREAM");
    EXPECT_EQ(file.schema_errors(), "");
}

// --json -: the record is the last line of standard output, after the
// report and after the round trips of --latency, and nothing of it comes
// before; no file named "-" is made. A run without its report prints none.
TEST(JsonRecordFile, DashIsStandardOutputAfterAllTheRunPrinted) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    ASSERT_NE(access("-", F_OK), 0) << "a file named - is in the way";
    const struct {
        const char *what;
        std::vector<std::string> args;  // after --json -
        int status;
        const char *test;     // of the record; nullptr: no record
        const char *follows;  // the last block that the run printed before it
    } cases[] = {
        {"stream test",
         {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "TCP_STREAM", "-l", "-8192"},
         0, "TCP_STREAM", "Throughput"},
        {"round trips",
         {"--latency", "-H", "127.0.0.1", "-p", server.port_text(), "-t", "TCP_RR", "-l", "-100"},
         0, "TCP_RR", "Round trip (usec) of 100 transactions\n"},
        {"no server on the port",
         {"-H", "127.0.0.1", "-p", std::to_string(free_port()), "-t", "TCP_RR", "-l", "-10"},
         1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--json", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process client(cmd("ratebench", args));
        ASSERT_EQ(client.wait(60000), c.status) << client.out() << client.err();
        const std::string out = client.out();
        if (c.test == nullptr) {
            EXPECT_EQ(out.find('{'), std::string::npos) << out;
            continue;
        }
        size_t record_at = out.find('{');
        ASSERT_NE(record_at, std::string::npos) << out;
        ASSERT_TRUE(record_at > 0 && out[record_at - 1] == '\n') << out;
        size_t follows_at = out.find(c.follows);
        ASSERT_NE(follows_at, std::string::npos) << out;
        EXPECT_LT(follows_at, record_at) << out;
        ASSERT_EQ(out.back(), '\n');
        std::string line = out.substr(record_at, out.size() - record_at - 1);
        ASSERT_EQ(line.find('\n'), std::string::npos) << "the record is one line, the last\n" << out;
        EXPECT_EQ(json::parse(line).value("test", ""), c.test);
        RecordFile file;
        file.write(line + "\n");
        EXPECT_EQ(file.schema_errors(), "") << line;
    }
    EXPECT_NE(access("-", F_OK), 0) << "a file named - was made";
}

// What refuses /proc/version as a file of records: its open for a user
// without the right to write it, else its first write.
std::string proc_version_refusal() {
    int fd = open("/proc/version", O_WRONLY | O_APPEND);
    if (fd < 0) return std::string("ratebench: cannot open /proc/version: ") + strerror(errno) + "\n";
    close(fd);
    return "ratebench: cannot write to /proc/version: Input/output error\n";
}

// A file that cannot be opened or written, or no file given, ends the
// program before its run: no board started (no processor claimed), nothing
// on standard output, a message naming the file and the reason.
TEST(JsonRecordFile, FileThatCannotBeWrittenStopsBeforeTheRun) {
    RecordFile file;
    mkdir((file.path() + ".d").c_str(), 0700);
    // No server at all: a run that began would say that it found none.
    const std::vector<std::string> run = {"-H", "127.0.0.1", "-p", std::to_string(free_port()),
                                          "-t", "LOC_CPU"};
    auto with_run = [&](std::vector<std::string> launcher) {
        launcher.insert(launcher.end(), run.begin(), run.end());
        return launcher;
    };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {with_run({"--json", "/nonexistent-dir/runs.jsonl"}),
         "ratebench: cannot open /nonexistent-dir/runs.jsonl: No such file or directory\n"},
        {with_run({"--zbuf", "--json", file.path() + ".d"}),
         "ratebench: cannot open " + file.path() + ".d: Is a directory\n"},
        // Files that open for writing and take no write.
        {with_run({"--json", "/dev/full"}), "ratebench: cannot write to /dev/full: No space left on device\n"},
        {with_run({"--json", "/proc/version"}), proc_version_refusal()},
        {{"--cpu", "0", "--json"}, "ratebench: --json needs a file\n"},
        {{"--json", "", "-t", "LOC_CPU"}, "ratebench: --json needs a file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Process client(cmd("ratebench", c.args));
        EXPECT_EQ(client.wait(30000), 1);
        EXPECT_EQ(client.out(), "");
        EXPECT_EQ(client.err(), c.message);
    }
    rmdir((file.path() + ".d").c_str());
    DIR *dir = opendir(test_lock_dir.path().c_str());
    ASSERT_NE(dir, nullptr);
    int claims = 0;
    while (struct dirent *e = readdir(dir)) claims += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(claims, 0) << "a board was started";
}

}  // namespace
