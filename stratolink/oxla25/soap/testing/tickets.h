#pragma once
// The session manager's service tickets on the stand-in: AcquireGenericServiceTicket answered
// with a fresh ticket for each spec asked for, and a check that a file request carries a ticket
// issued for its method and URL, used once, as a host's file service does.
//
//   auto s = StartStandin();
//   auto tickets = ServeTickets(*s, {.host_name = "esx-1.example", .thumbprint = "AA:BB"});
//   auto files = StartFileService();
//   auto checking = files->RequireTicket([&](const FileRequest& r, std::string_view id) { return tickets->Redeem(r, id); });

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::oxla25::soap::testing {

struct TicketOptions {
  /// The ticket's "hostName"; empty: none.
  std::string host_name = {};
  /// The ticket's "sslThumbprint"; empty: none.
  std::string thumbprint = {};
};

/// One ticket handed out.
struct IssuedTicket {
  std::string id;
  /// The spec's "method" ("httpGet") and "url", as asked.
  std::string method;
  std::string url;
  /// The request it was asked in.
  std::string request;
  bool used = false;
};

class StandinTickets {
 public:
  explicit StandinTickets(TicketOptions options) : options_(std::move(options)) {}

  /// What later tickets carry.
  void SetOptions(TicketOptions options);
  /// Every ticket so far, in order.
  std::vector<IssuedTicket> Issued() const;
  /// One use of ticket id by a file request: true when it was issued for the request's method
  /// ("GET" for "httpGet") and for its path and query (a host gateway's "/hgw/<host>" taken
  /// off), and not used before.
  bool Redeem(const FileRequest& request, std::string_view id);

 private:
  friend std::shared_ptr<StandinTickets> ServeTickets(Standin& s, TicketOptions options);
  Reply Issue(const std::string& request);

  mutable std::mutex mu_;
  TicketOptions options_;
  std::vector<IssuedTicket> issued_;
};

/// Answers AcquireGenericServiceTicket on s (the stand-in keeps the tickets alive too).
std::shared_ptr<StandinTickets> ServeTickets(Standin& s, TicketOptions options = {});

}  // namespace stratolink::oxla25::soap::testing
