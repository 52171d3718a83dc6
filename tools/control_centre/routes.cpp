#include "routes.h"

#include <chrono>
#include <thread>

#include "pkg/console/console.h"
#include "pkg/net/hostport.h"

namespace ferrolane::cc {
namespace {

using OpFn = Outcome (LeaseBook::*)(const std::string&, const json&);

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void writeEnvelope(httplib::Response& res, int status, int code, const std::string& message, const json& result) {
  json env = {{"success", code == 0}, {"code", code}, {"message", message}, {"result", result}};
  res.status = status;
  res.set_content(env.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void logLine(const httplib::Request& req, int status, int code, const std::string& detail) {
  std::string line = "[cc] " + JoinHostPort(req.remote_addr, req.remote_port) + " " + req.method + " " +
                     req.path + " " + std::to_string(status) + " code=" + std::to_string(code);
  if (!detail.empty()) line += " " + detail;
  // Paths and session IDs come from callers; keep the line one line.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  console::Println(line);
}

// Sends headers that promise a body and then closes the connection: the
// caller sees a transport error, not an answer.
void dropConnection(httplib::Response& res) {
  res.status = 200;
  res.body.clear();  // a body would be sent instead of the provider
  res.set_content_provider(
      64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// The value of a header that must appear at most once; empty when missing
// or repeated.
std::string single(const httplib::Request& req, const char* name) {
  return req.get_header_value_count(name) == 1 ? req.get_header_value(name) : "";
}

httplib::Server::Handler signedOp(Gatekeeper& gate, LeaseBook& book, FaultPlan* faults, OpFn op) {
  return [&gate, &book, faults, op](const httplib::Request& req, httplib::Response& res) {
    Verdict v = gate.Check(single(req, "X-Api-Key"), single(req, "X-Api-Signature"), single(req, "X-Timestamp"),
                           single(req, "X-Nonce"), req.body, nowMillis());
    if (v.code != 0) {
      writeEnvelope(res, v.httpStatus, v.code, v.message, nullptr);
      logLine(req, v.httpStatus, v.code, "refused: " + v.message);
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      writeEnvelope(res, 400, kBadRequest, "body must be a JSON object", nullptr);
      logLine(req, 400, kBadRequest, "agent=" + v.agent.id);
      return;
    }
    Fault fault = faults ? faults->Next() : Fault{};
    // Which lease a refused request was about, for whoever reads the log.
    std::string about = "agent=" + v.agent.id;
    if (auto it = body.find("proxy_id"); it != body.end() && it->is_string()) {
      about += " lease=" + it->get<std::string>();
    }
    switch (fault.mode) {
      case FaultMode::kFail:
        writeEnvelope(res, 500, 1500, "injected failure", nullptr);
        logLine(req, 500, 1500, about + " fault=fail");
        return;
      case FaultMode::kGarbage:
        res.status = 200;
        res.set_content("<html>upstream hiccup", "application/json");
        logLine(req, 200, 0, about + " fault=garbage");
        return;
      case FaultMode::kDrop:
        dropConnection(res);
        logLine(req, 0, 0, about + " fault=drop");
        return;
      case FaultMode::kStall:
        // Said when it begins, as its own line is written only when it ends:
        // whoever waits for the centre to go quiet must see it in progress.
        console::Println("[cc] a request stalls for " + std::to_string(fault.stallMillis) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.stallMillis));
        break;
      default:
        break;
    }
    Outcome o = (book.*op)(v.agent.id, body);
    int status = o.code == kBadRequest ? 400 : 200;
    writeEnvelope(res, status, o.code, o.message, o.result);
    std::string detail = "agent=" + v.agent.id;
    if (!o.note.empty()) detail += " " + o.note;
    if (o.code != kOK) detail += " (" + o.message + ")";
    if (fault.mode != FaultMode::kNone) detail += std::string(" fault=") + FaultName(fault.mode);
    if (fault.mode == FaultMode::kLost) dropConnection(res);
    logLine(req, status, o.code, detail);
  };
}

}  // namespace

void InstallRoutes(httplib::Server& server, Gatekeeper& gate, LeaseBook& book, FaultPlan* faults) {
  server.Post("/api/proxy/acquire", signedOp(gate, book, faults, &LeaseBook::Acquire));
  server.Post("/api/proxy/renew", signedOp(gate, book, faults, &LeaseBook::Renew));
  server.Post("/api/proxy/release", signedOp(gate, book, faults, &LeaseBook::Release));
  server.Post("/api/proxy/report-fault", signedOp(gate, book, faults, &LeaseBook::ReportFault));
  server.Post("/api/agent/heartbeat", signedOp(gate, book, faults, &LeaseBook::Heartbeat));
  server.Get("/api/ledger", [&book](const httplib::Request& req, httplib::Response& res) {
    res.set_content(book.Ledger().dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    logLine(req, 200, 0, "");
  });
  // Runs for every answer of 400 or more, including those the routes wrote.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                   httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    int status = res.status;
    writeEnvelope(res, status, 1000 + status, status == 404 ? "not found" : "request failed", nullptr);
    logLine(req, status, 1000 + status, "");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

}  // namespace ferrolane::cc
