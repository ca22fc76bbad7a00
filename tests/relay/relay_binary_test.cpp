// The shipped binary: it listens on 8001, prints its banner, reads TRUSTED_ORIGINS, and a
// second instance on the same port fails. Skipped when something else holds port 8001.

#include <gtest/gtest.h>

#include <string>

#include "relay_process.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

using testing_support::PortIsFree;
using testing_support::RelayProcess;

TEST(RelayBinary, ListensOn8001PrintsItsBannerAndASecondInstanceFails) {
  if (!PortIsFree(8001)) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay(RELAY_BINARY,
                     {{"TRUSTED_ORIGINS", " https://A.example , https://b.example:3000 "}});
  ASSERT_GT(relay.pid(), 0);

  const std::string banner = relay.StdoutUntil("└");
  EXPECT_NE(banner.find("http://127.0.0.1:8001"), std::string::npos) << banner;
  EXPECT_NE(banner.find("0.0.0.0"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Disabled"), std::string::npos) << banner;
  EXPECT_NE(banner.find(" " + std::to_string(relay.pid()) + " "), std::string::npos) << banner;
  EXPECT_EQ(banner.find('\x1b'), std::string::npos) << "no colours on a pipe";

  {
    RawClient client(8001);
    ASSERT_TRUE(client.connected());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nOrigin: https://B.example:3000\r\n\r\n");
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->Get("Access-Control-Allow-Origin"), "https://b.example:3000");
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n\r\n");
    a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Get("Access-Control-Allow-Origin"), "https://a.example");
  }

  RelayProcess second(RELAY_BINARY, {});
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.Wait(), 1);
  const std::string log = second.StderrUntil("failed to listen: ");
  EXPECT_NE(log.find("failed to listen: Address already in use"), std::string::npos) << log;
}

}  // namespace
}  // namespace endpoint_test
