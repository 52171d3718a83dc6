// "ferrolane -rpc METHOD": the client that LuCI's rpcd plugin runs for each
// call of ubus object luci.ferrolane. It reads the arguments (a JSON object)
// on standard input, asks the daemon's API over loopback with the operator
// token, and prints one JSON object: the API's answer, or
// {"error": message, "status": HTTP status} (status 0: no answer at all).
#pragma once

#include <string>
#include <string_view>

#include "api/server.h"
#include "app/bootstrap.h"
#include "pkg/jsonx/jsonx.h"

namespace ferrolane::app {

struct RpcOptions {
  std::string tokenFile = api::kOperatorTokenFile;
  std::string initScript = "/etc/init.d/ferrolane";
  std::string logread = "logread";  // found through the search path
};

// The methods with their arguments, as rpcd asks with "list".
jsonx::ordered_json RpcMethods();

// What a method asks of the local API: method, path with query, body.
struct ApiCall {
  std::string method;
  std::string target;
  std::string body;
};

// The API call for a method and its arguments; an error for an unknown
// method or an argument of the wrong type.
Result<ApiCall> RpcApiCall(const std::string& method, const jsonx::json& args);

// The object printed for an API answer.
jsonx::ordered_json RpcAnswer(long status, const std::string& body);

// One call; input is the arguments' JSON text (empty: none).
jsonx::ordered_json RunRpcMethod(const CommandLine& cl, const std::string& method, std::string_view input,
                                 const RpcOptions& o = {});

// Reads standard input, prints the answer on one line. Exits 0 whatever the
// answer, so that rpcd hands the object to the page.
int RunRpc(const CommandLine& cl);

}  // namespace ferrolane::app
