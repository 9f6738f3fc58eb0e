// rc_io.cpp - macset's UDP command channel to the agent on the board.
#include "rc_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Socket = -1;               // the UDP socket, -1 when there is none
struct sockaddr_in TgtAddr;    // the target's address and the agent's port

}  // namespace

int Rc_IoSetup(const char *name) {
    Socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (Socket == -1) {
        perror("socket()");
        return RC_IO_SETUP_FAILED;
    }
    int flags = fcntl(Socket, F_GETFL);
    if (flags == -1 || fcntl(Socket, F_SETFL, flags | O_NONBLOCK) == -1) {
        perror("fcntl()");
        return RC_IO_SETUP_FAILED;
    }

    // Any local address, a port of the system's choice.
    memset(&TgtAddr, 0, sizeof TgtAddr);
    TgtAddr.sin_family = AF_INET;
    if (bind(Socket, reinterpret_cast<struct sockaddr *>(&TgtAddr), sizeof TgtAddr) == -1) {
        perror("bind()");
        return RC_IO_SETUP_FAILED;
    }

    TgtAddr.sin_port = htons(RC_IO_AGENT_PORT);
    if (inet_pton(AF_INET, name, &TgtAddr.sin_addr) != 1) {
        struct hostent *host = gethostbyname(name);
        if (host == nullptr) {
            fprintf(stderr, "%s: ERROR - Cannot find host %s\n", Rc_Module, name);
            return RC_IO_SETUP_FAILED;
        }
        // The first address, taken byte for byte: gethostbyname gives IPv4
        // addresses only, four bytes in network order.
        memcpy(&TgtAddr.sin_addr, host->h_addr_list[0], sizeof TgtAddr.sin_addr);
    }

    // Connected to the agent's address and port, the socket receives no one
    // else's datagrams.
    if (connect(Socket, reinterpret_cast<struct sockaddr *>(&TgtAddr), sizeof TgtAddr) == -1) {
        perror("connect()");
        return RC_IO_SETUP_FAILED;
    }
    return RC_IO_OK;
}

void Rc_IoFormCmd(const ConfigCommand *cmd, unsigned char wire[sizeof(ConfigCommand)]) {
    ConfigCommand net;
    net.cmd_type = htonl(cmd->cmd_type);
    net.modify_mask = htonl(cmd->modify_mask);
    net.settings = htonl(cmd->settings);
    net.mtu = htons(cmd->mtu);
    net.speed = htons(cmd->speed);
    net.tx_pkt_threshold = htons(cmd->tx_pkt_threshold);
    net.tx_pkt_waitbound = htons(cmd->tx_pkt_waitbound);
    net.rx_pkt_threshold = htons(cmd->rx_pkt_threshold);
    net.rx_pkt_waitbound = htons(cmd->rx_pkt_waitbound);
    net.duplex = htons(cmd->duplex);
    net.socket_api = htons(cmd->socket_api);
    memset(net.reserved, 0, sizeof net.reserved);
    memcpy(wire, &net, sizeof net);
}

int Rc_IoSendCmd(const ConfigCommand *cmd) {
    unsigned char wire[sizeof(ConfigCommand)];
    Rc_IoFormCmd(cmd, wire);
    ssize_t sent = sendto(Socket, wire, sizeof wire, 0,
                          reinterpret_cast<const struct sockaddr *>(&TgtAddr), sizeof TgtAddr);
    if (sent != static_cast<ssize_t>(sizeof wire)) {
        perror("sendto");
        return RC_IO_SETUP_FAILED;
    }
    return RC_IO_OK;
}

int Rc_IoRecvResp(char *buf, int polls) {
    for (int poll = 0; poll < polls; poll++) {
        sleep(1);
        // Every datagram waiting is read in this poll, until the answer or
        // none is left. The connected socket gets only the agent's; one that
        // came between the bind and the connect may be anyone's, and is
        // passed over.
        for (;;) {
            struct sockaddr_in from;
            socklen_t fromlen = sizeof from;
            // MSG_TRUNC: the result is the datagram's own length, also when
            // it is longer than the answer.
            ssize_t got = recvfrom(Socket, buf, sizeof(ConfigResponse), MSG_TRUNC,
                                   reinterpret_cast<struct sockaddr *>(&from), &fromlen);
            if (got < 0) break;
            if (from.sin_addr.s_addr != TgtAddr.sin_addr.s_addr || from.sin_port != TgtAddr.sin_port)
                continue;
            if (got == static_cast<ssize_t>(sizeof(ConfigResponse))) return RC_IO_OK;
            fprintf(stderr, "%s: ERROR - Improper response message length\n", Rc_Module);
            return RC_IO_BAD_LENGTH;
        }
    }
    fprintf(stderr, "%s: ERROR - No response from target\n", Rc_Module);
    return RC_IO_NO_ANSWER;
}

void Rc_IoCleanup(void) {
    if (Socket != -1) {
        close(Socket);
        Socket = -1;
    }
}
