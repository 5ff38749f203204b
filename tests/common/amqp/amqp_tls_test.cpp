#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"

namespace {

using common::amqp::AmqpConnection;
using common::amqp::ExchangeKind;

// A certificate authority made for the test and a certificate for "localhost" signed by it.
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca;
    std::filesystem::path certificate;
    std::filesystem::path key;

    TestCertificates() {
        char pattern[] = "/tmp/quillon-tls.XXXXXX";
        dir = ::mkdtemp(pattern);
        ca = dir / "ca.pem";
        certificate = dir / "server.pem";
        key = dir / "server.key";
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
        const std::string d = dir.string();
        const std::string script =
            "(cd " + d + " && " +
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=quillon-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
            "-out server.csr -subj /CN=localhost && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf)";
        EXPECT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0) << "openssl could not make certificates";
    }
    ~TestCertificates() { std::filesystem::remove_all(dir); }
};

// Terminates TLS with the test certificate and relays the plain bytes to the test broker.
class TlsFront {
public:
    TlsFront(const TestCertificates& certificates, int backend_port) : backend_port_(backend_port) {
        // A client that rejects the certificate hangs up mid-handshake; the front's writes must
        // then fail rather than kill the test (the service ignores SIGPIPE the same way).
        std::signal(SIGPIPE, SIG_IGN);
        context_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, certificates.certificate.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, certificates.key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }

    ~TlsFront() {
        acceptor_.request_stop();
        acceptor_.join();
        for (auto& relay : relays_) {
            relay.request_stop();
            relay.join();
        }
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    int port() const { return port_; }

private:
    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            relays_.emplace_back([this, client](std::stop_token relay_stop) { relay(client, relay_stop); });
        }
    }

    void relay(int client, std::stop_token stop) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        int backend = -1;
        if (SSL_accept(ssl) == 1) backend = connect_backend();
        char buffer[16384];
        while (backend >= 0 && !stop.stop_requested()) {
            if (SSL_pending(ssl) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                if (::poll(fds, 2, 50) <= 0) continue;
                if (fds[1].revents != 0) {
                    auto n = ::recv(backend, buffer, sizeof buffer, 0);
                    if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
                }
                if (fds[0].revents == 0) continue;
            }
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || ::send(backend, buffer, n, MSG_NOSIGNAL) != n) break;
        }
        if (backend >= 0) ::close(backend);
        SSL_free(ssl);
        ::close(client);
    }

    int connect_backend() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(backend_port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int backend_port_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::jthread acceptor_;
    std::vector<std::jthread> relays_;
};

// "amqp://user:password@127.0.0.1:5672/%2f" -> 5672
int port_of(const std::string& url) {
    auto authority = url.find("://") + 3;
    auto path = url.find('/', authority);
    auto colon = url.rfind(':', path);
    return std::stoi(url.substr(colon + 1, path - colon - 1));
}

// The broker URL turned into an amqps URL for `host` at the TLS front.
std::string tls_url(const std::string& url, const std::string& host, int port) {
    auto authority = url.find("://") + 3;
    auto at = url.rfind('@', url.find('/', authority));
    std::string user_info = url.substr(authority, at - authority);
    return "amqps://" + user_info + "@" + host + ":" + std::to_string(port) + url.substr(url.find('/', authority));
}

class AmqpTlsBroker : public ::testing::Test {
protected:
    void use_roots(const std::filesystem::path& file) {
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", certificates.dir.c_str(), 1);
    }

    TestCertificates certificates;
};

TEST_F(AmqpTlsBroker, TrustedCertificateForTheHostNameConnects) {
    QUILLON_REQUIRE_BROKER(url);
    TlsFront front(certificates, port_of(url));
    use_roots(certificates.ca);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("tls-ex");

    auto connection = AmqpConnection::create(tls_url(url, "localhost", front.port()), exchange, std::nullopt);
    ASSERT_TRUE(connection);
    auto declared = connection->create_exchange(ExchangeKind::fanout(), {});
    ASSERT_TRUE(declared) << declared.error().message;
    EXPECT_TRUE(connection->publish_message("", platform::as_bytes("over TLS"), {}));
}

TEST_F(AmqpTlsBroker, CertificateForAnotherHostNameIsRefused) {
    QUILLON_REQUIRE_BROKER(url);
    TlsFront front(certificates, port_of(url));
    use_roots(certificates.ca);
    auto connection = AmqpConnection::create(tls_url(url, "127.0.0.1", front.port()), "tls-ex", std::nullopt);
    auto declared = connection->create_exchange(ExchangeKind::fanout(), {});
    ASSERT_FALSE(declared);
    EXPECT_NE(declared.error().message.find("hostname verification failed"), std::string::npos)
        << declared.error().message;
}

TEST_F(AmqpTlsBroker, CertificateOutsideTheTrustedRootsIsRefused) {
    QUILLON_REQUIRE_BROKER(url);
    TlsFront front(certificates, port_of(url));
    // Trusted roots that do not include the test authority.
    const auto empty = certificates.dir / "no-roots.pem";
    std::ofstream(empty).close();
    ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (certificates.dir / "no-such-dir").c_str(), 1);
    auto connection = AmqpConnection::create(tls_url(url, "localhost", front.port()), "tls-ex", std::nullopt);
    auto declared = connection->create_exchange(ExchangeKind::fanout(), {});
    ASSERT_FALSE(declared);
    EXPECT_NE(declared.error().message.find("SSL peer cert verification failed"), std::string::npos)
        << declared.error().message;
}

}  // namespace
