// Who reaches the hub: by default only this host (loopback; 127.0.0.2 stands in for
// another interface, nothing here leaves the loopback range); beyond loopback only by
// choice, with a warning when without TLS; with mutual TLS only a client whose
// certificate chains to the configured CA and is valid now.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "common/sys/tcp.h"
#include "proto/hub_tls.h"
#include "routes.grpc.pb.h"
#include "tests/peers/buffer_process.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"
#include "tests/peers/tls_certs.h"

namespace varnu::buffer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Opens a TCP connection and closes it again, without TLS or gRPC, so the result speaks of the
// listening address alone. A refused connection and one that runs into the two seconds both count
// as not reached.
bool Reaches(const std::string& host, int port) {
  auto fd = sys::DialTcp(host, std::to_string(port), std::chrono::seconds(2));
  if (!fd.ok()) return false;
  ::close(*fd);
  return true;
}

// One pull through a client with `credentials`, or its error.
grpc::Status Pull(int port, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  // Creating a channel does not report connection errors; a failed handshake shows up in the
  // status of the call below.
  auto stub = routesgRPC::iotService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), credentials));
  grpc::ClientContext ctx;
  // Bounds the call, so a hub that does not answer becomes an error and not a hanging test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  routesgRPC::Amount amount;
  amount.set_amount(1);
  routesgRPC::SendMessage answer;
  return stub->GetDataDb(&ctx, amount, &answer);
}

TEST(HubAccess, TheHubListensOnLoopbackUnlessToldAndWarnsBeyondItWithoutTls) {
  {
    // The block ends the first buffer and removes its root before the second one starts with
    // another setting.
    testing::TempRoot root;
    testing::BufferProcess buffer(root.path(), VARNU_BUFFER_BINARY);
    ASSERT_TRUE(buffer.ready()) << buffer.output();
    EXPECT_TRUE(Reaches("127.0.0.1", buffer.port()));
    EXPECT_FALSE(Reaches("127.0.0.2", buffer.port()));
    // The default is written into the new config file, where an operator can see and change it.
    EXPECT_THAT(testing::ReadFile(root.path() + "/etc/varnu-gateway/bufferConfig.yaml"), HasSubstr("grpc_host: \"loopback\""));
    // On loopback alone, running without TLS is no reason for a warning.
    EXPECT_THAT(buffer.output(), Not(HasSubstr("without TLS")));
  }
  testing::TempRoot root;
  // The last argument is extra text for the config file.
  testing::BufferProcess buffer(root.path(), VARNU_BUFFER_BINARY, "grpc_host: all\n");
  ASSERT_TRUE(buffer.ready()) << buffer.output();
  EXPECT_TRUE(Reaches("127.0.0.2", buffer.port()));
  EXPECT_THAT(buffer.output(), HasSubstr("any host that reaches port " + std::to_string(buffer.port()) +
                                         " can write to PLCs"));
}

TEST(HubAccess, WithMutualTlsOnlyAValidCertificateOfTheCaGetsIn) {
  testing::TempRoot root;
  const std::string dir = root.path() + "/tls";
  // Two separate authorities: a certificate of the second is well formed but does not chain to the
  // CA configured in the hub.
  const testing::TestCa ca("varnu test CA"), stranger("another CA");
  const testing::TlsPaths server = ca.Issue(dir, "hub");
  const testing::TlsPaths client = ca.Issue(dir, "connector");
  const testing::TlsPaths foreign = stranger.Issue(dir, "foreign");
  // Both validity offsets are negative, so the period is over before the test starts. The right CA
  // signed it, which leaves the time as the sole reason for refusal.
  const testing::TlsPaths expired = ca.Issue(dir, "expired", -7200, -3600);
  // Pairs the given certificate with the CA of the hub in every case. The client thus accepts the
  // hub, and a refusal comes from the client's certificate. The result is dereferenced unchecked,
  // so the files must exist by then.
  const auto credentials = [&](const testing::TlsPaths& own) {
    std::vector<std::string> warnings;
    return *hub::ChannelCredentials({server.ca, own.cert, own.key}, &warnings);
  };
  testing::BufferProcess buffer(root.path(), VARNU_BUFFER_BINARY,
                                "grpc_host: all\ngrpc_tls_ca: " + server.ca + "\ngrpc_tls_cert: " + server.cert +
                                    "\ngrpc_tls_key: " + server.key + "\n",
                                credentials(client));
  ASSERT_TRUE(buffer.ready()) << buffer.output();
  // The hub listens on all interfaces here too, but with TLS set up the warning is left out.
  EXPECT_THAT(buffer.output(), Not(HasSubstr("without TLS")));

  // Proves that port, server certificate and client setup work; without it, the failures below
  // could have any cause.
  EXPECT_TRUE(Pull(buffer.port(), credentials(client)).ok());
  grpc::SslCredentialsOptions no_certificate;
  // Trusts the right CA but offers no certificate of its own, so the missing client certificate is
  // the one difference from a good client.
  no_certificate.pem_root_certs = ca.pem();
  const struct {
    const char* who;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  } refused[] = {
      {"plain", grpc::InsecureChannelCredentials()},
      {"TLS without a certificate", grpc::SslCredentials(no_certificate)},
      {"a certificate of another CA", credentials(foreign)},
      {"an expired certificate", credentials(expired)},
  };
  // Any error counts as refusal, since the code and text depend on where the handshake breaks off.
  for (const auto& r : refused) EXPECT_FALSE(Pull(buffer.port(), r.credentials).ok()) << r.who;
  EXPECT_TRUE(Pull(buffer.port(), credentials(client)).ok());  // and the hub still serves
}

}  // namespace
}  // namespace varnu::buffer
