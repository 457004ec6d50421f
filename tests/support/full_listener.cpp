/*
 * Makes a loopback port on which further connection attempts hang, by listening with a backlog of
 * 0 and occupying the queue with connections nobody accepts. The kernel's socket table then tells
 * how many attempts still wait for an answer. The port stays full only while the listening
 * descriptor and the filler sockets live.
 */
#include "full_listener.h"
#include "kernel_socket.h"

#include <QDir>
#include <QFile>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

FullListener::~FullListener()
{
    fillers.clear();
    if (fd >= 0)
        ::close(fd);
}

bool FullListener::start(const QHostAddress& address, quint16 wanted_port)
{
    KernelAddress kernel = kernel_address(address, wanted_port);
    fd = ::socket(kernel.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, kernel.get(), kernel.length) != 0 || ::listen(fd, 0) != 0
        || ::getsockname(fd, kernel.get(), &kernel.length) != 0)
        return false;
    // With a wanted port of 0 the kernel picks one, so the number is read back through
    // getsockname(), in network byte order.
    port = ntohs(kernel.storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&kernel.storage)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&kernel.storage)->sin_port);
    // A backlog of 0 queues one connection; the ones after it wait.
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(address, port);
    }
    // Only the first filler is waited for: the second finds the queue full and stays in SYN_SENT.
    return fillers.front()->waitForConnected(5000);
}

int FullListener::unanswered_connections() const
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // Columns: slot, local address, remote address (hex address:port), state.
    const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() > 3 && columns.at(2) == remote && columns.at(3) == "02") // SYN_SENT
            ++count;
    }
    return count;
}

int open_descriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}
