#pragma once

#include "chat_window_driver.h"
#include "test_certificates.h"
#include "tls_test_server.h"

#include <memory>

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

    TestCertificates certificates;
    std::unique_ptr<TlsTestServer> server;
    std::unique_ptr<ChatClient> window;
    std::unique_ptr<ChatWindowDriver> driver;

private:
    void print_log() const;
};
