#pragma once

#include "chat_window_driver.h"
#include "test_certificates.h"
#include "tls_test_server.h"

#include <memory>

// The entry of the line a server sends after what a test has it send.
extern const QString end_mark_entry;

// A TLS test server on loopback and a fresh window to drive, made for each
// test function and gone after it; the certificates last the whole suite.
// When a test fails, closing prints the log as the user saw it.
class ServedWindow
{
public:
    // For initTestCase: makes the certificates and trusts their CA.
    bool prepare(QString* error);
    // For init and cleanup.
    bool open();
    void close();
    // Connects the window to the server and waits until the session is secured.
    bool connect_window();
    // The server, or another one the window is connected to, sends a line of
    // its own after what is under test: the connection delivers in order and
    // the log adds entries in order, so once it is the newest entry, everything
    // sent before it has been shown, and whatever the window reported on the
    // way.
    bool receive_end_mark(int timeout_ms = 30000) { return receive_end_mark(*server, timeout_ms); }
    bool receive_end_mark(TlsTestServer& from, int timeout_ms = 30000);

    TestCertificates certificates;
    std::unique_ptr<TlsTestServer> server;
    std::unique_ptr<ChatClient> window;
    std::unique_ptr<ChatWindowDriver> driver;

private:
    void print_log() const;
};
