// Client certificate issuance: fields of the issued certificate, reproducible keys, digests,
// failures, the openssl command line as reference, and the certificate presented over TLS.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>

#include "cert_factory.h"
#include "dl_ca.h"
#include "log_capture.h"
#include "pki.h"
#include "servers.h"
#include "test_files.h"

using namespace durl_test;

namespace {

class IssuanceTest : public DurlTest {
protected:
    void SetUp() override {
        DurlTest::SetUp();
        dir = scratch_dir("issue");
        ca = dir + "/ca.pem";
        ca_key = dir + "/ca.key";
        ASSERT_TRUE(write_cert(ca, factory_pki().ca.get()));
        ASSERT_TRUE(write_key(ca_key, factory_key(0)));
        // A client key already on file keeps the tests that are not about keys fast.
        ready_key = dir + "/ready.key";
        ASSERT_TRUE(write_key(ready_key, factory_key(2)));
        durl_set_option(nullptr, DURL_OPT_ENV_RANDOMNESS, "issuance seed");
    }

    int issue(const std::string &subject, const std::string &key, const std::string &out,
              int bits = 2048) {
        return dl_generate_client_cert(ca.c_str(), ca_key.c_str(), key.c_str(), out.c_str(),
                                       subject.c_str(), bits);
    }

    std::string dir, ca, ca_key, ready_key;
};

durl::EvpPkeyPtr read_private_key(const std::string &path) {
    durl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    return durl::EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
}

std::string serial_hex(X509 *cert) {
    durl::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr));
    durl::OpensslCharPtr hex(BN_bn2hex(bn.get()));
    return hex.get();
}

std::string ext_text(X509 *cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    if (at < 0) return "";
    X509_EXTENSION *ext = X509_get_ext(cert, at);
    durl::BioPtr mem(BIO_new(BIO_s_mem()));
    X509V3_EXT_print(mem.get(), ext, 0, 0);
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(X509_EXTENSION_get_critical(ext) ? "critical " : "") +
           std::string(data, static_cast<size_t>(len));
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST_F(IssuanceTest, IssuesReproducibleCertificate) {
    durl_set_option(nullptr, DURL_OPT_SSL_SIGN_ALGO, 1);
    const std::string key1 = dir + "/c1.key", cert1 = dir + "/c1.pem";
    const std::string key2 = dir + "/c2.key", cert2 = dir + "/c2.pem";
    ASSERT_EQ(issue("/C=CN/O=Acme/CN=abc", key1, cert1), 0) << log.dump();
    EXPECT_TRUE(log.contains(7, "[DCMN]key bits [2048], subject: [/C=CN/O=Acme/CN=abc]\n"));
    EXPECT_TRUE(log.contains(7, "[DCMN]build key success\n"));

    durl::X509Ptr cert = read_cert(cert1);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(serial_hex(cert.get()), "616263");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()),
                            X509_get_subject_name(factory_pki().ca.get())),
              0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1393632000), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 1393632000 + 630720000L), 0);
    EXPECT_EQ(ext_text(cert.get(), NID_key_usage),
              "Digital Signature, Key Encipherment, Data Encipherment");
    EXPECT_EQ(ext_text(cert.get(), NID_ext_key_usage),
              "TLS Web Server Authentication, TLS Web Client Authentication");
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    // The output holds the certificate, then the client key, unencrypted; both files are
    // private to their owner.
    const std::string text = read_file(cert1);
    const size_t at_cert = text.find("-----BEGIN CERTIFICATE-----");
    const size_t at_key = text.find("-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(at_cert, 0u);
    EXPECT_NE(at_key, std::string::npos);
    EXPECT_EQ(mode_of(cert1), 0600u);
    EXPECT_EQ(mode_of(key1), 0600u);
    durl::EvpPkeyPtr key_in_cert_file = read_private_key(cert1);
    durl::EvpPkeyPtr key_file = read_private_key(key1);
    ASSERT_TRUE(key_in_cert_file && key_file);
    EXPECT_EQ(EVP_PKEY_eq(key_in_cert_file.get(), key_file.get()), 1);
    EXPECT_EQ(X509_check_private_key(cert.get(), key_file.get()), 1);

    // Same seed, common name and size: the same key, and so the very same certificate.
    ASSERT_EQ(issue("/C=CN/O=Acme/CN=abc", key2, cert2), 0);
    EXPECT_EQ(read_file(key1), read_file(key2));
    EXPECT_EQ(read_file(cert1), read_file(cert2));

    // An existing key is reused and its file left alone.
    const std::string key_before = read_file(key1);
    ASSERT_EQ(issue("/CN=abc/OU=again", key1, cert2), 0);
    EXPECT_EQ(read_file(key1), key_before);

    // The openssl command line agrees.
    int status = -1;
    const std::string shown = run_capture(
        "openssl x509 -in '" + cert1 + "' -noout -serial -startdate -enddate 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown,
              "serial=616263\nnotBefore=Mar  1 00:00:00 2014 GMT\n"
              "notAfter=Feb 24 00:00:00 2034 GMT\n");
    EXPECT_EQ(run_capture("openssl verify -CAfile '" + ca + "' '" + cert1 + "' 2>&1", &status),
              cert1 + ": OK\n");
    EXPECT_EQ(run_capture("openssl pkey -in '" + key1 + "' -pubout", &status),
              run_capture("openssl x509 -in '" + cert1 + "' -noout -pubkey", &status));

    dl_ca_status st;
    EXPECT_EQ(dl_cert_verify(cert1.c_str(), nullptr, ca.c_str(), DL_VERIFY_ADVANCE, &st), 0);
}

TEST_F(IssuanceTest, SerialNumberFromCommonName) {
    struct Row {
        const char *subject, *serial;
    } rows[] = {
        {"/O=Acme/OU=Lab", "01"},  // no CN: serial 1
        {"/O=Acme/CN=/OU=Lab", "0"},
        {"/CN=abc/O=Acme", "616263"},
        {"/CN=device-0042", "6465766963652D30303432"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.subject);
        const std::string out = dir + "/serial.pem";
        ASSERT_EQ(issue(row.subject, ready_key, out), 0);
        durl::X509Ptr cert = read_cert(out);
        ASSERT_TRUE(cert);
        EXPECT_EQ(serial_hex(cert.get()), row.serial);
    }
}

// The library's default digest is MD5: such a certificate still issues and passes the chain
// check, but OpenSSL 3 at security level 2 refuses it wherever TLS would use it.
TEST_F(IssuanceTest, DigestFollowsSetting) {
    struct Row {
        int sign_algo, nid;
    } rows[] = {{0, NID_md5WithRSAEncryption},
                {1, NID_sha256WithRSAEncryption},
                {2, NID_sha384WithRSAEncryption},
                {3, NID_sha512WithRSAEncryption},
                {7, NID_md5WithRSAEncryption}};
    const std::string out = dir + "/digest.pem";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sign_algo);
        durl_set_option(nullptr, DURL_OPT_SSL_SIGN_ALGO, row.sign_algo);
        ASSERT_EQ(issue("/CN=digest", ready_key, out), 0);
        durl::X509Ptr cert = read_cert(out);
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_get_signature_nid(cert.get()), row.nid);
        dl_ca_status st;
        EXPECT_EQ(dl_cert_verify(out.c_str(), nullptr, ca.c_str(), 0, &st), 0);
        const bool weak = row.nid == NID_md5WithRSAEncryption;
        EXPECT_EQ(dl_cert_verify(out.c_str(), nullptr, ca.c_str(), DL_VERIFY_ADVANCE, &st),
                  weak ? -1 : 0);
        EXPECT_EQ(st.code, weak ? 8 : 0);
    }
}

TEST_F(IssuanceTest, FailuresLeaveOutputAlone) {
    const std::string out = dir + "/kept.pem", other_key = dir + "/other.key";
    const std::string der_ca = dir + "/ca.der", text = dir + "/text.txt";
    const std::string enc_ca_key = dir + "/ca-enc.key";
    ASSERT_TRUE(write_key(other_key, factory_key(3)));
    ASSERT_TRUE(write_cert(der_ca, factory_pki().ca.get(), Encoding::der));
    ASSERT_TRUE(write_file(text, "no certificate\n"));
    ASSERT_TRUE(write_key(enc_ca_key, factory_key(0), Encoding::pem, "capass"));
    const std::string missing = dir + "/missing";
    struct Row {
        const char *name;
        std::string ca, ca_key, subject, log_line;
    } rows[] = {
        {"CA key of another certificate", ca, other_key, "/CN=x",
         "[DCMN]CA certificate and CA private key do not match\n"},
        // Fault: OpenSSL's default pass-phrase handling would ask at the terminal.
        {"encrypted CA key", ca, enc_ca_key, "/CN=x",
         "[DCMN]CA certificate and CA private key do not match\n"},
        {"CA certificate missing", missing, ca_key, "/CN=x", "[DCMN]Bio_new_file error root ca\n"},
        {"CA certificate unreadable", text, ca_key, "/CN=x",
         "[DCMN]unable to load certificate filename\n"},
        {"CA key missing", ca, missing, "/CN=x", "[DCMN]Bio_new_file error filename\n"},
        {"subject without /", ca, ca_key, "CN=x", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(write_file(out, "previous content\n"));
        log.clear();
        EXPECT_EQ(dl_generate_client_cert(row.ca.c_str(), row.ca_key.c_str(), ready_key.c_str(),
                                          out.c_str(), row.subject.c_str(), 2048),
                  -1);
        EXPECT_EQ(read_file(out), "previous content\n");
        if (!row.log_line.empty()) {
            EXPECT_TRUE(log.contains(3, row.log_line)) << log.dump();
        }
    }
    EXPECT_EQ(dl_generate_client_cert(der_ca.c_str(), ca_key.c_str(), ready_key.c_str(),
                                      out.c_str(), "/CN=from DER", 2048),
              0);
    // Fault: a certificate file that could not be written was reported as issued.
    EXPECT_EQ(issue("/CN=x", ready_key, dir + "/no/such/dir.pem"), -1);
    const char *c = ca.c_str();
    EXPECT_EQ(dl_generate_client_cert(nullptr, c, c, c, "/CN=x", 2048), -1);
    EXPECT_EQ(dl_generate_client_cert(c, c, c, c, nullptr, 2048), -1);
    EXPECT_TRUE(log.contains(3, "[DCMN]Invalid Parameter\n"));
}

// End to end: an issued certificate installed as device certificate is accepted by a server
// that requires client certificates; the MD5 default is refused at installation.
TEST_F(IssuanceTest, IssuedCertificateOpensMutualTls) {
    const Pki &p = pki();
    const std::string root = scratch_dir("issue-dev");
    const std::string device = root + "/server/WebServer.pem";
    durl_set_option(nullptr, DURL_OPT_SSL_CA_FILE, device.c_str());
    durl_set_option(nullptr, DURL_OPT_SSL_USER_FILE, p.ca_pem.c_str());
    const std::string key = dir + "/mtls.key", issued = dir + "/mtls.pem";

    durl_set_option(nullptr, DURL_OPT_SSL_SIGN_ALGO, 0);
    ASSERT_EQ(dl_generate_client_cert(p.ca_pem.c_str(), p.ca_key.c_str(), key.c_str(),
                                      issued.c_str(), "/O=durl/CN=durl-issued-client", 2048),
              0);
    EXPECT_EQ(dl_install_ser_ca(issued.c_str()), -3);

    durl_set_option(nullptr, DURL_OPT_SSL_SIGN_ALGO, 1);
    ASSERT_EQ(dl_generate_client_cert(p.ca_pem.c_str(), p.ca_key.c_str(), key.c_str(),
                                      issued.c_str(), "/O=durl/CN=durl-issued-client", 2048),
              0);
    ASSERT_EQ(dl_install_ser_ca(issued.c_str()), 0) << log.dump();

    durl_url_param param{};
    snprintf(param.url, sizeof param.url, "%s", mtls_url("/cert").c_str());
    durl_result result{};
    ASSERT_EQ(durl_download_to_memory(nullptr, &result, &param), 0) << log.dump();
    ASSERT_NE(result.detail, nullptr);
    ASSERT_NE(result.detail->data, nullptr);
    EXPECT_EQ(std::string(result.detail->data, result.detail->size),
              "/O=durl/CN=durl-issued-client\n");
    durl_free_result(&result);
}
