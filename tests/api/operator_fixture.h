// The operator endpoints over real HTTP: an API server with a configuration
// manager on a scratch file and a log ring, and a record of every answer so
// that each test can check that no answer ever carried a secret.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/config_manager.h"
#include "fakes/file_ops.h"
#include "pkg/logbuf/ringbuffer.h"
#include "support/files.h"

namespace ferrolane::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  jsonx::json json() const { return jsonx::json::parse(body); }
};

// The agents the file starts with; the same as ApiServer's authority.
inline const char* const kOperatorConfig = R"(# gateway settings
gateway_name: gw-test
network:
    upstream_interface: eth9 # the uplink
allowed_agents:
    # first agent
    - api_key: key-a
      api_secret: secret-a
      agent_id: agent-a
      agent_name: Agent A
    - api_key: key-b
      api_secret: secret-b
      agent_id: agent-b
      agent_name: Agent B
)";

class OperatorTest : public ::testing::Test {
 protected:
  // load=false leaves the manager without a configuration.
  void Start(bool load = true, std::int64_t ringCapacity = 1000) {
    server.reset();
    configPath = dir.path + "/config.yaml";
    WriteFile(configPath, kOperatorConfig);
    cm = std::make_unique<core::ConfigManager>(configPath, fileOps);
    if (load) {
      auto [cfg, err] = cm->Load();
      ASSERT_FALSE(err) << err.String();
    }
    ring = std::make_unique<logbuf::RingBuffer>(ringCapacity);
    ApiServer::Options o;
    o.cm = cm.get();
    o.ring = ring.get();
    server = std::make_unique<ApiServer>(o);
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = server->Client();
    httplib::Result r = method == "GET"    ? c.Get(path)
                        : method == "PUT"  ? c.Put(path, body, "application/json")
                        : method == "POST" ? c.Post(path, body, "application/json")
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Patch(path, body, "application/json");
    if (!r) return {-1, httplib::to_string(r.error()), ""};
    answers.push_back(r->body);
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  // Every secret a test used; no answer may contain one.
  void UsesSecrets(std::initializer_list<std::string> s) { secrets.insert(secrets.end(), s); }

  void TearDown() override {
    for (const auto& body : answers) {
      for (const auto& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    }
    server.reset();
  }

  TempDir dir;
  std::string configPath;
  FailingFileOps fileOps;  // how cm replaces the file; tests make a step fail
  std::unique_ptr<core::ConfigManager> cm;
  std::unique_ptr<logbuf::RingBuffer> ring;
  std::unique_ptr<ApiServer> server;
  std::vector<std::string> answers;
  std::vector<std::string> secrets{"secret-a", "secret-b"};
};

}  // namespace ferrolane::testing
