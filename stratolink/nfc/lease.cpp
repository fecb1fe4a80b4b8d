/*
 * Drives the client side of a disk-transfer lease: waits until the server has it ready, turns its
 * device URLs into file items, moves the files through the SOAP client and reports overall
 * progress. Wait builds the items, and each carries the report channel and the thumbprint that
 * Upload and DownloadFile use later. A transfer without a sink of its own reports into its item's
 * channel; the updater's task for that item reads the channel and adds to one shared atomic byte
 * count, which the reporting task turns into a percentage and sends. The updater has to run while
 * such transfers do, and Done ends it.
 */
#include "stratolink/nfc/lease.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/slog/logger.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseAbort.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseAbortResponse.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseComplete.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseCompleteResponse.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseGetManifest.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseGetManifestResponse.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseProgress.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseProgressResponse.gen.h"
#include "stratolink/property/collector.h"
#include "stratolink/task/task.h"

namespace stratolink::nfc {

namespace {

namespace wait = ::platform::wait;
namespace methods = ::stratolink::oxla25::methods;

/// The report period of an updater.
constexpr auto kReportEvery = std::chrono::seconds(2);

/// A value of a lease property: the record itself or an optional one holding it; null for a
/// value of another type.
template <class T>
const T* ValueOf(const rt::Any& v) {
  if (const T* p = v.As<T>()) return p;
  if (const auto* o = v.As<rt::Opt<T>>()) return o->get();
  return nullptr;
}

errors::Error WrongType(std::string_view name, const rt::Any& v, std::string_view want) {
  return errors::Errorf("nfc lease {} is of type {}, not {}", name, v.type().String(), want);
}

/// A single-precision value cut toward zero into T's range (NaN: 0).
template <class T>
T Truncate(float v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= float(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The compare is >= because the limit rounds up as a float: 2147483647 becomes 2147483648.0,
  // which no longer fits an int32, so that value itself must be caught here and not cast.
  if (v >= float(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(v);
}

/// a − b as two's complement does it: a server's sizes must not overflow.
std::int64_t Difference(std::int64_t a, std::int64_t b) { return std::int64_t(std::uint64_t(a) - std::uint64_t(b)); }

/// a + b without overflow.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed: the maximum plus 1 stays at the maximum.
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::shared_ptr<progress::Sinker> ItemSink(const FileItem& item) {
  // The lambda holds its own copy of the channel, so the sink does not depend on the item staying
  // alive.
  return std::make_shared<progress::SinkFunc>([ch = item.ReportChannel()] { return ch; });
}

}  // namespace

types::OvfFile FileItem::File() const {
  types::OvfFile f;
  f.DeviceId = DeviceId;
  f.Path = Path;
  f.Size = Size;
  return f;
}

FileItem NewFileItem(::platform::gourl::URL u, types::OvfFileItem item) {
  FileItem out;
  // Assigns the base part only, so the channel that out was constructed with stays in place.
  static_cast<types::OvfFileItem&>(out) = std::move(item);
  out.URL = std::move(u);
  return out;
}

Lease NewLease(std::shared_ptr<oxla25::Client> c, types::ManagedObjectReference ref) {
  return Lease(std::move(c), std::move(ref));
}

namespace {

// A lease made without an API client, or with one that has no SOAP client (which carries the
// transfers and parses the device URLs), gives errors, not a crash.
errors::Status HasClient(const std::shared_ptr<oxla25::Client>& c) {
  if (!c) return errors::Fail(errors::New("nfc lease: no API client"));
  return {};
}

errors::Result<std::shared_ptr<soap::Client>> SoapClientOf(const std::shared_ptr<oxla25::Client>& c) {
  if (auto st = HasClient(c); !st) return errors::Fail(st.error());
  if (!c->Soap) return errors::Fail(errors::New("nfc lease: the API client has no SOAP client"));
  return c->Soap;
}

}  // namespace

// Abort, Complete, GetManifest and Progress share one pattern: check the client before *c_ is
// dereferenced, address the request to this lease through This, and hand an error back as it came.
errors::Status Lease::Abort(const Context& ctx, const types::LocalizedMethodFault* fault) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  types::HttpNfcLeaseAbort req;
  req.This = Reference();
  if (fault) req.Fault = *fault;
  auto res = methods::HttpNfcLeaseAbort(ctx, *c_, req);
  if (!res) return errors::Fail(res.error());
  return {};
}

errors::Status Lease::Complete(const Context& ctx) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  types::HttpNfcLeaseComplete req;
  req.This = Reference();
  auto res = methods::HttpNfcLeaseComplete(ctx, *c_, req);
  if (!res) return errors::Fail(res.error());
  return {};
}

errors::Result<rt::List<types::HttpNfcLeaseManifestEntry>> Lease::GetManifest(const Context& ctx) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  types::HttpNfcLeaseGetManifest req;
  req.This = Reference();
  auto res = methods::HttpNfcLeaseGetManifest(ctx, *c_, req);
  if (!res) return errors::Fail(res.error());
  if (!*res) return rt::List<types::HttpNfcLeaseManifestEntry>{};
  return (*res)->Returnval;
}

errors::Status Lease::Progress(const Context& ctx, std::int32_t percent) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  types::HttpNfcLeaseProgress req;
  req.This = Reference();
  req.Percent = percent;
  auto res = methods::HttpNfcLeaseProgress(ctx, *c_, req);
  if (!res) return errors::Fail(res.error());
  return {};
}

errors::Status Lease::Properties(const Context& ctx, oxla25::mo::HttpNfcLease& out, const rt::List<std::string>& names) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  rt::List<std::string> paths = names;
  if (paths.empty())
    paths = {"initializeProgress", "transferProgress", "mode", "capabilities", "info", "state", "error"};
  return property::DefaultCollector(c_)->RetrieveOne(ctx, Reference(), paths, &out);
}

errors::Result<LeaseInfo> Lease::Wait(const Context& ctx, const std::vector<types::OvfFileItem>& items) const {
  if (auto st = HasClient(c_); !st) return errors::Fail(st.error());
  std::optional<types::HttpNfcLeaseInfo> info;
  std::optional<types::LocalizedMethodFault> fault;
  std::string state;
  // The callback can only say whether to stop, so a value of the wrong type is kept here and
  // returned once the wait is over.
  std::optional<errors::Error> broken;
  auto pc = property::DefaultCollector(c_);
  // The results live outside the callback, so info from one call is still there when a later call
  // brings the state.
  auto waited = property::Wait(ctx, *pc, Reference(), {"state", "info", "error"},
                               [&](const rt::List<types::PropertyChange>& changes) {
                                 bool over = false;
                                 // The loop runs through the whole batch even after over is set:
                                 // if "state" = "ready" comes ahead of "info" in the same batch,
                                 // the info is still taken.
                                 for (const types::PropertyChange& c : changes) {
                                   // A property without a value says nothing yet; without this
                                   // skip, an unset "error" or "info" would count as a wrong type
                                   // and end the wait.
                                   if (c.Val.IsNil()) continue;
                                   if (c.Name == "error") {
                                     const auto* v = ValueOf<types::LocalizedMethodFault>(c.Val);
                                     if (!v) broken = WrongType("error", c.Val, "LocalizedMethodFault");
                                     else fault = *v;
                                     // An error ends the wait whatever the state is, even while it
                                     // is still "initializing".
                                     over = true;
                                   } else if (c.Name == "info") {
                                     const auto* v = ValueOf<types::HttpNfcLeaseInfo>(c.Val);
                                     if (!v) {
                                       broken = WrongType("info", c.Val, "HttpNfcLeaseInfo");
                                       over = true;
                                     } else {
                                       // Info alone does not end the wait, since the lease may
                                       // still be initializing; only the state decides that it is
                                       // ready.
                                       info = *v;
                                     }
                                   } else if (c.Name == "state") {
                                     const auto* v = ValueOf<types::HttpNfcLeaseState>(c.Val);
                                     if (!v) {
                                       broken = WrongType("state", c.Val, "HttpNfcLeaseState");
                                       over = true;
                                     } else {
                                       state = v->value;
                                       if (state != "initializing") over = true;
                                     }
                                   }
                                 }
                                 return over || broken.has_value();
                               });
  if (!waited) return errors::Fail(waited.error());
  if (broken) return errors::Fail(*broken);
  // A wait the caller ended before the lease did: the lease's state is not known.
  if (state != "ready" && !fault)
    if (auto ended = ctx.Err(); !ended) return errors::Fail(ended.error());
  // Readiness is tested ahead of the fault, so a lease that is ready succeeds even if an error
  // value was also seen.
  if (state == "ready") {
    // A ready lease names its files in its info: without one nothing can be moved.
    if (!info) return errors::Fail(errors::New("nfc lease is ready without info"));
    auto sc = SoapClientOf(c_);
    if (!sc) return errors::Fail(sc.error());
    auto files = MapDeviceUrls(*info, items, [&sc](std::string_view text) { return (*sc)->ParseURL(text); });
    if (!files) return errors::Fail(files.error());
    LeaseInfo out;
    // Info is moved from only here, after MapDeviceUrls has read it.
    static_cast<types::HttpNfcLeaseInfo&>(out) = std::move(*info);
    for (DeviceFile& f : files->Files) {
      FileItem item = NewFileItem(std::move(f.URL), std::move(f.Item));
      item.Thumbprint = std::move(f.Thumbprint);
      // Upload and DownloadFile take their trust from this private field, not from the public
      // Thumbprint, so changing Thumbprint on an item does not alter what its transfers trust.
      item.trusted_ = std::move(f.Trusted);
      out.Items.push_back(std::move(item));
    }
    return out;
  }
  if (fault) return errors::Fail(task::Error::New(*fault, {}));
  // Reached with a state other than "ready" and no fault, which includes "error" when its fault
  // never arrived.
  return errors::Fail(errors::Errorf("unexpected nfc lease state: {}", oxla25::mo::ServerText(state)));
}

errors::Status Lease::Upload(const Context& ctx, const FileItem& item, soap::Reader f, soap::Upload param) const {
  if (!param.Progress) param.Progress = ItemSink(item);
  if (item.Create) {
    param.Method = "PUT";
    // Replaces any headers the caller put in param; the POST branch leaves them alone and sets the
    // content type instead.
    param.Headers = {{"Overwrite", "t"}};
  } else {
    param.Method = "POST";
    param.Type = "application/x-vnd.corvan-streamVmdk";
  }
  auto sc = SoapClientOf(c_);
  if (!sc) {
    // The SOAP client never runs on this path, so the sink is told of the failure here.
    progress::Failed(ctx, param.Progress, sc.error());
    return errors::Fail(sc.error());
  }
  // Overwrites the caller's value even when the item has no thumbprint.
  param.Thumbprint = item.trusted_;
  return (*sc)->Upload(ctx, std::move(f), item.URL, param);
}

errors::Status Lease::DownloadFile(const Context& ctx, std::string_view path, const FileItem& item, soap::Download param) const {
  if (!param.Progress) param.Progress = ItemSink(item);
  auto sc = SoapClientOf(c_);
  if (!sc) {
    progress::Failed(ctx, param.Progress, sc.error());
    return errors::Fail(sc.error());
  }
  param.Thumbprint = item.trusted_;
  return (*sc)->DownloadFile(ctx, path, item.URL, &param);
}

// What the updater's tasks share; they hold it, so it outlives the updater until they end.
struct LeaseUpdater::State {
  // The lease is copied, but the clock is kept by address, so it must outlive the updater's tasks.
  State(Lease l, const wait::Clock& c) : lease(std::move(l)), clock(&c) {}
  Lease lease;
  const wait::Clock* clock;
  // Atomic because the item tasks add to it while the reporting task and Pos read it.
  std::atomic<std::int64_t> pos{0};
  // Written only before the first task starts, so the later reads need no lock.
  std::int64_t total = 0;
  /// Cancelled by Done: the tasks' signal to end, and the end of a report in flight.
  Context done = Context::Background();
  ::platform::context::CancelFunc stop;
};

std::int32_t LeaseUpdater::Percent(std::int64_t pos, std::int64_t total) {
  if (total <= 0) return 0;
  // 100 × pos in 128 bits: the same as in 64 wherever that does not overflow.
  const __int128 product = __int128(pos) * 100;
  return Truncate<std::int32_t>(float(product) / float(total));
}

std::unique_ptr<LeaseUpdater> Lease::StartUpdater(const Context&, const LeaseInfo& info, const wait::Clock& clock) const {
  auto s = std::make_shared<LeaseUpdater::State>(*this, clock);
  auto [done, stop] = Context::Background().WithCancel();
  s->done = done;
  s->stop = stop;
  for (const FileItem& item : info.Items) s->total = SaturatingAdd(s->total, item.Size);
  // The updater owns the threads from the start, so if creating a later one throws, its destructor
  // stops and joins those already running.
  std::unique_ptr<LeaseUpdater> u(new LeaseUpdater(s));
  // Threads of their own, which Done joins: nothing of the updater runs after it.
  for (const FileItem& item : info.Items) {
    // The task copies the channel and the size, so info may be destroyed while it runs.
    u->threads_.emplace_back([s, ch = item.ReportChannel(), size = item.Size] {
      // The bytes of this item already counted in pos; each report adds only the change against
      // it.
      std::int64_t p = 0;
      for (;;) {
        auto got = wait::Select(ch, {.done = &s->done});
        if (got.woke == wait::Woke::kDone) break;
        if (got.woke == wait::Woke::kClosed) {
          // A closed channel means the item is finished, so the rest is added: with size 1000 and
          // 300 counted, 700 more. This also makes up for a last report below 100 percent.
          s->pos.fetch_add(Difference(size, p));
          break;
        }
        const progress::ReportRef& r = *got.value;
        // A failed transfer ends this task, and what it had counted so far stays in pos.
        if (r->Error()) break;
        // With size 1000, a report of 25 percent gives 250 and adds 250; one of 50 percent then
        // gives 500 and adds another 250. A report lower than the last gives a negative difference
        // and takes bytes back off.
        const std::int64_t x = Truncate<std::int64_t>(float(size) * (r->Percentage() / 100.0f));
        s->pos.fetch_add(Difference(x, p));
        p = x;
      }
    });
  }
  u->threads_.emplace_back([s] {
    wait::Ticker ticker(kReportEvery, *s->clock);
    for (;;) {
      if (wait::Select({.done = &s->done, .ticker = &ticker}) == wait::Woke::kDone) break;
      const std::int32_t percent = LeaseUpdater::Percent(s->pos.load(), s->total);
      // The call runs under the updater's own context, so Done can cut it short.
      auto st = s->lease.Progress(s->done, percent);
      if (!st) {
        // An error after Done is the expected result of the cancellation and is not logged.
        if (!s->done.Cancelled()) ::platform::slog::Info(fmt::format("NFC lease progress: {}", st.error().Message()));
        break;
      }
    }
    ticker.Stop();
  });
  return u;
}

void LeaseUpdater::Done() {
  // The lock lets Done be called from several threads or more than once: a second caller waits
  // until the first has joined everything, then finds no thread joinable. The destructor relies on
  // this after an explicit Done.
  std::lock_guard lock(done_mu_);
  // The signal must come before the joins, as a task whose channel stays open and silent ends only
  // through it.
  s_->stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

LeaseUpdater::~LeaseUpdater() { Done(); }

// While tasks run this is a snapshot, and it can fall between two calls when an item reports a
// lower percentage.
std::int64_t LeaseUpdater::Pos() const { return s_->pos.load(); }
std::int64_t LeaseUpdater::Total() const { return s_->total; }

}  // namespace stratolink::nfc
