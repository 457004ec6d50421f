/*
 * Builds a small set of certificate authorities and server certificates by running the openssl
 * command in a temporary directory, then loads them as Qt objects. Each certificate signed by an
 * authority goes through make_key_and_request() and then sign(), which meet through files sharing
 * a base name: .key, .csr, .ext and .pem. load() turns the .pem and .key pair into an Identity.
 * Every step returns false and fills in the error on failure, which lets make() chain them and
 * stop at the first one that fails.
 */
#include "test_certificates.h"

#include "process_tools.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace {

// Covers the name and both loopback addresses, so host name checks pass whichever of them a client
// connects to.
const char localhost_names[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

} // namespace

// The directory is the working directory of the tool, so arguments can use bare file names. The
// error is written on failure alone.
bool TestCertificates::run_openssl(const QStringList& arguments, QString* error)
{
    const ToolRun run = run_tool(QStringLiteral("openssl"), arguments, dir.path());
    if (!run.ok)
        *error = QStringLiteral("openssl %1 failed: %2").arg(arguments.join(QLatin1Char(' ')), run.output);
    return run.ok;
}

bool TestCertificates::make_key_and_request(const QString& name, const QString& subject,
                                            QString* error)
{
    // The key is left unencrypted by -nodes, since signing and load() supply no passphrase. It is
    // an elliptic curve key, which load() relies on when it parses it.
    return run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject},
                       error);
}

// alt_names empty: the certificate is an authority that may sign others.
bool TestCertificates::sign(const QString& name, const QString& ca_name, const QString& alt_names,
                            int days, QString* error)
{
    // The extensions go in a file of their own because the request made above carries none;
    // without them a certificate would have neither its alternative names nor its authority flag.
    QFile extensions(path(name + ".ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = extensions.errorString();
        return false;
    }
    if (alt_names.isEmpty())
        extensions.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    else
        extensions.write("basicConstraints=CA:FALSE\nsubjectAltName=" + alt_names.toLatin1() + "\n");
    // Closing flushes the text to disk before openssl opens the file.
    extensions.close();
    // The serial number file of an authority is created the first time it signs and reused after
    // that. A negative number of days puts the end date before the signing: -1 gives a certificate
    // that expired a day ago.
    return run_openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca_name + ".pem", "-CAkey",
                        ca_name + ".key", "-CAcreateserial", "-days", QString::number(days),
                        "-extfile", name + ".ext", "-out", name + ".pem"},
                       error);
}

bool TestCertificates::load(const QString& name, Identity* identity, QString* error)
{
    identity->certificate_path = path(name + ".pem");
    identity->key_path = path(name + ".key");
    // A missing or unreadable file gives an empty list, so the size check below covers that as
    // well as a file holding several certificates.
    const auto certificates = QSslCertificate::fromPath(identity->certificate_path);
    QFile key_file(identity->key_path);
    if (certificates.size() != 1 || !key_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot load %1").arg(name);
        return false;
    }
    identity->certificate = certificates.first();
    // The algorithm must match the key in the file, or the result is a null key, which is caught
    // below.
    identity->key = QSslKey(&key_file, QSsl::Ec);
    if (identity->key.isNull()) {
        *error = QStringLiteral("cannot read the key of %1").arg(name);
        return false;
    }
    return true;
}

// An authority has to be made before anything it signs, and all files before the loads at the end.
// other_ca is never loaded, as it is needed only to sign "untrusted".
bool TestCertificates::make(QString* error)
{
    if (!dir.isValid()) {
        *error = dir.errorString();
        return false;
    }
    const QStringList self_signed_ca = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                        "-addext", "basicConstraints=critical,CA:TRUE",
                                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    // Apart from "server", the leaf certificates each differ from a plain valid one in one
    // respect: "expired" in its dates, "wrong_host" in its name, "untrusted" in its issuer,
    // "chained" in having an intermediate between it and the CA, and "self_signed" in having no
    // authority at all.
    return run_openssl(self_signed_ca + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj",
                                                    "/CN=TELK Test CA"},
                       error)
        && run_openssl(self_signed_ca + QStringList{"-keyout", "other_ca.key", "-out",
                                                    "other_ca.pem", "-subj", "/CN=Untrusted CA"},
                       error)
        && make_key_and_request("server", "/CN=localhost", error)
        && sign("server", "ca", localhost_names, 2, error)
        && make_key_and_request("expired", "/CN=localhost", error)
        && sign("expired", "ca", localhost_names, -1, error)
        && make_key_and_request("wrong_host", "/CN=chat.invalid", error)
        && sign("wrong_host", "ca", "DNS:chat.invalid", 2, error)
        && make_key_and_request("untrusted", "/CN=localhost", error)
        && sign("untrusted", "other_ca", localhost_names, 2, error)
        && make_key_and_request("intermediate", "/CN=TELK Test Intermediate CA", error)
        && sign("intermediate", "ca", QString(), 2, error)
        && make_key_and_request("chained", "/CN=localhost", error)
        && sign("chained", "intermediate", localhost_names, 2, error)
        && run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-keyout", "self_signed.key", "-out",
                        "self_signed.pem", "-subj", "/CN=localhost", "-addext",
                        QStringLiteral("subjectAltName=") + localhost_names},
                       error)
        && load("ca", &ca, error) && load("server", &server, error)
        && load("self_signed", &self_signed, error) && load("expired", &expired, error)
        && load("wrong_host", &wrong_host, error) && load("untrusted", &untrusted, error)
        && load("intermediate", &intermediate, error) && load("chained", &chained, error);
}

void TestCertificates::trust_ca() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list rather than adding to it, so the system's authorities no longer
    // count. The setting is process-wide and reaches sockets created afterwards, not existing
    // ones. It needs make() to have loaded the CA first.
    configuration.setCaCertificates({ca.certificate});
    QSslConfiguration::setDefaultConfiguration(configuration);
}
