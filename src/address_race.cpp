/*
 * Races non-blocking connects on the event loop. The timer, a failed attempt or hurry() leads to
 * start_next(), which moves an address from waiting to attempts; a write notifier then brings the
 * outcome to on_writable(). There a failure goes back to start_next(), while a success ends the
 * race and hands its descriptor over. Until then the race owns each descriptor in attempts and
 * closes it through drop().
 */
#include "address_race.h"
#include "kernel_socket.h"

#include <QAbstractSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The words the toolkit's own sockets use for the failures users meet.
QString failure_words(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("Connection refused");
    case ENETUNREACH:
        return QStringLiteral("Network unreachable");
    case ETIMEDOUT:
        return QStringLiteral("Connection timed out");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

// Splits the list by the first address's protocol, then takes one from each part in turn, keeping
// the order within each. With A1 A2 A3 B1 the result is A1 B1 A2 A3: once the shorter part runs
// out, the rest of the longer follows.
QList<QHostAddress> AddressRace::in_connection_order(const QList<QHostAddress>& addresses)
{
    if (addresses.isEmpty())
        return addresses;
    QList<QHostAddress> first_family;
    QList<QHostAddress> other_family;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == addresses.first().protocol())
            first_family << address;
        else
            other_family << address;
    }
    QList<QHostAddress> order;
    for (int i = 0; i < qMax(first_family.size(), other_family.size()); ++i) {
        if (i < first_family.size())
            order << first_family.at(i);
        if (i < other_family.size())
            order << other_family.at(i);
    }
    return order;
}

namespace {

// A non-blocking connect under way, or -1 with errno set.
int start_connect(const QHostAddress& address, quint16 port)
{
    KernelAddress kernel = kernel_address(address, port);
    const int descriptor = ::socket(kernel.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0)
        return -1;
    // EINPROGRESS is the usual answer of a non-blocking connect: under way, not failed.
    if (::connect(descriptor, kernel.get(), kernel.length) != 0 && errno != EINPROGRESS) {
        // close() may overwrite errno, which start_next() reads for the failure's words.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

} // namespace

AddressRace::AddressRace(QObject* parent) : QObject(parent), next_timer(new QTimer(this))
{
    next_timer->setSingleShot(true);
    next_timer->setTimerType(Qt::PreciseTimer);
    connect(next_timer, &QTimer::timeout, this, &AddressRace::start_next);
}

AddressRace::~AddressRace()
{
    abort();
}

void AddressRace::start(const QList<QHostAddress>& addresses, quint16 port)
{
    abort();
    this->port = port;
    waiting = addresses;
    last_error = QString();
    if (!waiting.isEmpty())
        next_timer->start(next_attempt_delay_ms);
}

void AddressRace::hurry()
{
    if (waiting.isEmpty())
        return;
    next_timer->stop();
    start_next();
}

void AddressRace::abort()
{
    next_timer->stop();
    waiting.clear();
    while (!attempts.empty())
        drop(attempts.size() - 1);
}

void AddressRace::start_next()
{
    // An address that fails at once costs no delay: the loop goes straight on to the next and
    // stops at the first attempt under way.
    while (!waiting.isEmpty()) {
        const QHostAddress address = waiting.takeFirst();
        const int descriptor = start_connect(address, port);
        if (descriptor < 0) {
            last_error = failure_words(errno);
            continue;
        }
        auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] { on_writable(descriptor); });
        attempts.push_back({descriptor, address, notifier});
        if (!waiting.isEmpty())
            next_timer->start(next_attempt_delay_ms);
        return;
    }
    // While attempts are open the race is not lost: the last of them to fail comes back here with
    // nothing waiting.
    if (attempts.empty() && !last_error.isEmpty())
        fail(last_error);
}

void AddressRace::on_writable(int descriptor)
{
    std::size_t index = 0;
    while (index < attempts.size() && attempts[index].descriptor != descriptor)
        ++index;
    if (index == attempts.size())
        return;
    // A socket turns writable when its connect ends, in success or failure; SO_ERROR tells which.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        last_error = failure_words(error);
        drop(index);
        // A failure starts the next address at once.
        next_timer->stop();
        start_next();
        return;
    }
    const QHostAddress address = attempts[index].address;
    retire(attempts[index].notifier);
    // Taken out before abort(), which would otherwise close the winning descriptor with the
    // others.
    attempts.erase(attempts.begin() + std::ptrdiff_t(index));
    abort();
    emit won(descriptor, address);
}

// A notifier may be the one reporting: it goes once it has returned.
void AddressRace::retire(QSocketNotifier* notifier)
{
    notifier->setEnabled(false);
    notifier->deleteLater();
}

void AddressRace::drop(std::size_t index)
{
    // The notifier is disabled before the close, since the kernel may give the same descriptor
    // number to the next socket.
    retire(attempts[index].notifier);
    ::close(attempts[index].descriptor);
    attempts.erase(attempts.begin() + std::ptrdiff_t(index));
}

void AddressRace::fail(const QString& error)
{
    abort();
    emit lost(error);
}
