/*
 * Prints an NFC lease as labelled lines whose values are aligned by a tab writer: the fixed fields
 * first, then the lease info with one group of lines per device URL, then the error, the last two
 * only when present. Text from the server passes through a quoting helper before it becomes a
 * cell, since a raw tab or newline in it would be taken as layout.
 */
#include <fmt/format.h>

#include <chrono>

#include "platform/gocompat/strconv.h"
#include "platform/slog/time.h"
#include "platform/tabwriter/tabwriter.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::oxla25::mo {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

/// A text the server gave, quoted when it holds characters that would end its line, move the
/// columns or reach the terminal as controls.
std::string Shown(std::string_view text) { return ::platform::gocompat::QuoteIfUnprintable(text); }

}  // namespace

::platform::errors::Status HttpNfcLease::Write(::platform::slog::Writer& w) const {
  ::platform::tabwriter::Writer tw(w, 2, 2);
  tw.Write(fmt::format("Lease:\t{}\n", Shown(types::String(Reference()))));
  tw.Write(fmt::format("InitializeProgress:\t{}\n", InitializeProgress));
  tw.Write(fmt::format("TransferProgress:\t{}\n", TransferProgress));
  tw.Write(fmt::format("Mode:\t{}\n", Shown(Mode)));
  tw.Write(fmt::format("State:\t{}\n", Shown(State.value)));
  // A line without a tab ends the run of aligned lines, so the indented lines below get a column
  // width of their own.
  tw.Write("Capabilities:\n");
  tw.Write(fmt::format("  CorsSupported:\t{}\n", Bool(Capabilities.CorsSupported)));
  tw.Write(fmt::format("  PullModeSupported:\t{}\n", Bool(Capabilities.PullModeSupported)));
  if (Info) {
    tw.Write("Info:\n");
    tw.Write(fmt::format("  Entity:\t{}\n", Shown(types::String(Info->Entity))));
    tw.Write(fmt::format("  Timeout:\t{}\n", ::platform::slog::FormatDuration(
                                                 std::chrono::seconds(Info->LeaseTimeout))));
    tw.Write(fmt::format("  TotalDiskCapacityInKB:\t{}\n", Info->TotalDiskCapacityInKB));
    tw.Write("  URLs:\n");
    for (const auto& u : Info->DeviceUrl) {
      tw.Write(fmt::format("    Datastore:\t{}\n", Shown(u.DatastoreKey)));
      tw.Write(fmt::format("    DeviceKey:\t{}\n", Shown(u.Key)));
      // An unset flag prints as false, like one set to false.
      tw.Write(fmt::format("    IsDisk:\t{}\n", Bool(u.Disk && *u.Disk)));
      tw.Write(fmt::format("    SSLThumbprint:\t{}\n", Shown(u.SslThumbprint)));
      tw.Write(fmt::format("    Target:\t{}\n", Shown(u.TargetId)));
      tw.Write(fmt::format("    URL:\t{}\n", Shown(u.Url)));
    }
  }
  // With devices listed, this line follows theirs without a break and shares their column width.
  if (Error) tw.Write(fmt::format("Error:\t{}\n", ::stratolink::fault::ShownFaultText(Error->LocalizedMessage)));
  // The sink's error reaches the caller through this status.
  return tw.Flush();
}

}  // namespace stratolink::oxla25::mo
