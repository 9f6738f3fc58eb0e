// macset.cpp - macset's command line, its checks and the exchange with the
// agent on the board.
#include "macset.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "ratebench_version.h"
#include "rc_io.h"

char Rc_Module[MACSET_NAME_MAX + 1];
char TgtName[MACSET_NAME_MAX + 1];

namespace {

char kTransport[] = "transport";
char kDre[] = "dre";
char kCsum[] = "csum";
char kCoalesce[] = "coalesce";

// Positions in mopts.
enum { MOPT_TRANSPORT, MOPT_DRE, MOPT_CSUM, MOPT_COALESCE };

// First-phase sends, and the polls after each of them and after "resetting".
constexpr int kSends = 2;
constexpr int kFirstPolls = 4;
constexpr int kResetPolls = 20;

// Copies at most MACSET_NAME_MAX characters of from.
void KeepName(char (&to)[MACSET_NAME_MAX + 1], const char *from) {
    strncpy(to, from, MACSET_NAME_MAX);
    to[MACSET_NAME_MAX] = '\0';
}

// "tx", "rx", "txrx" or "no" for one pair of bits; false for anything else.
bool ApplyTxRx(const char *value, uint32_t tx_bit, uint32_t rx_bit, uint32_t *settings) {
    if (value == nullptr) return false;
    if (strcasecmp(value, "tx") == 0) {
        *settings |= tx_bit;
    } else if (strcasecmp(value, "rx") == 0) {
        *settings |= rx_bit;
    } else if (strcasecmp(value, "txrx") == 0) {
        *settings |= tx_bit | rx_bit;
    } else if (strcasecmp(value, "no") == 0) {
        *settings &= ~(tx_bit | rx_bit);
    } else {
        return false;
    }
    return true;
}

// "a:b:c:d" into the four coalescing fields, each part converted with atoi;
// false when there are fewer than four ":"-separated parts.
bool ParseCoalesce(const char *value, ConfigCommand *cmd) {
    uint16_t *fields[4] = {&cmd->tx_pkt_threshold, &cmd->tx_pkt_waitbound,
                           &cmd->rx_pkt_threshold, &cmd->rx_pkt_waitbound};
    const char *parts[4] = {value};
    for (int i = 1; i < 4; i++) {
        const char *colon = strchr(parts[i - 1], ':');
        if (colon == nullptr) return false;
        parts[i] = colon + 1;
    }
    for (int i = 0; i < 4; i++) *fields[i] = static_cast<uint16_t>(atoi(parts[i]));
    return true;
}

}  // namespace

char *const mopts[] = {kTransport, kDre, kCsum, kCoalesce, nullptr};

void PrintHelp(void) {
    static const char *const pieces[] = {
        "Use this program to remotely set MAC stack and driver characteristics\n\n",
        "Options:\n",
        "\t-T <name>\n",
        "\t   Name of target board. Can be IP address or name\n\n",
        "\t-M <MTU>\n",
        "\t   Change the MTU\n\n",
        "\t-s <speed>\n",
        "\t   Change the connection speed to either 10, 100, or 1000 Mbps\n\n",
        "\t-d Change duplex. 1=full, 0=half\n\n",
        "\t-a Socket API. bsd, zbuf, or fudp (fast UDP)\n",
        "\t-m [transport=<fifo|sgdma>],[dre=<tx|rx|txrx>],[csum=<tx|rx|txrx>],\n"
        "\t   [coalesce=<a:b:c:d>\n"
        "\n"
        "\t   Set the major mode of operation. There are several suboptions\n"
        "\t     - transport sets the frame transfer method to either 'fifo' or\n"
        "\t       'sgdma' modes\n"
        "\t     - dre changes data realignment configuration to either 'tx' for\n"
        "\t       transmit channel dre only, 'rx' for receive channel dre only,\n"
        "\t       'txrx' for both, or 'no' for neither\n"
        "\t     - csum changes checksum offloading to either 'tx' for transmit \n"
        "\t       only, 'rx' for receive only, 'txrx' for both, or 'no' for neither\n"
        "\t     - coalesce change sgdma interrupt coalescing parameters to\n"
        "\t       'a:b:c:d' where a is tx pkt threshold, b is tx pkt waitbound,\n"
        "\t       c is rx pkt threshold, d is rx pkt waitbound\n"
        "\n"
        "\t       These suboptions are seperated by ',' with no spaces between them\n"
        "\t       For example -m transport=sgdma,dre=tx,coalesce=1:0:1:0\n"
        "\n"
        "\tAny option not specified leaves the associated target setting unmodified\n"
        "\n",
    };
    for (const char *piece : pieces) fputs(piece, stdout);
}

int ParseSubopts(char *subopts, ConfigCommand *cmd) {
    while (*subopts != '\0') {
        char *value = nullptr;
        switch (getsubopt(&subopts, mopts, &value)) {
        case MOPT_TRANSPORT:
            if (value != nullptr && strcasecmp(value, "fifo") == 0) {
                cmd->settings |= CFG_SET_FIFO;
            } else if (value != nullptr && strcasecmp(value, "sgdma") == 0) {
                cmd->settings |= CFG_SET_SGDMA;
            } else {
                fprintf(stderr, "%s: ERROR - Invalid argument for transport suboption of -m\n", Rc_Module);
                return -1;
            }
            cmd->modify_mask |= CFG_SET_FIFO | CFG_SET_SGDMA;
            break;
        case MOPT_DRE:
            if (!ApplyTxRx(value, CFG_SET_TX_DRE, CFG_SET_RX_DRE, &cmd->settings)) {
                fprintf(stderr, "%s: ERROR - Invalid argument for dre suboption of -m\n", Rc_Module);
                return -1;
            }
            cmd->modify_mask |= CFG_SET_TX_DRE | CFG_SET_RX_DRE;
            break;
        case MOPT_CSUM:
            if (!ApplyTxRx(value, CFG_SET_TX_CSUM, CFG_SET_RX_CSUM, &cmd->settings)) {
                fprintf(stderr, "%s: ERROR - Invalid argument for csum suboption of -m\n", Rc_Module);
                return -1;
            }
            cmd->modify_mask |= CFG_SET_TX_CSUM | CFG_SET_RX_CSUM;
            break;
        case MOPT_COALESCE:
            if (value == nullptr) {
                fprintf(stderr, "%s: ERROR - Invalid argument for coalesce suboption of -m\n", Rc_Module);
                return -1;
            }
            if (!ParseCoalesce(value, cmd)) {
                fprintf(stderr, "%s: ERROR - Invalid coalesce suboption format\n", Rc_Module);
                return -1;
            }
            break;
        default:
            fprintf(stderr, "%s: ERROR - Bad suboption for -m\n", Rc_Module);
            return -1;
        }
    }
    return 0;
}

int ParseOptions(int argc, char **argv, MacsetArgs *args) {
    KeepName(Rc_Module, argv[0]);
    TgtName[0] = '\0';

    // modify_mask, settings and reserved start at zero.
    ConfigCommand *cmd = &args->cmd;
    memset(args, 0, sizeof *args);
    cmd->cmd_type = CFG_CMD_SET;
    cmd->mtu = CFG_UNCHANGED16;
    cmd->speed = CFG_UNCHANGED16;
    cmd->tx_pkt_threshold = CFG_UNCHANGED16;
    cmd->tx_pkt_waitbound = CFG_UNCHANGED16;
    cmd->rx_pkt_threshold = CFG_UNCHANGED16;
    cmd->rx_pkt_waitbound = CFG_UNCHANGED16;
    cmd->duplex = CFG_UNCHANGED16;
    cmd->socket_api = CFG_UNCHANGED16;

    for (;;) {
        // getopt leaves optopt alone for a known option; -? is one, so an
        // error is told from it by optopt.
        optopt = 0;
        int c = getopt(argc, argv, "?m:s:M:T:d:a:");
        if (c == -1) break;
        switch (c) {
        case 'T':
            if (strlen(optarg) > MACSET_NAME_MAX) {
                fprintf(stderr, "%s: ERROR - Target name longer than %zu characters\n", Rc_Module,
                        MACSET_NAME_MAX);
                return MACSET_REFUSED;
            }
            KeepName(TgtName, optarg);
            break;
        case 'M':
            cmd->mtu = static_cast<uint16_t>(atoi(optarg));
            break;
        case 's':
            cmd->speed = static_cast<uint16_t>(atoi(optarg));
            break;
        case 'd':
            cmd->duplex = static_cast<uint16_t>(atoi(optarg));
            break;
        case 'a':
            args->api_given = true;
            strncpy(args->api, optarg, MACSET_API_MAX);
            args->api[MACSET_API_MAX] = '\0';
            break;
        case 'm':
            if (ParseSubopts(optarg, cmd) != 0) return MACSET_REFUSED;
            break;
        default:
            // -? itself, or an error that getopt has already described.
            PrintHelp();
            return c == '?' && optopt == 0 ? MACSET_HELP : MACSET_REFUSED;
        }
    }
    return MACSET_GO_ON;
}

int CheckCommand(MacsetArgs *args) {
    ConfigCommand *cmd = &args->cmd;
    if (cmd->mtu != CFG_UNCHANGED16 && static_cast<int16_t>(cmd->mtu) < 1500) {
        fprintf(stderr, "%s: ERROR - Invalid mtu\n", Rc_Module);
        return -1;
    }
    if (cmd->duplex != CFG_UNCHANGED16 && cmd->duplex != 0 && cmd->duplex != 1) {
        fprintf(stderr, "%s: ERROR - Invalid duplex\n", Rc_Module);
        return -1;
    }
    if (cmd->speed != CFG_UNCHANGED16 && cmd->speed != 10 && cmd->speed != 100 && cmd->speed != 1000) {
        fprintf(stderr, "%s: ERROR - Invalid speed\n", Rc_Module);
        return -1;
    }
    if (cmd->modify_mask == 0) cmd->settings = CFG_UNCHANGED32;
    if (args->api_given) {
        if (strcasecmp(args->api, "bsd") == 0) {
            cmd->socket_api = CFG_API_BSD;
        } else if (strcasecmp(args->api, "zbuf") == 0) {
            cmd->socket_api = CFG_API_ZBUF;
        } else if (strcasecmp(args->api, "fudp") == 0) {
            cmd->socket_api = CFG_API_FUDP;
        } else {
            fprintf(stderr, "%s: ERROR - Invalid socket API\n", Rc_Module);
            return -1;
        }
    }
    if (TgtName[0] == '\0') {
        fprintf(stderr, "%s: ERROR - No target given, name it with -T <name>\n", Rc_Module);
        return -1;
    }
    return 0;
}

int SendConfig(const ConfigCommand *cmd) {
    if (Rc_IoSetup(TgtName) != RC_IO_OK) return -1;

    ConfigResponse rsp;
    char *buf = reinterpret_cast<char *>(&rsp);
    int got = RC_IO_NO_ANSWER;
    for (int send = 0; send < kSends && got != RC_IO_OK; send++) {
        if (Rc_IoSendCmd(cmd) != RC_IO_OK) return -1;
        got = Rc_IoRecvResp(buf, kFirstPolls);
    }
    if (got != RC_IO_OK) {
        fprintf(stderr, "%s: ERROR - No response from target\n", Rc_Module);
        return -1;
    }

    switch (rsp.code) {
    case CFG_RSP_UNSUPPORTED:
        fprintf(stderr, "%s: ERROR - Target doesn't support this configuration\n", Rc_Module);
        return -1;
    case CFG_RSP_RESETTING:
        printf("Target accepted configuration and is resetting mac\n");
        fflush(stdout);
        if (Rc_IoRecvResp(buf, kResetPolls) != RC_IO_OK) return -1;
        if (rsp.code != CFG_RSP_READY) {
            fprintf(stderr, "%s: ERROR - Unknown or unexpected target responce received\n", Rc_Module);
            return -1;
        }
        printf("Target is ready\n");
        return 0;
    case CFG_RSP_READY:
        printf("Target is ready\n");
        return 0;
    default:
        fprintf(stderr, "%s: ERROR - Unknown target responce received\n", Rc_Module);
        return -1;
    }
}

int MacsetMain(int argc, char **argv) {
    if (argc < 2) {
        PrintHelp();
        return -1;
    }
    // As the project's other programs do, and only as the first word:
    // elsewhere they are words that the option parser refuses.
    if (strcmp(argv[1], "--help") == 0) {
        PrintHelp();
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("macset %s\n", RATEBENCH_VERSION);
        return 0;
    }
    MacsetArgs args;
    switch (ParseOptions(argc, argv, &args)) {
    case MACSET_HELP:
        return 0;
    case MACSET_GO_ON:
        break;
    default:
        return -1;
    }
    if (CheckCommand(&args) != 0) return -1;
    int status = SendConfig(&args.cmd);
    Rc_IoCleanup();
    return status;
}
