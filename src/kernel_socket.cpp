/*
 * Keeps a second descriptor to a TCP socket, through which options are set and the state of the
 * outgoing stream is read, and converts addresses to the kernel's form. hold() comes before the
 * options and progress(), which all work on the descriptor it made. That descriptor is -1 while
 * none is held: release() then does nothing and progress() gives no value.
 */
#include "kernel_socket.h"

#include <QHostAddress>

#include <cstddef>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The size passed is that of Value, so the argument's type must be the one the option takes: int,
// unsigned int or linger here.
template <typename Value>
bool set_option(int descriptor, int level, int name, Value value)
{
    return ::setsockopt(descriptor, level, name, &value, sizeof value) == 0;
}

} // namespace

KernelAddress kernel_address(const QHostAddress& address, quint16 port)
{
    KernelAddress kernel;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&kernel.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // These bytes are already in network order and are copied as they are; the IPv4 address
        // below is a number in host order and needs htonl.
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        in6->sin6_scope_id = address.scopeId().toUInt();
        kernel.length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&kernel.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        kernel.length = sizeof *in4;
    }
    return kernel;
}

KernelSocket::~KernelSocket()
{
    release();
}

bool KernelSocket::hold(qintptr socket_descriptor)
{
    // A descriptor held from before is closed first, or it would leak.
    release();
    // The copy is closed on exec, so a started program does not keep the connection open.
    descriptor = ::fcntl(int(socket_descriptor), F_DUPFD_CLOEXEC, 0);
    return descriptor >= 0;
}

void KernelSocket::release()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

bool KernelSocket::probe_when_idle(int idle_s, int interval_s)
{
    // Stops at the first refusal, so errno is that option's; options set before it stay set.
    return set_option(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1)
        && set_option(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, idle_s)
        && set_option(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
}

bool KernelSocket::set_user_timeout(qint64 timeout_ms)
{
    const qint64 longest = std::numeric_limits<int>::max();
    // At least 1, because 0 would select the system's default timeout; at most the largest int, so
    // the narrowing loses nothing.
    const auto bounded = static_cast<unsigned int>(qBound(qint64(1), timeout_ms, longest));
    return set_option(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, bounded);
}

void KernelSocket::discard_unsent_at_close()
{
    // Lingering switched on with a time of zero is what makes close reset the connection.
    if (descriptor >= 0)
        set_option(descriptor, SOL_SOCKET, SO_LINGER, linger{1, 0});
}

std::optional<StreamProgress> KernelSocket::progress() const
{
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    int unsent = 0;
    // tcpi_bytes_acked came with Linux 4.1; an older kernel fills less.
    constexpr socklen_t needed = offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
    if (descriptor < 0 || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < needed
        || ::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || ::ioctl(descriptor, SIOCOUTQNSD, &unsent) != 0)
        return std::nullopt;
    StreamProgress progress;
    // The SYN counts as acknowledged data: 1 before any data.
    progress.acknowledged = qint64(info.tcpi_bytes_acked);
    // SIOCOUTQ: what the kernel holds and the peer has not acknowledged;
    // SIOCOUTQNSD: of that, what it has not sent yet.
    progress.written = progress.acknowledged + queued;
    // With 1001 acknowledged, 500 queued and 200 of them unsent, written is 1501 and sent is 1301.
    progress.sent = progress.written - unsent;
    progress.segments_in_flight = info.tcpi_unacked > 0;
    progress.since_last_ack_ms = info.tcpi_last_ack_recv;
    return progress;
}
