#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

// A throwaway CA and the server certificates that the tests present, made
// with the openssl command in a temporary folder when the suite starts.
class TestCertificates
{
public:
    struct Identity {
        QSslCertificate certificate;
        QSslKey key;
        QString certificate_path;
        QString key_path;
    };

    // Makes every certificate; on failure returns false and says why.
    bool make(QString* error);

    // Makes the test process (not the product) trust the throwaway CA, and
    // nothing else, for every socket created from now on.
    void trust_ca() const;

    Identity ca;
    Identity server;       // localhost, 127.0.0.1 and ::1, signed by the CA
    Identity self_signed;  // localhost, signed by itself
    Identity expired;      // localhost, signed by the CA, no longer valid
    Identity wrong_host;   // another host name, signed by the CA
    Identity untrusted;    // localhost, signed by a CA nobody trusts
    Identity intermediate; // an authority signed by the CA
    Identity chained;      // localhost, signed by the intermediate, which a server must send along

    QString folder() const { return dir.path(); }

private:
    bool run_openssl(const QStringList& arguments, QString* error);
    bool make_key_and_request(const QString& name, const QString& subject, QString* error);
    bool sign(const QString& name, const QString& ca_name, const QString& alt_names, int days,
              QString* error);
    bool load(const QString& name, Identity* identity, QString* error);
    QString path(const QString& file) const { return dir.filePath(file); }

    QTemporaryDir dir;
};
