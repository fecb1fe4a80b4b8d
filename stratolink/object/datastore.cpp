/*
 * Builds file-service URLs for a datastore, finds the hosts that mount it, looks up single files
 * through its browser and moves files over HTTP. A transfer passes through TicketStep to
 * ServiceTicket, which chooses between the client's own endpoint and a host reached with a ticket;
 * the resulting URL and parameters then go to a SOAP client. A host named in the context forces
 * the ticket route, otherwise a switch in the endpoint's query or the environment decides. File
 * URLs depend on DatacenterPath, which ServiceTicket tries to fill on a private copy when the
 * wrapper has no inventory path, while NewURL takes it as it stands.
 */
#include "stratolink/object/datastore.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "platform/gocompat/path.h"
#include "stratolink/fault/fault.h"
#include "stratolink/internal/helpers.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datastore_path.h"
#include "stratolink/object/file_manager.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/random.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/mo/retrieve.h"
#include "stratolink/oxla25/types/records/HostDatastoreBrowserSearchResults.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerHttpServiceRequestSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/property/collector.h"
#include "stratolink/session/manager.h"
#include "stratolink/task/task.h"

namespace stratolink::object {

namespace gourl = ::platform::gourl;
namespace gocompat = ::platform::gocompat;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;
namespace soap = ::stratolink::oxla25::soap;

std::string DatastoreNoSuchDirectoryError::Message() const {
  return fmt::format("cannot {} '{}': No such directory", verb, subject);
}

std::string DatastoreNoSuchFileError::Message() const {
  return fmt::format("cannot {} '{}': No such file", verb, subject);
}

namespace {

/// The key of the host a transfer's context names; only this file can make one.
struct datastoreServiceTicketHostKey {};

// An unset variable and an empty one both come back as "", which the callers treat as not set.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

/// A switch of the endpoint's query, else of the environment: on for exactly "1" or "true".
bool Switch(const ClientRef& c, const char* name) {
  // Any non-empty value in the query wins, so "0" there turns off a switch that the environment
  // sets to "1". Other spellings, such as "TRUE" or "yes", count as off.
  std::string v = gourl::QueryValue((*c)->URL().raw_query, name);
  if (v.empty()) v = Env(name);
  return v == "1" || v == "true";
}

bool UseServiceTicket(const ClientRef& c) { return c->IsBrixa() && Switch(c, "STRATOLINK_USE_SERVICE_TICKET"); }

bool UseServiceTicketHostName(const ClientRef& c, std::string_view name) {
  // "localhost.localdomain" is a default name that means the local machine to whoever resolves it,
  // so it cannot lead a transfer to the host.
  if (!c->IsBrixa() || name.empty() || name == "localhost.localdomain") return false;
  return Switch(c, "STRATOLINK_USE_SERVICE_TICKET_HOSTNAME");
}

/// A host for the host part of a URL: an IPv6 address (two colons or more) goes in brackets; a
/// name or IPv4 address, with or without port, stays as it is.
std::string URLHost(std::string_view host) {
  if (!host.starts_with('[') && std::count(host.begin(), host.end(), ':') >= 2) return "[" + std::string(host) + "]";
  return std::string(host);
}

/// The directory part of a slash path, as path.Dir: "." when it has no slash.
std::string DirPath(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the part to be cleaned so that "/a.log" gives "/" and not an empty path;
  // "vm1/vm1.log" gives "vm1".
  return gocompat::CleanPath(p.substr(0, i + 1));
}

/// "httpGet" for "GET": the first character as it is, the rest in lower case.
std::string TicketMethod(std::string_view method) {
  std::string out = "http";
  // Needs a non-empty method, which ServiceTicket checks before it calls this. "PUT" gives
  // "httpPut".
  out += method.front();
  for (char ch : method.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

gourl::URL NewDatastoreURL(const gourl::URL& u, std::string_view dc_path, std::string_view ds, std::string_view path) {
  gourl::URL out = u;
  if (auto scheme = Env("STRATOLINK_DATASTORE_ACCESS_SCHEME"); !scheme.empty()) out.scheme = scheme;
  out.path = "/folder/" + std::string(path);
  // The copy still carries parts that describe u's old address; left in place they could
  // contradict the "/folder/" path just set.
  out.raw_path.clear();
  out.opaque.clear();
  out.force_query = false;
  // Both values are escaped because a datastore named "a&b" would otherwise end at the "&" and
  // start another parameter. ServiceTicket later reads dsName back out of this query.
  out.raw_query = "dcPath=" + gourl::QueryEscape(dc_path) + "&dsName=" + gourl::QueryEscape(ds);
  return out;
}

errors::Status Datastore::FindInventoryPath(const Context& ctx) {
  auto chain = mo::Ancestors(ctx, *c_, c_->ServiceContent.PropertyCollector, r_);
  if (!chain) return errors::Fail(std::move(chain.error()));
  std::string path = "/";
  // The walk fills locals, and the members are assigned only after the last step that can fail.
  // Starting from the current DatacenterPath keeps that value when no ancestor is a Datacenter.
  std::string dc_path = DatacenterPath;
  for (const auto& me : *chain) {
    // An entity without a parent is the root, which adds no element to the path. The chain must
    // run from the root down: root, dc1, datastore, ds1 gives "/dc1/datastore/ds1".
    if (!me.Parent) continue;
    if (auto st = detail::PathElement(me.Name, me.Reference()); !st) return st;
    path = gocompat::JoinPath({path, me.Name});
    // At this point path ends with the datacenter's own name, so in the same example dc_path
    // becomes "/dc1".
    if (me.Reference().Type == "Datacenter") dc_path = path;
  }
  InventoryPath = std::move(path);
  DatacenterPath = std::move(dc_path);
  return {};
}

std::string Datastore::Path(std::string_view path) const {
  DatastorePath p;
  // A path already in bracket form keeps the datastore it names, even when that is not this one;
  // Name() serves plain paths only.
  if (p.FromString(path)) return p.String();
  p.Datastore = Name();
  p.Path = path;
  return p.String();
}

gourl::URL Datastore::NewURL(std::string_view path) const {
  // A client without SOAP client has no endpoint: the URL then has none either.
  return NewDatastoreURL(c_->Soap ? c_->Soap->URL() : gourl::URL{}, DatacenterPath, Name(), path);
}

errors::Result<std::shared_ptr<HostDatastoreBrowser>> Datastore::Browser(const Context& ctx) const {
  auto ds = detail::Read<mo::Datastore>(*this, ctx, {"browser", "HostDatastoreBrowser"},
                                        detail::Need::kValues);
  if (!ds) return errors::Fail(std::move(ds.error()));
  return NewHostDatastoreBrowser(c_, ds->Browser);
}

errors::Result<oxtypes::HostFileSystemVolumeFileSystemType> Datastore::Type(const Context& ctx) const {
  auto ds = detail::Read<mo::Datastore>(*this, ctx, "summary.type", detail::Need::kValues);
  if (!ds) return errors::Fail(std::move(ds.error()));
  oxtypes::HostFileSystemVolumeFileSystemType t;
  // The server's text is taken over as it is, with no check here against a list of known types.
  t.value = ds->Summary.Type;
  return t;
}

errors::Result<std::vector<std::shared_ptr<HostSystem>>> Datastore::AttachedHosts(const Context& ctx) const {
  mo::Datastore ds;
  if (auto st = Properties(ctx, r_, {"host"}, &ds); !st) return errors::Fail(std::move(st.error()));
  auto pc = ::stratolink::property::DefaultCollector(c_);
  std::unordered_map<oxtypes::ManagedObjectReference, const oxtypes::HostMountInfo*> mounts;
  rt::List<oxtypes::ManagedObjectReference> refs;
  for (const auto& m : ds.Host) {
    // Each key must be a HostSystem reference before it is used for the state query below.
    if (auto st = mo::OfKind(m.Key, "HostSystem", mo::Shown(r_) + ": host"); !st)
      return errors::Fail(st.error());
    refs.push_back(m.Key);
  }
  // One mount record per host: of two that disagree, neither is the host's.
  if (auto st = detail::EachKeyOnce(r_, "host", {refs.begin(), refs.end()}); !st) return errors::Fail(st.error());
  // The map points into ds.Host, so that list must stay alive and unchanged until the last lookup.
  for (const auto& m : ds.Host) mounts.emplace(m.Key, &m.MountInfo);
  rt::List<mo::HostSystem> hosts;
  // The mount records do not tell whether a host is up, so the states of all mounting hosts are
  // fetched in one further query.
  if (auto st = pc->Retrieve(ctx, refs, {"runtime.connectionState", "runtime.powerState"}, &hosts); !st)
    return errors::Fail(std::move(st.error()));
  std::vector<std::shared_ptr<HostSystem>> out;
  for (const auto& h : hosts) {
    if (h.Runtime.ConnectionState.value != "connected" || h.Runtime.PowerState.value != "poweredOn") continue;
    // States and mounts are matched by reference, not by position, so the result does not rely on
    // both lists having the same order.
    auto it = mounts.find(h.Reference());
    if (it == mounts.end()) continue;
    const auto& info = *it->second;
    // A mount that does not say it is mounted and accessible is not counted as one.
    if (!info.Mounted || !*info.Mounted || !info.Accessible || !*info.Accessible) continue;
    // Read-only mounts are left out because ServiceTicket draws from this list for uploads as well
    // as downloads.
    if (info.AccessMode != "readWrite") continue;
    out.push_back(NewHostSystem(c_, h.Reference()));
  }
  return out;
}

errors::Result<std::vector<std::shared_ptr<HostSystem>>> Datastore::AttachedClusterHosts(
    const Context& ctx, const ComputeResource& resource) const {
  auto hosts = resource.Hosts(ctx);
  if (!hosts) return errors::Fail(std::move(hosts.error()));
  auto attached = AttachedHosts(ctx);
  if (!attached) return errors::Fail(std::move(attached.error()));
  std::vector<std::shared_ptr<HostSystem>> out;
  // The outer loop runs over the resource's hosts, which keeps their order and returns their
  // wrappers, not the ones AttachedHosts made.
  for (auto& h : *hosts) {
    for (const auto& a : *attached) {
      if (a->Reference() == h->Reference()) {
        // The move empties h, so the break must follow: another comparison would dereference a
        // null pointer.
        out.push_back(std::move(h));
        break;
      }
    }
  }
  return out;
}

// Finds the file by searching its folder for its base name and waiting for the search task. For
// "vm1/vm1.log" the folder is "vm1" in bracket form and the pattern is "vm1.log".
errors::Result<rt::Iface<oxtypes::FileInfo>> Datastore::Stat(const Context& ctx, std::string_view file) const {
  auto b = Browser(ctx);
  if (!b) return errors::Fail(std::move(b.error()));
  oxtypes::HostDatastoreBrowserSearchSpec spec;
  oxtypes::FileQueryFlags details;
  details.FileType = true;
  details.FileSize = true;
  details.Modification = true;
  details.FileOwner = true;
  spec.Details = details;
  spec.MatchPattern.push_back(gocompat::PathBase(file));
  const std::string folder = Path(DirPath(file));
  auto t = (*b)->SearchDatastore(ctx, folder, spec);
  if (!t) return errors::Fail(std::move(t.error()));
  auto done = (*t)->WaitForResult(ctx);
  if (done.Err) {
    // The search was given a folder, so a not-found fault from it means the folder is missing. A
    // missing file is no fault: it shows further down as an empty result list.
    if (fault::IsFileNotFound(done.Err))
      return errors::Fail(errors::Error(std::make_shared<DatastoreNoSuchDirectoryError>("stat", folder)));
    return errors::Fail(std::move(*done.Err));
  }
  const oxtypes::HostDatastoreBrowserSearchResults* res =
      done.Info ? done.Info->Result.As<oxtypes::HostDatastoreBrowserSearchResults>() : nullptr;
  // Covers a finished task without info as well as one whose result is of another type.
  if (res == nullptr)
    return errors::Fail(errors::Errorf("stat '{}': the search gave no search results", Path(file)));
  if (res->File.empty())
    return errors::Fail(errors::Error(std::make_shared<DatastoreNoSuchFileError>("stat", Path(file))));
  return res->File[0];
}

Context Datastore::HostContext(const Context& ctx, std::shared_ptr<HostSystem> host) {
  // The value must be stored as exactly a shared_ptr to HostSystem, since ServiceTicket's any_cast
  // throws on any other type. A null host is accepted here and refused there.
  return ctx.WithValue<datastoreServiceTicketHostKey>(std::move(host));
}

errors::Result<ServiceTicketURL> Datastore::ServiceTicket(const Context& ctx, std::string_view path,
                                                          std::string_view method) const {
  // Every transfer starts here, and each goes through the SOAP client.
  if (!c_->Soap) return errors::Fail(errors::New("service ticket: the API client has no SOAP client"));
  // This method is const, so the paths are looked up on a copy, and a wrapper without
  // InventoryPath repeats the lookup for each ticket. A failed lookup does not stop the transfer;
  // the copy then keeps the DatacenterPath it had.
  Datastore ds = *this;
  if (ds.InventoryPath.empty()) (void)ds.FindInventoryPath(ctx);
  gourl::URL u = ds.NewURL(path);

  std::shared_ptr<HostSystem> host;
  // A host from the context is used as given: neither the switch nor the list of attached hosts is
  // consulted.
  if (const std::any* v = ctx.Value<datastoreServiceTicketHostKey>()) {
    host = std::any_cast<std::shared_ptr<HostSystem>>(*v);
    if (!host) return errors::Fail(errors::New("service ticket: the context's host is null"));
  } else {
    if (!UseServiceTicket(c_)) return ServiceTicketURL{std::move(u), std::nullopt};
    auto hosts = ds.AttachedHosts(ctx);
    if (!hosts) return errors::Fail(std::move(hosts.error()));
    // With no usable host the transfer falls back to the client's endpoint, without a ticket,
    // instead of failing.
    if (hosts->empty()) return ServiceTicketURL{std::move(u), std::nullopt};
    // The choice spreads transfers over the hosts. The remainder keeps the index in range: 7 with
    // three hosts picks index 1. The list is known to be non-empty here, so the division is
    // defined.
    host = (*hosts)[static_cast<std::size_t>(RandomInt31()) % hosts->size()];
  }
  // Checked only on the ticket route, because TicketMethod reads the first character; the plain
  // URLs returned above do not need a method.
  if (method.empty()) return errors::Fail(errors::New("service ticket: empty HTTP method"));

  auto ips = host->ManagementIPs(ctx);
  if (!ips) return errors::Fail(std::move(ips.error()));
  // The first management address is preferred and the host's name is the fallback. Either replaces
  // the endpoint's host part whole, including any port.
  if (!ips->empty()) {
    u.host = URLHost(ips->front());
  } else {
    auto name = host->ObjectName(ctx);
    if (!name) return errors::Fail(std::move(name.error()));
    u.host = URLHost(*name);
  }
  // The ticket names the datastore alone.
  u.raw_query = "dsName=" + gourl::QueryEscape(gourl::QueryValue(u.raw_query, "dsName"));
  // Kept before the sidecar rewrite, because the ticket is requested for the host's own URL even
  // when the transfer itself goes by way of the gateway.
  const gourl::URL ticket_url = u;
  if (internal::UsingEnvoySidecar(*c_)) u = internal::HostGatewayTransferURL(u, host->Reference());

  oxtypes::SessionManagerHttpServiceRequestSpec spec;
  spec.Method = TicketMethod(method);
  spec.Url = soap::URLText(ticket_url);
  auto ticket = session::NewManager(c_)->AcquireGenericServiceTicket(ctx, spec);
  if (!ticket) return errors::Fail(std::move(ticket.error()));

  ::platform::http::Cookie cookie;
  cookie.name = "corvan_cgi_ticket";
  cookie.value = ticket->Id;
  // The name arrives with the ticket, so this can only follow the request. It changes where the
  // transfer connects, not the URL the ticket was asked for.
  if (UseServiceTicketHostName(c_, ticket->HostName)) u.host = URLHost(ticket->HostName);
  // The server's thumbprint for the host goes with this transfer alone: it never joins the
  // client's pins, nor takes the place of one the user pinned.
  return ServiceTicketURL{std::move(u), std::move(cookie), std::move(ticket->SslThumbprint)};
}

namespace {

/// A ticket step: a copy of the caller's parameters (or the defaults) for the URL of path,
/// carrying the ticket and the close flag when one came back.
template <class P>
errors::Result<std::pair<gourl::URL, P>> TicketStep(const Datastore& ds, const Context& ctx, std::string_view path,
                                                    const P* param, P defaults) {
  // Working on a copy leaves the caller's parameters untouched, so one set can serve several
  // transfers without carrying over an old ticket.
  P p = param ? *param : std::move(defaults);
  // The method in the parameters is the one the ticket will be issued for, so a caller who changes
  // it gets a matching ticket.
  auto t = ds.ServiceTicket(ctx, path, p.Method);
  if (!t) return errors::Fail(std::move(t.error()));
  // Without a cookie the transfer goes to the client's endpoint, and the caller's own ticket,
  // thumbprint and close settings stay as given.
  if (t->Cookie) {
    p.Ticket = std::move(t->Cookie);
    p.Thumbprint = std::move(t->Thumbprint);
    // A ticket authorises one request: never on a kept-alive connection.
    p.Close = true;
  }
  return std::pair{std::move(t->URL), std::move(p)};
}

}  // namespace

errors::Result<std::pair<gourl::URL, soap::Upload>> Datastore::UploadTicket(const Context& ctx, std::string_view path,
                                                                            const soap::Upload* param) const {
  return TicketStep(*this, ctx, path, param, soap::DefaultUpload());
}

errors::Result<std::pair<gourl::URL, soap::Download>> Datastore::DownloadTicket(const Context& ctx,
                                                                                std::string_view path,
                                                                                const soap::Download* param) const {
  return TicketStep(*this, ctx, path, param, soap::DefaultDownload());
}

namespace {

/// The client of a file transfer: through the host gateway when the client talks to the sidecar.
errors::Result<std::shared_ptr<soap::Client>> FileClient(const ClientRef& c) {
  if (!internal::UsingEnvoySidecar(*c)) return c->Soap;
  auto gateway = internal::ClientWithEnvoyHostGateway(*c);
  if (!gateway) return errors::Fail(std::move(gateway.error()));
  // The SOAP client is returned as a shared pointer of its own, so it outlives the gateway client
  // that is released here.
  return (*gateway)->Soap;
}

}  // namespace

errors::Status Datastore::Upload(const Context& ctx, soap::Reader r, std::string_view path,
                                 const soap::Upload* param) const {
  auto t = UploadTicket(ctx, path, param);
  if (!t) return errors::Fail(std::move(t.error()));
  // c_->Soap needs no check here: ServiceTicket has already failed the ticket step for a client
  // without one.
  return c_->Soap->Upload(ctx, std::move(r), t->first, t->second);
}

errors::Status Datastore::UploadFile(const Context& ctx, std::string_view file, std::string_view path,
                                     const soap::Upload* param) const {
  auto t = UploadTicket(ctx, path, param);
  if (!t) return errors::Fail(std::move(t.error()));
  // FileClient passes on the client's SOAP pointer unchecked, so it must come after the ticket
  // step, which rejects a null one.
  auto client = FileClient(c_);
  if (!client) return errors::Fail(std::move(client.error()));
  return (*client)->UploadFile(ctx, file, t->first, &t->second);
}

errors::Result<soap::DownloadBody> Datastore::Download(const Context& ctx, std::string_view path,
                                                       const soap::Download* param) const {
  auto t = DownloadTicket(ctx, path, param);
  if (!t) return errors::Fail(std::move(t.error()));
  // As in Upload, a successful ticket step guarantees that the SOAP client is there.
  return c_->Soap->Download(ctx, t->first, t->second);
}

// The source comes first here and in UploadFile, so the two path arguments swap places between
// them: remote then local here, local then remote there. The SOAP client takes the local file
// first in both directions, which is why file precedes the URL in the last call.
errors::Status Datastore::DownloadFile(const Context& ctx, std::string_view path, std::string_view file,
                                       const soap::Download* param) const {
  auto t = DownloadTicket(ctx, path, param);
  if (!t) return errors::Fail(std::move(t.error()));
  auto client = FileClient(c_);
  if (!client) return errors::Fail(std::move(client.error()));
  return (*client)->DownloadFile(ctx, file, t->first, &t->second);
}

}  // namespace stratolink::object
