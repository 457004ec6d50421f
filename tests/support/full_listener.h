#pragma once

#include <QHostAddress>
#include <QTcpSocket>

#include <memory>
#include <vector>

// A loopback listener whose accept queue is full: connections to it never
// complete, as with a server that has stopped accepting or a host that
// never answers.
class FullListener
{
public:
    FullListener() = default;
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Listens on the address (127.0.0.1 or ::1) and the port, any free one
    // for 0, and fills the queue.
    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);

    // Connections to the IPv4 listener whose SYN the kernel has sent and
    // seen no answer to, as it lists them: one filler's, and any attempt
    // made since.
    int unanswered_connections() const;

    quint16 port = 0;

private:
    int fd = -1;
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
};

// The descriptors this process has open.
int open_descriptors();
