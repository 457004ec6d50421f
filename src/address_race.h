#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <vector>

class QSocketNotifier;
class QTimer;

// TCP connections to a server's further addresses, started one after another
// a short delay apart, as RFC 8305 (Happy Eyeballs) does, beside the attempt
// the TLS socket makes to the first: the first to complete wins and the
// others are dropped, so an address that never answers delays the connection
// by the delay and not by the kernel's minute of retries.
class AddressRace : public QObject
{
    Q_OBJECT

public:
    explicit AddressRace(QObject* parent = nullptr);
    ~AddressRace() override;

    // How long an attempt has before the next address is tried beside it.
    static constexpr int next_attempt_delay_ms = 250;

    // The order RFC 8305 tries addresses in: families alternate, the first
    // one's first.
    static QList<QHostAddress> in_connection_order(const QList<QHostAddress>& addresses);

    // Drops any race under way and tries these addresses in turn, the first
    // after the delay, beside an attempt already under way.
    void start(const QList<QHostAddress>& addresses, quint16 port);
    // The attempt beside the race failed: the next address is tried now.
    void hurry();
    // Drops every attempt; nothing more is reported.
    void abort();
    bool running() const { return !attempts.empty() || !waiting.isEmpty(); }

signals:
    // A connected descriptor, now the receiver's to own.
    void won(qintptr descriptor, const QHostAddress& address);
    // Every address of the race failed; the words of the last failure.
    void lost(const QString& error);

private:
    struct Attempt {
        int descriptor;
        QHostAddress address;
        QSocketNotifier* notifier;
    };

    void start_next();
    void on_writable(int descriptor);
    static void retire(QSocketNotifier* notifier);
    void drop(std::size_t index);
    void fail(const QString& error);

    QList<QHostAddress> waiting;
    quint16 port = 0;
    std::vector<Attempt> attempts;
    QTimer* next_timer;
    QString last_error;
};
