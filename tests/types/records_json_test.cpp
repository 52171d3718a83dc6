#include "core/types.h"

#include <gtest/gtest.h>

using namespace ferrolane;
using namespace ferrolane::core;

TEST(RecordsJSON, OmitEmptyMembers) {
  ProxyConfig p{"p1", "socks5", "1.2.3.4", 1080, "u", "pw", 0, "", std::nullopt};
  EXPECT_EQ(jsonx::Marshal(ToJSON(p)),
            R"({"proxy_id":"p1","protocol":"socks5","server_ip":"1.2.3.4","port":1080,"user":"u","pass":"pw","expire_at":0})");
  // The first 108 characters run through the comma after "expire_at":0, so only the added tail is
  // compared; the empty district is left out of it.
  p.PublicIP = "9.9.9.9";
  p.Location = ProxyLocation{"GD", "SZ", ""};
  EXPECT_EQ(jsonx::Marshal(ToJSON(p)).substr(108),
            R"("public_ip":"9.9.9.9","location":{"province":"GD","city":"SZ"}})");
  TCPConnectionStats s;
  EXPECT_EQ(jsonx::Marshal(ToJSON(s)).find("states"), std::string::npos);
  s.States = {{"ESTABLISHED", 2}};
  EXPECT_NE(jsonx::Marshal(ToJSON(s)).find(R"("states":{"ESTABLISHED":2})"), std::string::npos);
}

TEST(RecordsJSON, DeviceWithoutLeaseRoundTrips) {
  ActiveDevice d;
  d.MAC = core::MAC("AA:BB");
  d.Credential = std::make_shared<AgentCredential>(AgentCredential{"k", "s", "id", ""});
  d.LastSeenAt = 17;
  d.Slot = 2;
  d.MarkID = 3;
  d.RedsocksPort = 12303;
  auto text = jsonx::Marshal(ToJSON(d));
  EXPECT_EQ(text,
            R"({"MAC":"AA:BB","Credential":{"api_key":"k","api_secret":"s","agent_id":"id","agent_name":""},)"
            R"("ProxyConfig":null,"LastSeenAt":17,"Renewing":false,"slot":2,"mark_id":3,"redsocks_port":12303})");
  ActiveDevice back;
  ASSERT_TRUE(FromJSON(jsonx::json::parse(text), back).ok());
  EXPECT_EQ(back.ProxyConfig, nullptr);
  EXPECT_EQ(*back.Credential, *d.Credential);
  EXPECT_EQ(back.RedsocksPort, 12303);
}

TEST(RecordsJSON, WrongMemberTypeFailsDecoding) {
  ProxyConfig p;
  EXPECT_FALSE(FromJSON(jsonx::json::parse(R"({"port":"1080"})"), p).ok());
  // Names match whatever their case and unknown members are skipped, but the string "1080" above
  // is not converted to a number.
  EXPECT_TRUE(FromJSON(jsonx::json::parse(R"({"PORT":1080,"extra":[1]})"), p).ok());
  EXPECT_EQ(p.Port, 1080);
}
